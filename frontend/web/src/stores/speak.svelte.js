// The Speak page's state: the chosen voice, the typed text, the lines said so far and their
// playback. The full page keeps eight lines; the compact form (in Add a sound) keeps one.
import { untrack } from "svelte";
import { callCommand, reportPageError } from "../lib/bridge.js";
import {
  dropReadingVoice,
  readSpeakCount,
  readSpeakVoice,
  soundboardPlayback,
  writeSpeakCount,
  writeSpeakVoice,
} from "../lib/storage.js";
import { track as send } from "../lib/track.js";
import { errorText } from "./session.svelte.js";
import { END_SLACK_MS, cut } from "../lib/soundboard.js";
import {
  FULL_LINES,
  downloadName,
  keepSelection,
  lineName,
  tidyText,
  wordCount,
  withoutErrorPrefix,
} from "../lib/speak.js";

// env: { compact, voices(), current(), onadd(bytes, name, voiceId) → error text or nothing }
export function createSpeak(env) {
  const compact = !!env.compact;
  const limit = compact ? 1 : FULL_LINES;
  const where = compact ? "add_sound" : "speak";
  const initial = env.voices();
  const state = $state({
    filter: "",
    selected: initial.some((v) => v.id === env.current()) ? env.current() : readSpeakVoice(),
    text: "",
    busy: false,
    error: "",
    lines: [],
    addName: "",
    playing: null,
  });

  // Nothing below is rendered.
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- a cache that nothing renders
  const decoded = new Map();
  let context = null;
  let gain = null;
  let source = null;
  let timer = null;
  let closed = false;

  const track = (event, props) => send(event, { ...props, where });
  const voiceOf = (id) => env.voices().find((v) => v.id === id) ?? null;
  const nameOf = (id) => voiceOf(id)?.name ?? "Voice";
  const appVoice = (id) => id === env.current();

  function select(id, { picked = true } = {}) {
    if (id === state.selected) return;
    state.selected = id;
    writeSpeakVoice(id);
    if (!picked) return;
    state.error = "";
    track("speak_voice_picked", { voice: id, searched: state.filter.trim() !== "", app_voice: appVoice(id) });
  }

  function audio() {
    if (!context) {
      context = new AudioContext({ sampleRate: 48000 });
      gain = context.createGain();
      gain.connect(context.destination);
    }
    return context;
  }

  function stopPlaying() {
    clearTimeout(timer);
    timer = null;
    if (source) {
      try {
        source.stop();
      } catch {
        // already ended
      }
    }
    source = null;
    state.playing = null;
  }

  async function decodeLine(line) {
    if (decoded.has(line.id)) return decoded.get(line.id);
    const buffer = await audio().decodeAudioData(line.bytes.slice(0));
    decoded.set(line.id, buffer);
    return buffer;
  }

  async function play(line) {
    if (state.playing === line.id) {
      stopPlaying();
      return;
    }
    stopPlaying();
    const buffer = await decodeLine(line);
    if (closed) return;
    const ctx = audio();
    if (ctx.state === "suspended") {
      try {
        await ctx.resume();
      } catch (err) {
        reportPageError("js", "speak_resume", err);
      }
    }
    gain.gain.value = soundboardPlayback().volume;
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(gain);
    src.start();
    source = src;
    state.playing = line.id;
    timer = setTimeout(
      () => {
        if (source === src) stopPlaying();
      },
      buffer.duration * 1000 + END_SLACK_MS,
    );
  }

  function playQuietly(line) {
    return play(line).catch((err) => (state.error = errorText(err)));
  }

  function replay(line) {
    const starting = state.playing !== line.id;
    if (starting) track("speak_replayed", { voice: line.voice, how: "list" });
    return playQuietly(line);
  }

  function keep(lines) {
    for (const old of lines.slice(limit)) decoded.delete(old.id);
    return lines.slice(0, limit);
  }

  async function say() {
    const voice = state.selected;
    const text = tidyText(state.text);
    if (!voice || !voiceOf(voice) || state.busy) return;
    if (!text) {
      state.error = `Type what ${nameOf(voice)} should say.`;
      return;
    }
    state.error = "";
    const kept = state.lines.find((l) => l.voice === voice && l.text === text && l.reader === "");
    if (kept) {
      state.lines = [kept, ...state.lines.filter((l) => l !== kept)];
      track("speak_replayed", { voice, how: "same_words" });
      if (!compact) state.text = "";
      if (state.playing === kept.id) stopPlaying();
      await playQuietly(kept);
      return;
    }
    state.busy = true;
    try {
      const bytes = await callCommand("sound_say", { voiceId: voice, text, reader: null });
      if (closed) return;
      const line = { id: crypto.randomUUID().slice(0, 8), voice, text, bytes, added: false, reader: "" };
      state.lines = keep([line, ...state.lines]);
      state.addName = lineName(nameOf(voice), text);
      if (!compact) state.text = "";
      const fresh = state.lines[0];
      await playQuietly(fresh);
      const total = readSpeakCount() + 1;
      writeSpeakCount(total);
      const seconds = decoded.get(fresh.id)?.duration ?? 0;
      track("speak_said", {
        voice,
        chars: text.length,
        words: wordCount(text),
        seconds: Math.round(seconds * 10) / 10,
        session_lines: state.lines.length,
        lines_total: total,
        app_voice: appVoice(voice),
        $set: { speak_lines_total: total, speak_last_voice: voice },
      });
    } catch (err) {
      const shown = withoutErrorPrefix(errorText(err));
      state.error = shown;
      track("speak_failed", { voice, chars: text.length, error: shown.slice(0, 200) });
    } finally {
      state.busy = false;
    }
  }

  async function add(line) {
    if (state.busy) return;
    state.busy = true;
    state.error = "";
    try {
      const name = cut((compact ? state.addName : lineName(nameOf(line.voice), line.text)).trim()).trim();
      const err = await env.onadd?.(line.bytes, name || "My sound", line.voice);
      if (err) {
        state.error = err;
        return;
      }
      const i = state.lines.findIndex((l) => l.id === line.id);
      if (i >= 0) state.lines[i] = { ...state.lines[i], added: true };
      track("speak_added", { voice: line.voice });
    } catch (err) {
      state.error = errorText(err);
    } finally {
      state.busy = false;
    }
  }

  async function download(line) {
    state.error = "";
    try {
      const saved = await callCommand("speak_download", new Uint8Array(line.bytes), {
        headers: { "file-name": downloadName(nameOf(line.voice), line.text) },
      });
      if (saved === true) track("speak_downloaded", { voice: line.voice });
    } catch (err) {
      state.error = `Couldn't save it: ${errorText(err)}`;
    }
  }

  function start() {
    dropReadingVoice();
    track("speak_opened", { voices: env.voices().length, lines_total: readSpeakCount() });
    const stop = $effect.root(() => {
      $effect(() => {
        const next = keepSelection(state.selected, env.voices(), env.current());
        untrack(() => {
          if (next !== state.selected) select(next, { picked: false });
        });
      });
    });
    return () => {
      closed = true;
      stop();
      stopPlaying();
      decoded.clear();
      context?.close().catch(() => {});
      context = null;
    };
  }

  return { state, compact, select, say, replay, play: playQuietly, add, download, start, nameOf };
}
