// The browser demonstration: outside the program, an address with ?demo gets an in-page stand-in
// for the back end that answers the page's commands from canned content and delivers events
// inside the page. Nothing it changes leaves the page.
import { loadSettings, writeJson, writeText, removeKey, defaultSettings } from "../lib/storage.js";
import { settings } from "../stores/settings.svelte.js";
import { mixerState, defaultMix } from "../lib/mixer.svelte.js";
import { applyTheme } from "../lib/theme.svelte.js";
import * as data from "./data.js";

export const SCENARIOS = [
  "setup",
  "on",
  "mixer",
  "community",
  "make",
  "speak",
  "signin",
  "update",
  "silent",
  "deny",
  "onboarding",
];

const DOWNLOAD_TOTAL = 27_600_000;
const DOWNLOAD_STEP = 200_000;
const DEMO_WAV = "/demo/take.wav";

// --- synthetic levels ---------------------------------------------------------------------------

export function level(y) {
  const gate = Math.sin(0.9 * y) > -0.55 ? 1 : 0;
  const s = Math.max(0, Math.sin(2 * Math.PI * 0.6 * y));
  return gate * s ** 0.7 * (0.45 + 0.35 * Math.sin(1.7 * y) ** 2);
}

export function createLevels(n = 96) {
  let y = 0;
  const inHistory = [];
  const outHistory = [];
  const next = () => {
    inHistory.push(level(y) * 0.55);
    outHistory.push(level(y - 0.02) * 0.75);
    y += 0.13;
  };
  for (let i = 0; i < n; i++) next();
  return {
    inHistory,
    outHistory,
    step() {
      next();
      inHistory.shift();
      outHistory.shift();
    },
  };
}

// --- the command stand-in -------------------------------------------------------------------------

function likesOf(id) {
  let h = 0;
  for (const c of String(id)) h = (h * 31 + c.charCodeAt(0)) % 9973;
  return h % 240;
}

function emptyWav() {
  const b = new Uint8Array(44);
  const v = new DataView(b.buffer);
  const text = (at, t) => [...t].forEach((c, i) => (b[at + i] = c.charCodeAt(0)));
  text(0, "RIFF");
  v.setUint32(4, 36, true);
  text(8, "WAVE");
  text(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, 48000, true);
  v.setUint32(28, 96000, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, "data");
  return b.buffer;
}

async function demoWav() {
  try {
    const r = await fetch(DEMO_WAV);
    // A missing file comes back as the entry page.
    const bytes = r.ok ? await r.arrayBuffer() : null;
    if (bytes && new TextDecoder().decode(new Uint8Array(bytes, 0, Math.min(4, bytes.byteLength))) === "RIFF")
      return bytes;
  } catch {
    // no demo recording on this server
  }
  return emptyWav();
}

const UPDATE_STEPS = 10;
const UPDATE_STEP_MS = 150;
const later = (ms, value) => new Promise((resolve) => setTimeout(() => resolve(value), ms));

export function createMock(scenario, { emit, now = () => Date.now() }) {
  const startedAt = now();
  const downloaded = new Set(data.installedVoices.map((v) => v.id));
  const extraVoices = [];
  const recordings = data.recordings(startedAt);
  let jobs = data.jobs();
  let account =
    scenario === "signin"
      ? { configured: true, google: true, email: null }
      : scenario === "community" || scenario === "make"
        ? { configured: true, google: true, email: "sam@example.com" }
        : { configured: false, google: false, email: null };
  let statsTimer = null;
  let recordingSince = null;
  const levels = createLevels();

  function voiceList() {
    const list = [...data.installedVoices, ...extraVoices].map((v) => ({ ...v }));
    const has = new Set(list.map((v) => v.id));
    for (const c of data.catalog.voices) {
      if (has.has(c.id)) continue;
      has.add(c.id);
      list.push({
        id: c.id,
        name: c.name,
        description: c.description,
        color: c.color,
        ai: true,
        hasSample: true,
        category: c.category ?? "AI",
        ...(c.genre ? { genre: c.genre } : {}),
        downloaded: downloaded.has(c.id),
        size: c.files.reduce((n, f) => n + f.size, 0),
      });
    }
    for (const e of data.effectVoices) {
      const record = {
        id: e.id,
        name: e.name,
        description: e.description,
        color: e.color,
        ai: false,
        hasSample: !!e.sample,
        category: e.category ?? "Effects",
        downloaded: true,
        size: 0,
      };
      const i = list.findIndex((v) => v.id === e.id);
      if (i >= 0) list[i] = record;
      else list.push(record);
    }
    for (const v of list) if (downloaded.has(v.id)) v.downloaded = true;
    return list;
  }

  function sendStats() {
    levels.step();
    emit("stats", {
      running: true,
      inputName: data.devices.inputs[0].name,
      outputName: data.devices.outputs[1].name,
      latencyMs: 24.6,
      computeMs: 3,
      chunkMs: 13,
      dropouts: 0,
      inHistory: [...levels.inHistory],
      outHistory: [...levels.outHistory],
    });
  }

  function community(args) {
    const method = String(args?.method ?? "GET").toUpperCase();
    const path = String(args?.path ?? "");
    const body = args?.body ?? {};
    const [bare, query = ""] = path.split("?");
    if (bare === "/voice-likes") {
      if (method === "GET") {
        const counts = {};
        for (const v of voiceList()) counts[v.id] = likesOf(v.id);
        return { counts, liked: [] };
      }
      const on = body.on !== false;
      return { voice: body.voice, likes: likesOf(body.voice) + (on ? 1 : 0), liked: on ? [body.voice] : [] };
    }
    if (bare.endsWith("/like")) return { likes: 1, liked: true };
    if (method === "GET") {
      const q = new URLSearchParams(query);
      const needle = (q.get("q") ?? "").toLowerCase();
      let list = data.presets(startedAt);
      if (needle) list = list.filter((p) => `${p.name} ${p.baseName}`.toLowerCase().includes(needle));
      if (q.get("sort") === "new") list.sort((a, b) => b.createdAt.localeCompare(a.createdAt));
      return { presets: list, more: false };
    }
    if (bare === "/community") {
      return { preset: { ...data.presets(startedAt)[0], name: body.name ?? "My mix", mine: true } };
    }
    return { ok: true };
  }

  function custom(args) {
    const method = String(args?.method ?? "GET").toUpperCase();
    const path = String(args?.path ?? "");
    if (method === "GET") return { jobs, quota: data.quota, reading: data.reading };
    if (path === "/custom") {
      const kind = args?.body?.kind ?? "own";
      const job = {
        ...data.jobs()[2],
        id: `job-${jobs.length + 1}-${now()}`,
        kind,
        name: args?.body?.name ?? "New voice",
        description: args?.body?.description ?? "",
        status: kind === "describe" ? "queued_design" : "recording",
        takes: 0,
        voiceId: null,
      };
      jobs = [job, ...jobs];
      return { job, quota: data.quota };
    }
    const id = path.split("/")[2];
    return { job: jobs.find((j) => j.id === id) ?? jobs[0], quota: data.quota };
  }

  async function download(voiceId) {
    for (let got = DOWNLOAD_STEP; got <= DOWNLOAD_TOTAL; got += DOWNLOAD_STEP) {
      await later(50);
      emit("voice_download", { id: voiceId, downloaded: got, total: DOWNLOAD_TOTAL });
    }
    downloaded.add(voiceId);
    return null;
  }

  const vmInstalled = scenario !== "setup";
  const table = {
    list_voices: () => voiceList(),
    list_devices: () => structuredClone(data.devices),
    get_telemetry: () => true,
    "plugin:app|version": () => "0.1.4",
    account_state: () => ({ ...account }),
    google_sign_in: async () => {
      await later(2500);
      account = { configured: true, google: true, email: "sam@example.com" };
      return { ...account };
    },
    google_sign_in_cancel: () => null,
    community_call: community,
    custom_call: custom,
    custom_upload: () => ({ ok: true }),
    custom_take: demoWav,
    record_stop: demoWav,
    recording_file: demoWav,
    record_level: () => [0.2 + Math.random() * 0.5, ((now() - startedAt) / 1000) % 60],
    refresh_my_voices: () => false,
    check_update: () =>
      scenario === "update"
        ? {
            version: "0.1.5",
            current: "0.1.4",
            notes: "Smoother AI voices and a quieter fan.",
            date: "2026-12-20",
          }
        : null,
    // The download plays out; a browser has nothing to install it into, so it ends with a text.
    install_update: async () => {
      const total = 30_000_000;
      for (let step = 1; step <= UPDATE_STEPS; step++) {
        await later(UPDATE_STEP_MS);
        emit("update_progress", { downloaded: (total * step) / UPDATE_STEPS, total });
      }
      throw "The demo can't install updates. Get the app to update for real.";
    },
    virtual_mic_status: () => ({
      supported: true,
      installed: vmInstalled,
      outputId: vmInstalled ? "demo-cable" : null,
      outputName: vmInstalled ? "Brindlecast Output" : null,
      micName: vmInstalled ? "Brindlecast Microphone" : null,
      provider: "PipeWire",
    }),
    virtual_mic_check: () => ({
      driver: scenario !== "setup",
      micListed: scenario !== "setup",
      micAccess: scenario === "deny" ? false : null,
      desktopAppsAccess: null,
    }),
    virtual_mic_listen: () => later(2500, scenario === "silent" ? 0.001 : 0.31),
    install_virtual_mic: () => later(1500, null),
    start: () => {
      clearInterval(statsTimer);
      statsTimer = setInterval(sendStats, 33);
      return null;
    },
    stop: () => {
      clearInterval(statsTimer);
      statsTimer = null;
      emit("stats", { running: false });
      return null;
    },
    download_voice: (args) => download(args?.voiceId ?? args?.id),
    sound_toggle: () => true,
    sound_hotkeys: () => [],
    sound_catalog: () => JSON.stringify({ categories: [], sounds: [] }),
    recordings_list: () => recordings.map((r) => ({ ...r })),
    recording_start: () => {
      recordingSince = now();
      return null;
    },
    recording_stop: () => {
      const d = new Date(now());
      const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
      const voice = voiceList().find((v) => v.id === settings.voiceId)?.name ?? "Your voice";
      const record = {
        name: `${voice} ${day} 12-00 (${recordings.length + 1}).wav`,
        seconds: recordingSince === null ? 0 : (now() - recordingSince) / 1000,
        modified: now(),
      };
      recordingSince = null;
      recordings.unshift(record);
      emit("recording_saved", { ...record });
      return { ...record };
    },
    recording_reveal: () => null,
    recording_delete: (args) => {
      const i = recordings.findIndex((r) => r.name === args?.name);
      if (i >= 0) recordings.splice(i, 1);
      return null;
    },
    recordings_folder: () => ({ display: "~/Music/Brindlecast", custom: false }),
    recordings_default_folder: () => ({ display: "~/Music/Brindlecast", custom: false }),
    recordings_choose_folder: () => ({ display: "~/Desktop/Takes", custom: true }),
  };

  return {
    has: (cmd) => cmd in table,
    call: (cmd, args) => (cmd in table ? table[cmd](args) : null),
    addVoice: (v) => {
      extraVoices.push(v);
      downloaded.add(v.id);
    },
    markDownloaded: (ids) => ids.forEach((id) => downloaded.add(id)),
    catalogIds: () => data.catalog.voices.map((v) => v.id),
  };
}

// --- the shell object -------------------------------------------------------------------------

function installShell(mock) {
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;
  let nextListener = 1;
  const shell = window.__BRINDLECAST__ ?? {};
  shell.metadata ??= { currentWindow: { label: "main" } };
  shell.transformCallback = (fn, once) => {
    const id = nextCallback++;
    callbacks.set(id, (x) => {
      if (once) callbacks.delete(id);
      fn(x);
    });
    return id;
  };
  const deliver = (event, payload) => {
    for (const [id, l] of [...listeners]) {
      if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload: payload ?? null });
    }
  };
  shell.invoke = async (cmd, args) => {
    if (cmd === "plugin:event|listen") {
      const id = nextListener++;
      listeners.set(id, { event: args.event, handler: args.handler });
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      listeners.delete(args?.eventId);
      return null;
    }
    if (cmd === "plugin:event|emit") {
      deliver(args?.event, args?.payload);
      return null;
    }
    return structuredCloneSafe(await mock.call(cmd, args));
  };
  shell.unregisterListener = (event, id) => listeners.delete(id);
  window.__BRINDLECAST__ = shell;
  return deliver;
}

// Answers arrive as copies, as they would over the bridge; byte answers stay as they are.
function structuredCloneSafe(v) {
  if (v instanceof ArrayBuffer || v === null || typeof v !== "object") return v;
  return structuredClone(v);
}

// --- scenarios --------------------------------------------------------------------------------

function useSettings(over) {
  writeJson("settings", { ...defaultSettings(), ...over });
  Object.assign(settings, loadSettings());
}

function pressSpaceSoon() {
  setTimeout(() => {
    window.dispatchEvent(new KeyboardEvent("keydown", { code: "Space", key: " ", bubbles: true }));
  }, 300);
}

const DEMO_MIX = { ...defaultMix, pitch: 3, robot: 0.35, room: 0.4, echo: 0.25, filter: "radio" };
const MY_VOICES = [
  {
    id: "mine-1",
    name: "Space pirate",
    base: "titan",
    mix: { ...defaultMix, pitch: -4, robot: 0.5 },
    color: "#4ef0ff",
    shared: false,
  },
  {
    id: "mine-2",
    name: "Cave echo",
    base: "sable",
    mix: { ...defaultMix, room: 0.8, echo: 0.5 },
    color: "#9b7bff",
    shared: true,
  },
  {
    id: "mine-3",
    name: "Chipper",
    base: "aurora",
    mix: { ...defaultMix, pitch: 6, size: 0.8 },
    color: "#ff6f91",
    shared: false,
  },
];

function setUp(scenario, params, mock) {
  const view = params.get("view") ?? "voices";
  const cable = "demo-cable";
  switch (scenario) {
    case "setup":
      removeKey("settings");
      Object.assign(settings, loadSettings());
      break;
    case "on":
      writeText("opens", "5");
      useSettings({ voiceId: "titan", outputId: cable, outputPicked: true, view });
      pressSpaceSoon();
      break;
    case "mixer":
      writeText("opens", "5");
      useSettings({ voiceId: "titan", outputId: cable, outputPicked: true, view: "mixer" });
      writeJson("mixer", DEMO_MIX);
      writeJson("mixerOn", true);
      writeJson("myVoices", MY_VOICES);
      mixerState.mix = { ...DEMO_MIX };
      mixerState.on = true;
      pressSpaceSoon();
      break;
    case "community":
    case "make":
      useSettings({ voiceId: "titan", outputId: cable, outputPicked: true, view: scenario });
      mock.addVoice({ ...data.ownVoice });
      break;
    case "speak":
      writeText("opens", "5");
      writeText("speakVoice", "");
      mock.markDownloaded(mock.catalogIds().slice(0, 12));
      useSettings({ voiceId: "titan", outputId: cable, outputPicked: true, view: "speak" });
      window.__demoSpeakText = data.speakLines.text;
      window.__demoSpeakHistory = data.speakLines.history.map((l) => ({ ...l }));
      break;
    default:
      // signin, update, silent, deny: only the answers differ; onboarding is the page's own.
      break;
  }
}

export async function installDemo({ search = location.search } = {}) {
  const params = new URLSearchParams(search);
  const scenario = params.get("demo") ?? "";
  let deliver = () => {};
  const mock = createMock(scenario, { emit: (name, payload) => deliver(name, payload) });
  deliver = installShell(mock);
  setUp(scenario, params, mock);
  const theme = params.get("theme");
  if (theme) applyTheme(theme);
  return mock;
}
