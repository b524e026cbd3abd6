// The main window's control commands and pushed events. The shell hands over reads and actions
// of its own state; the Mixer and recordings state are the page's shared stores.
import { untrack } from "svelte";
import {
  ControlError,
  commandNames,
  listenControlCommands,
  pushControlEvent,
  registerControlCommand,
  requireNumber,
  requireText,
  mixerAfter,
} from "./control.js";
import { defaultMix, mixerState, sendTweaks } from "./mixer.svelte.js";
import { recordingsStore, toggleRecording } from "./recordings.svelte.js";

const MIXER_EVENT_MS = 150;

const voiceRecord = (v) => ({
  id: v.id,
  name: v.name,
  category: v.category,
  ai: !!v.ai,
  downloaded: !!v.downloaded,
});
const deviceRecord = (d) => ({ id: d.id, name: d.name, default: !!d.is_default });

// page: { running(), voice(), voices(), volume(), setVolume(v), latencyMs(), errorLine(),
//   setError(text), pickVoice(id) → promise, start() → promise, stop() → promise,
//   devices() → {inputs, outputs, input, output}, onNeedNamespace(family) (optional),
//   onVoiceChanged(voice) (optional: every change after the first voice) }
export function startMainControl(page) {
  const mixerPart = () => ({ on: mixerState.on, ...$state.snapshot(mixerState.mix) });

  function controlState() {
    const v = page.voice();
    const latency = page.latencyMs();
    return {
      running: !!page.running(),
      voice: v ? { id: v.id, name: v.name } : null,
      volume: page.volume(),
      mixer: mixerPart(),
      recording: !!recordingsStore.recording,
      latencyMs:
        page.running() && typeof latency === "number" && Number.isFinite(latency)
          ? Math.round(latency)
          : null,
    };
  }

  async function start() {
    if (!page.running()) {
      page.setError("");
      await page.start();
      if (!page.running()) throw new ControlError("failed", page.errorLine() || "The voice didn't start");
    }
    return controlState();
  }

  async function stop() {
    if (page.running()) await page.stop();
    return controlState();
  }

  const recordingLabel = () => page.voice()?.name ?? "Your voice";

  const table = {
    commands: () => ({ commands: commandNames() }),
    state: () => controlState(),
    "voice.list": () => ({ voices: page.voices().map(voiceRecord) }),
    "voice.set": async (args) => {
      const id = requireText(args, "id");
      const lower = id.toLowerCase();
      const list = page.voices();
      const v =
        list.find((x) => x.id === id) ?? list.find((x) => String(x.name ?? "").toLowerCase() === lower);
      if (!v) throw new ControlError("not_found", `No voice "${id}" (see voice.list)`);
      // A stale line must not be taken for this pick's failure.
      page.setError("");
      await page.pickVoice(v.id);
      const line = page.errorLine();
      if (line) throw new ControlError("failed", line);
      if (!v.downloaded) return { ok: true, downloading: true, voice: voiceRecord(v) };
      return controlState();
    },
    "voice.start": start,
    "voice.stop": stop,
    "voice.toggle": () => (page.running() ? stop() : start()),
    "volume.set": (args) => {
      page.setVolume(Math.round(requireNumber(args, "volume", 0, 200)));
      return controlState();
    },
    "mixer.set": (args) => {
      const next = mixerAfter(args, { mix: $state.snapshot(mixerState.mix), on: mixerState.on }, defaultMix);
      mixerState.mix = next.mix;
      mixerState.on = next.on;
      sendTweaks();
      return mixerPart();
    },
    "recording.start": async () => {
      if (!page.running()) {
        throw new ControlError(
          "not_running",
          "Start the voice first (voice.start): recordings are of what the voice sends out",
        );
      }
      if (!recordingsStore.recording) await toggleRecording(recordingLabel());
      return { recording: !!recordingsStore.recording };
    },
    "recording.stop": async () => {
      if (recordingsStore.recording) await toggleRecording(recordingLabel());
      return { recording: !!recordingsStore.recording };
    },
    "devices.list": () => {
      const d = page.devices();
      return {
        inputs: (d.inputs ?? []).map(deviceRecord),
        outputs: (d.outputs ?? []).map(deviceRecord),
        input: d.input || null,
        output: d.output || null,
      };
    },
  };
  const unregister = Object.entries(table).map(([name, fn]) => registerControlCommand(name, fn));
  const unlisten = listenControlCommands((family) => page.onNeedNamespace?.(family));
  const stopEvents = $effect.root(() => watchEvents(page, mixerPart));

  return () => {
    stopEvents();
    unlisten();
    for (const un of unregister) un();
  };
}

function watchEvents(page, mixerPart) {
  $effect(() => {
    const running = !!page.running();
    untrack(() => pushControlEvent("running_changed", { running }));
  });
  $effect(() => {
    const volume = page.volume();
    untrack(() => pushControlEvent("volume_changed", { volume }));
  });
  $effect(() => {
    const on = !!recordingsStore.recording;
    untrack(() => pushControlEvent(on ? "recording_started" : "recording_stopped", {}));
  });
  let lastVoice;
  $effect(() => {
    const v = page.voice();
    const id = v?.id ?? null;
    // The first voice known after mount is no change, even when the list arrives late.
    if (id === null) return;
    untrack(() => {
      if (lastVoice !== undefined && id !== lastVoice) {
        pushControlEvent("voice_changed", { id: v.id, name: v.name });
        page.onVoiceChanged?.(v);
      }
      lastVoice = id;
    });
  });
  // A drag sends once it pauses.
  let timer = null;
  $effect(() => {
    JSON.stringify(mixerState.mix);
    mixerState.on;
    untrack(() => {
      clearTimeout(timer);
      timer = setTimeout(() => pushControlEvent("mixer_changed", mixerPart()), MIXER_EVENT_MS);
    });
  });
  return () => clearTimeout(timer);
}
