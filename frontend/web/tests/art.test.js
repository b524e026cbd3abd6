import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import {
  avatarArt,
  drawnPortrait,
  facePath,
  linePath,
  matchId,
  shade,
  voiceArt,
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
  it("a hyphenated id shares its base's art; its own wins", () => {
    const base = Object.keys(AVATARS).find((id) => !DRAWN[id]);
    expect(avatarArt(`${base}-2`)).toBe(avatarArt(base));
    expect(matchId("a-b", (x) => x === "a-b" || x === "a")).toBe("a-b");
    expect(matchId("a-b", (x) => x === "a")).toBe("a");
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

  it("portraits travel only for voices the program ships", () => {
    const shipped = new Set(readdirSync("../../resources/voices"));
    expect(FACE_IDS.filter((id) => !shipped.has(id))).toEqual([]);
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

  it("an AI voice the tables do not know draws its own avatar from its id", () => {
    const a = voiceArt({ id: "nobody-here", ai: true });
    expect(a).toMatch(/<ellipse cx="24" cy="25"/); // a head, not a letter
    expect(voiceArt({ id: "nobody-here", ai: true })).toBe(a);
    const others = ["nobody-hera", "zz-top", "q1", "catalog-voice-7"].map((id) => voiceArt({ id, ai: true }));
    expect(new Set([a, ...others]).size).toBe(5);
    expect(voiceArt({ id: "nobody-here", ai: false })).toBe(null); // an effect voice keeps its glyph
    const known = Object.keys(AVATARS).find((id) => !DRAWN[id]);
    expect(voiceArt({ id: known, ai: true })).toBe(avatarArt(known));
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
    const id = Object.keys(AVATARS).find((x) => !DRAWN[x]);
    const art = { svg: avatarArt(id) };
    expect(voicePortrait({ id, picture: "9" })).toEqual(art);
    await tick();
    expect(voicePortrait({ id, picture: "9" })).toEqual(art);
    expect(shell.commands("voice_picture")).toHaveLength(1);
  });

  it("no version asks nothing", () => {
    const shell = installFakeShell();
    expect(pictureUrl("x", "")).toBe(null);
    expect(shell.calls).toEqual([]);
  });
});
