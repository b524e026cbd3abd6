import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "./fake-shell.js";
import {
  PALETTE,
  canShare,
  currentSaved,
  defaultMix,
  effectiveEffects,
  isPlainMix,
  mixSummary,
  mixToEffects,
  mixerState,
  overDefault,
  saveMix,
  sendTweaks,
  shareSaved,
  sizeText,
  breathText,
  rangeText,
  starterPresets,
  withSmooth,
} from "../src/lib/mixer.svelte.js";

// The same file the back end's test reads every list of through its effect reader.
const fixture = JSON.parse(
  readFileSync(join(import.meta.dirname, "../../../tests/fixtures/mixer/lists.json"), "utf8"),
);

const stateFor = (c) => ({
  mix: { ...defaultMix, ...c.mix },
  on: c.on ?? true,
  voicePitch: { v: c.stagePitch ?? 0 },
  voice: "v",
});

describe("mix to effects", () => {
  it.each(fixture.map((c) => [c.name, c]))("%s", (_name, c) => {
    expect(JSON.stringify(effectiveEffects(stateFor(c)))).toBe(c.effects);
  });

  it("the shared file holds every starting point", () => {
    for (const s of starterPresets) {
      const c = fixture.find((x) => x.name === `starter ${s.name}`);
      expect(c, s.name).toBeDefined();
      expect(c.mix).toEqual(s.values);
    }
  });
});

describe("mixes from storage", () => {
  it.each([
    [
      "out-of-range numbers are held to the sliders",
      { pitch: -40, size: 9, range: 0.1, crowd: 1.5 },
      { pitch: -12, size: 1.4, range: 0.5, crowd: 1 },
    ],
    ["a fractional pitch lands on a step", { pitch: 4.6 }, { pitch: 5 }],
    ["an unknown filter is none", { filter: "underwater" }, {}],
    ["wrong types keep the defaults", { pitch: "5", whisper: 1, room: null }, {}],
    [
      "values in range pass unchanged",
      { pitch: -7, size: 0.86, grit: 0.45, filter: "radio" },
      { pitch: -7, size: 0.86, grit: 0.45, filter: "radio" },
    ],
  ])("%s", (_name, stored, held) => {
    expect(overDefault(stored)).toEqual({ ...defaultMix, ...held });
  });

  it("a stored mix out of range is sent within range", () => {
    const state = {
      mix: { ...defaultMix, pitch: 30, echo: 4, smooth: false },
      on: true,
      voicePitch: {},
      voice: "v",
    };
    const effects = effectiveEffects(state);
    expect(effects.find((e) => e.type === "voice").pitch).toBe(12);
    expect(effects.find((e) => e.type === "echo")).toEqual(mixToEffects({ ...defaultMix, echo: 1 })[0]);
  });
});

describe("mix texts", () => {
  it.each([
    [{}, ""],
    [{ smooth: true }, ""],
    [{ pitch: 8, size: 1.17, breath: 0.5, range: 1.4 }, "+8 pitch · Smaller · Breathy · Lively"],
    [{ pitch: -7, size: 0.86, range: 0.8 }, "-7 pitch · Bigger · Flatter"],
    [{ whisper: true, monotone: true, breath: 1, range: 2 }, "Whisper"],
    [{ monotone: true, range: 2, robot: 0.7, retro: 0.2 }, "Monotone · Robot · Retro"],
    [
      { room: 1, echo: 1, crowd: 1, wobble: 1, grit: 1, filter: "megaphone" },
      "Grit · Wobble · Crowd · Echo · Room · Megaphone",
    ],
  ])("%j reads %j", (mix, text) => {
    expect(mixSummary({ ...defaultMix, ...mix })).toBe(text);
    expect(isPlainMix({ ...defaultMix, ...mix })).toBe(text === "");
  });

  it.each([
    [sizeText, 1.004, "Natural"],
    [sizeText, 0.86, "Bigger 14%"],
    [sizeText, 1.17, "Smaller 17%"],
    [breathText, 0, "Off"],
    [breathText, 0.5, "1.0%"],
    [breathText, 0.25, "0.5%"],
    [rangeText, 1.005, "Natural"],
    [rangeText, 1.4, "140%"],
  ])("%o(%s) reads %s", (fn, v, text) => expect(fn(v)).toBe(text));
});

describe("saved mixes", () => {
  beforeEach(() => {
    localStorage.clear();
    mixerState.mine = [];
    mixerState.mix = { ...defaultMix };
  });

  it("an unnamed fourth mix is My voice 4 in the fourth colour, first in the list and stored", () => {
    for (const name of ["a", "b", "c"]) saveMix(name, "natural", 1000);
    mixerState.mix = withSmooth({ pitch: 3 }, true);
    const e = saveMix("   ", "titan", 1700000000000);
    expect(e.name).toBe("My voice 4");
    expect(e.color).toBe(PALETTE[3]);
    expect(e.color).toBe("#6ec6ff");
    expect(e.id).toBe("mine-" + (1700000000000).toString(36));
    expect(mixerState.mine[0]).toEqual(e);
    expect(JSON.parse(localStorage.getItem("myVoices"))[0].mix.pitch).toBe(3);
    expect(saveMix("x".repeat(60), "titan").name).toHaveLength(40);
  });

  it("the current saved mix needs the same voice and the same settings", () => {
    mixerState.mix = withSmooth({ pitch: 3 }, false);
    saveMix("Up", "titan");
    // An older stored mix without the keys added since still matches its full form.
    mixerState.mine = [...mixerState.mine, { id: "old", name: "Old", base: "aurora", mix: { pitch: 3 } }];
    expect(currentSaved("titan")?.name).toBe("Up");
    expect(currentSaved("aurora")?.name).toBe("Old");
    expect(currentSaved("natural")).toBeNull();
    mixerState.mix.robot = 0.1;
    expect(currentSaved("titan")).toBeNull();
  });

  it("mixes on the user's own voices are not offered for sharing", () => {
    expect(canShare({ base: "my-x" })).toBe(false);
    expect(canShare({ base: "titan" })).toBe(true);
  });

  it("sharing posts the mix, stores the author and marks the mix shared", async () => {
    const shell = installFakeShell({
      answers: { community_call: { preset: { id: "p-9" }, existed: false } },
    });
    mixerState.mix = withSmooth({ pitch: 4 }, false);
    const saved = saveMix("Up", "titan");
    const reply = await shareSaved(saved, { name: "  Up high ", author: " Bo ", baseName: "Titan" });
    expect(reply.existed).toBe(false);
    expect(shell.commands("community_call")[0].args).toEqual({
      method: "POST",
      path: "/community",
      body: {
        name: "Up high",
        author: "Bo",
        base: "titan",
        baseName: "Titan",
        mix: saved.mix,
        color: saved.color,
      },
    });
    expect(localStorage.getItem("communityAuthor")).toBe("Bo");
    expect(mixerState.mine[0].shared).toBe("p-9");
    expect(JSON.parse(localStorage.getItem("myVoices"))[0].shared).toBe("p-9");
  });

  it("a refused share stores nothing on the mix", async () => {
    installFakeShell({
      answers: { community_call: () => Promise.reject({ code: "name", message: "Pick another name." }) },
    });
    const saved = saveMix("Up", "titan");
    await expect(shareSaved(saved, { name: "Up", author: "", baseName: "Titan" })).rejects.toEqual({
      code: "name",
      message: "Pick another name.",
    });
    expect(mixerState.mine[0].shared).toBeUndefined();
  });
});

describe("sendTweaks", () => {
  let shell;
  let answer;
  beforeEach(() => {
    vi.useFakeTimers();
    answer = () => Promise.resolve(null);
    shell = installFakeShell({ answers: { set_tweaks: (...a) => answer(...a) } });
    mixerState.mix = { ...defaultMix };
    mixerState.on = true;
    mixerState.voicePitch = {};
    mixerState.voice = "titan";
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  const sent = () => shell.commands("set_tweaks").map((c) => JSON.stringify(c.args.effects));
  const settle = async () => {
    await vi.runAllTimersAsync();
  };

  it("a drag sends once it pauses for 60 ms, with the last value", async () => {
    const before = sent().length;
    for (let i = 1; i <= 5; i++) {
      mixerState.mix.pitch = i;
      sendTweaks();
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(sent().length).toBe(before);
    await vi.advanceTimersByTimeAsync(49);
    expect(sent().length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent().slice(before)).toEqual(['[{"type":"voice","pitch":5,"formant":1}]']);
    expect(JSON.parse(localStorage.getItem("mixer")).pitch).toBe(5);
  });

  it("an unchanged list is not sent again; a failed one is", async () => {
    mixerState.mix.robot = 0.5;
    sendTweaks(true);
    await settle();
    const n = sent().length;
    sendTweaks(true);
    await settle();
    expect(sent().length).toBe(n);

    answer = () => Promise.reject("engine busy");
    mixerState.mix.robot = 0.6;
    sendTweaks(true);
    await settle();
    expect(sent().length).toBe(n + 1);
    expect(console.error).toHaveBeenCalledWith("set_tweaks", "engine busy");
    answer = () => Promise.resolve(null);
    sendTweaks(true);
    await settle();
    expect(sent().length).toBe(n + 2);
    expect(sent().at(-1)).toBe(sent().at(-2));
  });

  it("immediate sends cancel a pending one and the stage pitch rides along with the Mixer off", async () => {
    mixerState.mix.grit = 1;
    sendTweaks();
    mixerState.on = false;
    mixerState.voicePitch = { titan: -3 };
    sendTweaks(true);
    await settle();
    expect(sent().at(-1)).toBe('[{"type":"voice","pitch":-3,"formant":1}]');
    expect(sent().filter((t) => t.includes("drive"))).toEqual([]);
    expect(localStorage.getItem("mixerOn")).toBe("false");
    expect(JSON.parse(localStorage.getItem("voicePitch"))).toEqual({ titan: -3 });
  });
});
