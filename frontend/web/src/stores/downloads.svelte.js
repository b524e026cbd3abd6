// Voice downloads started from the page: one entry per voice while it comes down or after it
// failed, and the voice that switches on by itself once its download is done.
import { callCommand } from "../lib/bridge.js";
import { applyProgress, applyRetry, downloadFailure, newDownload } from "../lib/voiceList.js";

export const downloads = $state({ entries: {}, pending: null });

// Runs one download; `installed` follows a success (the voice list reloads there).
export async function startDownload(voice, installed) {
  const id = voice?.id;
  if (typeof id !== "string") return;
  const { entries } = downloads;
  entries[id] = newDownload(entries[id], voice, Date.now());
  try {
    await callCommand("download_voice", { voiceId: id });
    delete entries[id];
    await installed?.(id);
  } catch (err) {
    const f = downloadFailure(err);
    if (f.code === "cancelled") {
      delete entries[id];
      if (downloads.pending === id) downloads.pending = null;
    } else if (entries[id]) {
      const { retry: _drop, ...rest } = entries[id];
      entries[id] = { ...rest, error: f.message, code: f.code };
    }
  }
}

export function cancelDownload(id) {
  callCommand("cancel_download", { voiceId: id }).catch(() => {});
}

export function closeDownload(id) {
  if (downloads.pending === id) downloads.pending = null;
  delete downloads.entries[id];
}

export function onDownloadProgress(p) {
  const { entries } = downloads;
  if (!p || typeof p.id !== "string" || !entries[p.id]) return;
  entries[p.id] = applyProgress(entries[p.id], p, Date.now());
}

export function onDownloadRetry(p) {
  const { entries } = downloads;
  if (!p || typeof p.id !== "string" || !entries[p.id]) return;
  entries[p.id] = applyRetry(entries[p.id], p);
}
