// The soundboard's rules that need no page: which tiles show and in what order, own sounds'
// names and file types, where a sound plays, and the records the control API answers with.
import { isGlobalSafeCombo } from "./storage.js";
import { isMac } from "./live.js";

export const TILE_PAGE = 60;
export const MAX_SECONDS = 60;
export const NAME_MAX = 40;
export const END_SLACK_MS = 50;

// The service's sound area; pictures load straight from it. Empty: tiles show plain icons.
export const SOUNDS_ORIGIN = String(import.meta.env?.VITE_SOUNDS_ORIGIN ?? "").replace(/\/+$/, "");

export function soundPictureUrl(file, origin = SOUNDS_ORIGIN) {
  if (!origin || !file) return null;
  return `${origin}/downloads/sounds/${encodeURIComponent(file)}`;
}

// The catalogue JSON text of sound_catalog, as lists the screen can trust.
export function parseCatalog(text) {
  const data = typeof text === "string" ? JSON.parse(text) : text;
  const isRec = (v) => v && typeof v === "object" && !Array.isArray(v);
  const sounds = (Array.isArray(data?.sounds) ? data.sounds : []).filter(
    (s) => isRec(s) && typeof s.id === "string" && typeof s.file === "string",
  );
  const categories = (Array.isArray(data?.categories) ? data.categories : []).filter(
    (c) => isRec(c) && typeof c.id === "string",
  );
  return {
    sounds: sounds.map((s) => ({ ...s, name: String(s.name ?? s.id), seconds: Number(s.seconds) || 0 })),
    categories: categories.map((c) => ({ ...c, name: String(c.name ?? c.id) })),
  };
}

// The file type of an own sound, from its first bytes.
export function sniffExtension(bytes) {
  const view =
    bytes instanceof ArrayBuffer
      ? new Uint8Array(bytes)
      : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const b = view.subarray(0, 12);
  const ascii = (n) => String.fromCharCode(...b.slice(0, n));
  if (ascii(4) === "RIFF") return "wav";
  if (ascii(3) === "ID3" || (b[0] === 0xff && b.length > 1 && (b[1] & 0xe0) === 0xe0)) return "mp3";
  if (ascii(4) === "OggS") return "ogg";
  if (ascii(4) === "fLaC") return "flac";
  return "m4a";
}

export function newOwnId() {
  return "own-" + crypto.randomUUID().slice(0, 8);
}

export const cut = (text, n = NAME_MAX) => [...String(text)].slice(0, n).join("");

// The name an added file gets: its name less the extension, "_" and "-" runs as a space.
export function nameFromFile(fileName) {
  const base = String(fileName ?? "").replace(/\.[^.]*$/, "");
  const name = cut(base.replace(/[_-]+/g, " ").trim()).trim();
  return name || "My sound";
}

const lower = (v) => String(v ?? "").toLowerCase();
const featuredRank = (s) => (typeof s.featured === "number" && s.featured ? s.featured : 1000000000);

// Catalogue order: featured rank first (unranked last), then name.
export function catalogueOrder(a, b) {
  return featuredRank(a) - featuredRank(b) || String(a.name).localeCompare(String(b.name));
}

function matchesWords(sound, words) {
  const hay = [sound.name, (Array.isArray(sound.tags) ? sound.tags : []).join(" "), sound.ucs ?? ""]
    .map(lower)
    .join(" ");
  return words.every((w) => hay.includes(w));
}

// Every tile the screen shows for a view and a search, in order (before paging).
export function tilesFor({ mine, catalog, categories, pinned, keys, view, search }) {
  const text = lower(search).trim();
  if (text) {
    const words = text.split(/\s+/);
    const hits = [...mine, ...catalog].filter((s) => matchesWords(s, words));
    const whole = (s) => (lower(s.name).includes(text) ? 0 : 1);
    return hits
      .map((s, i) => ({ s, i }))
      .sort((a, b) => whole(a.s) - whole(b.s) || catalogueOrder(a.s, b.s) || a.i - b.i)
      .map((x) => x.s);
  }
  if (view === "board") {
    const byId = new Map(catalog.map((s) => [s.id, s]));
    const pins = pinned.map((id) => byId.get(id)).filter(Boolean);
    const pinSet = new Set(pinned);
    const keyed = catalog.filter((s) => keys[s.id] && !pinSet.has(s.id)).sort(catalogueOrder);
    return [...mine, ...pins, ...keyed];
  }
  if (view === "popular") return catalog.filter((s) => s.featured).sort(catalogueOrder);
  if (categories.some((c) => c.id === view))
    return catalog.filter((s) => s.cat === view).sort(catalogueOrder);
  return [];
}

// The view the screen opens with.
export function startView(stored, hasOwnOrPinned) {
  if (stored) return stored;
  return hasOwnOrPinned ? "board" : "popular";
}

// Where one play goes. The back end plays it while the voice is on; the page plays it as well
// when the back end does not, or when the voice goes only to other apps and the user wants to
// hear the sounds without already hearing the voice.
export function playsLocally({ backend, toApps, monitor, hearing }) {
  return !backend || (toApps && monitor && !hearing);
}

// Samples of all channels averaged into one, as the back end's mixer takes them.
export function mixDown(buffer) {
  const n = buffer.numberOfChannels;
  const out = new Float32Array(buffer.length);
  for (let c = 0; c < n; c++) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < out.length; i++) out[i] += data[i];
  }
  if (n > 1) for (let i = 0; i < out.length; i++) out[i] /= n;
  return out;
}

// The sound keys for sound_hotkeys: [combination, sound id] pairs.
export const keyPairs = (keys) => Object.entries(keys).map(([id, combo]) => [combo, id]);

// The keys after `combo` goes to `id`: whoever had it loses it.
export function giveKey(keys, id, combo) {
  const out = {};
  for (const [k, c] of Object.entries(keys)) if (c !== combo && k !== id) out[k] = c;
  if (combo) out[id] = combo;
  return out;
}

export const keyRuleMessage = () =>
  `Use a key with Ctrl, Alt, Shift or ${isMac() ? "⌘" : "Win"} (or an F key or the number pad), so typing in other apps still works.`;

const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "OS"]);

// What a key press does to a key being set: {ignore}, {cancel}, {clear}, {refuse: message} or
// {combo}. comboOf turns the event into its combination text.
export function keyPress(event, comboOf) {
  if (MODIFIER_KEYS.has(event.key)) return { ignore: true };
  if (event.key === "Escape") return { cancel: true };
  if (event.key === "Backspace" || event.key === "Delete") return { clear: true };
  const combo = comboOf(event);
  if (!combo) return { ignore: true };
  if (!isGlobalSafeCombo(combo)) return { refuse: keyRuleMessage() };
  return { combo };
}

// A sound as the control API lists it.
export function controlRecord(s) {
  const out = {
    id: s.id,
    name: s.name,
    seconds: Math.round((Number(s.seconds) || 0) * 10) / 10,
    mine: !!s.mine,
  };
  if (s.cat !== undefined && s.cat !== null) out.category = s.cat;
  return out;
}

// sound.list's answer.
export function controlList({ mine, catalog, pinned }, query, limit) {
  const byId = new Map(catalog.map((s) => [s.id, s]));
  const board = [...mine, ...pinned.map((id) => byId.get(id)).filter(Boolean)].map(controlRecord);
  const q = lower(query).trim();
  let list;
  if (q) {
    list = [...mine, ...catalog].filter(
      (s) => lower(s.name).includes(q) || (Array.isArray(s.tags) && s.tags.some((t) => lower(t).includes(q))),
    );
  } else {
    const f = (s) => (typeof s.featured === "number" ? s.featured : 0);
    list = catalog
      .map((s, i) => ({ s, i }))
      .sort((a, b) => f(b.s) - f(a.s) || a.i - b.i)
      .map((x) => x.s);
  }
  return { board, sounds: list.slice(0, limit).map(controlRecord), total: list.length };
}

// A sound named by the control API: its id, else its name without case.
export function findSound(all, idOrName) {
  const l = lower(idOrName);
  return all.find((s) => s.id === idOrName) ?? all.find((s) => lower(s.name) === l) ?? null;
}
