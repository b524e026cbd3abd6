// The page's lasting choices, in the webview's local storage. Both windows load the same
// origin, so they share these keys and hear each other's writes through the storage event.
// Reads never fail (a missing or broken value gives the default); writes that fail are dropped.

export const VIEWS = ["voices", "sounds", "speak", "mixer", "community", "recordings", "make"];

export const DEFAULT_GATE = Object.freeze({ enabled: true, sensitivity: 0.5, holdMs: 100 });

export function defaultSettings() {
  return {
    voiceId: "natural",
    inputId: "",
    outputId: "",
    outputPicked: false,
    quality: 1,
    volume: 100,
    hearOn: null,
    hearDeviceId: "",
    hearVolume: 80,
    gate: { ...DEFAULT_GATE },
    echoCancel: true,
    vmDismissed: false,
    category: "All",
    genre: "All",
    view: "voices",
  };
}

function store() {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

export function readText(key) {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key, value) {
  try {
    store()?.setItem(key, String(value));
  } catch {
    // full or unavailable storage: the choice lives for this page load only
  }
}

export function removeKey(key) {
  try {
    store()?.removeItem(key);
  } catch {
    // nothing to do
  }
}

// The parsed JSON value, or undefined when missing or unparsable.
export function readJson(key) {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeJson(key, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  if (text !== undefined) writeText(key, text);
}

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isText = (v) => typeof v === "string";
const isBool = (v) => typeof v === "boolean";
const isNumber = (v) => typeof v === "number" && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Each stored field of the right type replaces its default; others keep the default.
function overlay(defaults, stored, checks) {
  const out = { ...defaults };
  if (!isRecord(stored)) return out;
  for (const [key, check] of Object.entries(checks)) {
    if (key in stored && check(stored[key])) out[key] = stored[key];
  }
  return out;
}

export function loadSettings() {
  const defaults = defaultSettings();
  const stored = readJson("settings");
  const s = overlay(defaults, stored, {
    voiceId: isText,
    inputId: isText,
    outputId: isText,
    outputPicked: isBool,
    volume: isNumber,
    hearOn: (v) => v === null || isBool(v),
    hearDeviceId: isText,
    hearVolume: isNumber,
    echoCancel: isBool,
    vmDismissed: isBool,
    category: isText,
    genre: isText,
    view: isText,
  });
  s.quality = 1;
  s.gate = overlay(DEFAULT_GATE, isRecord(stored) ? stored.gate : undefined, {
    enabled: isBool,
    sensitivity: isNumber,
    holdMs: isNumber,
  });
  // A stored value outside what the controls can set would reach the engine as it is.
  s.volume = clamp(s.volume, 0, 200);
  s.hearVolume = clamp(s.hearVolume, 0, 150);
  s.gate.sensitivity = clamp(s.gate.sensitivity, 0, 1);
  s.gate.holdMs = clamp(s.gate.holdMs, 20, 2000);
  if (!VIEWS.includes(s.view)) s.view = "voices";
  return s;
}

export function saveSettings(s) {
  const d = defaultSettings();
  writeJson("settings", {
    voiceId: s.voiceId ?? d.voiceId,
    inputId: s.inputId ?? d.inputId,
    outputId: s.outputId ?? d.outputId,
    outputPicked: s.outputPicked ?? d.outputPicked,
    quality: 1,
    volume: s.volume ?? d.volume,
    hearOn: s.hearOn ?? null,
    hearDeviceId: s.hearDeviceId ?? d.hearDeviceId,
    hearVolume: s.hearVolume ?? d.hearVolume,
    gate: { ...d.gate, ...(s.gate ?? {}) },
    echoCancel: s.echoCancel ?? d.echoCancel,
    vmDismissed: s.vmDismissed ?? d.vmDismissed,
    category: s.category ?? d.category,
    genre: s.genre ?? d.genre,
    view: s.view ?? d.view,
  });
}

// --- flags and counters ---------------------------------------------------------------------

export const FLAGS = ["onboarded", "feedbackAsked", "vmAutoAsked", "vmReported"];

export function readFlag(key) {
  return readText(key) === "1";
}

export function setFlag(key) {
  writeText(key, "1");
}

function readCount(key) {
  const text = readText(key);
  const n = text === null ? 0 : Number.parseInt(text, 10);
  return Number.isFinite(n) && n >= 0 ? n : 0;
}

export function readOpens() {
  return readCount("opens");
}

// Counts this launch of the main window; "1" afterwards marks the first launch.
export function countOpen() {
  const n = readOpens() + 1;
  writeText("opens", String(n));
  return n;
}

export function isFirstLaunch() {
  return readText("opens") === "1";
}

export function readSpeakCount() {
  return readCount("speakCount");
}

export function writeSpeakCount(n) {
  writeText("speakCount", String(n));
}

export function readDevicesOpen() {
  return readText("devicesOpen") === "1";
}

export function writeDevicesOpen(open) {
  writeText("devicesOpen", open ? "1" : "0");
}

// --- plain text keys --------------------------------------------------------------------------

export function readPlain(key, fallback = "") {
  return readText(key) ?? fallback;
}

export const readCommunityAuthor = () => readPlain("communityAuthor");
export const writeCommunityAuthor = (t) => writeText("communityAuthor", t);
export const readSpeakVoice = () => readPlain("speakVoice");
export const writeSpeakVoice = (t) => writeText("speakVoice", t);

const ADD_SOUND_TABS = ["voice", "recording", "file"];
export function readAddSoundTab() {
  const t = readText("addSoundTab");
  return ADD_SOUND_TABS.includes(t) ? t : "voice";
}
export const writeAddSoundTab = (t) => writeText("addSoundTab", t);

// --- JSON keys --------------------------------------------------------------------------------

function readTyped(key, check, fallback) {
  const v = readJson(key);
  return v !== undefined && check(v) ? v : fallback();
}

// The Mixer's own record; the Mixer lays it over its default mix.
export const readMixer = () => readTyped("mixer", isRecord, () => ({}));
export const writeMixer = (mix) => writeJson("mixer", mix);
export const readMixerOn = () => readTyped("mixerOn", isBool, () => true);
export const writeMixerOn = (on) => writeJson("mixerOn", !!on);

export function readVoicePitch() {
  const v = readTyped("voicePitch", isRecord, () => ({}));
  const out = {};
  for (const [id, p] of Object.entries(v)) if (isNumber(p)) out[id] = p;
  return out;
}
export const writeVoicePitch = (map) => writeJson("voicePitch", map);

export function readMyVoices() {
  return readTyped("myVoices", Array.isArray, () => []).filter(isRecord);
}
export const writeMyVoices = (list) => writeJson("myVoices", list);

export function defaultSoundboard() {
  return { mine: [], pinned: [], keys: {}, volume: 80, monitor: true, view: "" };
}

export function readSoundboard(isGlobalSafe = isGlobalSafeCombo) {
  const stored = readJson("soundboard");
  const sb = overlay(defaultSoundboard(), stored, {
    mine: Array.isArray,
    pinned: Array.isArray,
    keys: isRecord,
    volume: isNumber,
    monitor: isBool,
    view: isText,
  });
  sb.mine = sb.mine.filter(isRecord);
  sb.pinned = sb.pinned.filter(isText);
  const keys = {};
  for (const [id, combo] of Object.entries(sb.keys)) {
    if (isText(combo) && isGlobalSafe(combo)) keys[id] = combo;
  }
  sb.keys = keys;
  return sb;
}
export const writeSoundboard = (sb) => writeJson("soundboard", sb);

// What the speak box and the Speak page read of the soundboard record.
export function soundboardPlayback() {
  const v = readJson("soundboard");
  const rec = isRecord(v) ? v : {};
  return {
    volume: isNumber(rec.volume) ? rec.volume / 100 : 0.8,
    monitor: rec.monitor !== false,
  };
}

export function readSpeakBoxVoice() {
  const v = readJson("speakBoxVoice");
  return isRecord(v) && isText(v.id) ? v : null;
}
export const writeSpeakBoxVoice = (voice) => writeJson("speakBoxVoice", voice ?? null);

// Key combinations: modifiers, then the key's code, joined by "+".
export function isGlobalSafeCombo(combo) {
  if (!isText(combo) || combo === "") return false;
  if (combo.includes("+")) return true;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(combo)) return true;
  return combo.startsWith("Numpad");
}

const isMacAgent = () => typeof navigator !== "undefined" && /Mac/.test(navigator.userAgent);

export function readToggleKey() {
  const v = readJson("toggleKey");
  if (isRecord(v) && isText(v.combo)) {
    return { combo: v.combo, global: v.global === true && isGlobalSafeCombo(v.combo) };
  }
  return { combo: "Space", global: false };
}
export const writeToggleKey = (k) => writeJson("toggleKey", { combo: k.combo, global: !!k.global });

export function defaultSpeakBoxKey() {
  return { combo: isMacAgent() ? "Control+Super+KeyV" : "Control+Alt+KeyV", on: true };
}

export function readSpeakBoxKey() {
  const v = readJson("speakBoxKey");
  if (isRecord(v) && isText(v.combo) && isGlobalSafeCombo(v.combo)) {
    return { combo: v.combo, on: v.on !== false };
  }
  return defaultSpeakBoxKey();
}
export const writeSpeakBoxKey = (k) => writeJson("speakBoxKey", { combo: k.combo, on: !!k.on });

export function readLikedVoices() {
  return readTyped("likedVoices", Array.isArray, () => []).filter(isText);
}
export const writeLikedVoices = (ids) => writeJson("likedVoices", ids);

export function readInterests() {
  const v = readJson("interests");
  if (isRecord(v) && Array.isArray(v.reasons) && Array.isArray(v.wanted)) {
    return { reasons: v.reasons, wanted: v.wanted };
  }
  return { reasons: [], wanted: [] };
}
export const writeInterests = (i) => writeJson("interests", i);

export const readVtsOn = () => readTyped("vtsOn", isBool, () => false);
export const writeVtsOn = (on) => writeJson("vtsOn", !!on);
export const readVtsToken = () => readTyped("vtsToken", isText, () => "");
export const writeVtsToken = (t) => writeJson("vtsToken", t);
export const readVtsReactions = () => readTyped("vtsReactions", isRecord, () => ({}));
export const writeVtsReactions = (r) => writeJson("vtsReactions", r);

// Key of an earlier version, removed when the Speak page opens.
export const dropReadingVoice = () => removeKey("readingVoice");

// Calls fn(newValue) when the other window writes the key.
export function onStorageKey(key, fn) {
  if (typeof window === "undefined") return () => {};
  const listener = (event) => {
    if (event.key === key || event.key === null) fn(readText(key));
  };
  window.addEventListener("storage", listener);
  return () => window.removeEventListener("storage", listener);
}
