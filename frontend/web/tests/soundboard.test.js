import { describe, expect, it } from "vitest";
import {
  controlList,
  giveKey,
  keyPress,
  nameFromFile,
  parseCatalog,
  sniffExtension,
  tilesFor,
} from "../src/lib/soundboard.js";
import { downloadName, keepSelection, lineName, tidyText } from "../src/lib/speak.js";
import { displayName } from "../src/lib/recordingText.js";
import { comboFromEvent } from "../src/lib/keys.js";

const bytes = (...head) => new Uint8Array([...head, ...new Array(12).fill(0)]).buffer;
const ascii = (t, ...rest) => bytes(...[...t].map((c) => c.charCodeAt(0)), ...rest);

describe("own sound file type", () => {
  it.each([
    ["RIFF", ascii("RIFF"), "wav"],
    ["ID3 tag", ascii("ID3"), "mp3"],
    ["MPEG frame", bytes(0xff, 0xfb, 0x90), "mp3"],
    ["MPEG frame, lowest sync bits", bytes(0xff, 0xe0), "mp3"],
    ["0xFF without the frame sync", bytes(0xff, 0xd0), "m4a"],
    ["OggS", ascii("OggS"), "ogg"],
    ["fLaC", ascii("fLaC"), "flac"],
    ["MP4 box", bytes(0, 0, 0, 0x20, ...[..."ftypM4A "].map((c) => c.charCodeAt(0))), "m4a"],
    ["WebM", bytes(0x1a, 0x45, 0xdf, 0xa3), "m4a"],
    ["lower-case riff", ascii("riff"), "m4a"],
    ["two bytes", new Uint8Array([0xff, 0xfb]).buffer, "mp3"],
    ["one byte", new Uint8Array([0xff]).buffer, "m4a"],
  ])("%s is %s", (_name, head, ext) => expect(sniffExtension(head)).toBe(ext));
});

describe("names", () => {
  it.each([
    ["Air_horn--LOUD.mp3", "Air horn LOUD"],
    ["  .wav", "My sound"],
    ["no extension", "no extension"],
    ["a.b.c.ogg", "a.b.c"],
    [`${"x".repeat(50)}.wav`, "x".repeat(40)],
  ])("the file %j is added as %j", (file, name) => expect(nameFromFile(file)).toBe(name));

  it.each([
    ["Aurora", "★★★", "Aurora"],
    ["Zoë", "café!", "Zoe cafe"],
    ["Titan", "don't   stop_me-now", "Titan don't stop_me-now"],
    ["Titan", "x".repeat(80), `Titan ${"x".repeat(54)}`],
  ])("%s saying %j is saved as %j", (voice, text, want) => expect(downloadName(voice, text)).toBe(want));

  it("keeps a line's name to 40 characters and says Voice for an unknown voice", () => {
    expect(lineName("Titan", "a".repeat(60))).toBe(`Titan: ${"a".repeat(33)}`);
    expect(lineName("", "hi")).toBe("Voice: hi");
    expect(tidyText("  hi \n\t there  ")).toBe("hi there");
  });

  it.each([
    ["My take 2026-11-21 21.04.11 (2).wav", "My take"],
    ["2026-11-21 21.04.11.wav", "Recording"],
    ["Titan 2026-11-21 21.04.11.WAV", "Titan"],
    ["Just a name.wav", "Just a name"],
  ])("the recording %j shows as %j", (file, name) => expect(displayName(file)).toBe(name));
});

describe("which tiles show", () => {
  const catalog = parseCatalog(
    JSON.stringify({
      categories: [{ id: "a", name: "Animals" }],
      sounds: [
        { id: "bark", name: "Bark", file: "b.wav", tags: ["dog"], featured: 2, cat: "a" },
        { id: "dog", name: "Dog bark", file: "d.wav", featured: 9, cat: "a" },
        { id: "zebra", name: "Zebra", file: "z.wav", cat: "a" },
        { id: "ant", name: "Ant", file: "a.wav", cat: "a" },
        { id: "broken" },
      ],
    }),
  );
  const base = {
    mine: [],
    catalog: catalog.sounds,
    categories: catalog.categories,
    pinned: [],
    keys: {},
    search: "",
  };
  const ids = (o) => tilesFor({ ...base, ...o }).map((s) => s.id);

  it("drops catalogue entries it cannot play", () =>
    expect(catalog.sounds.map((s) => s.id)).not.toContain("broken"));

  it("puts whole-name matches first, then catalogue order", () => {
    expect(ids({ search: "dog bark" })).toEqual(["dog", "bark"]);
    expect(ids({ search: "BARK" })).toEqual(["bark", "dog"]);
    expect(ids({ search: "bark cat" })).toEqual([]);
  });

  it("orders a category by rank, unranked by name", () => {
    expect(ids({ view: "a" })).toEqual(["bark", "dog", "ant", "zebra"]);
    expect(ids({ view: "popular" })).toEqual(["bark", "dog"]);
    expect(ids({ view: "gone" })).toEqual([]);
  });

  it("builds My board from own sounds, pins in pin order, then keyed sounds", () => {
    const mine = [{ id: "own-1", name: "Mine", mine: true }];
    expect(
      ids({ view: "board", mine, pinned: ["zebra", "gone", "bark"], keys: { ant: "F2", bark: "F3" } }),
    ).toEqual(["own-1", "zebra", "bark", "ant"]);
  });

  it("lists the control API's sounds by featured, highest first", () => {
    const out = controlList({ mine: [], catalog: catalog.sounds, pinned: ["gone", "ant"] }, "", 3);
    expect(out.sounds.map((s) => s.id)).toEqual(["dog", "bark", "zebra"]);
    expect(out.board.map((s) => s.id)).toEqual(["ant"]);
    expect(out.total).toBe(4);
  });
});

describe("keys", () => {
  it("moves a combination from the sound that had it", () => {
    expect(giveKey({ a: "F1", b: "F2" }, "b", "F1")).toEqual({ b: "F1" });
    expect(giveKey({ a: "F1", b: "F2" }, "a", null)).toEqual({ b: "F2" });
  });

  const press = (init) =>
    keyPress({ ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...init }, comboFromEvent);
  it.each([
    [{ key: "Shift", code: "ShiftLeft", shiftKey: true }, { ignore: true }],
    [{ key: "Escape", code: "Escape" }, { cancel: true }],
    [{ key: "Backspace", code: "Backspace" }, { clear: true }],
    [{ key: "Delete", code: "Delete" }, { clear: true }],
    [{ key: "F7", code: "F7" }, { combo: "F7" }],
    [{ key: "7", code: "Numpad7" }, { combo: "Numpad7" }],
    [{ key: "v", code: "KeyV", ctrlKey: true, altKey: true }, { combo: "Control+Alt+KeyV" }],
  ])("%j gives %j", (event, want) => expect(press(event)).toEqual(want));

  it("refuses a plain key with the rule", () => {
    expect(press({ key: "j", code: "KeyJ" }).refuse).toMatch(/^Use a key with Ctrl, Alt, Shift or Win /);
  });

  it("keeps a stored selection that is listed, else the main window's voice, else the first", () => {
    const list = [{ id: "a" }, { id: "b" }];
    expect(keepSelection("b", list, "a")).toBe("b");
    expect(keepSelection("gone", list, "b")).toBe("b");
    expect(keepSelection("gone", list, "natural")).toBe("a");
    expect(keepSelection("gone", [], "a")).toBe("gone");
  });
});
