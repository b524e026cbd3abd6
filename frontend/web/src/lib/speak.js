// Typed lines: the text as it is sent, the names a line is kept and saved under.
import { cut } from "./soundboard.js";

export const FULL_LINES = 8;
export const FILE_NAME_MAX = 60;

// The words as they are said: trimmed, every run of white space one space.
export const tidyText = (text) =>
  String(text ?? "")
    .trim()
    .replace(/\s+/g, " ");

// A back-end error's text without its leading "Error:".
export const withoutErrorPrefix = (text) => String(text ?? "").replace(/^Error:\s*/, "");

// The name a line gets on the soundboard.
export function lineName(voiceName, text) {
  return cut(`${voiceName || "Voice"}: ${text}`.trim()).trim() || "My sound";
}

// The file name a saved line is offered under (the back end adds ".wav").
export function downloadName(voiceName, text) {
  const plain = `${voiceName} ${text}`
    .normalize("NFKD")
    .replace(/[^A-Za-z0-9 '_-]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  return cut(plain, FILE_NAME_MAX).trim();
}

// The selected voice once the list is known: kept while listed, else the main window's voice,
// else the first.
export function keepSelection(selected, voices, current) {
  if (!voices.length || voices.some((v) => v.id === selected)) return selected;
  return voices.some((v) => v.id === current) ? current : voices[0].id;
}

export const wordCount = (text) => text.split(" ").filter(Boolean).length;
