// The running voice: start arguments, the live changes and their order, the start/stop guard,
// Auto-mute's hold mapping and the quiet hint.
import { callCommand } from "./bridge.js";

// Live changes go to the back end one after another in the order they were made, whatever
// order the transport would deliver overlapping requests in. A failure does not hold back the
// changes after it.
export function createLiveChannel(call) {
  let tail = Promise.resolve();
  return function send(name, args) {
    const sent = tail.then(() => call(name, args));
    tail = sent.catch(() => {});
    return sent;
  };
}

export const liveCall = createLiveChannel((name, args) => callCommand(name, args));

export const isMac = (ua = globalThis.navigator?.userAgent ?? "") => ua.includes("Mac");
export const isWindows = (ua = globalThis.navigator?.userAgent ?? "") => ua.includes("Windows");

export function gateCopy(gate) {
  return { enabled: !!gate.enabled, sensitivity: gate.sensitivity, holdMs: gate.holdMs };
}

// The start arguments. echoCancel is only ever asked for on a Mac, and only while the voice
// goes to the speakers rather than to other apps.
export function startArgs(settings, { toApps, ua } = {}) {
  return {
    inputId: settings.inputId || null,
    outputId: settings.outputId || null,
    voiceId: settings.voiceId,
    quality: 1,
    gain: settings.volume / 100,
    toApps: !!toApps,
    gate: gateCopy(settings.gate),
    echoCancel: isMac(ua) && !!settings.echoCancel && !toApps,
  };
}

// --- Auto-mute's hold time: a log slider 0..100 over 20..2000 ms --------------------------------

export function holdToSlider(h) {
  const p = Math.round((100 * Math.log(h / 20)) / Math.log(100));
  return Math.max(0, Math.min(100, p));
}

export function sliderToHold(p) {
  return Math.round((20 * 100 ** (p / 100)) / 10) * 10;
}

export function holdText(h) {
  if (h < 1000) return `${h} ms`;
  const s = h / 1000;
  return Number.isInteger(s) ? `${s} s` : `${s.toFixed(1)} s`;
}

// Sensitivity steps of 0.05 kept free of float noise.
export const step05 = (x) => Math.round(x * 20) / 20;

export function quieterSensitivity(s) {
  return Math.min(1, Math.max(0.8, step05(s + 0.2)));
}

// --- previous and next ---------------------------------------------------------------------

export function stepVoice(candidates, fromId, step) {
  const n = candidates.length;
  if (!n) return null;
  const i = candidates.findIndex((v) => v.id === fromId);
  return candidates[(i + step + n) % n];
}

// --- the quiet hint ------------------------------------------------------------------------

// Watches whether Auto-mute keeps muting someone who speaks softly: over the last 21 s (at
// least 15 s of samples), the gate stayed shut on near-speech for 2.5 s or more and longer than
// it was open.
export function createQuietWatch() {
  let samples = [];
  return {
    // Returns {near, open} when the hint should show now, else null.
    sample(stats, now, { showing, acted, natural, gateOn }) {
      if (!stats || !stats.running) {
        samples = [];
        return null;
      }
      const last = samples[samples.length - 1];
      if (last && now - last.time < 1000) return null;
      const open = Number(stats.gateOpenMs) || 0;
      const near = Number(stats.gateNearMs) || 0;
      if (last && (open < last.open || near < last.near)) samples = [];
      samples.push({ time: now, open, near });
      while (samples.length >= 2 && now - samples[0].time > 21000) samples.shift();
      if (showing || acted || natural || !gateOn) return null;
      const base = samples[0];
      if (now - base.time < 15000) return null;
      const dNear = near - base.near;
      const dOpen = open - base.open;
      return dNear >= 2500 && dNear > dOpen ? { near: dNear, open: dOpen } : null;
    },
    reset() {
      samples = [];
    },
    get size() {
      return samples.length;
    },
  };
}

// --- turning the voice on and off ------------------------------------------------------------

// Start, stop and restart of the voice. `busy` covers a whole start or stop; a restart asked
// for while one is under way waits for it, so two starts never overlap.
// A switch the engine refuses leaves it on the voice it ran: `onRefused` gets that voice, so the
// page shows the voice that runs.
export function createVoiceControl({ call, live, args, state, onError, onStopped, onRefused, voiceId }) {
  let inflight = null; // the promise of the start or stop under way
  let starting = false; // ... and it is a start
  let restartWanted = false;
  let engineVoice = null; // the voice the engine runs, when the page knows it

  function setError(err) {
    onError?.(typeof err === "string" ? err : (err?.message ?? String(err)));
  }

  function switchTo(id) {
    return live("set_voice", { voiceId: id, quality: 1 }).then(
      () => {
        engineVoice = id;
      },
      (err) => {
        setError(err);
        // A later pick is still on its way and decides for itself.
        if (state.running && engineVoice && voiceId() === id) onRefused?.(engineVoice);
      },
    );
  }

  async function runStart(fromOff) {
    state.busy = true;
    onError?.("");
    const sent = args();
    let ok = false;
    try {
      await call("start", { args: sent });
      ok = true;
    } catch (err) {
      setError(err);
    }
    state.running = ok;
    state.busy = false;
    if (ok) engineVoice = sent.voiceId;
    if (ok && fromOff) {
      live("set_gain", { gain: args().gain }).catch(() => {});
      live("set_gate", { gate: args().gate }).catch(() => {});
    }
    // A voice picked while the start waited: the engine runs the voice the start carried.
    if (ok && voiceId() !== sent.voiceId) switchTo(voiceId());
    return ok;
  }

  async function drive(first) {
    let fromOff = !state.running;
    let run = first;
    while (run) {
      await runStart(fromOff);
      fromOff = false;
      run = restartWanted && state.running;
      restartWanted = false;
    }
  }

  function begin(task, isStart) {
    starting = isStart;
    const p = task().finally(() => {
      if (inflight === p) {
        inflight = null;
        starting = false;
      }
    });
    inflight = p;
    return p;
  }

  return {
    // The toggle's start; ignored while a start or stop is under way.
    start() {
      if (state.busy || inflight) return Promise.resolve(false);
      return begin(() => drive(true), true);
    },
    // After a device or echo change: start again with the current arguments, only while on.
    restart() {
      if (inflight) {
        // A stop under way leaves the voice off: nothing to restart.
        if (starting) restartWanted = true;
        return inflight;
      }
      if (!state.running) return Promise.resolve();
      return begin(() => drive(true), true);
    },
    async stop() {
      while (inflight) await inflight.catch(() => {});
      restartWanted = false;
      return begin(async () => {
        state.busy = true;
        let failure = null;
        try {
          await call("stop");
        } catch (err) {
          // the voice is off whatever the answer; the answer says what was not kept
          failure = err;
        }
        state.running = false;
        state.busy = false;
        engineVoice = null;
        onStopped?.();
        if (failure !== null) setError(failure);
      }, false);
    },
    // A pick: the running engine switches at once; a start under way switches when it ends.
    pick(id) {
      if (state.running && !state.busy) return switchTo(id);
      return Promise.resolve();
    },
    // The page found the engine already running this voice (a reloaded page).
    adopt(id) {
      state.running = true;
      engineVoice = id;
    },
    get inflight() {
      return inflight;
    },
  };
}
