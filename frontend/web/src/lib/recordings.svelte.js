// The page's one recordings state: the list, the running recording and its elapsed time.
import { callCommand, listenEvent } from "./bridge.js";
import { track } from "./track.js";
import { elapsedText, labelStamp } from "./recordingText.js";

export { elapsedText };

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

// --- playback and the files ------------------------------------------------------------------

let audio = null;
let audioUrl = null;
// The play asked for and still fetching its file; a later toggle or stop replaces it.
let fetching = null;

export function stopPlayback() {
  fetching = null;
  if (audio) {
    audio.onended = null;
    audio.pause();
  }
  if (audioUrl) URL.revokeObjectURL(audioUrl);
  audio = null;
  audioUrl = null;
  recordingsStore.playing = null;
}

export async function togglePlay(rec) {
  const was = recordingsStore.playing;
  stopPlayback();
  if (was === rec.name) return;
  const mine = {};
  fetching = mine;
  recordingsStore.playing = rec.name;
  try {
    const bytes = await callCommand("recording_file", { name: rec.name });
    if (fetching !== mine) return;
    fetching = null;
    track("recording_played", { seconds: Math.round(Number(rec.seconds) || 0) });
    const url = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
    const a = new Audio(url);
    audio = a;
    audioUrl = url;
    a.onended = () => {
      if (audio === a) stopPlayback();
    };
    await a.play();
  } catch (err) {
    if (fetching === mine || recordingsStore.playing === rec.name) stopPlayback();
    loadList();
    throw err;
  }
}

export async function revealFolder(name = null) {
  track("recording_folder_opened", {});
  try {
    await callCommand("recording_reveal", { name });
  } catch (err) {
    loadList();
    throw err;
  }
}

export async function deleteRecording(name) {
  if (recordingsStore.playing === name) stopPlayback();
  try {
    await callCommand("recording_delete", { name });
  } finally {
    await loadList();
  }
}

// true once a folder is chosen; false when the user cancelled the dialog.
export async function chooseFolder() {
  const folder = await callCommand("recordings_choose_folder");
  if (!folder) return false;
  recordingsStore.folder = folder;
  await loadList();
  return true;
}

export async function useDefaultFolder() {
  recordingsStore.folder = await callCommand("recordings_default_folder");
  await loadList();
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
    stopPlayback();
  };
}
