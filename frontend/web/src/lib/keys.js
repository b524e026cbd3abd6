// Key combinations: modifiers, then the key's code, joined by "+".
import { isGlobalSafeCombo } from "./storage.js";

export const hasModifier = (combo) => String(combo ?? "").includes("+");

// Safe to take from every program: typing there still works.
export const isGlobalSafe = isGlobalSafeCombo;

const MODIFIER_CODES = new Set([
  "ShiftLeft",
  "ShiftRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
]);

export function comboFromEvent(e) {
  if (MODIFIER_CODES.has(e.code)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push("Control");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Super");
  parts.push(e.code);
  return parts.join("+");
}

export function keyLabel(combo) {
  const parts = String(combo ?? "").split("+");
  const key = parts.pop() ?? "";
  const mods = { Control: "Ctrl+", Alt: "Alt+", Shift: "Shift+", Super: "Win+" };
  const k = key.replace(/^Key|^Digit/, "").replace(/^Numpad/, "Num ");
  return parts.map((m) => mods[m] ?? `${m}+`).join("") + k;
}

export function isTypingTarget(e, combo) {
  const t = e.target;
  if (!t || typeof t.closest !== "function") return false;
  if (t.closest("input, textarea, select") || t.isContentEditable) return true;
  if (String(combo).includes("+")) return false;
  // A bare key presses a button the keyboard reached; after a click the button keeps the
  // focus but not the key, which then does what its hint says.
  const button = t.closest("button");
  return !!button && !pointerFocused(button);
}

// The control that a pointer click left focused, until the keyboard moves the focus on. A key
// press itself makes any focus look keyboard-made (:focus-visible), so the click is remembered.
let clicked = null;
if (typeof document !== "undefined") {
  document.addEventListener("click", (e) => e.detail > 0 && (clicked = document.activeElement), true);
  document.addEventListener("keydown", (e) => e.key === "Tab" && (clicked = null), true);
}

function pointerFocused(el) {
  return el === document.activeElement && el === clicked;
}
