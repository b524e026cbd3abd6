// The first launch's welcome: whether it covers the window, and one showing's answers, steps
// and microphone check.
import { callCommand, listenEvent } from "../lib/bridge.js";
import { track as sendEvent } from "../lib/track.js";
import { saveInterests } from "../lib/interests.svelte.js";
import { HEARD_ABOVE, STEP_NAMES, shownApp, smoothLevel } from "../lib/onboarding.js";
import { errorText } from "./session.svelte.js";

export const onboarding = $state({ open: false });

// Shown on the first launch until it was once closed, and whenever the address asks for it.
export function onboardingDue(opens, onboarded, search = globalThis.location?.search ?? "") {
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- read once, never rendered
  const demo = new URLSearchParams(search).get("demo") === "onboarding";
  return (opens === 1 && !onboarded) || demo;
}

export const STEP_GUARD_MS = 450;
export const LEAVE_MS = 260;

const reducedMotion = () => globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

export class OnboardingFlow {
  step = $state(0);
  dir = $state(1);
  reasons = $state([]);
  wanted = $state([]);
  specific = $state("");
  level = $state(0);
  heard = $state(false);
  micError = $state("");
  tappedApp = $state(null);
  leaving = $state(false);

  micStepSeen = false;
  micChanged = false;
  setupClicked = false;
  finished = false;
  #movedAt = -Infinity;

  constructor({ call = callCommand, listen = listenEvent, track = sendEvent, now = () => Date.now() } = {}) {
    this.call = call;
    this.listen = listen;
    this.track = track;
    this.now = now;
  }

  get app() {
    return shownApp(this.tappedApp, this.reasons);
  }

  // The first step counts as a step taken too.
  begin() {
    this.#entered(0);
  }

  #entered(step) {
    if (step === 2) this.micStepSeen = true;
    this.track("onboarding_step", { step, name: STEP_NAMES[step] });
  }

  go(step) {
    if (step < 0 || step > 2 || step === this.step) return false;
    const t = this.now();
    if (t - this.#movedAt < STEP_GUARD_MS) return false;
    this.#movedAt = t;
    this.dir = step > this.step ? 1 : -1;
    this.step = step;
    this.#entered(step);
    return true;
  }

  next() {
    return this.go(this.step + 1);
  }

  back() {
    return this.go(this.step - 1);
  }

  toggleReason(id) {
    this.reasons = this.reasons.includes(id) ? this.reasons.filter((x) => x !== id) : [...this.reasons, id];
  }

  toggleWanted(id) {
    this.wanted = this.wanted.includes(id) ? this.wanted.filter((x) => x !== id) : [...this.wanted, id];
  }

  // Starts listening to the microphone; the answer stops it again.
  startMicCheck(inputId) {
    let gone = false;
    const unlisteners = [];
    this.micError = "";
    const hold = (un) => (gone ? un?.() : unlisteners.push(un));
    (async () => {
      hold(
        await this.listen("mic_level", (e) => {
          const v = Number(e?.payload);
          if (!Number.isFinite(v)) return;
          this.level = smoothLevel(this.level, v);
          if (v > HEARD_ABOVE) this.heard = true;
        }).catch(() => null),
      );
      hold(
        await this.listen("mic_level_error", (e) => {
          this.micError = errorText(e?.payload ?? "The microphone stopped");
        }).catch(() => null),
      );
      if (gone) return;
      try {
        await this.call("mic_check_start", { inputId: inputId || null });
      } catch (err) {
        if (!gone) this.micError = errorText(err);
      }
    })();
    return () => {
      gone = true;
      this.call("mic_check_stop").catch(() => {});
      for (const un of unlisteners) un?.();
      unlisteners.length = 0;
      this.level = 0;
    };
  }

  // "skipped" or "done": the answers go once; every press leaves.
  finish(how, { vm = null, onclose } = {}) {
    if (!this.finished) {
      this.finished = true;
      if (this.micStepSeen) {
        this.track("onboarding_mic", {
          how,
          heard: this.heard,
          mic_error: this.micError !== "",
          mic_changed: this.micChanged,
          vm_supported: !!vm?.supported,
          vm_installed: !!vm?.installed,
          setup_clicked: this.setupClicked,
          app_shown: this.app,
          app_tapped: this.tappedApp,
        });
      }
      saveInterests({ reasons: this.reasons, wanted: this.wanted });
      this.call("onboarding_answered", {
        how,
        step: this.step,
        reasons: [...this.reasons],
        wanted: [...this.wanted],
        specific: this.specific.trim().slice(0, 200),
        picked: null,
        suggested: [],
      }).catch(() => {});
    }
    this.leaving = true;
    setTimeout(() => onclose?.(), reducedMotion() ? 0 : LEAVE_MS);
  }
}
