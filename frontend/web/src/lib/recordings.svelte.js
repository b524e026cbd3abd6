// The page's one recordings state: the list, the running recording and its elapsed time.
import { callCommand, listenEvent } from "./bridge.js";

export const recordingsStore = $state({
  list: [],
  loaded: false,
  recording: false,
  busy: false,
  seconds: 0,
  playing: null,
  folder: null,
});

let ticker = null;
let startedAt = 0;

function stopTicker() {
  clearInterval(ticker);
  ticker = null;
}

function endRecording() {
  recordingsStore.recording = false;
  stopTicker();
}

const two = (n) => String(n).padStart(2, "0");

// eslint-disable-next-line svelte/prefer-svelte-reactivity -- a moment, read once
export function labelStamp(d = new Date()) {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}.${two(d.getMinutes())}.${two(d.getSeconds())}`;
}

export function elapsedText(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export async function loadList() {
  try {
    const list = await callCommand("recordings_list");
    recordingsStore.list = Array.isArray(list) ? list : [];
  } catch {
    recordingsStore.list = [];
  }
  recordingsStore.loaded = true;
}

export async function loadFolder() {
  try {
    recordingsStore.folder = await callCommand("recordings_folder");
  } catch {
    recordingsStore.folder = null;
  }
}

export async function toggleRecording(label) {
  if (recordingsStore.busy) return;
  recordingsStore.busy = true;
  try {
    if (recordingsStore.recording) {
      try {
        await callCommand("recording_stop");
      } finally {
        endRecording();
      }
    } else {
      await callCommand("recording_start", { label: `${label} ${labelStamp()}` });
      recordingsStore.recording = true;
      recordingsStore.seconds = 0;
      startedAt = Date.now();
      stopTicker();
      ticker = setInterval(() => {
        recordingsStore.seconds = (Date.now() - startedAt) / 1000;
      }, 250);
    }
  } catch (err) {
    endRecording();
    throw err;
  } finally {
    recordingsStore.busy = false;
  }
}

export function listenRecordings(onFailed) {
  loadList();
  loadFolder();
  const offs = [];
  let closed = false;
  const listen = (name, fn) =>
    listenEvent(name, (e) => fn(e?.payload ?? null))
      .then((un) => (closed ? un() : offs.push(un)))
      .catch(() => {});
  listen("recording_saved", (rec) => {
    endRecording();
    if (rec && typeof rec.name === "string") {
      recordingsStore.list = [rec, ...recordingsStore.list.filter((r) => r.name !== rec.name)];
    }
  });
  listen("recording_failed", (text) => {
    endRecording();
    onFailed?.(text);
  });
  return () => {
    closed = true;
    for (const un of offs) un();
    stopTicker();
  };
}
