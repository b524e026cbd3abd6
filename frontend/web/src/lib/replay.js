// Session replay of the main window while usage statistics are on: the recorder's events go
// to the back end in compressed batches every 10 s. What the back end scrubs from every text
// that leaves the machine (device names, home-folder user names, the control token), and any
// e-mail address, is taken out of each batch here, before it crosses to the back end.
import { record } from "rrweb";
import { inApp, rawInvoke } from "./bridge.js";
import { isFirstLaunch } from "./storage.js";

export const BATCH_MS = 10_000;
export const MAX_BYTES = 20_000_000;
export const MAX_MS = 60 * 60 * 1000;

// Characters of an address part: no white space, @, angle brackets, parentheses, quotes, comma,
// semicolon or colon; the domain has no slash either, so a path such as "/x/@scope/a.js" is
// no address.
const EMAIL = /[^\s@<>()"',;:]+@[^\s@<>()"',;:/\\]+\.[a-z]{2,}/gi;
// The user name after a root folder "home" or "Users", or after a drive's "Users".
const HOME_PATH = /(^|[^\w.~/-])(\/(?:home|Users)\/)([^/\\"]+)/g;
const WIN_HOME = /([A-Za-z]:\\Users\\)([^/\\"]+)/g;
// The same inside JSON text, where each backslash is written twice.
const WIN_HOME_JSON = /([A-Za-z]:\\\\Users\\\\)([^/\\"]+)/g;
const HEX_RUN = /[0-9a-f]{6,}/gi;
// The part of the control token the page shows; shorter runs of hex are too common to hide.
const TOKEN_PART = 6;

function uuid() {
  if (typeof crypto?.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const sessionId = uuid();
const startedAt = Date.now();
let firstLaunch = false;
let buffer = [];
let seq = 0;
let bytesSent = 0;
let chain = Promise.resolve();
let stopRecorder = null;
let timer = null;
let began = false;
let recording = false;

// --- what never leaves the machine ---------------------------------------------------------------

// Everything the page was told during its life: a batch can still hold what the page showed
// before a device went away or the token was renewed.
let deviceNames = [];
const knownDevices = new Set();
const tokenParts = new Set();

export function addReplayDevices(list) {
  for (const d of Array.isArray(list) ? list : []) {
    if (typeof d?.name === "string" && d.name.length > 2) knownDevices.add(d.name);
    // Short ids ("mic", "spk") are common words; long ones carry the hardware's name.
    if (typeof d?.id === "string" && d.id.length >= 8) knownDevices.add(d.id);
  }
  // Longest first, so a name that begins a longer one does not leave the longer one's tail.
  deviceNames = [...knownDevices].sort((a, b) => b.length - a.length);
}

export function addReplayToken(token) {
  const t = typeof token === "string" ? token.toLowerCase() : "";
  for (let i = 0; i + TOKEN_PART <= t.length; i++) tokenParts.add(t.slice(i, i + TOKEN_PART));
}

// Which answers teach the scrubber something, by command.
const LEARN = {
  list_devices: (d) => addReplayDevices([...(d?.inputs ?? []), ...(d?.outputs ?? [])]),
  virtual_mic_status: (v) =>
    addReplayDevices([{ id: v?.outputId, name: v?.outputName }, { name: v?.micName }]),
  api_settings: (s) => addReplayToken(s?.token),
  api_set: (s) => addReplayToken(s?.token),
  api_reset_token: (s) => addReplayToken(s?.token),
};

export function learnFromAnswer(name, answer) {
  try {
    LEARN[name]?.(answer);
  } catch {
    // a strange answer teaches nothing
  }
}

function hideToken(text) {
  if (!tokenParts.size || text.length < TOKEN_PART) return text;
  return text.replace(HEX_RUN, (run) => {
    const lower = run.toLowerCase();
    const hidden = new Uint8Array(run.length);
    let any = false;
    for (let i = 0; i + TOKEN_PART <= lower.length; i++) {
      if (tokenParts.has(lower.slice(i, i + TOKEN_PART))) {
        hidden.fill(1, i, i + TOKEN_PART);
        any = true;
      }
    }
    if (!any) return run;
    let out = "";
    for (let i = 0; i < run.length; i++) out += hidden[i] ? "•" : run[i];
    return out;
  });
}

export function scrubText(text) {
  let out = text;
  for (const n of deviceNames) if (out.includes(n)) out = out.replaceAll(n, "<device>");
  // The recorder masks texts as it goes, but not attributes: the account button's title holds
  // the signed-in address.
  if (out.includes("@")) out = out.replace(EMAIL, "<email>");
  if (out.includes("/home/") || out.includes("/Users/")) out = out.replace(HOME_PATH, "$1$2<user>");
  if (out.includes(":\\Users\\")) out = out.replace(WIN_HOME, "$1<user>");
  return hideToken(out);
}

const scrubValue = (_key, value) => (typeof value === "string" ? scrubText(value) : value);

// The batch as the back end receives it, before compression.
export const batchText = (events) => JSON.stringify(events, scrubValue);

// --- masking in the recorder -------------------------------------------------------------------

export const maskEmails = (text) => String(text).replace(EMAIL, (m) => "*".repeat(m.length));

export function noteText(data) {
  let json = JSON.stringify(data ?? null);
  json = json.replace(EMAIL, "<email>");
  json = json.replace(HOME_PATH, "$1$2<user>");
  json = json.replace(WIN_HOME_JSON, "$1<user>");
  return json;
}

export function replayNote(name, data) {
  if (!recording) return;
  try {
    record.addCustomEvent(name, JSON.parse(noteText(data)));
  } catch {
    // a note is never worth a failure
  }
}

// --- batches ---------------------------------------------------------------------------------

async function gzip(text) {
  const bytes = new TextEncoder().encode(text);
  if (typeof CompressionStream !== "function") return { body: bytes, enc: "none" };
  try {
    const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream("gzip"));
    return { body: new Uint8Array(await new Response(stream).arrayBuffer()), enc: "gzip" };
  } catch {
    return { body: bytes, enc: "none" };
  }
}

async function upload(events, n) {
  try {
    const { body, enc } = await gzip(batchText(events));
    bytesSent += body.byteLength;
    await rawInvoke("send_replay", body, {
      headers: {
        "x-session": sessionId,
        "x-seq": String(n),
        "x-enc": enc,
        "x-first-launch": firstLaunch ? "1" : "0",
      },
    }).catch(() => {});
  } finally {
    if (bytesSent > MAX_BYTES || Date.now() - startedAt > MAX_MS) stop();
  }
}

function flush() {
  if (!buffer.length) return;
  const events = buffer;
  buffer = [];
  const n = seq++;
  chain = chain.then(() => upload(events, n)).catch(() => {});
}

function stop() {
  if (!recording) return;
  recording = false;
  clearInterval(timer);
  timer = null;
  try {
    stopRecorder?.();
  } catch {
    // the recorder is gone either way
  }
  stopRecorder = null;
}

const onHidden = () => {
  if (document.visibilityState === "hidden") flush();
};

async function begin() {
  if (!inApp()) return;
  let on = false;
  try {
    on = (await rawInvoke("replay_on")) === true;
  } catch {
    return;
  }
  if (!on) return;
  try {
    firstLaunch = isFirstLaunch();
    stopRecorder = record({
      emit: (event) => buffer.push(event),
      maskAllInputs: true,
      maskTextSelector: "*",
      maskTextFn: maskEmails,
      inlineStylesheet: true,
      recordCanvas: false,
      collectFonts: false,
      slimDOMOptions: "all",
      sampling: { mousemove: 50, scroll: 150, input: "last", media: 800 },
    });
    if (!stopRecorder) throw new Error("the recorder did not start");
    recording = true;
    timer = setInterval(flush, BATCH_MS);
    // Also after a stop: what was buffered goes out when the page goes away.
    window.addEventListener("pagehide", flush);
    document.addEventListener("visibilitychange", onHidden);
  } catch (err) {
    console.error("replay", err);
    stop();
    buffer = [];
  }
}

export function startReplay() {
  if (began) return;
  began = true;
  begin();
}
