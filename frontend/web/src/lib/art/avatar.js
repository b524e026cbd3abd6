// Generated avatars: a small character drawn from a record in a 48 x 48 space.
import { shade } from "./shade.js";

const SKIN = "#ffe3d1";
const INK = "#2a1d24";

// Head: centre (24, 25), radii 11 x 11.5. Shoulders start at y = 38.
const face = (skin) =>
  `<ellipse cx="12.6" cy="27" rx="2.2" ry="2.8" fill="${shade(skin, -0.08)}"/>` +
  `<ellipse cx="35.4" cy="27" rx="2.2" ry="2.8" fill="${shade(skin, -0.08)}"/>` +
  `<ellipse cx="24" cy="25" rx="11" ry="11.5" fill="${skin}"/>`;

const body = (skin, shirt) =>
  `<rect x="20.5" y="33" width="7" height="7" rx="2" fill="${shade(skin, -0.12)}"/>` +
  `<path d="M8 48 C8 41 14 37.5 24 37.5 C34 37.5 40 41 40 48 Z" fill="${shirt}"/>` +
  `<path d="M19.5 37.9 Q24 41.5 28.5 37.9" fill="none" stroke="${shade(shirt, -0.25)}" stroke-width="1.2"/>`;

const backHair = {
  long: (c) =>
    `<path d="M11.5 24 C11 38 13 44 16 45 L32 45 C35 44 37 38 36.5 24 Z" fill="${shade(c, -0.18)}"/>`,
  bob: (c) =>
    `<path d="M11.5 24 C11 33 12 36 14.5 37 L33.5 37 C36 36 37 33 36.5 24 Z" fill="${shade(c, -0.18)}"/>`,
  twin: (c) =>
    `<ellipse cx="9.5" cy="31" rx="4" ry="8" fill="${shade(c, -0.18)}"/>` +
    `<ellipse cx="38.5" cy="31" rx="4" ry="8" fill="${shade(c, -0.18)}"/>`,
};

function frontHair(style, c) {
  const hi = shade(c, 0.25);
  switch (style) {
    case "none":
      return "";
    case "spiky":
      return (
        `<path d="M12.5 22 L13 14 L17 17 L19 10 L22.5 15 L25 9 L27.5 15 L31 10 L32 17 L36 14 L35.5 22 C32 18.5 16 18.5 12.5 22 Z" fill="${c}"/>` +
        `<path d="M19 12.5 L21 15.5" stroke="${hi}" stroke-width="1.2" stroke-linecap="round"/>`
      );
    case "messy":
      return (
        `<path d="M12.5 23 C11 14 17 11.5 24 11.5 C31 11.5 37 14 35.5 23 C33 20 31 21 29 18.5 C27 21 24 20 22.5 18 C20 21 16 20 12.5 23 Z" fill="${c}"/>` +
        `<path d="M17 15 Q20 13.5 23 14.2" fill="none" stroke="${hi}" stroke-width="1.2" stroke-linecap="round"/>`
      );
    case "slick":
      return (
        `<path d="M12.8 22 C12.5 15 17 12.5 24 12.5 C31 12.5 35.5 15 35.2 22 C30 17 22 16.5 12.8 22 Z" fill="${c}"/>` +
        `<path d="M17 15.5 Q24 13.5 31 15.5" fill="none" stroke="${hi}" stroke-width="1" stroke-linecap="round"/>`
      );
    case "long":
    case "bob":
    case "twin":
      return (
        `<path d="M12.5 25 C11.5 15 17 12 24 12 C31 12 36.5 15 35.5 25 C33 19 29 17.5 24.5 17.2 C21 19.5 16 21 12.5 25 Z" fill="${c}"/>` +
        `<path d="M18 14.8 Q21.5 13.4 25 13.6" fill="none" stroke="${hi}" stroke-width="1.2" stroke-linecap="round"/>`
      );
    default:
      return (
        `<path d="M12.5 22.5 C12 14.5 17 12 24 12 C31 12 36 14.5 35.5 22.5 C33 19.5 28 18 24 18 C20 18 15 19.5 12.5 22.5 Z" fill="${c}"/>` +
        `<path d="M18 14.8 Q21.5 13.4 25 13.6" fill="none" stroke="${hi}" stroke-width="1.2" stroke-linecap="round"/>`
      );
  }
}

function eyes(style, color) {
  const round = (x) =>
    `<ellipse cx="${x}" cy="26" rx="1.9" ry="2.3" fill="${color}"/><circle cx="${x + 0.6}" cy="25.2" r="0.6" fill="#fff"/>`;
  const closed = (x) =>
    `<path d="M${x - 2} 26.3 Q${x} 27.6 ${x + 2} 26.3" fill="none" stroke="${INK}" stroke-width="1.1" stroke-linecap="round"/>`;
  switch (style) {
    case "happy":
      return [19, 29]
        .map(
          (x) =>
            `<path d="M${x - 2} 26.8 Q${x} 24.4 ${x + 2} 26.8" fill="none" stroke="${INK}" stroke-width="1.2" stroke-linecap="round"/>`,
        )
        .join("");
    case "sleepy":
      return [19, 29]
        .map(
          (x) =>
            `<path d="M${x - 2.2} 26 L${x + 2.2} 26" stroke="${INK}" stroke-width="1.2" stroke-linecap="round"/><path d="M${x - 1.8} 26.2 Q${x} 28 ${x + 1.8} 26.2" fill="${color}"/>`,
        )
        .join("");
    case "swirl":
      return [19, 29]
        .map(
          (x) =>
            `<path d="M${x} 26 m-0.6 0 a0.6 0.6 0 1 1 1.2 0 a1.3 1.3 0 1 1 -2.6 0 a2 2 0 1 1 4 0" fill="none" stroke="${color}" stroke-width="0.9"/>`,
        )
        .join("");
    case "glow":
      return [19, 29]
        .map(
          (x) =>
            `<circle cx="${x}" cy="26" r="2.8" fill="${color}" opacity="0.35"/><circle cx="${x}" cy="26" r="1.6" fill="${shade(color, 0.5)}"/>`,
        )
        .join("");
    case "dots":
      return [19, 29].map((x) => `<circle cx="${x}" cy="26" r="1.1" fill="${INK}"/>`).join("");
    case "wink":
      return round(19) + closed(29);
    case "angry":
      return (
        round(19) +
        round(29) +
        `<path d="M16.5 22.3 L21.3 23.6 M31.5 22.3 L26.7 23.6" stroke="${INK}" stroke-width="1.2" stroke-linecap="round"/>`
      );
    case "visor":
      return (
        `<rect x="14.5" y="23.6" width="19" height="5" rx="2.5" fill="${INK}"/>` +
        `<rect x="16" y="24.8" width="16" height="2.4" rx="1.2" fill="${color}"/>`
      );
    default:
      return round(19) + round(29);
  }
}

function mouth(style) {
  switch (style) {
    case "none":
      return "";
    case "open":
      return `<path d="M21.3 31 Q24 35.5 26.7 31 Z" fill="${INK}"/><path d="M22.4 32.6 Q24 34 25.6 32.6" fill="#ff8fa8"/>`;
    case "fang":
      return `<path d="M21 31 Q24 33.6 27 31" fill="none" stroke="${INK}" stroke-width="1.1" stroke-linecap="round"/><path d="M22.4 31.7 L23 33 L23.6 31.9" fill="#fff"/>`;
    case "flat":
      return `<path d="M21.5 31.6 L26.5 31.6" stroke="${INK}" stroke-width="1.1" stroke-linecap="round"/>`;
    case "o":
      return `<ellipse cx="24" cy="32" rx="1.4" ry="1.7" fill="${INK}"/>`;
    case "grin":
      return `<path d="M20.5 30.8 Q24 35 27.5 30.8 Z" fill="#fff" stroke="${INK}" stroke-width="0.9" stroke-linejoin="round"/>`;
    case "wavy":
      return `<path d="M20.8 31.6 q1.1 -1.2 2.2 0 q1.1 1.2 2.2 0 q1.1 -1.2 2.2 0" fill="none" stroke="${INK}" stroke-width="1" stroke-linecap="round"/>`;
    case "tongue":
      return `<path d="M21 31 Q24 34 27 31" fill="none" stroke="${INK}" stroke-width="1.1" stroke-linecap="round"/><path d="M23 32.4 Q24 35 25 32.4 Z" fill="#ff6f91"/>`;
    default:
      return `<path d="M21 31 Q24 34 27 31" fill="none" stroke="${INK}" stroke-width="1.1" stroke-linecap="round"/>`;
  }
}

// Each ornament: [behind the head, in front of it].
const EXTRAS = {
  blush: () => [
    "",
    `<ellipse cx="16" cy="31.2" rx="2.6" ry="1.4" fill="#ff6f91" opacity="0.6"/><ellipse cx="32" cy="31.2" rx="2.6" ry="1.4" fill="#ff6f91" opacity="0.6"/>`,
  ],
  antenna: (a) => [
    `<path d="M24 13 L24 5" stroke="${shade(a, -0.3)}" stroke-width="1.3"/><circle cx="24" cy="4.5" r="2" fill="${a}"/>`,
    "",
  ],
  horns: (a) => [
    "",
    `<path d="M15 16 Q12 9 14 6 Q16 11 19 13.5 Z M33 16 Q36 9 34 6 Q32 11 29 13.5 Z" fill="${a}"/>`,
  ],
  crown: (a) => [
    "",
    `<path d="M16.5 14 L16 7.5 L20 11 L24 6 L28 11 L32 7.5 L31.5 14 Z" fill="${a}" stroke="${shade(a, -0.3)}" stroke-width="0.6"/>`,
  ],
  wizardhat: (a) => [
    "",
    `<path d="M11 16.5 Q24 12 37 16.5 L30 15 L25 1.5 L18 15 Z" fill="${a}"/><circle cx="24" cy="9" r="1" fill="#fff3b0"/>`,
  ],
  partyhat: (a) => [
    "",
    `<path d="M18.5 14 L24 2.5 L29.5 14 Z" fill="${a}"/><circle cx="24" cy="2.5" r="1.6" fill="#fff"/>`,
  ],
  headphones: (a) => [
    "",
    `<path d="M12 26 C11 13 37 13 36 26" fill="none" stroke="${shade(a, -0.35)}" stroke-width="2.2"/><rect x="9.2" y="22.5" width="5" height="8.5" rx="2.2" fill="${a}"/><rect x="33.8" y="22.5" width="5" height="8.5" rx="2.2" fill="${a}"/>`,
  ],
  headset: (a) => [
    "",
    `<path d="M12 26 C11 13 37 13 36 26" fill="none" stroke="${INK}" stroke-width="1.6"/><rect x="9.8" y="23" width="4.4" height="7" rx="2" fill="${a}"/><path d="M12 30 Q14 35 20 33.5" fill="none" stroke="${INK}" stroke-width="1.2"/><circle cx="20.3" cy="33.4" r="1.1" fill="${a}"/>`,
  ],
  glasses: () => [
    "",
    `<circle cx="19" cy="26" r="3.6" fill="none" stroke="${INK}" stroke-width="1"/><circle cx="29" cy="26" r="3.6" fill="none" stroke="${INK}" stroke-width="1"/><path d="M22.6 26 L25.4 26" stroke="${INK}" stroke-width="1"/>`,
  ],
  beard: (a) => [
    "",
    `<path d="M14 27 C14.5 36 19 39 24 39 C29 39 33.5 36 34 27 C31 33 17 33 14 27 Z" fill="${a}"/>`,
  ],
  bowtie: (a) => [
    "",
    `<path d="M19.5 38 L23 39.5 L19.5 41 Z M28.5 38 L25 39.5 L28.5 41 Z" fill="${a}"/><circle cx="24" cy="39.5" r="1.1" fill="${shade(a, -0.3)}"/>`,
  ],
  sparkle: (a) => [
    "",
    `<path d="M39 9 L40 12 L43 13 L40 14 L39 17 L38 14 L35 13 L38 12 Z" fill="${a}"/><path d="M8 36 L8.6 37.6 L10.2 38.2 L8.6 38.8 L8 40.4 L7.4 38.8 L5.8 38.2 L7.4 37.6 Z" fill="${a}"/>`,
  ],
  notes: (a) => [
    "",
    `<path d="M38 8 L38 15.5 M38 8 L42 7 L42 14" fill="none" stroke="${a}" stroke-width="1.2"/><ellipse cx="36.9" cy="15.7" rx="1.4" ry="1.1" fill="${a}"/><ellipse cx="40.9" cy="14.2" rx="1.4" ry="1.1" fill="${a}"/>`,
  ],
  flower: (a) => [
    "",
    `<g transform="translate(33 15)"><circle r="1.6" cx="0" cy="-2" fill="${a}"/><circle r="1.6" cx="2" cy="0" fill="${a}"/><circle r="1.6" cx="0" cy="2" fill="${a}"/><circle r="1.6" cx="-2" cy="0" fill="${a}"/><circle r="1.2" fill="#fff3b0"/></g>`,
  ],
  mask: (a) => [
    "",
    `<path d="M13.5 23.5 Q24 20 34.5 23.5 L34 28.5 Q29 30 24 27.5 Q19 30 14 28.5 Z" fill="${a}"/><ellipse cx="19" cy="25.8" rx="1.6" ry="1.2" fill="#fff"/><ellipse cx="29" cy="25.8" rx="1.6" ry="1.2" fill="#fff"/>`,
  ],
  hood: (a) => [`<path d="M8.5 30 C8 13 17 8 24 8 C31 8 40 13 39.5 30 L38 42 L10 42 Z" fill="${a}"/>`, ""],
  wings: (a) => [
    `<path d="M14 36 C4 34 1 26 3 20 C7 25 11 27 15 29 Z M34 36 C44 34 47 26 45 20 C41 25 37 27 33 29 Z" fill="${a}" opacity="0.9"/>`,
    "",
  ],
  bolts: (a) => [
    "",
    `<rect x="10.5" y="25" width="3" height="4" rx="0.8" fill="${a}"/><rect x="34.5" y="25" width="3" height="4" rx="0.8" fill="${a}"/>`,
  ],
  moon: (a) => ["", `<path d="M40 6 A5 5 0 1 0 43 15 A4 4 0 1 1 40 6 Z" fill="${a}"/>`],
  zap: (a) => ["", `<path d="M40 5 L36 13 L39.5 13 L37 20 L43 10.5 L39.5 10.5 L42 5 Z" fill="${a}"/>`],
  panel: (a) => [
    "",
    `<rect x="19" y="40" width="10" height="6" rx="1.2" fill="${shade(a, -0.2)}"/><circle cx="21.8" cy="43" r="0.9" fill="${a}"/><circle cx="26.2" cy="43" r="0.9" fill="#ff5c7a"/>`,
  ],
  flames: (a) => [
    `<path d="M13 18 Q11 9 16 5 Q16 10 19 11 Q19 5 24 2 Q25 8 29 11 Q32 9 32 5 Q37 10 35 18 Z" fill="${a}"/><path d="M17 17 Q17 11 20 9 Q21 13 24 13 Q26 9 28 9 Q31 13 31 17 Z" fill="${shade(a, 0.45)}"/>`,
    "",
  ],
  captain: (a) => [
    "",
    `<path d="M12 16 Q24 8 36 16 L35 19 L13 19 Z" fill="#f5f6fa"/><rect x="12.5" y="17.5" width="23" height="3" rx="1.2" fill="${INK}"/><circle cx="24" cy="14" r="1.6" fill="${a}"/>`,
  ],
  mouseears: (a) => [
    `<circle cx="12.5" cy="13" r="6" fill="${INK}"/><circle cx="35.5" cy="13" r="6" fill="${INK}"/><circle cx="12.5" cy="13" r="3.2" fill="${a}"/><circle cx="35.5" cy="13" r="3.2" fill="${a}"/>`,
    "",
  ],
  sweat: () => ["", `<path d="M34 17 Q36.5 20.5 34 22 Q31.5 20.5 34 17 Z" fill="#7cc8ff"/>`],
  bandage: () => [
    "",
    `<g transform="rotate(-20 30 20)"><rect x="25.5" y="18.5" width="9" height="3.4" rx="1.4" fill="#f3c9a0"/><circle cx="29" cy="20.2" r="0.4" fill="#b98a60"/><circle cx="31" cy="20.2" r="0.4" fill="#b98a60"/></g>`,
  ],
  bubbles: (a) => [
    "",
    `<circle cx="39" cy="14" r="2.4" fill="none" stroke="${a}" stroke-width="0.9"/><circle cx="42.5" cy="8.5" r="1.6" fill="none" stroke="${a}" stroke-width="0.8"/><circle cx="39.5" cy="4.5" r="1" fill="none" stroke="${a}" stroke-width="0.7"/>`,
  ],
  bird: (a) => [
    "",
    `<ellipse cx="31" cy="11.5" rx="4" ry="3" fill="${a}"/><circle cx="33.5" cy="9.5" r="2.2" fill="${a}"/><path d="M35.5 9.3 L37.5 10 L35.5 10.6 Z" fill="#ffb000"/><circle cx="34" cy="9" r="0.5" fill="${INK}"/>`,
  ],
  helmet: (a) => [
    "",
    `<path d="M11.5 22 C11 11 17.5 8.5 24 8.5 C30.5 8.5 37 11 36.5 22 Z" fill="${a}"/><rect x="10.5" y="20.5" width="27" height="3" rx="1.5" fill="${shade(a, -0.25)}"/>`,
  ],
  miner: (a) => [
    "",
    `<path d="M12 21 C11.5 12 17.5 9.5 24 9.5 C30.5 9.5 36.5 12 36 21 Z" fill="${a}"/><rect x="11" y="19.5" width="26" height="2.6" rx="1.3" fill="${shade(a, -0.3)}"/><circle cx="24" cy="14.5" r="2.6" fill="#fff3b0" stroke="${shade(a, -0.35)}" stroke-width="0.8"/>`,
  ],
  bell: (a) => [
    "",
    `<path d="M21.5 42.5 Q21.5 39.5 24 39.5 Q26.5 39.5 26.5 42.5 L27 43.5 L21 43.5 Z" fill="${a}"/><circle cx="24" cy="44.2" r="0.8" fill="${shade(a, -0.3)}"/>`,
  ],
  tie: (a) => ["", `<path d="M22.6 38.2 L25.4 38.2 L24.8 40 L26 46 L24 48 L22 46 L23.2 40 Z" fill="${a}"/>`],
  headband: (a) => [
    "",
    `<path d="M12.5 19.5 Q24 14 35.5 19.5" fill="none" stroke="${a}" stroke-width="2.4" stroke-linecap="round"/>`,
  ],
  phone: (a) => [
    "",
    `<rect x="34" y="24" width="5" height="9" rx="1.2" fill="${INK}"/><rect x="34.8" y="25.2" width="3.4" height="6" rx="0.6" fill="${a}"/>`,
  ],
  walkie: (a) => [
    "",
    `<rect x="34" y="25" width="5.5" height="10" rx="1.2" fill="${INK}"/><path d="M37.5 25 L37.5 20" stroke="${INK}" stroke-width="1"/><circle cx="36.7" cy="28.5" r="1.3" fill="${a}"/>`,
  ],
  manyeyes: (a) => [
    "",
    `<circle cx="24" cy="19.5" r="1.8" fill="#fff"/><circle cx="24" cy="19.5" r="1" fill="${a}"/><circle cx="15.5" cy="21" r="1.2" fill="#fff"/><circle cx="32.5" cy="21" r="1.2" fill="#fff"/><circle cx="15.5" cy="21" r="0.6" fill="${a}"/><circle cx="32.5" cy="21" r="0.6" fill="${a}"/>`,
  ],
  bugantennae: (a) => [
    `<path d="M20 14 Q17 7 13 5 M28 14 Q31 7 35 5" fill="none" stroke="${INK}" stroke-width="1.1" stroke-linecap="round"/><circle cx="13" cy="5" r="1.6" fill="${a}"/><circle cx="35" cy="5" r="1.6" fill="${a}"/>`,
    "",
  ],
  starantennae: (a) => [
    `<path d="M20 14 L17 6 M28 14 L31 6" stroke="${INK}" stroke-width="1"/><path d="M17 3 l0.9 2 2.1 0.2 -1.6 1.4 0.5 2.1 -1.9 -1.1 -1.9 1.1 0.5 -2.1 -1.6 -1.4 2.1 -0.2 Z M31 3 l0.9 2 2.1 0.2 -1.6 1.4 0.5 2.1 -1.9 -1.1 -1.9 1.1 0.5 -2.1 -1.6 -1.4 2.1 -0.2 Z" fill="${a}"/>`,
    "",
  ],
  ballantennae: (a) => [
    `<path d="M19 14 L16 6.5 M29 14 L32 6.5" stroke="${shade(a, -0.3)}" stroke-width="1.1"/><circle cx="16" cy="6" r="2" fill="${a}"/><circle cx="32" cy="6" r="2" fill="${a}"/>`,
    "",
  ],
  gem: (a) => [
    "",
    `<path d="M24 15.5 L26.2 18 L24 20.8 L21.8 18 Z" fill="${a}" stroke="${shade(a, -0.3)}" stroke-width="0.5"/><path d="M22.6 17.6 L24 16.3" stroke="#fff" stroke-width="0.5" opacity="0.8"/>`,
  ],
  leaf: (a) => [
    "",
    `<path d="M24 13 Q29 7 33 9 Q30 14 24 13 Z" fill="${a}"/><path d="M24 13 Q28.5 10.5 33 9" fill="none" stroke="${shade(a, -0.35)}" stroke-width="0.6"/>`,
  ],
  pixel: (a) => [
    "",
    `<rect x="15" y="23.5" width="4" height="4" fill="${INK}"/><rect x="29" y="23.5" width="4" height="4" fill="${INK}"/><rect x="19" y="25" width="10" height="1.2" fill="${INK}"/><rect x="16" y="24.5" width="1.3" height="1.3" fill="${a}"/><rect x="30" y="24.5" width="1.3" height="1.3" fill="${a}"/>`,
  ],
  steam: (a) => [
    "",
    `<path d="M9 12 q-2 -2.5 0 -5 q2 -2.5 0 -5 M39 12 q-2 -2.5 0 -5 q2 -2.5 0 -5" fill="none" stroke="${a}" stroke-width="1.3" stroke-linecap="round" opacity="0.8"/>`,
  ],
  ghost: (a) => [
    `<path d="M36 22 C36 15 44 15 44 22 L44 30 L42.7 28.6 L41.3 30 L40 28.6 L38.7 30 L37.3 28.6 L36 30 Z" fill="${a}" opacity="0.85"/><circle cx="38.7" cy="22.5" r="0.8" fill="${INK}"/><circle cx="41.3" cy="22.5" r="0.8" fill="${INK}"/>`,
    "",
  ],
};

// avatar: {hair, style, eyes, eye, mouth, shirt, skin, accent, extras, blush}
export function renderAvatar(a) {
  const skin = a.skin || SKIN;
  const accent = a.accent || "#ffd166";
  const parts = (a.extras || []).map((name) => (EXTRAS[name] ? EXTRAS[name](accent) : ["", ""]));
  let svg = parts.map((p) => p[0]).join("");
  if (backHair[a.style]) svg += backHair[a.style](a.hair);
  svg += body(skin, a.shirt || "#5b6cff");
  svg += face(skin);
  if (a.blush !== false) {
    svg +=
      `<ellipse cx="16" cy="31.2" rx="2.2" ry="1.1" fill="#ff8fa8" opacity="0.5"/>` +
      `<ellipse cx="32" cy="31.2" rx="2.2" ry="1.1" fill="#ff8fa8" opacity="0.5"/>`;
  }
  svg += eyes(a.eye, a.eyes || INK);
  svg += mouth(a.mouth);
  svg += frontHair(a.style, a.hair || "#3b2a25");
  svg += parts.map((p) => p[1]).join("");
  return svg;
}

export const EXTRA_NAMES = Object.keys(EXTRAS);

// A voice the tables do not know still gets a face of its own: the same id always draws the
// same character, and ids that differ in one letter usually draw different ones.
const HAIR_STYLES = ["spiky", "messy", "slick", "long", "bob", "twin", "short", "none"];
const EYE_STYLES = ["round", "happy", "sleepy", "dots", "wink", "glow"];
const MOUTHS = ["smile", "open", "grin", "o", "tongue", "wavy", "flat"];
const SKINS = ["#ffe3d1", "#f6cfa8", "#e0a878", "#b9784f", "#8a5634", "#f3d9c2"];
const HAIRS = ["#3b2a25", "#7a4a2a", "#f4d06f", "#d2553c", "#2b2b3a", "#9b7bff", "#4ef0ff"];
const SHIRTS = ["#5b6cff", "#ff6f91", "#3ee8c4", "#ffd166", "#7fe0a8", "#c48bff", "#ff9f43"];
const ORNAMENTS = ["", "", "headphones", "sparkle", "notes", "flower", "partyhat", "bowtie"];

function idHash(id) {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) {
    h ^= id.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

export function avatarFromId(id) {
  let h = idHash(String(id));
  const pick = (list) => {
    const v = list[h % list.length];
    h = Math.imul(h ^ (h >>> 15), 2246822519) >>> 0;
    return v;
  };
  const shirt = pick(SHIRTS);
  const extra = pick(ORNAMENTS);
  return {
    style: pick(HAIR_STYLES),
    hair: pick(HAIRS),
    skin: pick(SKINS),
    eye: pick(EYE_STYLES),
    mouth: pick(MOUTHS),
    shirt,
    accent: shade(shirt, 0.35),
    extras: extra ? [extra] : [],
  };
}
