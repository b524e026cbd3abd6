import { beforeEach, describe, expect, it } from "vitest";
import {
  countOpen,
  defaultSettings,
  isFirstLaunch,
  loadSettings,
  readInterests,
  readLikedVoices,
  readSoundboard,
  readSpeakBoxKey,
  readToggleKey,
  saveSettings,
  soundboardPlayback,
} from "../src/lib/storage.js";

beforeEach(() => localStorage.clear());

describe("settings record", () => {
  const d = defaultSettings();
  const cases = [
    ["missing", null, d],
    ["not JSON", "x{", d],
    ["an array", "[1,2]", d],
    [
      "gate partly stored",
      JSON.stringify({ gate: { enabled: false } }),
      { ...d, gate: { enabled: false, sensitivity: 0.5, holdMs: 100 } },
    ],
    [
      "gate with a wrong type",
      JSON.stringify({ gate: { sensitivity: "high", holdMs: 250 } }),
      { ...d, gate: { enabled: true, sensitivity: 0.5, holdMs: 250 } },
    ],
    ["view outside the seven", JSON.stringify({ view: "settings" }), d],
    ["a known view", JSON.stringify({ view: "mixer" }), { ...d, view: "mixer" }],
    [
      "wrong field types keep defaults",
      JSON.stringify({ voiceId: 5, volume: "loud", echoCancel: "yes", hearOn: 1 }),
      d,
    ],
    ["hearOn decided", JSON.stringify({ hearOn: false, volume: 140 }), { ...d, hearOn: false, volume: 140 }],
    ["quality is always 1", JSON.stringify({ quality: 3 }), d],
    [
      "numbers beyond the controls' ranges",
      JSON.stringify({ volume: 1e9, hearVolume: -5, gate: { sensitivity: 7, holdMs: 1e12 } }),
      { ...d, volume: 200, hearVolume: 0, gate: { enabled: true, sensitivity: 1, holdMs: 2000 } },
    ],
    [
      "numbers below the controls' ranges",
      JSON.stringify({ volume: -1, hearVolume: 1e6, gate: { sensitivity: -0.5, holdMs: 0 } }),
      { ...d, volume: 0, hearVolume: 150, gate: { enabled: true, sensitivity: 0, holdMs: 20 } },
    ],
  ];
  it.each(cases)("%s", (_name, stored, want) => {
    if (stored !== null) localStorage.setItem("settings", stored);
    expect(loadSettings()).toEqual(want);
  });

  it("writes every field, quality as 1", () => {
    saveSettings({ ...defaultSettings(), voiceId: "aurora", quality: 7 });
    const stored = JSON.parse(localStorage.getItem("settings"));
    expect(Object.keys(stored)).toEqual(Object.keys(defaultSettings()));
    expect(stored).toMatchObject({ voiceId: "aurora", quality: 1 });
  });

  it("a failing write is dropped silently", () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    try {
      expect(() => saveSettings(defaultSettings())).not.toThrow();
    } finally {
      Storage.prototype.setItem = setItem;
    }
  });
});

describe("key records", () => {
  const cases = [
    [
      "speakBoxKey without modifier",
      "speakBoxKey",
      { combo: "KeyV", on: false },
      readSpeakBoxKey,
      { combo: "Control+Alt+KeyV", on: true },
    ],
    [
      "speakBoxKey acceptable",
      "speakBoxKey",
      { combo: "F13", on: false },
      readSpeakBoxKey,
      { combo: "F13", on: false },
    ],
    ["speakBoxKey without on", "speakBoxKey", { combo: "F13" }, readSpeakBoxKey, { combo: "F13", on: true }],
    [
      "speakBoxKey F25",
      "speakBoxKey",
      { combo: "F25", on: true },
      readSpeakBoxKey,
      { combo: "Control+Alt+KeyV", on: true },
    ],
    [
      "toggleKey any text, not global",
      "toggleKey",
      { combo: "KeyK", global: true },
      readToggleKey,
      { combo: "KeyK", global: false },
    ],
    [
      "toggleKey global",
      "toggleKey",
      { combo: "Control+Shift+KeyV", global: true },
      readToggleKey,
      { combo: "Control+Shift+KeyV", global: true },
    ],
    ["toggleKey broken", "toggleKey", "nope", readToggleKey, { combo: "Space", global: false }],
  ];
  it.each(cases)("%s", (_n, key, stored, read, want) => {
    localStorage.setItem(key, JSON.stringify(stored));
    expect(read()).toEqual(want);
  });
});

describe("lists and records", () => {
  it("drops liked ids that are not texts", () => {
    localStorage.setItem("likedVoices", JSON.stringify(["a", 3, null, "b"]));
    expect(readLikedVoices()).toEqual(["a", "b"]);
    localStorage.setItem("likedVoices", JSON.stringify({ a: 1 }));
    expect(readLikedVoices()).toEqual([]);
  });

  it("accepts interests only with both arrays", () => {
    localStorage.setItem("interests", JSON.stringify({ reasons: ["stream"] }));
    expect(readInterests()).toEqual({ reasons: [], wanted: [] });
    localStorage.setItem("interests", JSON.stringify({ reasons: ["stream"], wanted: ["cute"] }));
    expect(readInterests()).toEqual({ reasons: ["stream"], wanted: ["cute"] });
  });

  it("drops sound keys that are no longer global keys", () => {
    localStorage.setItem(
      "soundboard",
      JSON.stringify({ keys: { a: "KeyA", b: "Alt+KeyB", c: "Numpad3", d: 4 }, volume: 50 }),
    );
    const sb = readSoundboard();
    expect(sb.keys).toEqual({ b: "Alt+KeyB", c: "Numpad3" });
    expect(sb).toMatchObject({ volume: 50, monitor: true, mine: [], pinned: [], view: "" });
  });

  it("reads soundboard playback for the speak box", () => {
    expect(soundboardPlayback()).toEqual({ volume: 0.8, monitor: true });
    localStorage.setItem("soundboard", JSON.stringify({ volume: "x", monitor: 0 }));
    expect(soundboardPlayback()).toEqual({ volume: 0.8, monitor: true });
    localStorage.setItem("soundboard", JSON.stringify({ volume: 40, monitor: false }));
    expect(soundboardPlayback()).toEqual({ volume: 0.4, monitor: false });
  });
});

describe("launch counting", () => {
  it("marks only the first launch", () => {
    expect(countOpen()).toBe(1);
    expect(isFirstLaunch()).toBe(true);
    expect(countOpen()).toBe(2);
    expect(isFirstLaunch()).toBe(false);
  });

  it("counts from zero over a broken value", () => {
    localStorage.setItem("opens", "many");
    expect(countOpen()).toBe(1);
  });
});
