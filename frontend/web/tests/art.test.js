import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import {
  avatarArt,
  drawnPortrait,
  facePath,
  linePath,
  matchId,
  shade,
  voiceGlyph,
} from "../src/lib/art/index.js";
import { FACE_IDS, LINE_IDS } from "../src/lib/art/ids.js";
import { AVATARS, DRAWN } from "../src/lib/art/tables.js";
import { pictureUrl, voicePortrait } from "../src/lib/art/pictures.svelte.js";
import { installFakeShell } from "./fake-shell.js";
import { existsSync, readdirSync } from "node:fs";

const tick = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  delete window.__BRINDLECAST__;
});

describe("shade", () => {
  const cases = [
    ["#808080", -0.5, "#404040"],
    ["#808080", 0.5, "#c0c0c0"],
    ["#ff0000", -1, "#000000"],
    ["#000000", 1, "#ffffff"],
    ["#3366cc", 0, "#3366cc"],
    ["#FFE3D1", -0.08, "#ebd1c0"],
    ["nonsense", 0.3, "nonsense"],
  ];
  it.each(cases)("%s by %s", (hex, t, want) => {
    expect(shade(hex, t)).toBe(want);
  });
});

describe("id matching", () => {
  const face = FACE_IDS[0];
  it("a hyphenated id shares its base's portrait; its own wins", () => {
    expect(facePath(`${face}-2`)).toBe(`/faces/${face}.webp`);
    expect(matchId("a-b", (x) => x === "a-b" || x === "a")).toBe("a-b");
    expect(facePath("nobody")).toBe(null);
    expect(facePath("-x")).toBe(null);
  });

  it("glyphs match the whole id only", () => {
    expect(voiceGlyph("robot")).toBeTruthy();
    expect(voiceGlyph("robot-2")).toBe(null);
    expect(voiceGlyph("toString")).toBe(null);
  });

  it("every listed portrait and line has its file, and every file is listed", () => {
    const files = (dir, ext) =>
      existsSync(dir)
        ? readdirSync(dir)
            .filter((f) => f.endsWith(ext))
            .map((f) => f.slice(0, -ext.length))
            .sort()
        : [];
    expect(files("public/faces", ".webp")).toEqual([...FACE_IDS].sort());
    expect(files("public/lines", ".mp3")).toEqual([...LINE_IDS].sort());
    for (const id of LINE_IDS) expect(FACE_IDS).toContain(id);
    expect(linePath("nobody")).toBe(null);
  });
});

describe("drawn and generated art", () => {
  const drawnId = Object.keys(DRAWN)[0];
  it("the stage shows the close-up square", () => {
    const [x, y, s] = DRAWN[drawnId].crop;
    expect(drawnPortrait(drawnId, "stage")).toContain(`viewBox="${x} ${y} ${s} ${s}"`);
    expect(drawnPortrait(drawnId)).toContain('viewBox="0 0 100 100"');
  });

  it("the drawn portrait wins over the avatar", () => {
    expect(AVATARS[drawnId]).toBeTruthy();
    expect(avatarArt(drawnId)).toMatch(/^<image /);
  });

  it("draws blush unless switched off, and ignores unknown extras", () => {
    const plain = Object.keys(AVATARS).find((id) => !DRAWN[id] && AVATARS[id].blush !== false);
    expect(avatarArt(plain)).toContain('fill="#ff8fa8" opacity="0.5"');
    expect(avatarArt("nobody")).toBe(null);
  });
});

describe("pictures", () => {
  it("asks once per id and version, then shows the service picture", async () => {
    const shell = installFakeShell({ answers: { voice_picture: new Uint8Array([1, 2, 3]).buffer } });
    const voice = { id: "my-abc", name: "Mine", picture: "4" };
    expect(voicePortrait(voice)).toBe(null); // nothing before it arrives
    pictureUrl("my-abc", "4");
    await tick();
    flushSync();
    const p = voicePortrait(voice);
    expect(p?.img).toMatch(/^blob:/);
    expect(shell.commands("voice_picture").map((c) => c.args)).toEqual([
      { voiceId: "my-abc", version: "4", shared: null },
    ]);
  });

  it("a failure is not asked again and the art shows", async () => {
    const shell = installFakeShell({ answers: { voice_picture: () => Promise.reject("Bad picture.") } });
    const id = FACE_IDS[0];
    expect(voicePortrait({ id, picture: "9" })).toEqual({ img: `/faces/${id}.webp` });
    await tick();
    expect(voicePortrait({ id, picture: "9" })).toEqual({ img: `/faces/${id}.webp` });
    expect(shell.commands("voice_picture")).toHaveLength(1);
  });

  it("no version asks nothing", () => {
    const shell = installFakeShell();
    expect(pictureUrl("x", "")).toBe(null);
    expect(shell.calls).toEqual([]);
  });
});
