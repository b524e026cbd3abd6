// The Community screen's state and work while it is shown: loading (only the newest answer
// counts), the debounced search, using, liking, reporting and unsharing presets.
import { callCommand } from "../lib/bridge.js";
import { track as sendEvent } from "../lib/track.js";
import { readMyVoices, writeMyVoices } from "../lib/storage.js";
import { mixerState, sendTweaks } from "../lib/mixer.svelte.js";
import { UNREADABLE, errorMessage } from "../lib/makeVoice.js";
import {
  SEARCH_DELAY_MS,
  VOICE_WAIT_MS,
  VOICE_WAIT_TRIES,
  hasVoiceRecord,
  isUsable,
  presetMix,
  presetsPath,
} from "../lib/community.js";

const presetPath = (id, action) => `/community/${encodeURIComponent(id)}/${action}`;

export function createCommunity({
  call = callCommand,
  track = sendEvent,
  mixer = mixerState,
  applyMix = () => sendTweaks(),
  wait = (ms) => new Promise((r) => setTimeout(r, ms)),
} = {}) {
  const s = $state({
    sort: "top",
    search: "",
    presets: [],
    more: false,
    loading: false,
    error: "",
    note: "",
    lastUsed: null,
    menu: null,
  });

  let counter = 0;
  let reloadTimer = null;
  let closed = false;
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- only consulted, never rendered
  const hidden = new Set(); // reported this visit

  async function loadPresets(more = false) {
    const mine = ++counter;
    s.loading = true;
    s.error = "";
    const path = presetsPath(s.sort, s.search, more ? s.presets.length : 0);
    try {
      const r = await call("community_call", { method: "GET", path, body: null });
      if (mine !== counter || closed) return;
      if (!Array.isArray(r?.presets)) throw UNREADABLE;
      const got = r.presets.filter((p) => p && typeof p === "object" && !hidden.has(p.id));
      s.presets = more ? [...s.presets, ...got.filter((p) => !s.presets.some((x) => x.id === p.id))] : got;
      s.more = !!r?.more;
    } catch (err) {
      if (mine !== counter || closed) return;
      s.error = errorMessage(err);
    } finally {
      if (mine === counter) s.loading = false;
    }
  }

  // A pending reload gives way to the newest; with search text it waits for typing to pause.
  function scheduleReload() {
    clearTimeout(reloadTimer);
    reloadTimer = null;
    if (s.search.trim()) reloadTimer = setTimeout(() => loadPresets(), SEARCH_DELAY_MS);
    else loadPresets();
  }

  function setSort(sort) {
    if (sort === s.sort) return;
    s.sort = sort;
    scheduleReload();
  }

  function setSearch(text) {
    if (text === s.search) return;
    s.search = text;
    scheduleReload();
  }

  async function use(preset, { voices, onPick }) {
    if (!isUsable(preset, voices())) return;
    s.error = "";
    if (hasVoiceRecord(preset)) {
      try {
        await call("add_community_voice", { voice: preset.voice });
      } catch (err) {
        s.error = errorMessage(err);
        return;
      }
      for (let i = 0; i < VOICE_WAIT_TRIES && !voices().some((v) => v.id === preset.base); i++) {
        await wait(VOICE_WAIT_MS);
      }
    }
    mixer.mix = presetMix(preset, mixer.mix?.smooth);
    mixer.on = !hasVoiceRecord(preset);
    applyMix();
    s.lastUsed = preset.id;
    onPick(preset.base);
    track("community_voice_tried", { preset: preset.id, base: preset.base, likes: preset.likes ?? 0 });
    call("community_call", { method: "POST", path: presetPath(preset.id, "use"), body: null }).catch(
      () => {},
    );
  }

  async function like(preset) {
    const p = s.presets.find((x) => x.id === preset.id);
    if (!p) return;
    const was = { liked: !!p.liked, likes: p.likes ?? 0 };
    const on = !was.liked;
    p.liked = on;
    p.likes = Math.max(0, was.likes + (on ? 1 : -1));
    if (on) track("community_voice_liked", { preset: p.id });
    try {
      const r = await call("community_call", {
        method: "POST",
        path: presetPath(p.id, "like"),
        body: { on },
      });
      if (typeof r?.likes === "number") p.likes = r.likes;
    } catch {
      p.liked = was.liked;
      p.likes = was.likes;
    }
  }

  function toggleMenu(id) {
    s.menu = s.menu === id ? null : id;
  }

  function report(preset, reason) {
    s.menu = null;
    hidden.add(preset.id);
    s.presets = s.presets.filter((p) => p.id !== preset.id);
    s.note = "Thanks. We took it off your list and will look at it.";
    track("community_voice_reported", { preset: preset.id, reason });
    call("community_call", { method: "POST", path: presetPath(preset.id, "report"), body: { reason } }).catch(
      () => {},
    );
  }

  async function unshare(preset) {
    try {
      await call("community_call", { method: "POST", path: presetPath(preset.id, "delete"), body: null });
    } catch (err) {
      s.note = errorMessage(err);
      return;
    }
    s.presets = s.presets.filter((p) => p.id !== preset.id);
    // The saved mix it was shared from can be shared again: in the Mixer now and in storage.
    const unmark = (list) =>
      list.map((m) => {
        if (m.shared !== preset.id) return m;
        const rest = { ...m };
        delete rest.shared;
        return rest;
      });
    if (Array.isArray(mixer.mine) && mixer.mine.some((m) => m.shared === preset.id)) {
      mixer.mine = unmark(mixer.mine);
    }
    const saved = readMyVoices();
    if (saved.some((m) => m.shared === preset.id)) writeMyVoices(unmark(saved));
  }

  function open() {
    closed = false;
    track("community_opened", {});
    scheduleReload();
  }

  function close() {
    closed = true;
    clearTimeout(reloadTimer);
  }

  return { state: s, open, close, loadPresets, setSort, setSearch, use, like, toggleMenu, report, unshare };
}
