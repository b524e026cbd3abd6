// The start/stop key and the speak-box key: their stored records, their registration with the
// back end and the capture of a new combination in Settings.
import { callCommand } from "../lib/bridge.js";
import { comboFromEvent, hasModifier, isGlobalSafe } from "../lib/keys.js";
import {
  defaultSpeakBoxKey,
  readSpeakBoxKey,
  readToggleKey,
  writeSpeakBoxKey,
  writeToggleKey,
} from "../lib/storage.js";
import { track } from "../lib/track.js";

export const DEFAULT_TOGGLE = Object.freeze({ combo: "Space", global: false });
// What "Also in other apps" picks when the key in use would block typing elsewhere.
export const GLOBAL_FALLBACK = "Control+Shift+KeyV";

export const toggleKeyState = $state({ ...readToggleKey(), capturing: false, failed: false });
export const speakBoxKeyState = $state({ ...readSpeakBoxKey(), capturing: false, failed: false });

// The fallback, or the next one when the speak-box key already holds it: two equal keys would
// leave one of them silent.
const FALLBACKS = [GLOBAL_FALLBACK, "Control+Shift+KeyB"];
export const globalFallback = () =>
  FALLBACKS.find((c) => !(speakBoxKeyState.on && speakBoxKeyState.combo === c));

async function register(name, key, store) {
  try {
    store.failed = !(await callCommand(name, { key }));
  } catch {
    store.failed = key !== null;
  }
}

export const registerToggleKey = () =>
  register("toggle_hotkey", toggleKeyState.global ? toggleKeyState.combo : null, toggleKeyState);

export const registerSpeakBoxKey = () =>
  register("speak_box_key", speakBoxKeyState.on ? speakBoxKeyState.combo : null, speakBoxKeyState);

export async function setToggleKey({ combo, global }) {
  toggleKeyState.combo = combo;
  toggleKeyState.global = !!global && isGlobalSafe(combo);
  writeToggleKey(toggleKeyState);
  await registerToggleKey();
  track("toggle_key_changed", {
    global: toggleKeyState.global,
    modifier: hasModifier(combo),
    default: combo === "Space" && !toggleKeyState.global,
  });
}

export async function setSpeakBoxKey({ combo, on }) {
  const fallback = defaultSpeakBoxKey().combo;
  speakBoxKeyState.combo = isGlobalSafe(combo) ? combo : fallback;
  speakBoxKeyState.on = !!on;
  writeSpeakBoxKey(speakBoxKeyState);
  await registerSpeakBoxKey();
  track("speakbox_key_changed", { on: speakBoxKeyState.on, default: speakBoxKeyState.combo === fallback });
}

export const anyCapturing = () => toggleKeyState.capturing || speakBoxKeyState.capturing;

export function endCaptures() {
  toggleKeyState.capturing = false;
  speakBoxKeyState.capturing = false;
}

// The parts of the capture messages; the middle part is shown in bold.
export const SPEAK_NEEDS = [
  "The key needs Ctrl, Alt, Shift or ",
  "Win",
  " (or an F key or the number pad), so typing in other apps still works.",
];
export const TOGGLE_NEEDS = [
  "To work in other apps the key needs Ctrl, Alt, Shift or ",
  "Win",
  " (or an F key or the number pad), so typing there still works.",
];

// A key-down while Settings is open, seen before every other handler. Answers what the capture
// made of it: null when no capture runs, else {message} with the message parts to show
// (null clears), or {} when nothing is to be shown.
export function captureKey(event) {
  const store = speakBoxKeyState.capturing
    ? speakBoxKeyState
    : toggleKeyState.capturing
      ? toggleKeyState
      : null;
  if (!store) return null;
  event.preventDefault();
  event.stopPropagation();
  event.stopImmediatePropagation?.();
  if (event.code === "Escape") {
    store.capturing = false;
    return {};
  }
  const combo = comboFromEvent(event);
  if (!combo) return {};
  if (store === speakBoxKeyState) {
    if (!isGlobalSafe(combo)) return { message: SPEAK_NEEDS };
    store.capturing = false;
    setSpeakBoxKey({ combo, on: true });
    return { message: null };
  }
  if (toggleKeyState.global && !isGlobalSafe(combo)) return { message: TOGGLE_NEEDS };
  store.capturing = false;
  setToggleKey({ combo, global: toggleKeyState.global });
  return { message: null };
}

// The start/stop key inside the window: only while it is not taken system-wide.
export function isWindowToggle(event, isTypingTarget) {
  if (toggleKeyState.global || anyCapturing() || event.repeat) return false;
  const combo = comboFromEvent(event);
  return !!combo && combo === toggleKeyState.combo && !isTypingTarget(event, combo);
}
