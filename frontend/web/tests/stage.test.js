import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "./fake-shell.js";
import {
  defaultMix,
  effectiveEffects,
  isPlainMix,
  mixSummary,
  mixToEffects,
  mixerState,
  sendTweaks,
  setStagePitch,
} from "../src/lib/mixer.svelte.js";
import { SLOTS, traceSlots } from "../src/lib/trace.js";
import { comboFromEvent, isTypingTarget, keyLabel } from "../src/lib/keys.js";
import { elapsedText, labelStamp } from "../src/lib/recordingText.js";

describe("stage pitch through the Mixer's conversion", () => {
  const state = (over) => ({ mix: { ...defaultMix }, on: true, voicePitch: {}, voice: "v", ...over });

  it.each([
    ["nothing changed sends an empty list", state(), []],
    [
      "the stage pitch alone, Mixer off",
      state({ on: false, voicePitch: { v: -12 }, mix: { ...defaultMix, monotone: true } }),
      [{ type: "voice", pitch: -12, formant: 1 }],
    ],
    [
      "Mixer off keeps the Smooth engine",
      state({ on: false, voicePitch: { v: 3 }, mix: { ...defaultMix, smooth: true } }),
      [{ type: "voice", pitch: 3, formant: 1, smooth: true }],
    ],
    [
      "sum clamped to 12",
      state({ voicePitch: { v: 5 }, mix: { ...defaultMix, pitch: 10 } }),
      [{ type: "voice", pitch: 12, formant: 1 }],
    ],
    ["another voice's pitch does not count", state({ voicePitch: { w: 5 } }), []],
  ])("%s", (_n, s, want) => expect(effectiveEffects(s)).toEqual(want));

  it("the Smooth engine alone is plain and adds nothing", () => {
    const mix = { ...defaultMix, smooth: true };
    expect(isPlainMix(mix)).toBe(true);
    expect(mixToEffects(mix)).toEqual([]);
    expect(mixSummary({ ...defaultMix, pitch: 8, size: 1.17, robot: 0.2, filter: "radio" })).toBe(
      "+8 pitch · Smaller · Robot · Radio",
    );
  });
});

describe("sendTweaks", () => {
  let shell;
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    shell = installFakeShell();
    mixerState.mix = { ...defaultMix };
    mixerState.on = true;
    mixerState.voicePitch = {};
    mixerState.voice = "titan";
  });
  afterEach(() => vi.useRealTimers());

  it("sends once a slider drag pauses, never the same list twice, and stores the pitch", async () => {
    sendTweaks(true); // the page's first send
    await vi.runAllTimersAsync();
    const before = shell.commands("set_tweaks").length;
    for (const p of [1, 2, 3]) {
      setStagePitch("titan", p);
      sendTweaks();
      await vi.advanceTimersByTimeAsync(20);
    }
    expect(shell.commands("set_tweaks")).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(60);
    const sent = shell.commands("set_tweaks").slice(before);
    expect(sent.map((c) => c.args)).toEqual([{ effects: [{ type: "voice", pitch: 3, formant: 1 }] }]);
    sendTweaks();
    await vi.advanceTimersByTimeAsync(100);
    expect(shell.commands("set_tweaks").length).toBe(before + 1);
    expect(JSON.parse(localStorage.getItem("voicePitch"))).toEqual({ titan: 3 });
  });
});

describe("level trace slots", () => {
  it("an empty output history leaves every slot empty, even with input levels", () => {
    const slots = traceSlots([0.5, 0.5], []);
    expect(slots).toHaveLength(SLOTS);
    expect(slots.every((s) => s.input === 0 && s.output === 0)).toBe(true);
  });

  it("puts the newest level at the right and shows levels as 1.25 √v at most 1", () => {
    const slots = traceSlots([0.04], [0.04, 0.81]);
    expect(slots[SLOTS - 2]).toEqual({ input: 0.25, output: 0.25 });
    expect(slots[SLOTS - 1].output).toBe(1);
    expect(slots[0].output).toBe(0);
    expect(traceSlots([], Array(96).fill(0.16)).every((s) => s.output > 0)).toBe(true);
  });
});

describe("keys and recordings", () => {
  it.each([
    ["Control+Alt+KeyV", "Ctrl+Alt+V"],
    ["Space", "Space"],
    ["Numpad1", "Num 1"],
    ["Shift+Super+Digit4", "Shift+Win+4"],
  ])("%s reads %s", (combo, label) => expect(keyLabel(combo)).toBe(label));

  it("builds combos from key events and keeps a plain key away from buttons and fields", () => {
    expect(comboFromEvent({ code: "KeyV", ctrlKey: true, altKey: true })).toBe("Control+Alt+KeyV");
    expect(comboFromEvent({ code: "ShiftLeft", shiftKey: true })).toBe(null);
    const button = document.createElement("button");
    const input = document.createElement("input");
    expect(isTypingTarget({ target: button }, "Space")).toBe(true);
    expect(isTypingTarget({ target: button }, "Control+KeyK")).toBe(false);
    expect(isTypingTarget({ target: input }, "Control+KeyK")).toBe(true);
    expect(isTypingTarget({ target: document.body }, "Space")).toBe(false);
  });

  it("writes the label's date and time and the elapsed time", () => {
    expect(labelStamp(new Date(2026, 10, 21, 21, 4, 11))).toBe("2026-11-21 21.04.11");
    expect([elapsedText(0), elapsedText(7.9), elapsedText(750)]).toEqual(["0:00", "0:07", "12:30"]);
  });
});
