import { describe, expect, it } from "vitest";
import {
  applyProgress,
  applyRetry,
  cardsShown,
  downloadFailure,
  genreOf,
  genreTabs,
  groupChips,
  groupVoices,
  newDownload,
  percent,
  reconcileLikes,
  recommendations,
  sampleType,
  timeLeft,
} from "../src/lib/voiceList.js";
import { sortVoices } from "../src/lib/voices.js";
import { hasInterests, voiceMatchScore } from "../src/lib/interests.svelte.js";

const v = (id, category, extra = {}) => ({
  id,
  name: extra.name ?? id[0].toUpperCase() + id.slice(1),
  description: "",
  category,
  genre: "",
  ai: category === "AI",
  downloaded: true,
  size: 0,
  ...extra,
});

const LIST = sortVoices([
  v("natural", "AI", { name: "Your voice" }),
  v("robot", "Robots"),
  v("aurora", "AI"),
  v("titan-2", "AI"),
  v("sable", "AI", { genre: "Cute" }),
  v("cave", "Places"),
  v("zed", "Zany"),
  v("mine-1", "AI", { genre: "Mine", name: "My own" }),
]);

describe("group chips", () => {
  it("counts every group without the own voice, AI reads AI voices, unknown categories last", () => {
    expect(groupChips(LIST, [], "All")).toEqual([
      { id: "All", label: "All", count: 7 },
      { id: "AI", label: "AI voices", count: 4 },
      { id: "Robots", label: "Robots", count: 1 },
      { id: "Places", label: "Places", count: 1 },
      { id: "Zany", label: "Zany", count: 1 },
    ]);
  });

  it("shows Liked while there are likes, and keeps it while it is open with none", () => {
    const ids = (liked, open) => groupChips(LIST, liked, open).map((c) => `${c.id}:${c.count}`);
    expect(ids(["robot", "gone"], "All")).toContain("Liked:1");
    expect(ids([], "All")).not.toContain("Liked:0");
    expect(ids([], "Liked")).toContain("Liked:0");
  });
});

describe("genres", () => {
  it("takes the record's genre, else the built-in one of the id's first part, else Other", () => {
    expect(genreOf(v("sable", "AI", { genre: "Cute" }))).toBe("Cute");
    expect(genreOf(v("titan-2", "AI"))).toBe("Heroic");
    expect(genreOf(v("nobody", "AI"))).toBe("Other");
  });

  it("orders the AI group's tabs Mine first, then by rank, and counts without the own voice", () => {
    const group = groupVoices(LIST, "AI", [], {}, false);
    expect(group.map((x) => x.id)).toEqual(["natural", "aurora", "mine-1", "sable", "titan-2"]);
    expect(genreTabs(group, "AI")).toEqual([
      { id: "All", count: 4 },
      { id: "Mine", count: 1 },
      { id: "Natural", count: 1 },
      { id: "Cute", count: 1 },
      { id: "Heroic", count: 1 },
    ]);
    const tabs = genreTabs(group, "AI");
    expect(cardsShown(group, tabs, "Cute", []).map((x) => x.id)).toEqual(["natural", "sable"]);
  });

  it("shows no tabs for one genre or outside the AI group", () => {
    const single = [v("natural", "AI"), v("aurora", "AI"), v("wren", "AI")];
    expect(genreTabs(single, "AI")).toEqual([]);
    expect(genreTabs(groupVoices(LIST, "Robots", [], {}, false), "Robots")).toEqual([]);
  });
});

describe("groups and recommendations", () => {
  it("a category group holds its voices and the own voice; Liked only liked ones", () => {
    expect(groupVoices(LIST, "Places", [], {}, false).map((x) => x.id)).toEqual(["natural", "cave"]);
    expect(groupVoices(LIST, "Liked", ["cave", "robot"], {}, false).map((x) => x.id)).toEqual([
      "robot",
      "cave",
    ]);
  });

  it("with interests, sorts by category then score and recommends at most six scored voices", () => {
    const many = [
      v("natural", "AI"),
      ...Array.from({ length: 8 }, (_, i) => v(`a${i}`, "AI")),
      v("r", "Robots"),
    ];
    const scores = { a0: 0.5, a1: 1, a2: 3, a3: 2, a4: 1, a5: 1, a6: 1, a7: 1.5, r: 5 };
    const group = groupVoices(many, "All", [], scores, true);
    expect(group.map((x) => x.id)).toEqual(["natural", "a2", "a3", "a7", "a1", "a4", "a5", "a6", "a0", "r"]);
    const rec = recommendations(group, "All", scores, true);
    expect(rec.map((x) => x.id)).toEqual(["r", "a2", "a3", "a7", "a1", "a4"]);
    expect(cardsShown(group, [], "All", rec).map((x) => x.id)).toEqual(["natural", "a5", "a6", "a0"]);
    expect(recommendations(group, "AI", scores, true)).toEqual([]);
    expect(recommendations(group, "All", scores, false)).toEqual([]);
  });

  it("scores wanted interests 1 and those implied by reasons 0.5, once each", () => {
    const voice = v("x", "AI", { name: "Grim", description: "A deep villain from the game" });
    const interests = { reasons: ["gaming", "roleplay"], wanted: ["deep"] };
    // deep 1; implied game 0.5 (once, though two reasons imply it), monster 0, fantasy 0
    expect(voiceMatchScore(voice, interests)).toBe(1.5);
    expect(hasInterests({ reasons: [], wanted: [] })).toBe(false);
  });
});

describe("download bookkeeping", () => {
  const start = newDownload(undefined, { size: 1000 }, 0);

  it("samples the rate over at least 0.2 s and smooths it", () => {
    let e = applyProgress(start, { downloaded: 100, total: 1000 }, 100); // too soon: no update
    expect(e).toMatchObject({ done: 0, rate: 0, at: 0 });
    e = applyProgress(e, { downloaded: 200, total: 1000 }, 400); // 200 B in 0.4 s
    expect(e).toMatchObject({ done: 200, rate: 500, at: 400 });
    e = applyProgress(e, { downloaded: 400, total: 1000 }, 600); // 200 B in 0.2 s: not yet
    expect(e.done).toBe(200);
    e = applyProgress(e, { downloaded: 500, total: 1000 }, 900); // 300 B in 0.5 s = 600/s
    expect(e.rate).toBeCloseTo(0.7 * 500 + 0.3 * 600);
    expect(timeLeft(e)).toBe("about 1 s left");
  });

  it("reaches 100 % when the last event comes within 0.2 s", () => {
    const e = applyProgress({ ...start, done: 900, at: 1000 }, { downloaded: 1000, total: 1000 }, 1050);
    expect(percent(e)).toBe(100);
    expect(timeLeft(e)).toBe("");
  });

  it("a retry stops the rate; the next progress clears it", () => {
    let e = applyRetry({ ...start, rate: 50 }, { attempt: 2, of: 4 });
    expect(e).toMatchObject({ retry: { attempt: 2, of: 4 }, rate: 0 });
    e = applyProgress(e, { downloaded: 10, total: 1000 }, 10);
    expect(e.retry).toBeUndefined();
  });

  it("keeps the bytes of an earlier attempt when tried again", () => {
    expect(newDownload({ done: 300, total: 1000, error: "x" }, { size: 1000 }, 5)).toEqual({
      done: 300,
      total: 1000,
      rate: 0,
      at: 5,
    });
  });

  it.each([
    [{ total: 0, done: 5 }, 0],
    [{ total: 3, done: 1 }, 33],
    [{ total: 10, done: 20 }, 100],
    [null, 0],
  ])("percent of %j is %i", (entry, want) => expect(percent(entry)).toBe(want));

  it.each([
    [{ total: 1000, done: 0, rate: 10 }, "about 2 min left"],
    [{ total: 600, done: 0, rate: 10 }, "about 1 min left"],
    [{ total: 590, done: 0, rate: 10 }, "about 59 s left"],
    [{ total: 100, done: 0, rate: 0 }, ""],
  ])("time left of %j", (entry, want) => expect(timeLeft(entry)).toBe(want));

  it("reads failures with a code as they are and others as unknown", () => {
    expect(downloadFailure({ code: "http_404", message: "Not there." })).toEqual({
      code: "http_404",
      message: "Not there.",
    });
    expect(downloadFailure("boom")).toEqual({ code: "unknown", message: "boom" });
  });
});

describe("samples", () => {
  it.each([
    [[0x52, 0x49, 0x46, 0x46], "audio/wav"],
    [[0x49, 0x44, 0x33], "audio/mpeg"],
    [[0x52], "audio/mpeg"],
  ])("bytes %j play as %s", (bytes, type) => {
    expect(sampleType(new Uint8Array(bytes).buffer)).toBe(type);
  });
});

describe("like reconciliation", () => {
  it("takes the service's counts, sends local likes it lacks, then appends the service's", async () => {
    const calls = [];
    const call = async (name, args) => {
      calls.push(args);
      if (args.method === "GET") return { counts: { a: 4, b: 1 }, liked: ["b", "c"] };
      return null;
    };
    const updates = [];
    await reconcileLikes(call, ["a", "b"], (u) => updates.push(u));
    expect(calls[1]).toEqual({ method: "POST", path: "/voice-likes", body: { voices: ["a"] } });
    expect(updates).toEqual([
      { counts: { a: 4, b: 1 } },
      { counts: { a: 5, b: 1 } },
      { liked: ["a", "b", "c"] },
    ]);
  });

  it("stops at a failure and keeps what it learnt", async () => {
    const updates = [];
    const call = async (_n, args) => {
      if (args.method === "GET") return { counts: { a: 2 }, liked: ["z"] };
      throw { code: "network", message: "offline" };
    };
    await expect(reconcileLikes(call, ["a"], (u) => updates.push(u))).rejects.toMatchObject({
      code: "network",
    });
    expect(updates).toEqual([{ counts: { a: 2 } }]);
  });
});
