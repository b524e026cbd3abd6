// The current voice's colour, made readable on the theme's surfaces (WCAG 2 contrast).
const HEX = /^#[0-9a-fA-F]{6}$/;

export const isHex = (c) => typeof c === "string" && HEX.test(c);

// A voice's own colour when it is one, else the theme's. Voice records come from the service
// and from other users, and the colour goes into a style: nothing else may pass.
export const voiceColor = (voice, brand) =>
  !voice || voice.id === "natural" || !isHex(voice.color) ? brand : voice.color;

function channels(hex) {
  const n = Number.parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function toHex(rgb) {
  return "#" + rgb.map((c) => c.toString(16).padStart(2, "0")).join("");
}

export function luminance(hex) {
  const [r, g, b] = channels(hex).map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export function mix(a, b, t) {
  const ca = channels(a);
  const cb = channels(b);
  return toHex(ca.map((c, i) => Math.round(c + (cb[i] - c) * t)));
}

// Steps toward the text colour until the colour reads on the surface, at most 0.9 of the way.
export function readableColor(color, surface, text) {
  if (!isHex(color)) return isHex(text) ? text : "#effaf7";
  if (!isHex(surface) || !isHex(text)) return color;
  for (let step = 0; step <= 18; step++) {
    const t = step / 20;
    const c = mix(color, text, t);
    if (contrast(c, surface) >= 4.5 || step === 18) return c;
  }
  return color;
}

export function onAccent(color, bg, text) {
  const dark = isHex(bg) && isHex(text) ? (luminance(bg) <= luminance(text) ? bg : text) : "#0e1d20";
  if (!isHex(color)) return dark;
  return contrast("#ffffff", color) > contrast(dark, color) ? "#ffffff" : dark;
}

// Reads the theme colours from the page's style variables.
export function themeColors(el = document.documentElement) {
  const css = getComputedStyle(el);
  const read = (name, fallback) => {
    const v = css.getPropertyValue(name).trim();
    return v || fallback;
  };
  return {
    brand: read("--brand", "#3ee8c4"),
    raise: read("--raise", "#1b3237"),
    text: read("--text", "#effaf7"),
    bg: read("--bg", "#0e1d20"),
  };
}
