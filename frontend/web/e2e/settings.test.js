// The Settings dialog and its key sections against the test shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";
import { faintTexts, overflowing } from "./readable.js";

const harness = useHarness();

const CONTROL = {
  enabled: true,
  audio: false,
  port: 59129,
  token: "abcdef0123456789",
  listening: true,
  error: null,
  file: "/home/u/.local/share/brindlecast/control.json",
};

const open = (extra = {}, opts = {}) =>
  harness.openApp({
    answers: baseAnswers({
      toggle_hotkey: { ok: true },
      speak_box_key: { ok: true },
      recordings_folder: { ok: { display: "~/Music/Brindlecast", custom: false } },
      api_settings: { ok: CONTROL },
      ...extra,
    }),
    ...opts,
  });

const dialog = (page) => page.getByRole("dialog", { name: "Settings" });
const openSettings = async (page) => {
  await page.getByRole("button", { name: "Settings" }).click();
  await dialog(page).waitFor();
  return dialog(page);
};
const tab = (d, name) => d.locator("nav").getByRole("button", { name, exact: true });

describe("settings", () => {
  it("opens on the tab shown last; no Account tab without the service; the folder row", async () => {
    const app = await open({
      recordings_choose_folder: { err: "Recordings can't be saved there: read-only" },
    });
    const { page } = app;
    let d = await openSettings(page);
    await app.waitFor("api_settings");
    await app.waitFor("virtual_mic_status", 2);
    assert.deepEqual(await d.locator("nav .tab").allTextContents(), [
      "General",
      "Audio",
      "Keys",
      "Connections",
      "Help & privacy",
    ]);
    await d.locator("nav").getByText("Version 0.1.56").waitFor();
    assert.equal(await d.getByRole("heading", { name: "Updates" }).count(), 1);
    await d.getByText("Saved in ~/Music/Brindlecast (default)").waitFor();
    assert.equal(await d.getByRole("button", { name: "Use default" }).count(), 0);
    await d.getByRole("button", { name: "Change…" }).click();
    await d.getByRole("alert").filter({ hasText: "Recordings can't be saved there: read-only" }).waitFor();
    await d.getByText("Saved in ~/Music/Brindlecast (default)").waitFor();

    // Colours apply at once and are kept.
    await d.getByRole("radio", { name: "Paper" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "paper");
    assert.equal(await page.evaluate(() => localStorage.getItem("theme-v2")), "paper");

    await tab(d, "Connections").click();
    await d.getByText("abcdef••••••••••••").waitFor();
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    d = await openSettings(page);
    await d.getByRole("heading", { name: "Connections" }).waitFor();
    // A click outside the panel closes it too.
    await page.mouse.click(5, 5);
    await dialog(page).waitFor({ state: "detached" });
  });

  it("shows the Account tab when the service is there, and signs out", async () => {
    const app = await open({
      account_state: { ok: { configured: true, google: false, email: "bo@example.com" } },
    });
    const { page } = app;
    const d = await openSettings(page);
    await tab(d, "Account").click();
    await d.getByText("bo@example.com").waitFor();
    await d.getByRole("button", { name: "Sign out" }).click();
    await d.getByText("Not signed in").waitFor();
    await d.getByRole("button", { name: "Sign in" }).waitFor();
    assert.equal((await app.named("sign_out")).length, 1);
  });

  it("captures keys: Escape ends only the capture; other apps get Ctrl+Shift+V; refusals show", async () => {
    const app = await open();
    const { page } = app;
    await app.waitFor("toggle_hotkey");
    assert.deepEqual((await app.args("toggle_hotkey"))[0], { key: null });
    assert.deepEqual((await app.args("speak_box_key"))[0], { key: "Control+Alt+KeyV" });
    const d = await openSettings(page);
    await tab(d, "Keys").click();
    const toggle = d.locator("section", { has: page.getByRole("heading", { name: "Start/stop key" }) });
    await toggle.getByRole("button", { name: "Change" }).click();
    await toggle.getByText("Press a key or combination. Esc cancels.").waitFor();
    // The program's global keys are let go for exactly as long as the capture runs.
    await app.waitFor("hotkeys_paused");
    assert.deepEqual(await app.args("hotkeys_paused"), [{ paused: true }]);
    await page.keyboard.press("Escape");
    await toggle.getByRole("button", { name: "Change" }).waitFor();
    await app.waitFor("hotkeys_paused", 2);
    assert.deepEqual((await app.args("hotkeys_paused")).at(-1), { paused: false });
    assert.ok(await dialog(page).isVisible());

    await toggle.getByRole("switch", { name: "Start/stop key in other apps" }).click({ force: true });
    await toggle
      .getByText("Ctrl+Shift+V works everywhere. Choose Change to pick another (it needs a modifier).")
      .waitFor();
    assert.deepEqual((await app.args("toggle_hotkey")).at(-1), { key: "Control+Shift+KeyV" });
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("toggleKey"))), {
      combo: "Control+Shift+KeyV",
      global: true,
    });

    // A plain key will not do while the key works in other apps.
    await toggle.getByRole("button", { name: "Change" }).click();
    await page.keyboard.press("KeyJ");
    await toggle.getByText("To work in other apps the key needs Ctrl, Alt, Shift or").waitFor();
    await page.keyboard.press("Shift");
    await page.evaluate(() => window.__bcAnswer("toggle_hotkey", { ok: false }));
    await page.keyboard.press("Shift+F5");
    await toggle.getByText("Shift+F5 is taken by another app. Choose Change to pick another key.").waitFor();
    assert.deepEqual((await app.args("toggle_hotkey")).at(-1), { key: "Shift+F5" });
    await d.locator("nav .tab", { hasText: "Keys" }).locator(".dot").waitFor();

    // The speak box key off sends no key; the answer clears the failure.
    const speak = d.locator("section", { has: page.getByRole("heading", { name: "Say it from any app" }) });
    await speak.getByRole("switch", { name: "Say it from any app" }).click({ force: true });
    await page.waitForFunction(() =>
      window.__bcCalls.some((c) => c.cmd === "speak_box_key" && c.args.key === null),
    );
    await page.screenshot({ path: join(shots, "settings-keys-midnight-1040.png") });

    // Closing Settings during a capture ends it, so the window's key works again.
    await speak.getByRole("button", { name: "Change" }).click();
    await d.getByRole("button", { name: "Close" }).click();
    await dialog(page).waitFor({ state: "detached" });
    await page.evaluate(() => window.__bcAnswer("toggle_hotkey", { ok: true }));
    const reopened = await openSettings(page);
    await reopened.getByRole("heading", { name: "Keys" }).waitFor();
    await reopened.getByText("opens a box over any app").waitFor();
  });

  it("Also in other apps skips the combination the speak-box key holds", async () => {
    const app = await open(
      {},
      { storage: { speakBoxKey: JSON.stringify({ combo: "Control+Shift+KeyV", on: true }) } },
    );
    const { page } = app;
    const d = await openSettings(page);
    await tab(d, "Keys").click();
    const toggle = d.locator("section", { has: page.getByRole("heading", { name: "Start/stop key" }) });
    await toggle.getByRole("switch", { name: "Start/stop key in other apps" }).click({ force: true });
    await toggle.getByText("Ctrl+Shift+B works everywhere.").waitFor();
    assert.deepEqual((await app.args("toggle_hotkey")).at(-1), { key: "Control+Shift+KeyB" });
    assert.deepEqual((await app.args("speak_box_key")).at(-1), { key: "Control+Shift+KeyV" });
  });

  it("the start/stop key inside the window: not on a repeat, not while typing", async () => {
    const app = await open({ start: { hold: true } });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await page.evaluate(() =>
      document.body.dispatchEvent(
        new KeyboardEvent("keydown", { code: "Space", key: " ", repeat: true, bubbles: true }),
      ),
    );
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "typing";
      document.querySelector(".main").append(input);
    });
    await page.locator("#typing").press("Space");
    assert.equal((await app.named("start")).length, 0);
    await page.locator("#typing").evaluate((e) => e.blur());
    await page.locator("body").press("Space");
    await app.waitFor("start");
    assert.equal((await app.named("start")).length, 1);
  });

  it("the virtual mic section follows the status and the set-up", async () => {
    const app = await open({
      virtual_mic_status: { ok: { supported: true, installed: false, provider: "PipeWire" } },
    });
    const { page } = app;
    const d = await openSettings(page);
    await tab(d, "Audio").click();
    await d.getByText("Not set up yet: other apps can't hear Brindlecast.").waitFor();
    await d.getByRole("button", { name: "Set up" }).waitFor();
    // Echo cancelling switches on the running voice only.
    assert.equal(await d.getByRole("switch", { name: "Echo cancelling" }).isDisabled(), true);
    await app.dispatch("stats", {
      running: true,
      aecOn: false,
      aecSystem: false,
      inHistory: [],
      outHistory: [],
    });
    await d.getByText("for this session").waitFor();
    await d.getByRole("switch", { name: "Echo cancelling" }).click({ force: true });
    await app.waitFor("set_echo_cancel");
    assert.deepEqual(await app.args("set_echo_cancel"), [{ on: true }]);
    await page.screenshot({ path: join(shots, "settings-audio-midnight-1040.png") });
  });

  for (const [theme, size] of [
    ["paper", { width: 1040, height: 700 }],
    ["midnight", { width: 760, height: 600 }],
    ["paper", { width: 760, height: 600 }],
  ]) {
    it(`every tab fits and reads in ${theme} at ${size.width}x${size.height}`, async () => {
      const app = await open(
        { account_state: { ok: { configured: true, google: false, email: "bo@example.com" } } },
        { size, storage: { "theme-v2": theme } },
      );
      const d = await openSettings(app.page);
      await d.getByText("(default)").waitFor();
      await app.page.screenshot({ path: join(shots, `settings-${theme}-${size.width}.png`) });
      for (const name of ["General", "Audio", "Keys", "Connections", "Account", "Help & privacy"]) {
        await tab(d, name).click();
        await d.getByRole("heading", { level: 3, name, exact: true }).waitFor();
        // The last answers of the tab (the control snapshot, the sign-in state) settle first.
        await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
        assert.deepEqual(await overflowing(app.page, "[role=dialog][aria-label=Settings]"), [], name);
        assert.deepEqual(await faintTexts(app.page, "[role=dialog][aria-label=Settings]"), [], name);
      }
    });
  }
});
