// Feedback: the open dialog's opening, one dialog's form, and the "How's it going so far?" card.
import { callCommand } from "../lib/bridge.js";
import { canSend, feedbackArgs, toggled } from "../lib/feedback.js";
import { readFlag, setFlag } from "../lib/storage.js";
import { errorText } from "./session.svelte.js";

// {trigger, preset, mode, shownError} while the dialog is open.
export const feedback = $state({ open: null });

export function openFeedback(trigger, preset = null, shownError = null) {
  feedback.open = { trigger, preset, mode: "feedback", shownError: shownError || null };
  if (trigger === "ask_card") markAsked();
}

export function openRequest(trigger) {
  feedback.open = { trigger, preset: null, mode: "request", shownError: null };
}

export function closeFeedback() {
  feedback.open = null;
}

export const CLOSE_AFTER_SENT_MS = 1400;

export class FeedbackForm {
  choice = $state(null);
  text = $state("");
  wanted = $state([]);
  sending = $state(false);
  sent = $state(false);
  error = $state("");

  #timer = null;

  constructor({ trigger, preset = null, mode = "feedback", shownError = null, call = callCommand, onclose }) {
    this.trigger = trigger;
    this.mode = mode === "request" ? "request" : "feedback";
    this.shownError = shownError;
    this.call = call;
    this.onclose = onclose;
    this.choice = this.mode === "request" ? "want_voices" : preset;
  }

  get isWant() {
    return this.choice === "want_voices";
  }

  get canSend() {
    return canSend({
      mode: this.mode,
      choice: this.choice,
      text: this.text,
      wanted: this.wanted,
      sending: this.sending,
    });
  }

  pick(id) {
    this.choice = this.choice === id ? null : id;
  }

  toggleKind(id) {
    this.wanted = toggled(this.wanted, id);
  }

  async send() {
    if (!this.canSend || this.sent) return;
    this.sending = true;
    this.error = "";
    try {
      await this.call(
        "send_feedback",
        feedbackArgs({
          choice: this.choice,
          text: this.text,
          trigger: this.trigger,
          wanted: this.wanted,
          shownError: this.shownError,
        }),
      );
      this.sent = true;
      this.#timer = setTimeout(() => this.onclose?.(), CLOSE_AFTER_SENT_MS);
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.sending = false;
    }
  }

  dispose() {
    clearTimeout(this.#timer);
  }
}

// --- the ask card ----------------------------------------------------------------------------

export const ASK_AFTER_LAUNCH_MS = 20_000;
export const ASK_AFTER_STOP_MS = 120_000;

export const ask = $state({ ready: false, asked: readFlag("feedbackAsked") });

export function markAsked() {
  ask.asked = true;
  setFlag("feedbackAsked");
}

// From the second launch on, the card is ready a while after start; returns the cancel.
export function armAsk(opens) {
  if (opens < 2 || ask.asked) return () => {};
  const t = setTimeout(() => {
    if (!ask.asked) ask.ready = true;
  }, ASK_AFTER_LAUNCH_MS);
  return () => clearTimeout(t);
}

// The voice stopped this long after the main window was made.
export function voiceStopped(aliveMs) {
  if (aliveMs > ASK_AFTER_STOP_MS && !ask.asked) ask.ready = true;
}

// hidden: any of the shell's reasons to keep it away (onboarding, a dialog, another card).
export const askCardShown = (hidden) => ask.ready && !ask.asked && !hidden;
