// The page's one Mixer state. It also carries the stage pitch per voice, which reaches the back
// end only through sendTweaks, with the Mixer on or off.
import {
  readCommunityAuthor,
  readMixer,
  readMixerOn,
  readMyVoices,
  readVoicePitch,
  writeCommunityAuthor,
  writeMixer,
  writeMixerOn,
  writeMyVoices,
  writeVoicePitch,
} from "./storage.js";
import { callCommand } from "./bridge.js";
import { liveCall } from "./live.js";

export const defaultMix = Object.freeze({
  pitch: 0,
  size: 1,
  breath: 0,
  range: 1,
  smooth: false,
  robot: 0,
  grit: 0,
  retro: 0,
  wobble: 0,
  room: 0,
  echo: 0,
  crowd: 0,
  filter: "none",
  whisper: false,
  monotone: false,
});

// The controls' ranges; a mix from storage or the service is held to them before it is used.
const knobRange = { min: 0, max: 1, step: 0.01 };
export const MIX_RANGES = Object.freeze({
  pitch: { min: -12, max: 12, step: 1 },
  size: { min: 0.7, max: 1.4, step: 0.01 },
  breath: knobRange,
  range: { min: 0.5, max: 2, step: 0.05 },
  robot: knobRange,
  grit: knobRange,
  retro: knobRange,
  wobble: knobRange,
  room: knobRange,
  echo: knobRange,
  crowd: knobRange,
});
export const FILTERS = Object.freeze(["none", "phone", "radio", "megaphone", "muffled"]);

function heldValue(key, value) {
  const r = MIX_RANGES[key];
  if (r) {
    if (!Number.isFinite(value)) return defaultMix[key];
    const v = Math.max(r.min, Math.min(r.max, value));
    return r.step === 1 ? Math.round(v) : v;
  }
  if (key === "filter") return FILTERS.includes(value) ? value : defaultMix.filter;
  return value;
}

function overMix(stored) {
  const mix = { ...defaultMix };
  for (const key of Object.keys(defaultMix)) {
    if (stored && typeof stored[key] === typeof defaultMix[key]) mix[key] = heldValue(key, stored[key]);
  }
  return mix;
}

export const mixerState = $state({
  mix: overMix(readMixer()),
  on: readMixerOn(),
  mine: readMyVoices(),
  voicePitch: readVoicePitch(),
  voice: "",
});

// Dot colours of saved mixes, taken in turn.
export const PALETTE = [
  "#ff8fab",
  "#ffd166",
  "#7ddca8",
  "#6ec6ff",
  "#c3a6ff",
  "#ff9f6b",
  "#5ee6d0",
  "#f5a6e6",
];

// Breath b is the effect's breath amount BREATH_SCALE * b.
export const BREATH_SCALE = 0.02;

export const starterPresets = [
  { name: "Feminine", values: { pitch: 8, size: 1.17, breath: 0.5, range: 1.4 } },
  { name: "Masculine", values: { pitch: -7, size: 0.86, range: 0.8 } },
  { name: "Deeper", values: { pitch: -4, size: 0.86 } },
  { name: "Higher", values: { pitch: 4, size: 1.12 } },
  { name: "Kid", values: { pitch: 6, size: 1.22 } },
  { name: "Chipmunk", values: { pitch: 10, size: 1.35 } },
  { name: "Giant", values: { pitch: -8, size: 0.74, room: 0.35 } },
  { name: "Demon", values: { pitch: -9, size: 0.78, grit: 0.45, crowd: 0.4, room: 0.3 } },
  { name: "Robot", values: { robot: 0.7, monotone: true, retro: 0.2 } },
  { name: "Ghost", values: { whisper: true, room: 0.75, echo: 0.4 } },
  { name: "Alien", values: { pitch: 3, size: 1.15, wobble: 0.55, robot: 0.3 } },
  { name: "Radio host", values: { pitch: -2, size: 0.94, filter: "radio", grit: 0.15 } },
  { name: "Cave", values: { room: 0.85, echo: 0.45 } },
  { name: "Crowd", values: { crowd: 0.8 } },
];

// Halves round upward, as Math.round does.
const round = (x, d = 3) => Math.round(x * 10 ** d) / 10 ** d;
const clampPitch = (p) => Math.max(-12, Math.min(12, p));

export function isPlainMix(mix) {
  return Object.keys(defaultMix).every((k) => k === "smooth" || mix[k] === defaultMix[k]);
}

export function mixToEffects(mix) {
  const out = [];
  const { pitch, size, breath, range, smooth, whisper, monotone } = mix;
  if (pitch !== 0 || size !== 1 || whisper || monotone || breath > 0 || range !== 1) {
    const v = { type: "voice", pitch: round(pitch, 2), formant: round(size) };
    if (whisper) v.whisper = true;
    else if (monotone) v.buzz = round(110 * 2 ** (pitch / 12), 1);
    if (breath > 0 && !whisper) v.breath = round(breath * BREATH_SCALE, 5);
    if (range !== 1 && !whisper && !monotone) v.range = round(range);
    if (smooth && !whisper && !monotone) v.smooth = true;
    out.push(v);
  }
  if (mix.grit > 0)
    out.push({ type: "drive", amount: round(1 + 14 * mix.grit, 2), mix: round(0.3 + 0.7 * mix.grit) });
  if (mix.retro > 0)
    out.push({ type: "crush", bits: Math.round(14 - 10 * mix.retro), hold: 1 + Math.round(4 * mix.retro) });
  if (mix.robot > 0)
    out.push({ type: "ring", hz: round(30 + 30 * mix.robot, 1), mix: round(0.9 * mix.robot) });
  if (mix.wobble > 0)
    out.push({
      type: "vibrato",
      hz: round(4 + 3 * mix.wobble, 2),
      depth_ms: round(0.3 + 2.7 * mix.wobble, 2),
    });
  const f = (kind, hz, extra = {}) => ({ type: "filter", kind, hz, ...extra });
  if (mix.filter === "phone") {
    out.push(
      f("highpass", 400, { q: 0.8 }),
      f("lowpass", 3400),
      { type: "drive", amount: 1.5, mix: 0.4 },
      { type: "gain", db: 3 },
    );
  } else if (mix.filter === "radio") {
    out.push(f("highpass", 300), f("peak", 1800, { q: 1, gain_db: 4 }), f("lowpass", 4500), {
      type: "noise",
      level: 0.006,
    });
  } else if (mix.filter === "megaphone") {
    out.push(f("highpass", 700, { q: 0.9 }), f("peak", 1800, { q: 1, gain_db: 9 }), f("lowpass", 4200), {
      type: "drive",
      amount: 7,
      mix: 0.8,
    });
  } else if (mix.filter === "muffled") {
    out.push(f("lowpass", 700), { type: "gain", db: 4 });
  }
  if (mix.crowd > 0)
    out.push({ type: "chorus", semitones: [-3, -0.2, 0.25, 3], mix: round(0.25 + 0.5 * mix.crowd) });
  if (mix.echo > 0)
    out.push({
      type: "echo",
      ms: round(180 + 220 * mix.echo, 0),
      feedback: round(0.2 + 0.3 * mix.echo),
      mix: round(0.12 + 0.3 * mix.echo),
    });
  if (mix.room > 0)
    out.push({
      type: "reverb",
      size: round(0.3 + 0.65 * mix.room),
      damp: 0.4,
      mix: round(0.1 + 0.45 * mix.room),
    });
  return out;
}

export function mixSummary(mix) {
  const parts = [];
  if (mix.pitch !== 0) parts.push(`${mix.pitch > 0 ? "+" : ""}${mix.pitch} pitch`);
  if (mix.size !== 1) parts.push(mix.size < 1 ? "Bigger" : "Smaller");
  if (mix.whisper) parts.push("Whisper");
  else if (mix.monotone) parts.push("Monotone");
  if (mix.breath > 0 && !mix.whisper) parts.push("Breathy");
  if (mix.range !== 1 && !mix.whisper && !mix.monotone) parts.push(mix.range > 1 ? "Lively" : "Flatter");
  for (const [k, label] of [
    ["robot", "Robot"],
    ["grit", "Grit"],
    ["retro", "Retro"],
    ["wobble", "Wobble"],
    ["crowd", "Crowd"],
    ["echo", "Echo"],
    ["room", "Room"],
  ]) {
    if (mix[k] > 0) parts.push(label);
  }
  if (mix.filter !== "none") parts.push(mix.filter.charAt(0).toUpperCase() + mix.filter.slice(1));
  return parts.join(" · ");
}

export function stagePitch(voiceId) {
  const p = mixerState.voicePitch[voiceId];
  return typeof p === "number" ? p : 0;
}

export function setStagePitch(voiceId, pitch) {
  mixerState.voicePitch = { ...mixerState.voicePitch, [voiceId]: clampPitch(Math.round(pitch)) };
}

// The list the back end should run for the current voice.
export function effectiveEffects(state = mixerState) {
  const base = state.on ? overMix(state.mix) : { ...defaultMix, smooth: !!state.mix.smooth };
  const p = state.voicePitch[state.voice];
  base.pitch = clampPitch(base.pitch + (typeof p === "number" ? p : 0));
  return mixToEffects(base);
}

let timer = null;
let lastSent = null;

function sendNow() {
  const effects = effectiveEffects();
  writeMixer($state.snapshot(mixerState.mix));
  writeMixerOn(mixerState.on);
  writeVoicePitch($state.snapshot(mixerState.voicePitch));
  const text = JSON.stringify(effects);
  if (text === lastSent) return;
  lastSent = text;
  liveCall("set_tweaks", { effects }).catch((err) => {
    lastSent = null;
    console.error("set_tweaks", err);
  });
}

// A drag of a slider sends once it pauses for 60 ms; equal lists are not sent again.
export function sendTweaks(immediate = false) {
  clearTimeout(timer);
  timer = null;
  if (immediate) sendNow();
  else timer = setTimeout(sendNow, 60);
}

// --- the screen's readouts -------------------------------------------------------------------

export const pitchText = (p) => (p > 0 ? `+${p}` : String(p));

export function sizeText(size) {
  if (Math.abs(size - 1) < 0.005) return "Natural";
  return size < 1 ? `Bigger ${Math.round((1 - size) * 100)}%` : `Smaller ${Math.round((size - 1) * 100)}%`;
}

export const breathText = (b) => (b === 0 ? "Off" : `${(2 * b).toFixed(1)}%`);

export const rangeText = (r) => (Math.abs(r - 1) < 0.01 ? "Natural" : `${Math.round(r * 100)}%`);

export const knobText = (v) => (v === 0 ? "Off" : `${Math.round(v * 100)}%`);

// --- saved mixes ---------------------------------------------------------------------------

export function saveMine() {
  writeMyVoices($state.snapshot(mixerState.mine));
}

const mixText = (mix) => JSON.stringify(overMix(mix));

// The saved mix the current mix and voice are, if any.
export function currentSaved(voiceId, state = mixerState) {
  const now = mixText(state.mix);
  return state.mine.find((m) => m.base === voiceId && mixText(m.mix) === now) ?? null;
}

// Puts the current mix first in "My voices"; the name defaults to the next "My voice N".
export function saveMix(name, base, now = Date.now()) {
  const n = mixerState.mine.length;
  const entry = {
    id: "mine-" + now.toString(36),
    name: (name.trim() || `My voice ${n + 1}`).slice(0, 40),
    base,
    color: PALETTE[n % PALETTE.length],
    mix: { ...$state.snapshot(mixerState.mix) },
  };
  mixerState.mine = [entry, ...mixerState.mine];
  saveMine();
  return entry;
}

export function deleteSaved(id) {
  mixerState.mine = mixerState.mine.filter((m) => m.id !== id);
  saveMine();
}

export const withSmooth = (values, smooth) => ({ ...defaultMix, ...values, smooth });

export const overDefault = overMix;

// A mix made on one of the user's own voices stays private.
export const canShare = (saved) => !String(saved.base ?? "").startsWith("my-");

// Shares a saved mix; answers the service's reply. Throws the service's error.
export async function shareSaved(saved, { name, author, baseName }) {
  const who = author.trim();
  writeCommunityAuthor(who);
  const reply = await callCommand("community_call", {
    method: "POST",
    path: "/community",
    body: { name: name.trim(), author: who, base: saved.base, baseName, mix: saved.mix, color: saved.color },
  });
  const id = reply?.preset?.id;
  if (id !== undefined && id !== null) {
    mixerState.mine = mixerState.mine.map((m) => (m.id === saved.id ? { ...m, shared: id } : m));
    saveMine();
  }
  return reply;
}

export const storedAuthor = () => readCommunityAuthor().slice(0, 24);
