// Updates: one page-wide record, fed by an automatic check shortly after start and by the
// Settings dialog's check, and the installation of a found update with its progress.
import { callCommand, listenEvent } from "../lib/bridge.js";
import { errorText } from "./session.svelte.js";

export const updateState = $state({
  info: null,
  checking: false,
  upToDate: false,
  installing: false,
  progress: null,
  error: "",
  dismissed: false,
});

const isUpdate = (v) => v !== null && typeof v === "object" && typeof v.version === "string";

export async function checkForUpdate(manual = false) {
  updateState.checking = true;
  updateState.error = "";
  updateState.upToDate = false;
  try {
    const found = await callCommand("check_update", { manual });
    updateState.info = isUpdate(found) ? found : null;
    updateState.upToDate = manual && !updateState.info;
    if (manual) updateState.dismissed = false;
  } catch (err) {
    // An automatic check that fails is nobody's business; a manual one says why.
    if (manual) updateState.error = errorText(err);
  } finally {
    updateState.checking = false;
  }
}

// A share of the download, or null when the size is unknown.
export function progressOf(p) {
  const total = Number(p?.total);
  const done = Number(p?.downloaded);
  if (!total || !Number.isFinite(total) || !Number.isFinite(done)) return null;
  return Math.min(1, Math.max(0, done / total));
}

export async function installUpdate() {
  if (updateState.installing) return;
  updateState.installing = true;
  updateState.error = "";
  updateState.progress = 0;
  let unlisten = null;
  try {
    unlisten = await listenEvent("update_progress", (event) => {
      updateState.progress = progressOf(event?.payload);
    }).catch(() => null);
    // Success ends this page with the application, which restarts into the new version.
    await callCommand("install_update");
  } catch (err) {
    updateState.error = errorText(err);
    updateState.installing = false;
    updateState.info = null;
  } finally {
    unlisten?.();
  }
}

// " · 42%" while the size is known, "…" while it is not.
export const progressText = (progress) =>
  progress === null || progress === undefined ? "…" : ` · ${Math.round(progress * 100)}%`;

export function dismissUpdate() {
  updateState.dismissed = true;
}

// The card shows while an update is known and not put off, and Settings is closed.
export const updateCardShown = (settingsOpen) =>
  !!updateState.info && !updateState.dismissed && !settingsOpen;
