// The virtual microphone guide in Chromium, with the test shell and a stopped clock.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

const CHECK = { driver: true, micListed: true, micAccess: null, desktopAppsAccess: null };

async function events(app, name) {
  return (await app.args("track_event")).filter((e) => e.event === name).map((e) => e.props);
}

// The way a user reaches it from the top bar: feedback, "can't hear", then the tip's link.
async function openGuide(app) {
  const { page } = app;
  await page.locator(".card[data-voice=titan]").waitFor();
  await page.getByRole("button", { name: "Send feedback" }).click();
  await page.getByRole("radio", { name: "Discord or my game can't hear the voice" }).click();
  await page.getByRole("button", { name: "Check each step" }).click();
  const dialog = page.getByRole("dialog", { name: "Get other apps to hear you" });
  await dialog.waitFor();
  return dialog;
}

describe("virtual mic guide", () => {
  it("says Checking… and Install until the first check answers, then follows it", async () => {
    const app = await harness.openApp({ answers: baseAnswers({ virtual_mic_check: { hold: true } }) });
    const dialog = await openGuide(app);
    const step1 = dialog.locator("[data-step='1']");
    await step1.getByText("Checking…").waitFor();
    assert.equal((await step1.getByRole("button").textContent()).trim(), "Install");
    assert.equal(
      await app.page.getByRole("dialog", { name: "How's Brindlecast working for you?" }).count(),
      0,
    );
    await app.settle("virtual_mic_check", { ok: CHECK });
    await step1.getByText("PipeWire is on this computer.").waitFor();
    assert.equal((await step1.getByRole("button").textContent()).trim(), "Reinstall");
    assert.equal((await step1.locator(".mark").textContent()).trim(), "✓");
    assert.deepEqual(await events(app, "virtual_mic_guide_opened"), [{ from: "feedback" }]);
    await app.context.close();
  });

  it("reads each listening answer as the user sees it", async () => {
    const app = await harness.openApp({ answers: baseAnswers({ virtual_mic_check: { ok: CHECK } }) });
    const { page } = app;
    const dialog = await openGuide(app);
    const step3 = dialog.locator("[data-step='3']");
    const cases = [
      [{ ok: null }, "not_listed", "Other apps can't see the virtual mic right now. Reinstall it.", "!"],
      [{ ok: 0.02 }, "heard", "Heard you through “Brindlecast Microphone”. Brindlecast's side works.", "✓"],
      [
        { ok: 0.019 },
        "silent",
        "Nothing came through. Check that your real mic is picked under Microphone and that you talked during the test.",
        "!",
      ],
      [{ err: "no sound server" }, "error", "The test didn't run: no sound server", "!"],
    ];
    let first = true;
    for (const [answer, state, text, mark] of cases) {
      await page.evaluate(() => window.__bcAnswer("virtual_mic_listen", { hold: true }));
      await step3.getByRole("button", { name: first ? "Test" : "Test again" }).click();
      first = false;
      await step3.getByText("Listening… say something now").waitFor();
      assert.equal(await step3.getByRole("button", { name: "Listening…" }).isDisabled(), true);
      const checks = (await app.named("virtual_mic_check")).length;
      await app.settle("virtual_mic_listen", answer);
      await step3.locator(`[data-test=${state}]`).waitFor();
      assert.equal((await step3.locator(".text").innerText()).trim(), text);
      assert.equal((await step3.locator(".mark").textContent()).trim(), mark);
      // the checks follow a test at once
      await page.waitForFunction(
        (n) => window.__bcCalls.filter((c) => c.cmd === "virtual_mic_check").length > n,
        checks,
      );
    }
    await page.screenshot({ path: join(shots, "guide-test-error.png") });
    await app.context.close();
  });

  it("sends one closed event however it closes, and only tab changes as app events", async () => {
    const ways = [
      ["Escape", (page) => page.keyboard.press("Escape")],
      ["backdrop", (page) => page.mouse.click(8, 690)],
      [
        "×",
        (page) =>
          page.getByRole("dialog", { name: "Get other apps to hear you" }).getByLabel("Close").click(),
      ],
      ["Done", (page) => page.getByRole("button", { name: "Done" }).click()],
      ["Tell us", (page) => page.getByRole("button", { name: "Still not heard? Tell us" }).click()],
    ];
    for (const [way, close] of ways) {
      const app = await harness.openApp({ answers: baseAnswers({ virtual_mic_check: { ok: CHECK } }) });
      const { page } = app;
      const dialog = await openGuide(app);
      await dialog.locator("[data-step='1']").getByText("PipeWire is on this computer.").waitFor();
      if (way === "Escape") {
        await dialog.getByRole("tab", { name: "Discord" }).click(); // already chosen
        await dialog.getByRole("tab", { name: "A game" }).click();
        await dialog.locator(".path").getByText("Voice chat input device").waitFor();
        assert.equal(
          (await dialog.locator(".path").innerText()).trim(),
          "Settings › Audio › Voice chat input device",
        );
        await dialog
          .getByText("No microphone setting in the game? It uses your system default mic", { exact: false })
          .waitFor();
        await page.screenshot({ path: join(shots, "guide.png") });
      }
      await close(page);
      await dialog.waitFor({ state: "detached" });
      const closed = await events(app, "virtual_mic_guide_closed");
      assert.equal(closed.length, 1, way);
      assert.deepEqual(
        closed[0],
        {
          from: "feedback",
          app: way === "Escape" ? "game" : "discord",
          driver: true,
          mic_listed: true,
          voice_on: false,
          // the page picks the virtual mic's output while the voice is off and none was picked
          to_apps: true,
          test: "idle",
        },
        way,
      );
      assert.deepEqual(await events(app, "virtual_mic_guide_app"), way === "Escape" ? [{ app: "game" }] : []);
      if (way === "Tell us") {
        // back in feedback, "can't hear" picked, without the tip that leads to the guide
        const fb = page.getByRole("dialog", { name: "How's Brindlecast working for you?" });
        await fb.waitFor();
        assert.equal(
          await fb
            .getByRole("radio", { name: "Discord or my game can't hear the voice" })
            .getAttribute("aria-checked"),
          "true",
        );
        assert.equal(await fb.getByRole("button", { name: "Check each step" }).count(), 0);
      }
      await app.context.close();
    }
  });

  it("checks every 2.5 s while open and never after it closed", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ virtual_mic_check: { ok: CHECK } }),
      clock: true,
    });
    const { page } = app;
    await openGuide(app);
    const checks = async () => (await app.named("virtual_mic_check")).length;
    assert.equal(await checks(), 1);
    await page.clock.fastForward(2600);
    await page.clock.fastForward(2600);
    assert.equal(await checks(), 3);
    await page.getByRole("button", { name: "Done" }).click();
    await page.clock.fastForward(10_000);
    assert.equal(await checks(), 3);
    await app.context.close();
  });

  it("on Windows reads the microphone permissions in a fifth step", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ virtual_mic_check: { hold: true }, virtual_mic_listen: { ok: null } }),
      userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15",
    });
    const { page } = app;
    const dialog = await openGuide(app);
    const step5 = dialog.locator("[data-step='5']");
    await step5.getByText("Windows lets apps use the microphone").waitFor();
    await dialog
      .getByText(
        "Other apps see the virtual mic while Brindlecast is open. It's silent until your voice is on.",
      )
      .waitFor();
    const cases = [
      [{ micAccess: null, desktopAppsAccess: null }, "5", "Couldn't read this setting."],
      [
        { micAccess: false, desktopAppsAccess: true },
        "!",
        "Microphone access is off, so no app can hear any mic.",
      ],
      [
        { micAccess: true, desktopAppsAccess: false },
        "!",
        "“Let desktop apps access your microphone” is off.",
      ],
      [{ micAccess: true, desktopAppsAccess: null }, "✓", "Microphone access is on."],
    ];
    for (const [perms, mark, text] of cases) {
      await app.settle("virtual_mic_check", { ok: { driver: true, micListed: true, ...perms } });
      await step5.getByText(text, { exact: false }).waitFor();
      assert.equal((await step5.locator(".mark").textContent()).trim(), mark, text);
      await page.evaluate(() => window.__bcAnswer("virtual_mic_check", { hold: true }));
      await dialog.locator("[data-step='3'] button").click(); // a test checks again at its end
    }
    await dialog
      .locator("[data-step='3']")
      .getByText("Other apps can't see the virtual mic right now. Restart Brindlecast, or reinstall it.")
      .waitFor();
    await step5.getByRole("button", { name: "Open settings" }).click();
    await app.waitFor("open_mic_privacy");
    await app.context.close();
  });

  it("turns the voice on, then sends it to the virtual mic", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ virtual_mic_check: { ok: CHECK }, start: { hold: true } }),
      storage: {
        settings: JSON.stringify({ voiceId: "titan", outputId: "out-1", outputPicked: true }),
        vmAutoAsked: "1",
      },
    });
    const { page } = app;
    const dialog = await openGuide(app);
    const step2 = dialog.locator("[data-step='2']");
    await step2.getByRole("button", { name: "Turn voice on" }).click();
    await step2.getByRole("button", { name: "Starting…" }).waitFor();
    assert.equal(await dialog.locator("[data-step='1'] button").isDisabled(), true);
    await app.settle("start", { ok: null });
    await step2.getByRole("button", { name: "Send to virtual mic" }).click();
    // the running voice restarts into the virtual mic's output
    await app.waitFor("start", 2);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("settings")).outputId === "out-vm");
    assert.equal(
      await app.page.evaluate(() => JSON.parse(localStorage.getItem("settings")).outputPicked),
      true,
    );
    await app.settle("start", { ok: null });
    await step2.locator(".mark").getByText("✓").waitFor();
    assert.equal(await step2.getByRole("button").count(), 0);
    await app.context.close();
  });
});
