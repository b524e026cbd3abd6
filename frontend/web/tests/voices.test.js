import { describe, expect, it } from "vitest";
import { chooseSpeakBoxVoice, sortVoices, speakableVoices } from "../src/lib/voices.js";

const v = (id, name, category, extra = {}) => ({
  id,
  name,
  category,
  downloaded: true,
  hasSample: false,
  picture: "",
  ...extra,
});

describe("sortVoices", () => {
  it("puts the own voice first, then categories in order, unknown ones last in first-seen order", () => {
    const list = [
      v("z1", "Zed", "Zeta"),
      v("r", "Robo", "Robots"),
      v("b", "Bee", "AI"),
      v("natural", "Your voice", "AI"),
      v("y1", "Ant", "Yolo"),
      v("a", "Ace", "AI"),
      v("f", "Fun one", "Fun"),
      v("p", "Pitchy", "Pitch"),
    ];
    expect(sortVoices(list).map((x) => x.id)).toEqual(["natural", "a", "b", "p", "r", "f", "y1", "z1"]);
  });

  it("reads anything but a list as empty", () => {
    expect(sortVoices(null)).toEqual([]);
  });
});

describe("speak box voice", () => {
  const voices = [
    v("natural", "Your voice", "AI"),
    v("aurora", "Aurora", "AI", { hasSample: true, picture: "3" }),
    v("pixie", "Pixie", "AI", { downloaded: false }),
    v("robot", "Robot", "Robots"),
  ];
  const speakable = speakableVoices(voices);

  it("offers downloaded voices other than the own voice, without empty pictures", () => {
    expect(speakable).toEqual([
      { id: "aurora", name: "Aurora", hasSample: true, picture: "3" },
      { id: "robot", name: "Robot", hasSample: false },
    ]);
  });

  const cases = [
    [
      "the current voice",
      "robot",
      "aurora",
      true,
      { id: "robot", name: "Robot", hasSample: false, toApps: true },
    ],
    [
      "else the Speak page's voice",
      "natural",
      "robot",
      false,
      { id: "robot", name: "Robot", hasSample: false, toApps: false },
    ],
    [
      "else the first",
      "pixie",
      "",
      false,
      { id: "aurora", name: "Aurora", hasSample: true, picture: "3", toApps: false },
    ],
  ];
  it.each(cases)("%s", (_n, current, speak, toApps, want) => {
    expect(chooseSpeakBoxVoice(speakable, current, speak, toApps)).toEqual(want);
  });

  it("is null when nothing is downloaded", () => {
    expect(chooseSpeakBoxVoice([], "natural", "", false)).toBe(null);
  });
});
