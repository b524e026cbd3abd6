// The speak box's state and its one action: a typed line said in the chosen voice, into the
// call when the voice is on. The window hides before the line is spoken and shows itself again
// only to tell the user something.
import { callCommand } from "../lib/bridge.js";
import { readSpeakBoxVoice, soundboardPlayback } from "../lib/storage.js";
import { track } from "../lib/track.js";
import { tidyText, withoutErrorPrefix } from "../lib/speak.js";
import { errorText } from "./session.svelte.js";

export const NO_VOICE = "Download a voice first: open Brindlecast and pick one.";
export const VOICE_OFF =
  "Brindlecast is off, so only you heard that. Turn the voice on to say lines into the call.";
export const NOT_INTO_CALL = "Only you heard that: Brindlecast’s Output isn’t the virtual mic.";

const hide = () => callCommand("speak_box_hide").catch(() => {});
const show = () => callCommand("speak_box_show").catch(() => {});

export function createSpeakBox() {
  const state = $state({ voice: readSpeakBoxVoice(), text: "", note: "" });
  let lastLine = "";
  let offShown = false;
  let outputShown = false;

  function rereadVoice() {
    state.voice = readSpeakBoxVoice();
    return state.voice;
  }

  function close() {
    state.note = "";
    hide();
  }

  async function say() {
    const line = tidyText(state.text);
    if (!line) {
      close();
      return;
    }
    const voice = rereadVoice();
    if (!voice) {
      state.note = NO_VOICE;
      return;
    }
    lastLine = line;
    state.text = "";
    state.note = "";
    hide();
    const { monitor, volume } = soundboardPlayback();
    const toApps = !!voice.toApps;
    try {
      const r = await callCommand("speak_box_say", {
        voiceId: voice.id,
        text: line,
        reader: null,
        toApps,
        monitor,
        volume,
      });
      track("speakbox_said", {
        voice: voice.id,
        chars: line.length,
        seconds: Math.round((Number(r?.seconds) || 0) * 10) / 10,
        make_ms: r?.make_ms,
        running: !!r?.running,
        to_apps: !!r?.via_engine && toApps,
      });
      if (!r?.running) {
        if (!offShown) {
          offShown = true;
          state.note = VOICE_OFF;
          show();
        }
      } else if (!toApps && !outputShown) {
        outputShown = true;
        state.note = NOT_INTO_CALL;
        show();
      }
    } catch (err) {
      const text = withoutErrorPrefix(errorText(err));
      track("speakbox_failed", { voice: voice.id, error: text.slice(0, 200) });
      state.note = `Couldn’t say it: ${text}`;
      show();
    }
  }

  // Keys of the text field; true when the key was the box's.
  function key(event, fieldEmpty) {
    if (event.key === "Escape") {
      close();
      return true;
    }
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      say();
      return true;
    }
    if (event.key === "ArrowUp" && fieldEmpty && lastLine) {
      state.text = lastLine;
      return true;
    }
    return false;
  }

  return { state, say, key, rereadVoice };
}
