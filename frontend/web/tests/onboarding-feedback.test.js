import { describe, expect, it } from "vitest";
import { voiceMatchScore } from "../src/lib/interests.svelte.js";
import { meterBars, shownApp, smoothLevel } from "../src/lib/onboarding.js";
import { canSend, feedbackArgs } from "../src/lib/feedback.js";
import { listenResult } from "../src/stores/guide.svelte.js";
import { progressOf, progressText } from "../src/stores/update.svelte.js";
import { onboardingDue } from "../src/stores/onboarding.svelte.js";

const voice = (description) => ({ category: "AI", genre: "", name: "X", description });

describe("interest patterns", () => {
  it.each([
    ["girlfriend voice", ["female"], 0],
    ["a girl next door", ["female"], 1],
    ["Funny and loud", ["funny"], 1],
    ["a funnel of sound", ["funny", "cartoon"], 0],
    ["deep narrator", ["deep", "movie"], 2],
    ["the man himself", ["male"], 1],
    ["a woman who is human", ["male"], 0],
  ])("%s with %j scores %d", (description, wanted, score) => {
    expect(voiceMatchScore(voice(description), { reasons: [], wanted })).toBe(score);
  });

  it("implied interests add a half once, and never for an interest already wanted", () => {
    // videos implies movie and funny; pranks implies funny again.
    const v = voice("deep and silly");
    expect(voiceMatchScore(v, { reasons: ["videos", "pranks"], wanted: [] })).toBe(1.5); // movie, funny, cartoon
    expect(voiceMatchScore(v, { reasons: ["videos"], wanted: ["movie"] })).toBe(1.5);
  });
});

describe("onboarding helpers", () => {
  it.each([
    [null, ["calls", "gaming"], "zoom"],
    [null, ["curious", "gaming"], "game"],
    ["obs", ["calls"], "obs"],
    [null, ["curious", "singing"], null],
    [null, ["streaming"], "obs"],
  ])("tapped %s, reasons %j: the %s guide", (tapped, reasons, want) => {
    expect(shownApp(tapped, reasons)).toBe(want);
  });

  it("lights bars by level and marks the top three as hot", () => {
    expect(meterBars(0).filter((b) => b.lit)).toHaveLength(0);
    expect(meterBars(0.5).filter((b) => b.lit)).toHaveLength(9);
    expect(meterBars(1).filter((b) => b.lit && b.hot)).toHaveLength(3);
    expect(smoothLevel(0.2, 0.64)).toBeCloseTo(0.5);
    expect(smoothLevel(0.2, -1)).toBeCloseTo(0.1);
  });

  it.each([
    [1, false, "", true],
    [1, true, "", false],
    [2, false, "", false],
    [5, true, "?demo=onboarding", true],
    [5, true, "?demo=on", false],
  ])("opens %d, onboarded %s, address %j: shown %s", (opens, onboarded, search, want) => {
    expect(onboardingDue(opens, onboarded, search)).toBe(want);
  });
});

describe("feedback rules", () => {
  const base = { mode: "feedback", choice: null, text: "", wanted: [], sending: false };
  it.each([
    [{}, false],
    [{ text: "   \n" }, false],
    [{ choice: "works" }, true],
    [{ text: "it crackles" }, true],
    [{ choice: "works", sending: true }, false],
    [{ mode: "request", choice: "want_voices" }, false],
    [{ mode: "request", choice: "want_voices", wanted: ["robot"] }, true],
    [{ mode: "request", choice: "want_voices", text: "a pirate" }, true],
  ])("%j: can send %s", (over, want) => {
    expect(canSend({ ...base, ...over })).toBe(want);
  });

  it("sends kinds only for a wanted voice, and none as the missing choice", () => {
    const a = feedbackArgs({ choice: "other", text: "x", trigger: "t", wanted: ["robot"], shownError: "" });
    expect(a).toEqual({ choice: "other", text: "x", trigger: "t", wanted: [], shownError: null });
    expect(
      feedbackArgs({ choice: null, text: "", trigger: "t", wanted: [], shownError: "boom" }),
    ).toMatchObject({
      choice: "none",
      shownError: "boom",
    });
  });
});

describe("listen test and update progress", () => {
  it.each([
    [null, "not_listed"],
    [undefined, "not_listed"],
    [0.02, "heard"],
    [0.5, "heard"],
    [0.019, "silent"],
    [0, "silent"],
  ])("a listen answer of %s is %s", (value, want) => {
    expect(listenResult(value)).toBe(want);
  });

  it.each([
    [{ downloaded: 50, total: 200 }, 0.25, " · 25%"],
    [{ downloaded: 50, total: null }, null, "…"],
    [{ downloaded: 50, total: 0 }, null, "…"],
    [{ downloaded: 999, total: 1000 }, 0.999, " · 100%"],
  ])("%j gives %s", (payload, share, text) => {
    expect(progressOf(payload)).toBe(share);
    expect(progressText(progressOf(payload))).toBe(text);
  });
});
