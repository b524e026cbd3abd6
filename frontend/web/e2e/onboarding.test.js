// The first launch's welcome in Chromium with the test shell and a stopped clock.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

const FIRST = { onboarded: "" }; // a fresh profile: the launch counter becomes 1
const VM_MISSING = {
  supported: true,
  installed: false,
  outputId: null,
  outputName: null,
  micName: "Brindlecast Microphone",
  provider: "PipeWire",
};

const events = async (app, name) =>
  (await app.args("track_event")).filter((e) => e.event === name).map((e) => e.props);

describe("onboarding", () => {
  it("skipped at once: empty answers, no microphone report, and never again", async () => {
    const app = await harness.openApp({ storage: FIRST, clock: true });
    const { page } = app;
    const welcome = page.getByRole("dialog", { name: "Welcome to Brindlecast" });
    await welcome.getByRole("heading", { name: "What brings you to Brindlecast?" }).waitFor();
    await page.screenshot({ path: join(shots, "onboarding-reasons.png") });
    assert.equal(await welcome.getByRole("progressbar", { name: "Step 1 of 3" }).count(), 1);
    assert.equal((await welcome.locator(".next").textContent()).trim(), "Not sure, continue");
    await page.keyboard.press("Escape");
    await app.waitFor("onboarding_answered");
    assert.deepEqual(await app.args("onboarding_answered"), [
      { how: "skipped", step: 0, reasons: [], wanted: [], specific: "", picked: null, suggested: [] },
    ]);
    assert.deepEqual(await events(app, "onboarding_step"), [{ step: 0, name: "reasons" }]);
    assert.deepEqual(await events(app, "onboarding_mic"), []);
    await page.clock.fastForward(300);
    await welcome.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => localStorage.getItem("onboarded")), "1");

    await page.reload();
    await page.locator(".card[data-voice=titan]").waitFor();
    assert.equal(await welcome.count(), 0);
    await app.context.close();
  });

  it("walks the three steps with its guard, keys, guides and microphone check", async () => {
    const app = await harness.openApp({
      storage: FIRST,
      clock: true,
      answers: baseAnswers({ virtual_mic_status: { ok: VM_MISSING }, install_virtual_mic: { hold: true } }),
    });
    const { page } = app;
    const welcome = page.getByRole("dialog", { name: "Welcome to Brindlecast" });
    await welcome.getByRole("heading", { name: "What brings you to Brindlecast?" }).waitFor();
    await welcome.getByRole("button", { name: /Calls & meetings/ }).click();
    await welcome.getByRole("button", { name: /Gaming/ }).click();
    await welcome.getByText("2 selected").waitFor();
    const next = welcome.getByRole("button", { name: "Continue" });
    await next.click();
    await next.click(); // within 450 ms: no second step
    await welcome.getByRole("heading", { name: "What are you interested in?" }).waitFor();
    assert.equal(await welcome.getByRole("progressbar", { name: "Step 2 of 3" }).count(), 1);
    await page.clock.fastForward(500);

    await welcome.getByRole("button", { name: /^Deep/ }).click();
    await welcome.getByRole("button", { name: /^Robot/ }).click();
    const specific = welcome.getByPlaceholder("A deep movie narrator, a cute anime girl, a goblin…");
    await specific.fill("  a calm pirate  ");
    await specific.press("Escape"); // typing, not skipping
    assert.equal(await welcome.count(), 1);
    await specific.press("Enter");
    await welcome.getByRole("heading", { name: "Let's connect your voice to your apps" }).waitFor();
    assert.deepEqual(
      (await events(app, "onboarding_step")).map((e) => e.name),
      ["reasons", "interests", "mic"],
    );

    // the guide the first fitting reason suggests, until the user taps another
    const guide = welcome.locator(".guide");
    assert.equal(
      (await guide.innerText()).replace(/\s+/g, " ").trim(),
      "In Zoom, open Settings › Audio › Microphone and choose Brindlecast Microphone ▾",
    );
    await welcome.getByRole("button", { name: "OBS" }).click();
    await guide.getByText("Sources › + › Audio Input Capture › Device").waitFor();

    // the microphone check for the system default, then for the chosen microphone
    await app.waitFor("mic_check_start");
    assert.deepEqual(await app.args("mic_check_start"), [{ inputId: null }]);
    await welcome.getByRole("heading", { name: "Say hello" }).waitFor();
    await app.dispatch("mic_level", 0.04);
    await app.dispatch("mic_level", 0.36);
    await welcome.getByRole("heading", { name: "We can hear you" }).waitFor();
    // 0.5 × (0.5 × 0.2) + 0.5 × 0.6 = 0.35, and 0.35 × 18 = 6.3: bars 0 to 6 lit
    assert.equal(await welcome.locator(".meter .lit").count(), 7);
    await welcome.getByLabel("Microphone").selectOption("in-1");
    await app.waitFor("mic_check_start", 2);
    const order = (await app.recorded()).map((c) => c.cmd).filter((c) => c.startsWith("mic_check"));
    assert.deepEqual(order, ["mic_check_start", "mic_check_stop", "mic_check_start"]);
    assert.deepEqual((await app.args("mic_check_start"))[1], { inputId: "in-1" });
    assert.equal(await welcome.locator(".meter .lit").count(), 0);
    await app.dispatch("mic_level_error", "The microphone stopped");
    await welcome.getByText("The microphone stopped").waitFor();

    // the virtual mic is set up from here without opening the guide
    await welcome.getByRole("button", { name: "Add it" }).click();
    await welcome.getByRole("button", { name: "Adding…" }).waitFor();
    assert.deepEqual(await app.args("install_virtual_mic"), [{ reinstall: false, from: "onboarding" }]);
    await page.screenshot({ path: join(shots, "onboarding-mic.png") });
    await app.settle("install_virtual_mic", { err: "User cancelled the prompt" });
    await welcome.getByRole("button", { name: "Add it" }).waitFor();

    await welcome.getByRole("button", { name: "Start using Brindlecast" }).click();
    await app.waitFor("onboarding_answered");
    assert.deepEqual(await app.args("onboarding_answered"), [
      {
        how: "done",
        step: 2,
        reasons: ["calls", "gaming"],
        wanted: ["deep", "robot"],
        specific: "a calm pirate",
        picked: null,
        suggested: [],
      },
    ]);
    assert.deepEqual(await events(app, "onboarding_mic"), [
      {
        how: "done",
        heard: true,
        mic_error: true,
        mic_changed: true,
        vm_supported: true,
        vm_installed: false,
        setup_clicked: true,
        app_shown: "obs",
        app_tapped: "obs",
      },
    ]);
    await page.clock.fastForward(300);
    await welcome.waitFor({ state: "detached" });
    assert.equal((await app.recorded()).filter((c) => c.cmd === "mic_check_stop").length, 2);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("interests"))), {
      reasons: ["calls", "gaming"],
      wanted: ["deep", "robot"],
    });
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("settings")).inputId), "in-1");
    assert.equal(await app.page.getByRole("dialog", { name: "Get other apps to hear you" }).count(), 0);
    await app.context.close();
  });

  it("shows for ?demo=onboarding even after it was done", async () => {
    const app = await harness.openApp();
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    assert.equal(await page.getByRole("dialog", { name: "Welcome to Brindlecast" }).count(), 0);
    await page.goto(page.url() + "?demo=onboarding");
    await page.getByRole("dialog", { name: "Welcome to Brindlecast" }).waitFor();
    await app.context.close();
  });
});
