// Feedback, the ask card and the update card in Chromium with the test shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

const FEEDBACK = "How's Brindlecast working for you?";

async function ready(app) {
  await app.page.locator(".card[data-voice=titan]").waitFor();
}

describe("feedback dialog", () => {
  it("enables Send by its rules, sends the kinds only for a wanted voice, and closes itself", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ send_feedback: { hold: true } }),
      clock: true,
    });
    const { page } = app;
    await ready(app);
    await page.getByRole("button", { name: "Send feedback" }).click();
    const dialog = page.getByRole("dialog", { name: FEEDBACK });
    const send = dialog.getByRole("button", { name: "Send" });
    assert.equal(await send.isDisabled(), true);
    await dialog.getByLabel("What happened? (optional)").fill("   ");
    assert.equal(await send.isDisabled(), true);
    const want = dialog.getByRole("radio", { name: "I didn't find a voice I want" });
    await want.click();
    assert.equal(await send.isDisabled(), false);
    await dialog.getByText("What kind of voice?").waitFor();
    await dialog.getByRole("button", { name: "Robot" }).click();
    await dialog.getByRole("button", { name: "Old" }).click();
    assert.equal(
      await dialog.getByLabel("Describe it (optional)").getAttribute("placeholder"),
      "e.g. a raspy old wizard, a calm robot, a cheerful anime girl, or a voice like a character you love",
    );
    await page.screenshot({ path: join(shots, "feedback-want.png") });
    await want.click(); // clicking the chosen one clears it
    assert.equal(await send.isDisabled(), true);
    await dialog.getByRole("radio", { name: "Something else" }).click();
    assert.equal(await dialog.getByText("What kind of voice?").count(), 0);
    await dialog.getByLabel("What happened? (optional)").fill("It hums");
    await send.click();

    // while it sends, nothing closes it
    await dialog.getByRole("button", { name: "Sending…" }).waitFor();
    assert.equal(await dialog.getByLabel("Close").isDisabled(), true);
    await page.keyboard.press("Escape");
    await page.mouse.click(8, 690);
    assert.equal(await dialog.count(), 1);
    assert.deepEqual(await app.args("send_feedback"), [
      { choice: "other", text: "It hums", trigger: "sidebar", wanted: [], shownError: null },
    ]);
    await app.settle("send_feedback", { ok: null });
    await dialog.getByText("Thanks!").waitFor();
    await dialog.getByText("We read every one of these.").waitFor();
    await page.clock.fastForward(1300);
    assert.equal(await dialog.count(), 1);
    await page.clock.fastForward(200);
    await dialog.waitFor({ state: "detached" });
    await app.context.close();
  });

  it("keeps what was typed after a failure and sends again", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({
        send_feedback: { err: "Couldn't send it. Check your connection and try again." },
      }),
    });
    const { page } = app;
    await ready(app);
    await page.getByRole("button", { name: "Send feedback" }).click();
    const dialog = page.getByRole("dialog", { name: FEEDBACK });
    await dialog.getByRole("radio", { name: "Too much delay, or it crackles" }).click();
    await dialog.getByLabel("What happened? (optional)").fill("Crackles on Zoom");
    await dialog.getByLabel("What happened? (optional)").press("Control+Enter");
    await dialog
      .getByRole("alert")
      .getByText("Couldn't send it. Check your connection and try again.")
      .waitFor();
    assert.equal(await dialog.getByLabel("What happened? (optional)").inputValue(), "Crackles on Zoom");
    await page.evaluate(() => window.__bcAnswer("send_feedback", { ok: null }));
    await dialog.getByRole("button", { name: "Send" }).click();
    await dialog.getByText("Thanks!").waitFor();
    assert.equal((await app.args("send_feedback")).length, 2);
    await app.context.close();
  });

  it("asks for a voice from the Voices screen: a kind alone is enough", async () => {
    const app = await harness.openApp({ answers: baseAnswers({ send_feedback: { ok: null } }) });
    const { page } = app;
    await ready(app);
    await page.getByRole("button", { name: /Request a voice/ }).click();
    const dialog = page.getByRole("dialog", { name: "Request a voice" });
    await dialog.getByText("Describe the voice you want.", { exact: false }).waitFor();
    assert.equal(await dialog.getByRole("radio").count(), 0);
    assert.equal(await dialog.locator("textarea").evaluate((t) => t === document.activeElement), true);
    await dialog.getByLabel("Which voice?").waitFor();
    const send = dialog.getByRole("button", { name: "Send" });
    assert.equal(await send.isDisabled(), true);
    await dialog.getByRole("button", { name: "Monster or demon" }).click();
    await send.click();
    await dialog.getByText("We pick the next voices from these requests.").waitFor();
    assert.deepEqual(await app.args("send_feedback"), [
      { choice: "want_voices", text: "", trigger: "request_grid", wanted: ["monster"], shownError: null },
    ]);
    await app.context.close();
  });

  it("carries the error line when opened from it", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ start: { err: "No microphone found" }, send_feedback: { ok: null } }),
      storage: { vmAutoAsked: "1" },
    });
    const { page } = app;
    await ready(app);
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByText("No microphone found").waitFor();
    await page.getByRole("button", { name: "Tell us what happened" }).click();
    const dialog = page.getByRole("dialog", { name: FEEDBACK });
    await dialog.getByLabel("What happened? (optional)").fill("It won't start");
    await dialog.getByRole("button", { name: "Send" }).click();
    await dialog.getByText("Thanks!").waitFor();
    assert.deepEqual((await app.args("send_feedback"))[0], {
      choice: "none",
      text: "It won't start",
      trigger: "voice_error",
      wanted: [],
      shownError: "No microphone found",
    });
    await app.context.close();
  });
});

describe("ask card", () => {
  const CARD = "How's it going so far?";

  it("shows 20 s after a later launch, and Not now puts it away for good", async () => {
    const app = await harness.openApp({ storage: { opens: "2" }, clock: true });
    const { page } = app;
    await ready(app);
    // the stopped clock starts 10 s after the page did
    await page.clock.fastForward(8_000);
    assert.equal(await page.getByRole("region", { name: CARD }).count(), 0);
    await page.clock.fastForward(3_000);
    const card = page.getByRole("region", { name: CARD });
    await card.waitFor();
    await page.screenshot({ path: join(shots, "ask-card.png") });
    await card.getByRole("button", { name: "Not now" }).click();
    await card.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => localStorage.getItem("feedbackAsked")), "1");
    await app.context.close();
  });

  it("on the first launch waits for a stop more than two minutes after start", async () => {
    const app = await harness.openApp({
      storage: { settings: JSON.stringify({ voiceId: "titan" }), vmAutoAsked: "1" },
      clock: true,
    });
    const { page } = app;
    await ready(app);
    const toggle = async (name) => {
      await page.getByRole("button", { name }).click();
      await page.getByRole("button", { name: name === "Turn on" ? "Turn off" : "Turn on" }).waitFor();
    };
    await toggle("Turn on");
    await page.clock.fastForward(100_000);
    await toggle("Turn off");
    await page.clock.fastForward(30_000);
    assert.equal(await page.getByRole("region", { name: CARD }).count(), 0);
    await toggle("Turn on");
    await toggle("Turn off"); // 130 s after start
    const card = page.getByRole("region", { name: CARD });
    await card.getByRole("button", { name: "Tell us" }).click();
    await page.getByRole("dialog", { name: FEEDBACK }).waitFor();
    assert.equal(await card.count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("feedbackAsked")), "1");
    await app.context.close();
  });
});

describe("update card", () => {
  const UPDATE = { version: "0.2.0", current: "0.1.56", notes: "Quicker voices.", date: "2026-12-01" };

  it("appears after the automatic check, shows the download and drops the update when it fails", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ check_update: { ok: UPDATE }, install_update: { hold: true } }),
      clock: true,
    });
    const { page } = app;
    await ready(app);
    await page.clock.fastForward(3_100);
    assert.deepEqual(await app.args("check_update"), [{ manual: false }]);
    const card = page.getByRole("region", { name: "Update available" });
    await card.getByText("Brindlecast 0.2.0 is available").waitFor();
    await card.getByText("Quicker voices.").waitFor();
    await page.getByRole("button", { name: "Settings, update available" }).waitFor();
    await card.getByRole("button", { name: "Update & restart" }).click();
    await app.waitFor("install_update");
    await card.getByRole("button", { name: "Updating…" }).waitFor();
    assert.equal(await card.getByRole("button", { name: "Later" }).count(), 0);
    const text = () => card.locator("p").innerText();
    await card.getByText("Downloading · 0% The app restarts by itself when it's done.").waitFor();
    await app.dispatch("update_progress", { downloaded: 50, total: 200 });
    await card.getByText("Downloading · 25% The app restarts by itself when it's done.").waitFor();
    await page.screenshot({ path: join(shots, "update-card.png") });
    for (const total of [null, 0]) {
      await app.dispatch("update_progress", { downloaded: 90, total });
      await card.getByText("Downloading…", { exact: false }).waitFor();
      assert.match(await text(), /^Downloading… The app/);
    }
    await app.settle("install_update", { err: "The update didn't install: no space left" });
    await card.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor();
    await app.context.close();
  });

  it("goes away with Later, and a failed automatic check shows nothing", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ check_update: { ok: UPDATE } }),
      clock: true,
    });
    const { page } = app;
    await ready(app);
    await page.clock.fastForward(3_100);
    const card = page.getByRole("region", { name: "Update available" });
    await card.getByRole("button", { name: "Later" }).click();
    await card.waitFor({ state: "detached" });
    // the update is still known to Settings
    await page.getByRole("button", { name: "Settings, update available" }).waitFor();
    await app.context.close();

    const failing = await harness.openApp({
      answers: baseAnswers({ check_update: { err: "offline" } }),
      clock: true,
    });
    await ready(failing);
    await failing.page.clock.fastForward(3_100);
    await failing.waitFor("check_update");
    await failing.page.clock.runFor(100);
    assert.equal(await failing.page.getByText("offline").count(), 0);
    assert.equal(await failing.page.getByRole("region", { name: "Update available" }).count(), 0);
    await failing.context.close();
  });

  it("lives in Settings as the Updates row: manual checks, the found update and its download", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ check_update: { hold: true }, install_update: { hold: true } }),
    });
    const { page } = app;
    await ready(app);
    await app.settle("check_update", { ok: null }); // the automatic check, 3 s after start
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const row = page.locator(".updates");
    await row.getByText("Version 0.1.56", { exact: true }).waitFor();
    await row.getByRole("button", { name: "Check for updates" }).click();
    await row.getByRole("button", { name: "Checking…" }).waitFor();
    assert.deepEqual((await app.args("check_update")).at(-1), { manual: true });
    await app.settle("check_update", { ok: null });
    await row.getByText("You're up to date (version 0.1.56).").waitFor();

    await row.getByRole("button", { name: "Check for updates" }).click();
    await app.settle("check_update", { err: "The update server didn't answer." });
    await row.getByRole("alert").getByText("The update server didn't answer.").waitFor();
    await row.getByText("Version 0.1.56", { exact: true }).waitFor();

    await row.getByRole("button", { name: "Check for updates" }).click();
    await app.settle("check_update", { ok: UPDATE });
    await row.getByText("Version 0.2.0 is available. You have 0.1.56.").waitFor();
    await row.getByText("Quicker voices.").waitFor();
    // Settings is open: the card waits until it closes
    assert.equal(await page.getByRole("region", { name: "Update available" }).count(), 0);
    await row.getByRole("button", { name: "Update & restart" }).click();
    await app.waitFor("install_update");
    await row.getByText("Downloading version 0.2.0 · 0%").waitFor();
    await app.dispatch("update_progress", { downloaded: 10, total: null });
    await row.getByText("Downloading version 0.2.0…").waitFor();
    assert.equal(await row.locator(".bar.unknown").count(), 1);
    await page.screenshot({ path: join(shots, "settings-updates-row.png") });
    await app.settle("install_update", { err: "The update didn't install: no space left" });
    await row.getByRole("alert").getByText("The update didn't install: no space left").waitFor();
    await row.getByRole("button", { name: "Check for updates" }).waitFor();
    await app.context.close();
  });

  it("comes back after Later when a manual check finds the update again", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({
        check_update: { ok: UPDATE },
        install_update: { err: "The update didn't install: offline" },
      }),
    });
    const { page } = app;
    await ready(app);
    const card = page.getByRole("region", { name: "Update available" });
    await card.getByRole("button", { name: "Later" }).click();
    await card.waitFor({ state: "detached" });
    // the failed installation forgets the update; the next manual check finds it again
    await page.getByRole("button", { name: "Settings, update available" }).click();
    const row = page.locator(".updates");
    await row.getByRole("button", { name: "Update & restart" }).click();
    await row.getByRole("button", { name: "Check for updates" }).click();
    await row.getByText("Version 0.2.0 is available. You have 0.1.56.").waitFor();
    await page.keyboard.press("Escape");
    await card.getByText("Brindlecast 0.2.0 is available").waitFor();
    await app.context.close();
  });
});
