// The Community page against the test shell: the list and its cards, search as typed, using,
// liking, reporting and unsharing presets.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

const PRESETS = [
  {
    id: "p-robo",
    name: "Tin Titan",
    author: "",
    base: "titan",
    baseName: "Titan",
    color: "#6ec6ff",
    mix: { robot: 0.6, echo: 0.3 },
    likes: 12,
    liked: false,
    mine: false,
  },
  {
    id: "p-mine",
    name: "Cave Echo",
    author: "sam",
    base: "cave",
    baseName: "Cave",
    color: "#ffd166",
    mix: { room: 0.5 },
    likes: 3,
    liked: true,
    mine: true,
  },
  {
    id: "p-cora",
    name: "Cora",
    author: "Lin",
    base: "cv-cora",
    baseName: "Cora",
    color: "#c3a6ff",
    mix: {},
    likes: 40,
    liked: false,
    mine: false,
    voice: { id: "cv-cora", name: "Cora", files: [] },
  },
  {
    id: "p-new",
    name: "From the future",
    author: "",
    base: "unheard-of",
    baseName: "",
    color: "#ff9f6b",
    mix: { pitch: 3 },
    likes: 0,
    liked: false,
    mine: false,
  },
];

const answers = (extra = {}) =>
  baseAnswers({
    community_call: {
      route: [
        ["GET /community?", { ok: { presets: PRESETS, more: true } }],
        ["POST /community/p-robo/like", { err: { code: "network", message: "offline" } }],
        ["POST /community/p-cora/like", { ok: { likes: 44 } }],
        ["POST /voice-likes", { ok: { counts: {}, liked: [] } }],
      ],
    },
    ...extra,
  });

const openCommunity = (opts = {}) =>
  harness.openApp({
    answers: answers(opts.answers),
    storage: { settings: JSON.stringify({ view: "community", voiceId: "natural" }), ...opts.storage },
    ...opts.extra,
  });

const card = (page, id) => page.locator(`.preset[data-preset=${id}]`);
const paths = async (app) => (await app.args("community_call")).map((a) => `${a.method} ${a.path}`);

describe("community page", () => {
  it("lists presets with their lines, and a preset whose base is unknown can't be used", async () => {
    const app = await openCommunity();
    const { page } = app;
    await card(page, "p-robo").waitFor();
    assert.ok((await paths(app)).includes("GET /community?sort=top"));
    assert.equal(await card(page, "p-robo").locator(".line").innerText(), "Titan · Robot · Echo");
    assert.equal(await card(page, "p-mine").locator(".line").innerText(), "Yours · Cave · Room");
    assert.equal(await card(page, "p-cora").locator(".line").innerText(), "by Lin");
    assert.equal(await card(page, "p-new").locator("button.use").isDisabled(), true);
    assert.equal(
      await card(page, "p-new").locator("button.use").getAttribute("title"),
      "This voice needs a newer version of the app",
    );
    assert.equal(await card(page, "p-mine").locator(".heart").getAttribute("aria-label"), "Unlike Cave Echo");
    assert.equal(
      await card(page, "p-mine").locator(".flag").getAttribute("aria-label"),
      "Stop sharing Cave Echo",
    );
    assert.equal(await page.locator("button.more").innerText(), "Show more");
    await page.screenshot({ path: join(shots, "community-list.png") });

    await page.locator("button.more").click();
    await app.waitFor("community_call", 3);
    assert.ok((await paths(app)).includes("GET /community?sort=top&offset=4"));
    await app.context.close();
  });

  it("search waits for typing to pause and sends one request", async () => {
    const app = await openCommunity({ extra: { clock: true } });
    const { page } = app;
    await card(page, "p-robo").waitFor();
    const search = page.locator("input.search");
    await search.pressSequentially("ro");
    await page.clock.fastForward(200);
    await search.pressSequentially("b");
    await page.clock.fastForward(299);
    assert.equal((await paths(app)).filter((p) => p.includes("q=")).length, 0);
    await page.clock.fastForward(2);
    await page.waitForFunction(() => window.__bcCalls.some((c) => c.args?.path?.includes("q=")));
    assert.deepEqual(
      (await paths(app)).filter((p) => p.includes("q=")),
      ["GET /community?sort=top&q=rob"],
    );
    await page.evaluate(() => window.__bcAnswer("community_call", { ok: { presets: [], more: false } }));
    await page.locator("button[data-sort=new]").click();
    await page.clock.fastForward(300);
    await page.locator("p.empty").waitFor();
    assert.equal(await page.locator("p.empty").innerText(), 'Nothing called "rob" yet.');
    await app.context.close();
  });

  it("a failed like is rolled back; using a mix turns the Mixer on", async () => {
    const app = await openCommunity({ storage: { mixerOn: "false" } });
    const { page } = app;
    await card(page, "p-robo").waitFor();
    const heart = card(page, "p-robo").locator(".heart");
    await heart.click();
    await app.waitFor("community_call", 3);
    await page.waitForFunction(
      () => document.querySelector(".preset[data-preset=p-robo] .count").textContent === "12",
    );
    assert.equal(await heart.getAttribute("aria-pressed"), "false");
    await card(page, "p-cora").locator(".heart").click();
    await page.waitForFunction(
      () => document.querySelector(".preset[data-preset=p-cora] .count").textContent === "44",
    );

    await card(page, "p-robo").locator("button.use").click();
    // The Mixer had been off; using the mix turns it on with the mix written.
    await page.waitForFunction(
      () =>
        JSON.parse(localStorage.getItem("mixer") ?? "{}").robot === 0.6 &&
        localStorage.getItem("mixerOn") === "true",
    );
    const mix = await page.evaluate(() => JSON.parse(localStorage.getItem("mixer")));
    assert.equal(mix.robot, 0.6);
    assert.equal(mix.echo, 0.3);
    assert.equal(mix.pitch, 0);
    assert.ok((await paths(app)).includes("POST /community/p-robo/use"));
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("settings")).voiceId === "titan");
    await page.locator(".preset.selected[data-preset=p-robo]").waitFor();
    await page.screenshot({ path: join(shots, "community-used.png") });
    await app.context.close();
  });

  it("a shared custom voice is added to the library, and its Mixer is off", async () => {
    const voices = baseAnswers().list_voices.ok;
    const withCora = [...voices, { ...voices[0], id: "cv-cora", name: "Cora", downloaded: true }];
    const app = await openCommunity({ answers: { add_community_voice: { ok: null } } });
    const { page } = app;
    await card(page, "p-cora").waitFor();
    await page.evaluate((list) => window.__bcAnswer("list_voices", { ok: list }), withCora);
    await card(page, "p-cora").locator("button.use").click();
    await app.waitFor("add_community_voice");
    assert.deepEqual((await app.args("add_community_voice"))[0], { voice: PRESETS[2].voice });
    // The back end tells the page its list changed.
    await app.dispatch("voices_changed", null);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("settings")).voiceId === "cv-cora");
    await page.waitForFunction(() => localStorage.getItem("mixerOn") === "false");
    await app.context.close();
  });

  it("reporting hides a preset at once; unsharing clears the saved mix's mark", async () => {
    const saved = [
      {
        id: "mine-1",
        name: "Cave Echo",
        base: "cave",
        color: "#ff8fab",
        mix: { room: 0.5 },
        shared: "p-mine",
      },
      { id: "mine-2", name: "Other", base: "titan", color: "#ffd166", mix: {}, shared: "p-else" },
    ];
    const app = await openCommunity({ storage: { myVoices: JSON.stringify(saved) } });
    const { page } = app;
    await card(page, "p-robo").waitFor();
    await card(page, "p-robo").locator(".flag").click();
    await card(page, "p-robo").locator(".menu").waitFor();
    await page.screenshot({ path: join(shots, "community-report.png") });
    await card(page, "p-robo").locator("[data-reason=person]").click();
    assert.equal(await card(page, "p-robo").count(), 0);
    assert.match(
      await page.locator(".note").innerText(),
      /Thanks\. We took it off your list and will look at it\./,
    );
    await app.waitFor("community_call", 3);
    const report = (await app.args("community_call")).find((a) => a.path === "/community/p-robo/report");
    assert.deepEqual(report.body, { reason: "person" });

    await card(page, "p-mine").locator(".flag").click();
    await page.waitForFunction(() => !document.querySelector(".preset[data-preset=p-mine]"));
    const after = await page.evaluate(() => JSON.parse(localStorage.getItem("myVoices")));
    assert.equal(after[0].shared, undefined);
    assert.equal(after[1].shared, "p-else");
    // The Mixer offers the mix for sharing again, and its next save keeps the mark off.
    await page.locator("[data-section=mixer]").click();
    await page.locator("[data-view=mixer]").waitFor();
    const cave = page.locator(".row", { hasText: "Cave Echo" });
    await cave.getByRole("button", { name: "Share to Community" }).waitFor();
    await page
      .locator(".row", { hasText: "Other" })
      .getByRole("button", { name: "Shared to Community" })
      .waitFor();
    await page.locator(".row", { hasText: "Other" }).getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("myVoices")).length === 1);
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("myVoices")));
    assert.equal(kept[0].shared, undefined);
    await app.context.close();
  });
});
