// Every voice that ships with the program has its art and a genre of its own, not the
// capital-letter fallback or the "Other" of an unknown id.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { avatarArt, voiceGlyph } from "../src/lib/art/index.js";
import { voicePortrait } from "../src/lib/art/pictures.svelte.js";
import { BUILTIN_GENRES, GENRE_ORDER, genreOf } from "../src/lib/voiceList.js";

// Vitest runs in frontend/web.
const folder = join(process.cwd(), "..", "..", "resources", "voices");
const shipped = readdirSync(folder, { withFileTypes: true })
  .filter((e) => e.isDirectory())
  .map((e) => JSON.parse(readFileSync(join(folder, e.name, "voice.json"), "utf8")));

describe("shipped voices", () => {
  it("are found", () => {
    expect(shipped.length).toBeGreaterThan(40);
  });

  it.each(shipped.map((v) => [v.id, v]))("%s has art and a genre", (id, v) => {
    const art = voicePortrait(v);
    expect(art?.img ?? art?.svg).toBeTruthy();
    expect(avatarArt(id, "stage")).toBeTruthy();
    expect(Object.prototype.hasOwnProperty.call(BUILTIN_GENRES, id)).toBe(true);
    expect(GENRE_ORDER).toContain(genreOf(v));
    expect(genreOf(v)).not.toBe("Other");
  });

  it("no two voices look the same", () => {
    const seen = new Map();
    for (const v of shipped) {
      const svg = avatarArt(v.id);
      expect(seen.get(svg), `${v.id} looks like ${seen.get(svg)}`).toBeUndefined();
      seen.set(svg, v.id);
    }
  });

  it("a glyph named after a voice draws that voice", () => {
    // The ghost's outline once stood under "monster".
    expect(voiceGlyph("ghost")).toContain("M5 20V10");
    expect(voiceGlyph("monster")).not.toContain("M5 20V10");
  });
});
