// The browser demonstration: the built page in Chromium without the program, with ?demo and
// each scenario, and the proof that the demo chunk stays out of the program's page.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SHOTS as shots, baseAnswers, useHarness } from "./harness.js";

const harness = useHarness();

// A page of its own profile with no shell object, as an ordinary browser opens it.
async function openDemo(query, { clock = false, size = { width: 1180, height: 760 } } = {}) {
  const context = await harness.browser.newContext({ viewport: size });
  const page = await context.newPage();
  const errors = [];
  const scripts = [];
  page.on("pageerror", (e) => errors.push(e));
  page.on("request", (r) => {
    if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
  });
  if (clock) await page.clock.install({ time: new Date("2026-11-21T21:04:11") });
  await page.goto(`${harness.server.url}/${query}`);
  // From here on only the test moves the page's time.
  if (clock) await page.clock.pauseAt(new Date("2026-11-21T21:04:21"));
  return { context, page, errors, scripts };
}

const call = (page, cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__BRINDLECAST__.invoke(c, a), [cmd, args]);
const shot = (page, name) => page.screenshot({ path: join(shots, `demo-${name}.png`) });

describe("the demo's stand-in back end", () => {
  it("answers the page's commands with canned content and null for anything else", async () => {
    const { context, page, errors, scripts } = await openDemo("?demo");
    await page.locator(".card[data-voice=titan]").waitFor();
    assert.ok(
      scripts.some((s) => /\/assets\/demo-[\w-]+\.js$/.test(s)),
      `demo chunk loaded: ${scripts}`,
    );

    const voices = await call(page, "list_voices");
    assert.equal(voices[0].id, "natural");
    assert.equal(voices[0].name, "Your voice");
    const ai = voices.filter((v) => v.ai);
    const effects = voices.filter((v) => !v.ai && v.id !== "natural");
    assert.equal(ai.length, 48);
    assert.equal(effects.length, 38);
    const pixie = voices.find((v) => v.id === "pixie");
    assert.deepEqual(
      {
        category: pixie.category,
        ai: pixie.ai,
        hasSample: pixie.hasSample,
        downloaded: pixie.downloaded,
        size: pixie.size,
      },
      { category: "AI", ai: true, hasSample: true, downloaded: false, size: 38_473_280 },
    );
    assert.ok(effects.every((v) => v.downloaded && v.size === 0 && v.hasSample === false));
    assert.equal(new Set(voices.map((v) => v.id)).size, voices.length);

    const devices = await call(page, "list_devices");
    assert.equal(devices.inputs.length, 1);
    assert.equal(devices.outputs.length, 2);
    assert.equal(await call(page, "plugin:app|version"), "0.1.4");
    assert.equal(await call(page, "get_telemetry"), true);
    assert.equal(await call(page, "no_such_command", { a: 1 }), null);
    assert.equal(await call(page, "replay_on"), null);
    assert.deepEqual(await call(page, "account_state"), { configured: false, google: false, email: null });

    const likes = await call(page, "community_call", { method: "GET", path: "/voice-likes" });
    assert.ok(Object.values(likes.counts).every((n) => n >= 0 && n < 240));
    const liked = await call(page, "community_call", {
      method: "POST",
      path: "/voice-likes",
      body: { voice: "titan", on: true },
    });
    assert.equal(liked.likes, likes.counts.titan + 1);
    const found = await call(page, "community_call", { method: "GET", path: "/community?q=TROLL&sort=new" });
    assert.deepEqual(
      found.presets.map((p) => p.name),
      ["Cave Troll"],
    );
    const fresh = await call(page, "community_call", { method: "GET", path: "/community?sort=new" });
    const times = fresh.presets.map((p) => p.createdAt);
    assert.deepEqual(times, [...times].sort().reverse());
    assert.equal(fresh.presets.length, 9);

    const custom = await call(page, "custom_call", { method: "GET", path: "/custom", body: null });
    assert.deepEqual(custom.jobs.map((j) => j.status).sort(), ["audition", "audition", "ready", "training"]);
    const made = await call(page, "custom_call", {
      method: "POST",
      path: "/custom",
      body: { kind: "describe", name: "X" },
    });
    assert.equal(made.job.status, "queued_design");
    const list = await call(page, "custom_call", { method: "GET", path: "/custom", body: null });
    assert.equal(list.jobs[0].id, made.job.id);

    const wav = await page.evaluate(async () => {
      const b = await window.__BRINDLECAST__.invoke("recording_file", { name: "x" });
      return [
        b instanceof ArrayBuffer,
        b.byteLength,
        new TextDecoder().decode(new Uint8Array(b).slice(0, 4)),
      ];
    });
    assert.deepEqual(wav, [true, 44, "RIFF"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a download reports 138 steps of 200,000 bytes and then counts the voice as installed", async () => {
    const { context, page } = await openDemo("?demo");
    await page.locator(".card[data-voice=pixie]").waitFor();
    const steps = await page.evaluate(async () => {
      const seen = [];
      const shell = window.__BRINDLECAST__;
      const cb = shell.transformCallback((e) => seen.push(e.payload), false);
      await shell.invoke("plugin:event|listen", { event: "voice_download", handler: cb });
      await shell.invoke("download_voice", { voiceId: "juniper" });
      const after = await shell.invoke("list_voices");
      return { seen, installed: after.find((v) => v.id === "juniper").downloaded };
    });
    assert.equal(steps.seen.length, 138);
    assert.deepEqual(steps.seen[0], { id: "juniper", downloaded: 200_000, total: 27_600_000 });
    assert.deepEqual(steps.seen.at(-1), { id: "juniper", downloaded: 27_600_000, total: 27_600_000 });
    assert.equal(steps.installed, true);
    await context.close();
  });
});

describe("scenarios", () => {
  it("on: the voice comes on by itself and the stage shows the live figures", async () => {
    const { context, page, errors } = await openDemo("?demo=on");
    await page.locator(".card[data-voice=titan]").waitFor();
    await page.waitForFunction(() => document.body.textContent.includes("25 ms"));
    const text = await page.locator("body").textContent();
    assert.match(text, /Live/);
    assert.match(text, /23\s*%/);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("settings")));
    assert.equal(stored.voiceId, "titan");
    assert.equal(stored.outputId, "demo-cable");
    await shot(page, "on");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("on with view and theme: the view is opened and the theme applied", async () => {
    const { context, page } = await openDemo("?demo=on&view=recordings&theme=lagoon");
    await page.locator("nav.sections [aria-current=page]").waitFor();
    assert.equal((await page.locator("nav.sections [aria-current=page]").textContent()).trim(), "Recordings");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "lagoon");
    await shot(page, "on-recordings-lagoon");
    await context.close();
  });

  it("setup: no stored choices and no virtual microphone", async () => {
    const { context, page } = await openDemo("?demo=setup");
    await page.locator(".card[data-voice=natural]").waitFor();
    const vm = await call(page, "virtual_mic_status");
    assert.equal(vm.installed, false);
    const check = await call(page, "virtual_mic_check");
    assert.deepEqual(check, { driver: false, micListed: false, micAccess: null, desktopAppsAccess: null });
    await shot(page, "setup");
    await context.close();
  });

  it("mixer: the stored mix is the page's Mixer and the voice comes on", async () => {
    const { context, page } = await openDemo("?demo=mixer");
    await page.waitForFunction(() => document.body.textContent.includes("25 ms"));
    assert.equal((await page.locator("nav.sections [aria-current=page]").textContent()).trim(), "Mixer");
    const stored = await page.evaluate(() => ({
      mix: JSON.parse(localStorage.getItem("mixer")),
      on: JSON.parse(localStorage.getItem("mixerOn")),
      mine: JSON.parse(localStorage.getItem("myVoices")),
    }));
    assert.equal(stored.on, true);
    assert.equal(stored.mine.length, 3);
    assert.equal(stored.mix.robot, 0.35);
    await shot(page, "mixer");
    await context.close();
  });

  for (const [scenario, view] of [
    ["community", "Community"],
    ["make", "Make a voice"],
  ]) {
    it(`${scenario}: signed in, on its view, with the own custom voice listed`, async () => {
      const { context, page } = await openDemo(`?demo=${scenario}`);
      await page.locator("nav.sections [aria-current=page]").waitFor();
      await page.waitForFunction(
        (v) => document.querySelector("nav.sections [aria-current=page]")?.textContent.trim() === v,
        view,
      );
      const account = await call(page, "account_state");
      assert.equal(account.configured, true);
      assert.ok(account.email);
      const voices = await call(page, "list_voices");
      const mine = voices.find((v) => v.id.startsWith("my-"));
      assert.equal(mine.genre, "Mine");
      assert.equal(mine.downloaded, true);
      const custom = await call(page, "custom_call", { method: "GET", path: "/custom", body: null });
      assert.deepEqual(custom.quota.upload, { min: 60, max: 600 });
      assert.equal(custom.jobs.length, 4);
      await shot(page, scenario);
      await context.close();
    });
  }

  it("speak: a dozen voices installed, the Speak view, and the sample lines for it", async () => {
    const { context, page } = await openDemo("?demo=speak");
    await page.locator("nav.sections [aria-current=page]").waitFor();
    assert.equal((await page.locator("nav.sections [aria-current=page]").textContent()).trim(), "Speak");
    const facts = await page.evaluate(async () => ({
      text: window.__demoSpeakText,
      lines: window.__demoSpeakHistory.length,
      speakVoice: localStorage.getItem("speakVoice"),
      installed: (await window.__BRINDLECAST__.invoke("list_voices")).filter((v) => v.ai && v.downloaded)
        .length,
    }));
    assert.equal(typeof facts.text, "string");
    assert.equal(facts.lines, 4);
    assert.equal(facts.speakVoice, "");
    assert.ok(facts.installed >= 12, `installed AI voices: ${facts.installed}`);
    await shot(page, "speak");
    await context.close();
  });

  it("signin, update, silent and deny change only their answers", async () => {
    const cases = [
      ["signin", "account_state", { configured: true, google: true, email: null }],
      ["update", "check_update", (v) => v && v.current === "0.1.4" && typeof v.version === "string"],
      ["deny", "virtual_mic_check", (v) => v.micAccess === false && v.micListed === true],
      ["on", "check_update", null],
      ["on", "virtual_mic_check", (v) => v.micAccess === null],
    ];
    for (const [scenario, cmd, want] of cases) {
      const { context, page } = await openDemo(`?demo=${scenario}`);
      await page.locator(".card[data-voice=natural]").waitFor();
      const got = await call(page, cmd);
      if (typeof want === "function") assert.ok(want(got), `${scenario} ${cmd}: ${JSON.stringify(got)}`);
      else assert.deepEqual(got, want, `${scenario} ${cmd}`);
      if (scenario === "signin") await shot(page, "signin");
      await context.close();
    }
    const listen = async (scenario) => {
      const { context, page } = await openDemo(`?demo=${scenario}`, { clock: true });
      await page.locator(".card[data-voice=natural]").waitFor();
      const pending = page.evaluate(() => window.__BRINDLECAST__.invoke("virtual_mic_listen", {}));
      await page.clock.runFor(2500);
      const level = await pending;
      await context.close();
      return level;
    };
    assert.equal(await listen("silent"), 0.001);
    assert.equal(await listen("deny"), 0.31);
  });

  it("update: Update & restart plays the download and ends with a text, leaving Settings usable", async () => {
    const { context, page } = await openDemo("?demo=update");
    await page.locator(".card[data-voice=natural]").waitFor();
    await page.locator(".onboarding .skip").click();
    await page.locator(".onboarding").waitFor({ state: "detached" });
    await page.getByRole("button", { name: /^Settings/ }).click();
    const d = page.getByRole("dialog", { name: "Settings" });
    await d.getByRole("button", { name: "Update & restart" }).click();
    await d.getByRole("progressbar", { name: "Update download" }).waitFor();
    await page.waitForFunction(
      () => Number(document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")) >= 50,
    );
    await d.getByRole("alert").filter({ hasText: "The demo can't install updates." }).waitFor();
    assert.equal(await d.getByRole("button", { name: "Close" }).isDisabled(), false);
    await d.getByRole("button", { name: "Close" }).click();
    await d.waitFor({ state: "detached" });
    await context.close();
  });

  it("Google sign-in answers after 2.5 s with a signed-in account", async () => {
    const { context, page } = await openDemo("?demo=signin", { clock: true });
    await page.locator(".card[data-voice=natural]").waitFor();
    const pending = page.evaluate(() => window.__BRINDLECAST__.invoke("google_sign_in", {}));
    await page.clock.runFor(2499);
    const early = await page.evaluate(() => window.__BRINDLECAST__.invoke("account_state"));
    assert.equal(early.email, null);
    await page.clock.runFor(1);
    const account = await pending;
    assert.equal(account.configured && account.google, true);
    assert.match(account.email, /@/);
    await context.close();
  });

  it("recording makes a new first recording and sends it as an event", async () => {
    const { context, page } = await openDemo("?demo=on");
    await page.locator(".card[data-voice=titan]").waitFor();
    const r = await page.evaluate(async () => {
      const shell = window.__BRINDLECAST__;
      const seen = [];
      const cb = shell.transformCallback((e) => seen.push(e.payload), false);
      await shell.invoke("plugin:event|listen", { event: "recording_saved", handler: cb });
      const before = await shell.invoke("recordings_list");
      await shell.invoke("recording_start");
      const made = await shell.invoke("recording_stop");
      const list = await shell.invoke("recordings_list");
      await shell.invoke("recording_delete", { name: before[0].name });
      const left = await shell.invoke("recordings_list");
      return { before: before.length, made, first: list[0], seen, left: left.length };
    });
    assert.equal(r.before, 5);
    assert.match(r.made.name, /\(6\)\.wav$/);
    assert.deepEqual(r.first, r.made);
    assert.deepEqual(r.seen, [r.made]);
    assert.equal(r.left, 5);
    await context.close();
  });
});

describe("where the demo does not run", () => {
  it("without ?demo the page mounts with no back end and shows no voices", async () => {
    const { context, page, errors, scripts } = await openDemo("");
    await page.locator("nav.sections").waitFor();
    assert.equal(await page.evaluate(() => "__BRINDLECAST__" in window), false);
    assert.equal(await page.locator(".card[data-voice]").count(), 0);
    // Every command fails alike; the stage's error line says why.
    await page.getByText("Brindlecast isn't running this page.").waitFor();
    assert.ok(!scripts.some((s) => s.includes("/assets/demo-")), `scripts: ${scripts}`);
    assert.deepEqual(errors, []);
    await shot(page, "no-backend");
    await context.close();
  });

  it("inside the program's shell, ?demo loads no demo chunk and the program answers", async () => {
    const app = await harness.openApp({ answers: baseAnswers() });
    const scripts = [];
    app.page.on("request", (r) => r.resourceType() === "script" && scripts.push(new URL(r.url()).pathname));
    await app.page.goto(`${harness.server.url}/?demo=on`);
    await app.page.locator(".card[data-voice=titan]").waitFor();
    await app.waitFor("window_ready");
    const modules = await app.page.evaluate(() =>
      performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname),
    );
    assert.ok(!modules.some((s) => s.includes("/assets/demo-")), `loaded: ${modules}`);
    assert.ok(!scripts.some((s) => s.includes("/assets/demo-")));
    // The test shell's own answers, not the demo's.
    assert.equal(
      await app.page.evaluate(() => window.__BRINDLECAST__.invoke("plugin:app|version")),
      "0.1.56",
    );
    await app.context.close();
  });
});
