// The Community screen's work without a page: the query, the debounced search, stale answers,
// paging, likes and using a preset, against a back end the test answers by hand.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCommunity } from "../src/stores/community.svelte.js";
import { cardLine, presetsPath } from "../src/lib/community.js";
import { defaultMix } from "../src/lib/mixer.svelte.js";

// Every call waits until the test settles it.
function handBackEnd() {
  const calls = [];
  const call = (name, args) =>
    new Promise((resolve, reject) => {
      calls.push({ name, args, resolve, reject });
    });
  const gets = () => calls.filter((c) => c.name === "community_call" && c.args.method === "GET");
  return { calls, call, gets };
}

const preset = (id, over = {}) => ({ id, name: id, base: "titan", likes: 3, liked: false, mix: {}, ...over });
const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the list", () => {
  it("is asked for form-encoded: sort, the trimmed search, the offset", () => {
    expect(presetsPath("top", "", 0)).toBe("/community?sort=top");
    expect(presetsPath("new", "  a b&c ", 0)).toBe("/community?sort=new&q=a+b%26c");
    expect(presetsPath("top", "rob", 12)).toBe("/community?sort=top&q=rob&offset=12");
  });

  it("typing waits for a pause, and only the newest answer counts", async () => {
    const be = handBackEnd();
    const c = createCommunity({ call: be.call, track: () => {} });
    c.open();
    expect(be.gets().map((g) => g.args.path)).toEqual(["/community?sort=top"]);
    c.setSearch("ro");
    await tick(200);
    c.setSearch("rob");
    await tick(299);
    expect(be.gets()).toHaveLength(1);
    await tick(1);
    expect(be.gets().map((g) => g.args.path)).toEqual(["/community?sort=top", "/community?sort=top&q=rob"]);

    // The answer for "rob" first, then the slow one from the opening: the slow one is dropped.
    be.gets()[1].resolve({ presets: [preset("rob-1")], more: true });
    await tick();
    expect(c.state.loading).toBe(false);
    be.gets()[0].resolve({ presets: [preset("old")], more: false });
    await tick();
    expect(c.state.presets.map((p) => p.id)).toEqual(["rob-1"]);
    expect(c.state.more).toBe(true);

    // A failure of an older request is dropped too; a cleared search reloads at once.
    c.setSearch("");
    expect(be.gets()).toHaveLength(3);
    c.setSort("new");
    be.gets()[2].reject({ code: "network", message: "offline" });
    await tick();
    expect(c.state.error).toBe("");
    be.gets()[3].reject({ code: "network", message: "offline" });
    await tick();
    expect(c.state.error).toBe("offline");
    expect(c.state.presets.map((p) => p.id)).toEqual(["rob-1"]);
    c.close();
  });

  it.each([
    ["a body that is not JSON", null],
    ["a reply without a list", { more: false }],
    ["a list that is not a list", { presets: {} }],
  ])("%s is an error with Try again, not the empty text", async (_name, reply) => {
    const be = handBackEnd();
    const c = createCommunity({ call: be.call, track: () => {} });
    c.open();
    be.gets()[0].resolve(reply);
    await tick();
    expect(c.state.error).toMatch(/couldn't read/);
    expect(c.state.presets).toEqual([]);
    c.loadPresets();
    be.gets()[1].resolve({ presets: [preset("a")], more: false });
    await tick();
    expect(c.state.error).toBe("");
    expect(c.state.presets.map((p) => p.id)).toEqual(["a"]);
    c.close();
  });

  it("Show more asks from the number shown and appends", async () => {
    const be = handBackEnd();
    const c = createCommunity({ call: be.call, track: () => {} });
    c.open();
    be.gets()[0].resolve({ presets: [preset("a"), preset("b")], more: true });
    await tick();
    c.loadPresets(true);
    expect(be.gets()[1].args.path).toBe("/community?sort=top&offset=2");
    be.gets()[1].resolve({ presets: [preset("c")], more: false });
    await tick();
    expect(c.state.presets.map((p) => p.id)).toEqual(["a", "b", "c"]);
    expect(c.state.more).toBe(false);
    c.close();
  });
});

describe("a preset", () => {
  async function opened(presets) {
    const be = handBackEnd();
    const mixer = { mix: { ...defaultMix, smooth: true, pitch: 5 }, on: false };
    const applied = [];
    const c = createCommunity({
      call: be.call,
      track: () => {},
      mixer,
      applyMix: () => applied.push(structuredClone({ ...mixer })),
    });
    c.open();
    be.gets()[0].resolve({ presets, more: false });
    await tick();
    return { be, c, mixer, applied };
  }

  it("a failed like goes back; a good one takes the service's count", async () => {
    const { be, c } = await opened([preset("p", { likes: 3 })]);
    c.like(c.state.presets[0]);
    expect(c.state.presets[0]).toMatchObject({ liked: true, likes: 4 });
    const likeCall = be.calls.at(-1);
    expect(likeCall.args).toEqual({ method: "POST", path: "/community/p/like", body: { on: true } });
    likeCall.reject({ code: "network", message: "offline" });
    await tick();
    expect(c.state.presets[0]).toMatchObject({ liked: false, likes: 3 });

    c.like(c.state.presets[0]);
    be.calls.at(-1).resolve({ likes: 9 });
    await tick();
    expect(c.state.presets[0]).toMatchObject({ liked: true, likes: 9 });
    c.close();
  });

  it("a mix preset turns the Mixer on over its defaults, keeping the current smoothing", async () => {
    const { be, c, mixer, applied } = await opened([preset("m", { mix: { robot: 0.5, pitch: "x" } })]);
    const picked = [];
    await c.use(c.state.presets[0], { voices: () => [{ id: "titan" }], onPick: (id) => picked.push(id) });
    expect(mixer.on).toBe(true);
    expect(mixer.mix).toEqual({ ...defaultMix, robot: 0.5, smooth: true });
    expect(applied).toHaveLength(1);
    expect(picked).toEqual(["titan"]);
    expect(c.state.lastUsed).toBe("m");
    expect(be.calls.at(-1).args).toEqual({ method: "POST", path: "/community/m/use", body: null });
  });

  it("a preset's values are held to the controls' ranges before they are sent", async () => {
    const wild = { pitch: 99.4, size: 0.1, breath: -2, range: 7, robot: 3, echo: -1, filter: "siren" };
    const { c, mixer, applied } = await opened([preset("w", { mix: wild })]);
    await c.use(c.state.presets[0], { voices: () => [{ id: "titan" }], onPick: () => {} });
    expect(applied[0].mix).toEqual({
      ...defaultMix,
      pitch: 12,
      size: 0.7,
      breath: 0,
      range: 2,
      robot: 1,
      echo: 0,
      smooth: true,
    });
    expect(mixer.mix.filter).toBe("none");
  });

  it("stopping sharing clears the mark in the Mixer and in storage", async () => {
    const mine = [
      { id: "mine-1", name: "Cave", base: "titan", mix: {}, shared: "p" },
      { id: "mine-2", name: "Other", base: "titan", mix: {}, shared: "q" },
    ];
    localStorage.setItem("myVoices", JSON.stringify(mine));
    const be = handBackEnd();
    const mixer = { mix: { ...defaultMix }, on: true, mine: structuredClone(mine) };
    const c = createCommunity({ call: be.call, track: () => {}, mixer });
    c.open();
    be.gets()[0].resolve({ presets: [preset("p", { mine: true })], more: false });
    await tick();
    const stopping = c.unshare(c.state.presets[0]);
    be.calls.at(-1).resolve(null);
    await stopping;
    expect(mixer.mine.map((m) => m.shared)).toEqual([undefined, "q"]);
    expect(JSON.parse(localStorage.getItem("myVoices")).map((m) => m.shared)).toEqual([undefined, "q"]);
    c.close();
  });

  it("a shared custom voice is added first, waited for, and turns the Mixer off", async () => {
    const record = { id: "cv-1", name: "Cora" };
    const { be, c, mixer } = await opened([preset("v", { base: "cv-1", voice: record })]);
    const list = [{ id: "titan" }];
    const picked = [];
    const using = c.use(c.state.presets[0], { voices: () => list, onPick: (id) => picked.push(id) });
    expect(be.calls.at(-1)).toMatchObject({ name: "add_community_voice", args: { voice: record } });
    be.calls.at(-1).resolve(null);
    await tick(120);
    expect(picked).toEqual([]);
    list.push({ id: "cv-1" }); // the voice list reloaded
    await tick(50);
    await using;
    expect(picked).toEqual(["cv-1"]);
    expect(mixer.on).toBe(false);
  });

  it("a preset whose base is missing and that carries no voice is not used", async () => {
    const { be, c } = await opened([preset("x", { base: "gone" })]);
    const picked = [];
    await c.use(c.state.presets[0], { voices: () => [{ id: "titan" }], onPick: (id) => picked.push(id) });
    expect(picked).toEqual([]);
    expect(be.calls).toHaveLength(1);
    expect(cardLine(preset("x", { base: "gone", baseName: "Old One", mix: { echo: 0.4 } }), [])).toBe(
      "Old One · Echo",
    );
  });
});
