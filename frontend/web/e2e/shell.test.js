// The built page in Chromium with a test shell object in place of the program's.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { fakeBridge } from "./fake-bridge.js";
import { SHOTS as shots, baseAnswers, useHarness } from "./harness.js";

const here = dirname(fileURLToPath(import.meta.url));
const harness = useHarness();

// The accent is a registered colour property, so it reads back in rgb() form.
const accentIs = (page, rgb) =>
  page.waitForFunction(
    (want) => getComputedStyle(document.querySelector(".shell")).getPropertyValue("--accent").trim() === want,
    rgb,
  );

describe("main window", () => {
  it("starts up: frame, views, voices and the start-up requests", async () => {
    const app = await harness.openApp();
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await app.waitFor("window_ready");

    const sections = await page.locator("nav.sections button").allTextContents();
    assert.deepEqual(
      sections.map((s) => s.trim()),
      ["Voices", "Soundboard", "Speak", "Mixer", "Community", "Recordings"],
    );
    assert.equal(
      await page
        .locator("nav.sections [aria-current=page]")
        .textContent()
        .then((t) => t.trim()),
      "Voices",
    );

    // natural first, then by category and name
    const order = await page.locator(".card").evaluateAll((els) => els.map((e) => e.dataset.voice));
    assert.deepEqual(order, [
      "natural",
      "aurora",
      "juniper",
      "marlowe",
      "pixie",
      "sable",
      "titan",
      "robot",
      "cave",
    ]);

    const sent = new Set((await app.recorded()).map((c) => c.cmd));
    for (const cmd of [
      "list_voices",
      "account_state",
      "list_devices",
      "virtual_mic_status",
      "get_telemetry",
      "window_ready",
    ]) {
      assert.ok(sent.has(cmd), `${cmd} was sent`);
    }
    assert.deepEqual((await app.named("account_state"))[0].args, { refresh: false });
    const listened = (await app.named("plugin:event|listen")).map((c) => c.args.event).sort();
    assert.deepEqual(listened, [
      "api_command",
      "recording_failed",
      "recording_saved",
      "stats",
      "toggle_hotkey",
      "virtual_mic_changed",
      "voice_download",
      "voice_download_retry",
      "voices_changed",
    ]);
    // Local programs on the event stream hear the state once the window is up.
    const pushed = (await app.named("api_event")).map((c) => c.args);
    for (const want of [
      { name: "running_changed", data: { running: false } },
      { name: "volume_changed", data: { volume: 100 } },
      { name: "recording_stopped", data: {} },
    ]) {
      assert.ok(
        pushed.some((p) => JSON.stringify(p) === JSON.stringify(want)),
        `${want.name} was pushed`,
      );
    }

    // The stored voice "natural" takes the theme's brand colour as its accent.
    await accentIs(page, "rgb(255, 92, 122)");
    assert.deepEqual(app.errors, []);

    await page.screenshot({ path: join(shots, "main-voices-1040x700.png") });
    await page.setViewportSize({ width: 760, height: 600 });
    await page.screenshot({ path: join(shots, "main-voices-760x600.png") });
    await app.context.close();
  });

  it("switches views from the section bar and remembers the view", async () => {
    const app = await harness.openApp({ storage: { settings: JSON.stringify({ voiceId: "aurora" }) } });
    const { page } = app;
    await page.locator(".card[data-voice=aurora]").waitFor();

    const nav = page.locator("nav.sections");
    await nav.getByRole("button", { name: "Mixer" }).click();
    await page.locator("[data-view=mixer]").waitFor();
    assert.equal(
      await page
        .locator("nav.sections [aria-current=page]")
        .textContent()
        .then((t) => t.trim()),
      "Mixer",
    );
    await nav.getByRole("button", { name: "Mixer" }).click(); // already open: no second usage event
    await nav.getByRole("button", { name: "Recordings" }).click();
    await page.locator("[data-view=recordings]").waitFor();
    await nav.getByRole("button", { name: "Voices" }).click();
    await page.locator("[data-view=voices]").waitFor();

    const events = (await app.named("track_event"))
      .map((c) => c.args)
      .filter((e) => ["mixer_opened", "voice_group_opened"].includes(e.event));
    assert.deepEqual(events, [
      { event: "mixer_opened", props: { from: "tab", voice: "aurora" } },
      { event: "voice_group_opened", props: { group: "All" } },
    ]);

    await nav.getByRole("button", { name: "Community" }).click();
    await page.locator("[data-view=community]").waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("settings")));
    assert.equal(stored.view, "community");
    assert.equal(stored.voiceId, "aurora");
    assert.equal(stored.quality, 1);

    await page.reload();
    await page.locator("[data-view=community]").waitFor();

    // The current voice's colour is the accent.
    await accentIs(page, "rgb(255, 111, 145)");
    await app.context.close();
  });

  it("shows Make a voice and the account button only when the service is configured", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({
        account_state: { ok: { configured: true, google: true, email: "sam@example.com" } },
      }),
    });
    const { page } = app;
    await page.getByRole("button", { name: "Make a voice" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "sam@example.com" }).count(), 1);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await app.context.close();
  });

  it("puts a failure into the error line and reports it once as shown", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ list_devices: { err: "No microphone found" } }),
    });
    const { page } = app;
    const line = page.locator(".error-line [role=alert]");
    await line.waitFor();
    assert.equal(await line.textContent(), "No microphone found");
    await app.waitFor("report_error", 2);
    const reports = (await app.named("report_error")).map((c) => c.args);
    assert.deepEqual(
      reports.sort((a, b) => a.kind.localeCompare(b.kind)),
      [
        { kind: "command", area: "list_devices", error: "No microphone found" },
        { kind: "shown", area: "error_line", error: "No microphone found" },
      ],
    );
    await page.screenshot({ path: join(shots, "main-error-line.png") });

    await page.getByRole("button", { name: "Tell us what happened" }).click();
    await page.getByRole("dialog", { name: "How's Brindlecast working for you?" }).waitFor();
    await app.context.close();
  });

  it("tells the back end about the first launch, then not on a reload", async () => {
    const app = await harness.openApp();
    await app.waitFor("window_ready");
    assert.deepEqual((await app.named("window_ready"))[0].args, { firstLaunch: true });
    assert.equal(await app.page.evaluate(() => localStorage.getItem("opens")), "1");
    await app.page.reload();
    await app.waitFor("window_ready");
    const ready = (await app.named("window_ready")).map((c) => c.args);
    assert.deepEqual(ready, [{ firstLaunch: true }, { firstLaunch: false }]);
    await app.context.close();
  });

  it("falls back to the own voice when the stored one is not downloaded", async () => {
    const app = await harness.openApp({
      storage: { settings: JSON.stringify({ voiceId: "pixie", gate: { enabled: false }, view: "settings" }) },
    });
    const { page } = app;
    await page.locator(".card[data-voice=pixie]").waitFor();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("settings")).voiceId === "natural");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("settings")));
    assert.deepEqual(stored.gate, { enabled: false, sensitivity: 0.5, holdMs: 100 });
    assert.equal(stored.view, "voices");
    assert.equal(await page.locator(".voice-name").textContent(), "Your voice");
    await app.context.close();
  });

  it("reports an error thrown by a script with its file name and line", async () => {
    const app = await harness.openApp();
    const { page } = app;
    await page.route("**/assets/thrower.js", (route) =>
      route.fulfill({ contentType: "text/javascript", body: "// line 1\nthrow new TypeError('kaboom');\n" }),
    );
    await page.locator(".shell").waitFor();
    await page.addScriptTag({ url: "/assets/thrower.js" });
    await app.waitFor("report_error");
    const report = (await app.named("report_error"))[0].args;
    assert.equal(report.kind, "js");
    assert.equal(report.area, "thrower.js:2");
    assert.match(report.error, /^TypeError: kaboom/);
    await app.context.close();
  });

  it("reads the virtual mic again on focus, at most every 10 s", async () => {
    const context = await harness.browser.newContext();
    const calls = [];
    await context.exposeBinding("__bcRecord", (_s, entry) => calls.push(entry));
    const page = await context.newPage();
    await page.clock.install();
    await page.addInitScript(fakeBridge, { answers: baseAnswers() });
    await page.goto(harness.server.url + "/");
    await page.locator(".card").first().waitFor();
    const vmReads = () =>
      page.evaluate(() => window.__bcCalls.filter((c) => c.cmd === "virtual_mic_status").length);
    assert.equal(await vmReads(), 1);
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await focus(); // too soon after start
    assert.equal(await vmReads(), 1);
    await page.clock.fastForward(10_500);
    await focus();
    await focus();
    assert.equal(await vmReads(), 2);
    await page.clock.fastForward(10_500);
    await focus();
    assert.equal(await vmReads(), 3);
    await context.close();
  });

  it("refreshes the voices when the back end says they changed", async () => {
    const app = await harness.openApp();
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await app.waitFor("list_voices");
    await page.evaluate(() => window.__BRINDLECAST__.dispatch("voices_changed", null, null));
    await app.waitFor("list_voices", 2);
    await app.context.close();
  });
});

describe("speak box window", () => {
  it("mounts the speak box only, and follows the main window's voice", async () => {
    const app = await harness.openApp({ label: "speakbox" });
    const box = app.page;
    await box.locator("h1").waitFor();
    assert.equal(await box.locator("h1").textContent(), "Say it in a voice");

    // The main window, in the same profile, picks the speak box's voice.
    const main = await app.open("main", baseAnswers());
    await main.locator(".card[data-voice=titan]").waitFor();
    await box.locator("h1", { hasText: "Say it as Aurora" }).waitFor();
    const stored = await box.evaluate(() => JSON.parse(localStorage.getItem("speakBoxVoice")));
    // The virtual mic's output is chosen by itself, so the speak box speaks to other apps.
    assert.deepEqual(stored, { id: "aurora", name: "Aurora", hasSample: true, toApps: true });

    const boxCalls = (await app.recorded()).filter((c) => c.label === "speakbox").map((c) => c.cmd);
    for (const cmd of ["window_ready", "replay_on", "send_replay", "list_voices"]) {
      assert.ok(!boxCalls.includes(cmd), `speak box sent ${cmd}`);
    }
    await box.setViewportSize({ width: 560, height: 150 });
    await box.screenshot({ path: join(shots, "speakbox.png") });
    await app.context.close();
  });
});

describe("themes", () => {
  const cases = [
    ["paper", "#f7f2ea", "light"],
    ["grape", "#1b1424", "dark"],
    ["sunset", "#07080d", "dark"],
  ];
  for (const [stored, bg, scheme] of cases) {
    it(`starts in the stored theme ${stored}`, async () => {
      const app = await harness.openApp({
        storage: { "theme-v2": stored, settings: JSON.stringify({ voiceId: "titan" }) },
      });
      const { page } = app;
      await page.locator(".card[data-voice=titan]").waitFor();
      const got = await page.evaluate(() => {
        const css = getComputedStyle(document.documentElement);
        return {
          bg: css.getPropertyValue("--bg").trim(),
          scheme: css.colorScheme,
          body: getComputedStyle(document.body).backgroundColor,
        };
      });
      assert.equal(got.bg, bg);
      assert.equal(got.scheme, scheme);
      await page.screenshot({ path: join(shots, `theme-${stored}.png`) });
      await app.context.close();
    });
  }

  it("turns every animation off when reduced motion is asked for", async () => {
    const app = await harness.openApp();
    await app.page.emulateMedia({ reducedMotion: "reduce" });
    await app.page.locator(".card").first().waitFor();
    const durations = await app.page.evaluate(() =>
      [".card", ".shell", ".portrait"].map(
        (sel) => getComputedStyle(document.querySelector(sel)).transitionDuration,
      ),
    );
    assert.deepEqual(durations, ["0s", "0s", "0s"]);
    await app.context.close();
  });

  it("an old theme key migrates, its old default does not", async () => {
    for (const [old, want] of [
      ["grape", "grape"],
      ["lagoon", "midnight"],
    ]) {
      const app = await harness.openApp({ storage: { theme: old } });
      await app.page.locator(".shell").waitFor();
      assert.equal(await app.page.evaluate(() => document.documentElement.dataset.theme), want);
      assert.equal(await app.page.evaluate(() => localStorage.getItem("theme-v2")), null);
      await app.context.close();
    }
  });
});

describe("pictures", () => {
  it("shrinks a wide picture to its centred square", async () => {
    const page = await harness.browser.newPage();
    await page.route("**/src/shrink.js", (route) =>
      route.fulfill({
        contentType: "text/javascript",
        body: readFileSync(join(here, "..", "src/lib/art/shrink.js")),
      }),
    );
    await page.goto(harness.server.url + "/");
    const got = await page.evaluate(async () => {
      const { shrinkPicture } = await import("/src/shrink.js");
      // 1000 x 600: red bands of 200 px left and right, green in the middle.
      const c = document.createElement("canvas");
      c.width = 1000;
      c.height = 600;
      const g = c.getContext("2d");
      g.fillStyle = "#ff0000";
      g.fillRect(0, 0, 1000, 600);
      g.fillStyle = "#00ff00";
      g.fillRect(200, 0, 600, 600);
      const png = await new Promise((r) => c.toBlob(r, "image/png"));
      const jpeg = await shrinkPicture(png);
      const img = await createImageBitmap(new Blob([jpeg], { type: "image/jpeg" }));
      const out = document.createElement("canvas");
      out.width = img.width;
      out.height = img.height;
      const o = out.getContext("2d");
      o.drawImage(img, 0, 0);
      const px = (x, y) => Array.from(o.getImageData(x, y, 1, 1).data.slice(0, 3));
      let failed = null;
      try {
        await shrinkPicture(new Blob(["not a picture"], { type: "image/png" }));
      } catch (e) {
        failed = e;
      }
      return {
        w: img.width,
        h: img.height,
        soi: [jpeg[0], jpeg[1]],
        left: px(2, 128),
        right: px(253, 128),
        failed,
      };
    });
    assert.equal(got.w, 256);
    assert.equal(got.h, 256);
    assert.deepEqual(got.soi, [0xff, 0xd8]);
    // No red band survives the crop.
    for (const p of [got.left, got.right]) assert.ok(p[0] < 40 && p[1] > 200, `pixel ${p}`);
    assert.equal(got.failed, "That file couldn't be opened as a picture. Try a JPEG or PNG.");
    await page.close();
  });
});
