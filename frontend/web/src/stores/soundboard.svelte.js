// The Soundboard screen's state and what it does: the catalogue and the own sounds, the stored
// record, playing through the voice and on this computer, keys and pins. One board lives while
// its screen does; `start` wires it to the back end and answers the function that ends it.
import { untrack } from "svelte";
import { callCommand, listenEvent } from "../lib/bridge.js";
import { readSoundboard, writeSoundboard } from "../lib/storage.js";
import { track } from "../lib/track.js";
import { errorText } from "./session.svelte.js";
import {
  END_SLACK_MS,
  MAX_SECONDS,
  NAME_MAX,
  TILE_PAGE,
  cut,
  giveKey,
  keyPairs,
  mixDown,
  nameFromFile,
  newOwnId,
  parseCatalog,
  playsLocally,
  sniffExtension,
  startView,
} from "../lib/soundboard.js";

// env: { running(), toApps(), hearing() } read from the main window's state.
export function createSoundboard(env) {
  const stored = readSoundboard();
  const state = $state({
    catalog: [],
    categories: [],
    catalogLoaded: false,
    mine: stored.mine,
    pinned: stored.pinned,
    keys: stored.keys,
    volume: stored.volume,
    monitor: stored.monitor,
    view: startView(stored.view, stored.mine.length > 0 || stored.pinned.length > 0),
    search: "",
    shown: TILE_PAGE,
    waitingKey: null,
    note: "",
    failedKeys: [],
    // id -> { backend, local, seconds }
    playing: {},
  });

  // Nothing below is rendered: plain maps for the page's life of the board.
  /* eslint-disable svelte/prefer-svelte-reactivity -- caches and handles, never rendered */
  const decoded = new Map();
  const loaded = new Set();
  const timers = new Map();
  const sources = new Map();
  const pending = new Set();
  /* eslint-enable svelte/prefer-svelte-reactivity */
  let context = null;
  let gain = null;
  let closed = false;
  let settleLoad;
  const catalogReady = new Promise((r) => (settleLoad = r));

  function audio() {
    if (!context) {
      context = new AudioContext({ sampleRate: 48000 });
      gain = context.createGain();
      gain.gain.value = state.volume / 100;
      gain.connect(context.destination);
    }
    return context;
  }

  async function decode(bytes) {
    // decodeAudioData takes the buffer it is given: keep the caller's bytes whole.
    const copy = bytes instanceof ArrayBuffer ? bytes.slice(0) : new Uint8Array(bytes).buffer;
    return audio().decodeAudioData(copy);
  }

  async function audioOf(s) {
    if (decoded.has(s.id)) return decoded.get(s.id);
    const bytes = s.mine
      ? await callCommand("sound_file", { file: s.file })
      : await callCommand("sound_clip", { file: s.file });
    const buffer = await decode(bytes);
    decoded.set(s.id, buffer);
    return buffer;
  }

  const allSounds = () => [...state.mine, ...state.catalog];
  const isPlaying = (id) => !!state.playing[id];

  function stopLocal(id) {
    const src = sources.get(id);
    sources.delete(id);
    if (src) {
      try {
        src.stop();
      } catch {
        // already ended
      }
    }
  }

  function endPlay(id) {
    clearTimeout(timers.get(id));
    timers.delete(id);
    stopLocal(id);
    delete state.playing[id];
  }

  function playLocal(id, buffer) {
    const ctx = audio();
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
    stopLocal(id);
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(gain);
    src.start();
    sources.set(id, src);
  }

  function stop(id) {
    const p = state.playing[id];
    if (!p) return;
    // Only a clip the back end plays is toggled there: a toggle of a stopped clip would start it.
    if (p.backend && env.running()) callCommand("sound_toggle", { id }).catch(() => {});
    endPlay(id);
  }

  // Plays a stopped sound or stops a playing one. Answers the note's text when it failed.
  async function toggle(s) {
    if (pending.has(s.id)) return undefined;
    pending.add(s.id);
    try {
      const buffer = await audioOf(s);
      if (closed) return undefined;
      if (isPlaying(s.id)) {
        stop(s.id);
        return undefined;
      }
      let backend = false;
      if (env.running()) {
        if (!loaded.has(s.id)) {
          const samples = mixDown(buffer);
          await callCommand("sound_load", new Uint8Array(samples.buffer), { headers: { "sound-id": s.id } });
          loaded.add(s.id);
        }
        backend = (await callCommand("sound_toggle", { id: s.id })) === true;
      }
      const toApps = !!env.toApps();
      const local = playsLocally({ backend, toApps, monitor: state.monitor, hearing: !!env.hearing() });
      if (local) playLocal(s.id, buffer);
      clearTimeout(timers.get(s.id));
      timers.set(
        s.id,
        setTimeout(() => endPlay(s.id), buffer.duration * 1000 + END_SLACK_MS),
      );
      state.playing[s.id] = { backend, local, seconds: buffer.duration };
      track("sound_played", {
        sound: s.mine ? "own" : s.id,
        to_apps: backend && toApps,
        hotkey: !!state.keys[s.id],
      });
      return undefined;
    } catch (err) {
      const text = `Couldn't play ${s.name}: ${errorText(err)}`;
      state.note = text;
      return text;
    } finally {
      pending.delete(s.id);
    }
  }

  function stopAll() {
    callCommand("sound_stop_all").catch(() => {});
    for (const id of Object.keys(state.playing)) endPlay(id);
  }

  // The voice went off: what only the back end played is over.
  function voiceOff() {
    for (const [id, p] of Object.entries(state.playing)) {
      if (!p.local) endPlay(id);
      else if (p.backend) state.playing[id] = { ...p, backend: false };
    }
  }

  // Adds an own sound. Answers the error text, or nothing when it was added.
  async function addClip(bytes, name, options = {}) {
    const label = cut(String(name ?? "").trim()) || "My sound";
    let buffer;
    try {
      buffer = await decode(bytes);
    } catch {
      return `${label} isn't audio Brindlecast can read. MP3, WAV, OGG and M4A work.`;
    }
    if (buffer.duration > MAX_SECONDS) {
      return `${label} is longer than ${MAX_SECONDS} seconds. Trim it and add it again.`;
    }
    const id = newOwnId();
    const file = `${id}.${sniffExtension(bytes)}`;
    try {
      const body = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes;
      await callCommand("sound_save", body, { headers: { "sound-file": file } });
    } catch (err) {
      return `Couldn't save ${label}: ${errorText(err)}`;
    }
    decoded.set(id, buffer);
    const sound = { id, name: label, file, seconds: Math.round(buffer.duration * 100) / 100, mine: true };
    if (options.face) sound.face = options.face;
    state.mine = [...state.mine, sound];
    if (options.key) state.keys = giveKey(state.keys, id, options.key);
    state.view = "board";
    state.search = "";
    const props = {
      seconds: Math.round(buffer.duration),
      source: options.source ?? "file",
      hotkey: !!options.key,
    };
    if (options.face) props.voice = options.face;
    track("sound_added", props);
    return undefined;
  }

  // Files dropped on the board: every one is tried; the last failure stays in the note.
  async function addFiles(files) {
    for (const f of files) {
      const err = await addClip(await f.arrayBuffer(), nameFromFile(f.name), { source: "file" });
      if (err) state.note = err;
    }
  }

  function remove(s) {
    if (isPlaying(s.id)) stop(s.id);
    callCommand("sound_delete", { id: s.id, file: s.file }).catch(() => {});
    decoded.delete(s.id);
    loaded.delete(s.id);
    state.mine = state.mine.filter((m) => m.id !== s.id);
    if (state.keys[s.id]) state.keys = giveKey(state.keys, s.id, null);
  }

  function togglePin(id) {
    if (state.pinned.includes(id)) {
      state.pinned = state.pinned.filter((p) => p !== id);
    } else {
      state.pinned = [...state.pinned, id];
      track("sound_pinned", { sound: id });
    }
  }

  function setKey(id, combo) {
    state.keys = giveKey(state.keys, id, combo);
  }

  function setView(view) {
    state.view = view;
    state.search = "";
  }

  function setVolume(v) {
    state.volume = Math.max(0, Math.min(150, Number(v) || 0));
  }

  async function load() {
    try {
      const cat = parseCatalog(await callCommand("sound_catalog"));
      if (closed) return;
      state.catalog = cat.sounds;
      state.categories = cat.categories;
      const special = state.view === "board" || state.view === "popular";
      if (!special && !cat.categories.some((c) => c.id === state.view)) state.view = "popular";
    } catch (err) {
      if (!closed) state.note = errorText(err);
    } finally {
      state.catalogLoaded = true;
      settleLoad();
    }
  }

  function start() {
    load();
    let stopHotkey = null;
    listenEvent("sound_hotkey", (event) => {
      const id = event?.payload;
      const s = allSounds().find((x) => x.id === id);
      if (s) toggle(s);
    })
      .then((un) => (closed ? un() : (stopHotkey = un)))
      .catch(() => {});

    const stopEffects = $effect.root(() => {
      $effect(() => {
        writeSoundboard({
          mine: $state.snapshot(state.mine),
          pinned: $state.snapshot(state.pinned),
          keys: $state.snapshot(state.keys),
          volume: state.volume,
          monitor: state.monitor,
          view: state.view,
        });
      });
      $effect(() => {
        const volume = state.volume / 100;
        untrack(() => {
          if (gain) gain.gain.value = volume;
          callCommand("sound_volume", { volume }).catch(() => {});
        });
      });
      $effect(() => {
        const keys = keyPairs($state.snapshot(state.keys));
        untrack(() => {
          callCommand("sound_hotkeys", { keys })
            .then((failed) => {
              if (!closed) state.failedKeys = Array.isArray(failed) ? failed : [];
            })
            .catch(() => {});
        });
      });
      // A new search or view shows the first page of tiles again.
      $effect(() => {
        state.search;
        state.view;
        untrack(() => (state.shown = TILE_PAGE));
      });
      let wasRunning = !!env.running();
      $effect(() => {
        const on = !!env.running();
        untrack(() => {
          if (wasRunning && !on) voiceOff();
          wasRunning = on;
        });
      });
    });

    return () => {
      closed = true;
      stopEffects();
      stopHotkey?.();
      stopAll();
      context?.close().catch(() => {});
      context = null;
    };
  }

  return {
    state,
    catalogReady,
    allSounds,
    isPlaying,
    toggle,
    stop,
    stopAll,
    addClip,
    addFiles,
    remove,
    togglePin,
    setKey,
    setView,
    setVolume,
    start,
    NAME_MAX,
  };
}
