// The Community screen without a page: the list query, what a card says and whether a preset
// can be used, and the mix a preset sets.
import { mixSummary, overDefault } from "./mixer.svelte.js";

export const SORTS = [
  { id: "top", label: "Most liked" },
  { id: "new", label: "Newest" },
];

export const REPORT_REASONS = [
  { id: "name", label: "Bad name or picture" },
  { id: "sound", label: "Sounds bad" },
  { id: "person", label: "Copies a real person" },
];

export const SEARCH_MAX = 40;
export const SEARCH_DELAY_MS = 300;
export const VOICE_WAIT_MS = 50;
export const VOICE_WAIT_TRIES = 40;

// GET path of a page of presets, form-encoded: sort, the trimmed search, then the offset.
export function presetsPath(sort, search, offset = 0) {
  const q = new URLSearchParams();
  q.set("sort", sort);
  const text = (search ?? "").trim();
  if (text) q.set("q", text);
  if (offset > 0) q.set("offset", String(offset));
  return "/community?" + q.toString();
}

export const hasVoiceRecord = (p) => !!p?.voice && typeof p.voice === "object";

export function isUsable(preset, voices) {
  return hasVoiceRecord(preset) || voices.some((v) => v.id === preset.base);
}

// A preset's mix over the Mixer's defaults, held to the controls' ranges.
export function presetMix(preset, currentSmooth) {
  const given = preset?.mix && typeof preset.mix === "object" ? preset.mix : {};
  const mix = overDefault(given);
  if (typeof given.smooth !== "boolean") mix.smooth = !!currentSmooth;
  return mix;
}

export function summaryOf(preset) {
  return preset?.mix && typeof preset.mix === "object" ? mixSummary(presetMix(preset, false)) : "";
}

// The line under a card's name.
export function cardLine(preset, voices) {
  const own = preset.mine ? "Yours · " : "";
  if (hasVoiceRecord(preset)) return own + (preset.author ? `by ${preset.author}` : "Community voice");
  const base = voices.find((v) => v.id === preset.base)?.name || preset.baseName || preset.base || "";
  const summary = summaryOf(preset);
  return own + base + (summary ? ` · ${summary}` : "");
}

export function cardTitle(preset, voices) {
  if (!isUsable(preset, voices)) return "This voice needs a newer version of the app";
  if (hasVoiceRecord(preset)) return "";
  return summaryOf(preset);
}

export function emptyText(search) {
  const text = (search ?? "").trim();
  return text
    ? `Nothing called "${text}" yet.`
    : "No one has shared a voice yet. Make one on the Voice Mixer tab and be the first.";
}
