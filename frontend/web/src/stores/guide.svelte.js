// The virtual microphone guide: whether it is open and from where, and one opening's checks,
// listening test and chosen kind of program.
import { callCommand } from "../lib/bridge.js";
import { track as sendEvent } from "../lib/track.js";
import { errorText } from "./session.svelte.js";

export const guide = $state({ from: null });

export function openGuide(from) {
  if (guide.from === null) guide.from = from;
}

export function closeGuide() {
  guide.from = null;
}

export const CHECK_EVERY_MS = 2500;
export const HEARD_LEVEL = 0.02;
export const COPIED_MS = 1500;

// The listening test's answer: null when no program can see the virtual mic, else its peak.
export function listenResult(value) {
  if (value === null || value === undefined) return "not_listed";
  return Number(value) >= HEARD_LEVEL ? "heard" : "silent";
}

export const APPS = [
  { key: "discord", label: "Discord", path: ["User settings (the gear)", "Voice and video", "Input device"] },
  { key: "zoom", label: "Zoom", path: ["Settings", "Audio", "Microphone"] },
  { key: "game", label: "A game", path: ["Settings", "Audio", "Voice chat input device"] },
  { key: "other", label: "Other", path: ["Its audio or voice settings", "Microphone or Input"] },
];

export class GuideSession {
  check = $state(null);
  test = $state("idle");
  testError = $state("");
  app = $state("discord");
  copied = $state(false);
  action = $state("");

  #gone = false;
  #timer = null;
  #copyTimer = null;
  #closed = false;

  constructor({ from, call = callCommand, track = sendEvent } = {}) {
    this.from = from;
    this.call = call;
    this.track = track;
  }

  open() {
    this.track("virtual_mic_guide_opened", { from: this.from });
    this.refresh();
    this.#timer = setInterval(() => this.refresh(), CHECK_EVERY_MS);
  }

  // Stops the checks; nothing this opening started changes its state afterwards.
  dispose() {
    this.#gone = true;
    clearInterval(this.#timer);
    clearTimeout(this.#copyTimer);
  }

  async refresh() {
    if (this.#gone) return;
    let answer = null;
    try {
      answer = await this.call("virtual_mic_check");
    } catch {
      answer = null;
    }
    if (!this.#gone) this.check = answer && typeof answer === "object" ? answer : null;
  }

  async runTest() {
    if (this.test === "listening") return;
    this.test = "listening";
    this.testError = "";
    try {
      const level = await this.call("virtual_mic_listen");
      if (this.#gone) return;
      this.test = listenResult(level);
    } catch (err) {
      if (this.#gone) return;
      this.test = "error";
      this.testError = errorText(err);
    }
    this.refresh();
  }

  // Install and start: one at a time, and the checks follow whatever came of it.
  async act(kind, run) {
    if (this.action) return;
    this.action = kind;
    try {
      await run?.();
    } catch {
      // the shell shows its own failures
    } finally {
      if (!this.#gone) {
        this.action = "";
        this.refresh();
      }
    }
  }

  chooseApp(key) {
    if (key === this.app) return;
    this.app = key;
    this.track("virtual_mic_guide_app", { app: key });
  }

  async copy(name) {
    try {
      await navigator.clipboard.writeText(name);
    } catch {
      return;
    }
    if (this.#gone) return;
    this.copied = true;
    clearTimeout(this.#copyTimer);
    this.#copyTimer = setTimeout(() => (this.copied = false), COPIED_MS);
  }

  // Every way of closing ends here; the closed event goes once.
  close({ running, toApps }) {
    if (this.#closed) return false;
    this.#closed = true;
    this.track("virtual_mic_guide_closed", {
      from: this.from,
      app: this.app,
      driver: this.check ? !!this.check.driver : null,
      mic_listed: this.check ? !!this.check.micListed : null,
      voice_on: !!running,
      to_apps: !!toApps,
      test: this.test,
    });
    this.dispose();
    return true;
  }
}
