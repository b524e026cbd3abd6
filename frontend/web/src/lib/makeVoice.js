// Make a voice without a page: the kinds and their texts, the limits, status lines, the take
// and recording checks, the conversion of a picked recording to a WAV and chunked uploads.

export const KINDS = ["describe", "own", "upload", "model"];

export const KIND_TITLES = {
  describe: "Describe a voice",
  own: "Use your own voice",
  upload: "Upload a recording",
  model: "Upload an RVC model",
};

export const NAME_PLACEHOLDERS = {
  describe: "Grumbleshanks",
  own: "My voice",
  upload: "My stream voice",
  model: "My model voice",
};

export const ENGINES = [
  { id: "neural", label: "Standard", note: "Ready in about 30 minutes." },
  { id: "llvc", label: "Detailed", note: "Learns more from a long recording. Takes 2 to 3 hours." },
];

export const IDEAS = [
  "A grumpy old wizard, deep and gravelly, who speaks slowly",
  "A cheerful pirate captain with a big booming laugh",
  "A calm, warm late-night radio host",
  "A tiny excited goblin with a squeaky, scratchy voice",
  "A cool, confident space pilot, calm under pressure",
];

// The Mixer's palette for saved mixes; jobs take it in turn by their number.
export const JOB_COLORS = [
  "#ff8fab",
  "#ffd166",
  "#7ddca8",
  "#6ec6ff",
  "#c3a6ff",
  "#ff9f6b",
  "#5ee6d0",
  "#f5a6e6",
];

export const MIN_TAKE = { consent: 4, reading: 10 };
export const TAKE_LIMIT = 59.5;
export const MAX_TAKES = 4;
export const MB = 1048576;
export const FILE_MAX = 500 * MB;
export const PTH_MAX = 400 * MB;
export const INDEX_MAX = 1024 * MB;
export const CHUNK_TRIES = 3;
export const WAV_RATE = 24000;
export const WORKING = new Set(["queued_check", "queued_design", "queued_train", "training"]);
export const EXPECTED_REFUSALS = [
  "sign_in",
  "name",
  "state",
  "takes",
  "busy",
  "recording",
  "description",
  "kind",
  "not_yours",
  "not_found",
  "rate_limited",
];

// The accepted length of an uploaded recording, from the service's quota record.
export function limitsOf(quota) {
  const up = quota && typeof quota === "object" ? quota.upload : null;
  const num = (x, d) => (typeof x === "number" && Number.isFinite(x) && x > 0 ? x : d);
  return { min: num(up?.min, 60), max: num(up?.max, 180) };
}

export function minutesText(seconds) {
  const m = Math.round(seconds / 60);
  return `${m} ${m === 1 ? "minute" : "minutes"}`;
}

export function clockText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// What the user is told when a take is shorter than its part needs; null when it is long enough.
export function tooShortText(part, seconds) {
  if (seconds >= MIN_TAKE[part]) return null;
  return `That was only ${Math.round(seconds)} seconds. Read the whole ${part === "reading" ? "passage" : "line"}.`;
}

export const pollDelay = (jobs) => (jobs.some((j) => WORKING.has(j.status)) ? 4000 : 30000);

// A job is ready now that was not ready in the list before.
export function newlyReady(before, after) {
  const was = new Set(before.filter((j) => j.status === "ready").map((j) => j.id));
  return after.some((j) => j.status === "ready" && !was.has(j.id));
}

// A success reply the screen cannot read, raised as the service's own failures are.
export const UNREADABLE = Object.freeze({
  code: "server",
  message: "The service sent an answer we couldn't read. Try again in a moment.",
});

export function errorMessage(err) {
  if (err && typeof err === "object" && typeof err.message === "string") return err.message;
  if (typeof err === "string") return err;
  return String(err ?? "");
}

export function subtitle(job) {
  if (job.kind === "own") return "Your own voice";
  if (job.kind === "upload") return "From a recording" + (job.engine === "llvc" ? " · Detailed" : "");
  if (job.kind === "model") return "From your model" + (job.shared ? " · Shared on Community" : "");
  return job.description ?? "";
}

// The line under a job: its text, whether it is bad news, and which bar it shows.
export function statusLine(job) {
  const takes = job.takes ?? 0;
  switch (job.status) {
    case "queued_design":
      return {
        text: takes > 0 ? "Making another take. About a minute." : "Making a first sample. About a minute.",
        bar: "moving",
      };
    case "audition":
      return { text: `Take ${takes}. Keep this voice, or ask for another take.` };
    case "queued_check":
      return {
        text:
          job.kind === "model"
            ? "Checking your model. About a minute."
            : job.kind === "upload"
              ? "Checking that the recording is the person who read the consent line. About a minute."
              : "Checking your recording.",
        bar: "moving",
      };
    case "queued_train":
      return { text: "Waiting for a training slot.", bar: "progress" };
    case "training": {
      let text = job.stage || "Training your voice.";
      if (job.engine === "llvc" && !/minute/i.test(job.stage ?? "")) {
        text += job.kind === "model" ? " This takes about an hour." : " Detailed voices take 2 to 3 hours.";
      }
      return { text, bar: "progress" };
    }
    case "ready":
      return { text: "Ready. It is under AI voices, in the Mine tab." };
    case "rejected":
      return { text: job.error || "We couldn't use that recording.", bad: true };
    case "failed":
      return { text: job.error || "Something went wrong while making this voice.", bad: true };
    default:
      return { text: "" };
  }
}

// "Make my voice" may be pressed: the kind's material is there and nothing else runs.
export function canSubmit(job, { busy, recording, uploading, takes, recordings, models }) {
  if (busy || recording || uploading) return false;
  if (job.kind === "model") return !!models?.[job.id]?.pth;
  const mine = takes?.[job.id] ?? {};
  if (!mine.consent) return false;
  if (job.kind === "upload") return !!recordings?.[job.id] || (job.seconds ?? 0) > 0;
  if (job.kind === "own") return !!mine.reading;
  return true;
}

// A 16-bit PCM mono WAV with the standard 44-byte header.
export function wavBytes(samples, rate) {
  const n = samples.length;
  const view = new DataView(new ArrayBuffer(44 + 2 * n));
  const text = (at, s) => {
    for (let i = 0; i < s.length; i++) view.setUint8(at + i, s.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + 2 * n, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const x = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(44 + 2 * i, Math.round(x * 32767), true);
  }
  return new Uint8Array(view.buffer);
}

// Scales a recording so its peak reaches 0.89, raising a quiet one at most eightfold; silence
// (and a recording of nothing but non-finite values) is left as it is.
export function levelRecording(samples) {
  let peak = 0;
  for (const x of samples) {
    const a = Math.abs(x);
    if (a > peak) peak = a; // NaN never compares greater
  }
  const gain = peak > 0 ? Math.min(8, 0.89 / peak) : 1;
  const out = new Float32Array(samples.length);
  for (let i = 0; i < samples.length; i++) {
    const x = samples[i] * gain;
    out[i] = Number.isFinite(x) ? x : 0;
  }
  return out;
}

async function decodeWithWebAudio(bytes, seconds) {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  const ctx = new Ctx();
  let buffer;
  try {
    buffer = await ctx.decodeAudioData(bytes.slice(0));
  } finally {
    ctx.close?.().catch?.(() => {});
  }
  const length = buffer.duration;
  const used = Math.min(length, seconds);
  const frames = Math.max(1, Math.round(used * WAV_RATE));
  // One channel at 24 kHz: the offline context mixes down and resamples.
  const off = new OfflineAudioContext(1, frames, WAV_RATE);
  const src = off.createBufferSource();
  src.buffer = buffer;
  src.connect(off.destination);
  src.start(0);
  const rendered = await off.startRendering();
  return { samples: rendered.getChannelData(0), length };
}

// The first `max` seconds of a picked recording as a mono 24 kHz WAV, levelled:
// {wav, seconds (used), trimmed, length (of the whole file)}.
export async function recordingToWav(bytes, { max = 180, decode = decodeWithWebAudio } = {}) {
  let decoded;
  try {
    decoded = await decode(bytes, max);
  } catch {
    throw "That file couldn't be opened as audio. Try a WAV, MP3 or M4A file.";
  }
  const { samples, length } = decoded;
  const used = Math.min(samples.length, Math.round(Math.min(length, max) * WAV_RATE));
  const levelled = levelRecording(samples.subarray(0, used));
  return {
    wav: wavBytes(levelled, WAV_RATE),
    seconds: used / WAV_RATE,
    trimmed: length > max + 0.5,
    length,
  };
}

// One file to the service in numbered chunks, each tried up to three times, then the finish
// with every chunk's answer in order. onProgress gets whole per cent of `total`.
export async function uploadInChunks(call, job, file, name, offset, total, onProgress = () => {}) {
  const base = `/custom/${encodeURIComponent(job)}/chunks`;
  const started = await call("custom_call", {
    method: "POST",
    path: `${base}/start`,
    body: { file: name, size: file.size },
  });
  const parts = started?.parts;
  const part = started?.part ?? file.size;
  const upload = started?.upload;
  // Without a plan that covers the file, nothing is sent and the upload is not finished.
  const planned =
    Number.isInteger(parts) &&
    parts > 0 &&
    Number.isInteger(part) &&
    part > 0 &&
    parts * part >= file.size &&
    typeof upload === "string" &&
    upload !== "";
  if (!planned) throw UNREADABLE;
  const replies = [];
  for (let n = 1; n <= parts; n++) {
    const bytes = new Uint8Array(
      await file.slice((n - 1) * part, Math.min(n * part, file.size)).arrayBuffer(),
    );
    const headers = { job, part: "chunk", file: name, upload, n: String(n) };
    let reply;
    for (let attempt = 1; ; attempt++) {
      try {
        reply = await call("custom_upload", bytes, { headers });
        break;
      } catch (err) {
        if (attempt >= CHUNK_TRIES) throw err;
      }
    }
    replies.push(reply ?? null);
    onProgress(Math.round(((offset + Math.min(file.size, n * part)) / total) * 100));
  }
  await call("custom_call", {
    method: "POST",
    path: `${base}/finish`,
    body: { file: name, upload, parts: replies },
  });
}

// The model and its index among picked files, or the sentence that refuses them.
export function pickModelFiles(files) {
  const list = [...files];
  const pth = list.find((f) => /\.pth$/i.test(f.name)) ?? null;
  const index = list.find((f) => /\.index$/i.test(f.name)) ?? null;
  if (!pth) return { error: "Pick the model's .pth file (and its .index file if it has one)." };
  const mb = (f) => Math.round(f.size / MB);
  if (pth.size > PTH_MAX) return { error: `${pth.name} is ${mb(pth)} MB. The .pth can be up to 400 MB.` };
  if (index && index.size > INDEX_MAX)
    return {
      error: `${index.name} is ${mb(index)} MB. The .index can be up to 1 GB; the voice also works without it.`,
    };
  return { pth, index };
}
