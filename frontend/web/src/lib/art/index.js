// Finds the art of a voice: portraits and sample lines that travel with the page, hand-drawn
// portraits, generated avatars and glyphs.
import { FACE_IDS, LINE_IDS } from "./ids.js";
import { AVATARS, DRAWN, GLYPHS } from "./tables.js";
import { avatarFromId, renderAvatar } from "./avatar.js";

export { shade } from "./shade.js";

// A voice id uses its own art, else the art of the part before its first "-".
export function matchId(id, has) {
  if (typeof id !== "string" || id === "") return null;
  if (has(id)) return id;
  const cut = id.indexOf("-");
  if (cut > 0) {
    const base = id.slice(0, cut);
    if (has(base)) return base;
  }
  return null;
}

const faceSet = new Set(FACE_IDS);
const lineSet = new Set(LINE_IDS);

export function facePath(id) {
  const m = matchId(id, (x) => faceSet.has(x));
  return m ? `/faces/${m}.webp` : null;
}

export function linePath(id) {
  const m = matchId(id, (x) => lineSet.has(x));
  return m ? `/lines/${m}.mp3` : null;
}

const own = (table) => (x) => Object.prototype.hasOwnProperty.call(table, x);

export function drawnPortrait(id, mode = "card") {
  const m = matchId(id, own(DRAWN));
  if (!m) return null;
  const art = DRAWN[m];
  const [x, y, size] = art.crop;
  const viewBox = mode === "stage" ? `${x} ${y} ${size} ${size}` : "0 0 100 100";
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="${viewBox}">` +
    `<g>${art.body}</g><g>${art.light}</g></svg>`
  );
}

function svgDataUrl(svg) {
  return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
}

// Art content for a 48 x 48 view box.
export function avatarArt(id, mode = "card") {
  const drawn = drawnPortrait(id, mode);
  if (drawn) return `<image href="${svgDataUrl(drawn)}" x="0" y="0" width="48" height="48"/>`;
  const m = matchId(id, own(AVATARS));
  return m ? renderAvatar(AVATARS[m]) : null;
}

// A voice's own art; an AI voice the tables do not know draws one from its id.
export function voiceArt(voice, mode = "card") {
  const known = avatarArt(voice?.id, mode);
  if (known || !voice?.ai || typeof voice.id !== "string" || !voice.id) return known;
  return renderAvatar(avatarFromId(voice.id));
}

export const voiceGlyphs = GLYPHS;

export function voiceGlyph(id) {
  return typeof id === "string" && own(GLYPHS)(id) ? GLYPHS[id] : null;
}
