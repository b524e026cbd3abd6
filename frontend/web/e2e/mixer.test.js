// The Mixer screen against the test shell: what it sends, saved mixes and sharing.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

const setRange = (locator, value) =>
  locator.evaluate((el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);

const openMixer = async (opts = {}) => {
  const app = await harness.openApp({
    ...opts,
    storage: { settings: JSON.stringify({ voiceId: "titan", view: "mixer" }), ...(opts.storage ?? {}) },
  });
  await app.page.locator("[data-view=mixer]").waitFor();
  return app;
};

const lastTweaks = async (app) => (await app.args("set_tweaks")).at(-1)?.effects;

describe("mixer", () => {
  it("sends a slider's drag once it pauses, and a starting point at once", async () => {
    const app = await openMixer({ clock: true });
    const { page } = app;
    await app.waitFor("set_tweaks");
    assert.deepEqual(await lastTweaks(app), []);
    const n = (await app.named("set_tweaks")).length;
    for (const v of [2, 3, 4, 5]) {
      await setRange(page.locator("#mix-pitch"), v);
      await page.clock.fastForward(20);
    }
    assert.equal((await app.named("set_tweaks")).length, n);
    await page.clock.fastForward(60);
    await app.waitFor("set_tweaks", n + 1);
    assert.deepEqual(await lastTweaks(app), [{ type: "voice", pitch: 5, formant: 1 }]);
    assert.equal(await page.locator(".slider[data-key=pitch] output").textContent(), "+5");
    // The top bar marks the Mixer while it changes the voice.
    await page.locator("[data-section=mixer] .dot").waitFor();

    await page.getByRole("button", { name: "Ghost", exact: true }).click();
    await page.clock.fastForward(60);
    await app.waitFor("set_tweaks", n + 2);
    assert.deepEqual(await lastTweaks(app), [
      { type: "voice", pitch: 0, formant: 1, whisper: true },
      { type: "echo", ms: 268, feedback: 0.32, mix: 0.24 },
      { type: "reverb", size: 0.788, damp: 0.4, mix: 0.438 },
    ]);
    // Whisper holds Breath, Expression and Monotone.
    assert.equal(await page.locator("#mix-breath").isDisabled(), true);
    assert.equal(await page.locator("#mix-range").isDisabled(), true);
    assert.equal(await page.getByLabel("Monotone").isDisabled(), true);

    // Off: only the pitch engine and stage pitch would go; here nothing.
    await page.getByRole("switch", { name: "Mixer on" }).click({ force: true });
    await page.clock.fastForward(60);
    await app.waitFor("set_tweaks", n + 3);
    assert.deepEqual(await lastTweaks(app), []);
    assert.equal(await page.locator("[data-section=mixer] .dot").count(), 0);
    // Double click puts a control back, and turns the Mixer on again.
    await page.locator("#mix-room").dblclick();
    await page.clock.fastForward(60);
    await app.waitFor("set_tweaks", n + 4);
    assert.deepEqual(
      (await lastTweaks(app)).map((e) => e.type),
      ["voice", "echo"],
    );
    const events = (await app.args("track_event")).map((a) => a.event);
    assert.ok(events.includes("mixer_starter_used"));

    // Leaving the screen reports what was moved.
    await page.locator("[data-section=voices]").click();
    await page.waitForFunction(() =>
      window.__bcCalls.some((c) => c.cmd === "track_event" && c.args.event === "mixer_adjusted"),
    );
    const adjusted = (await app.args("track_event")).find((a) => a.event === "mixer_adjusted");
    assert.deepEqual(adjusted.props, { controls: "pitch,room", summary: "Whisper · Echo", base: "titan" });
  });

  it("saves, uses and deletes mixes; shares one, and shows a refusal", async () => {
    const app = await openMixer({
      answers: baseAnswers({
        community_call: { err: { code: "name", message: "That name is taken." } },
      }),
    });
    const { page } = app;
    const save = page.getByRole("button", { name: "Save", exact: true });
    assert.equal(await save.isDisabled(), true);
    await page.getByText("Voices you save here keep the voice").waitFor();
    await page.getByRole("button", { name: "Chipmunk", exact: true }).click();
    await save.click();
    await page.locator(".row-name", { hasText: "My voice 1" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Saved", exact: true }).isDisabled(), true);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("myVoices")));
    assert.equal(stored[0].base, "titan");
    assert.equal(stored[0].color, "#ff8fab");
    assert.equal(await page.locator(".row-sum").first().textContent(), "+10 pitch · Smaller");

    // A mix made on one of the user's own voices is not offered for sharing.
    await page.evaluate(() => {
      const mine = JSON.parse(localStorage.getItem("myVoices"));
      mine.push({ id: "mine-x", name: "Private", base: "my-abc", color: "#ffd166", mix: { pitch: 1 } });
      localStorage.setItem("myVoices", JSON.stringify(mine));
    });
    await page.reload();
    await page.locator(".row-name", { hasText: "Private" }).waitFor();
    assert.equal(
      await page.locator(".row").nth(1).getByRole("button", { name: "Share to Community" }).count(),
      0,
    );

    await page.getByRole("button", { name: "Share to Community" }).click();
    const form = page.getByRole("form", { name: "Share" });
    await form.getByLabel("Your name").fill("Bo");
    await form.getByRole("button", { name: "Share", exact: true }).click();
    await form.getByText("That name is taken.").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("communityAuthor")), "Bo");

    await page.evaluate(() =>
      window.__bcAnswer("community_call", { ok: { preset: { id: "p-7" }, existed: true } }),
    );
    await form.getByRole("button", { name: "Share", exact: true }).click();
    await form.getByText("Already shared. It is on the Community tab.").waitFor();
    const body = (await app.args("community_call")).at(-1);
    assert.equal(body.method, "POST");
    assert.equal(body.path, "/community");
    assert.deepEqual(
      { ...body.body, mix: undefined },
      {
        name: "My voice 1",
        author: "Bo",
        base: "titan",
        baseName: "Titan",
        mix: undefined,
        color: "#ff8fab",
      },
    );
    await form.getByRole("button", { name: "Close" }).click();
    await page.getByRole("button", { name: "Shared to Community" }).waitFor();

    // Using a saved mix selects its voice and keeps the mix.
    await page.locator(".use", { hasText: "Private" }).click();
    await page.waitForFunction(
      () => document.querySelector(".slider[data-key=pitch] output").textContent === "+1",
    );
    await page.getByRole("button", { name: "Delete" }).nth(1).click();
    assert.equal(await page.locator(".row-name", { hasText: "Private" }).count(), 0);
  });

  for (const [theme, size] of [
    ["midnight", { width: 1040, height: 700 }],
    ["paper", { width: 1040, height: 700 }],
    ["midnight", { width: 760, height: 600 }],
    ["paper", { width: 760, height: 600 }],
  ]) {
    it(`looks right in ${theme} at ${size.width}x${size.height}`, async () => {
      const app = await openMixer({
        size,
        storage: {
          "theme-v2": theme,
          mixer: JSON.stringify({ pitch: 4, size: 1.12, room: 0.35, filter: "radio" }),
          myVoices: JSON.stringify([
            {
              id: "mine-a",
              name: "Radio Titan",
              base: "titan",
              color: "#ff8fab",
              mix: { pitch: 4, filter: "radio" },
            },
            {
              id: "mine-b",
              name: "Cave",
              base: "aurora",
              color: "#ffd166",
              mix: { room: 0.85 },
              shared: "p-1",
            },
          ]),
        },
      });
      await app.page.locator(".row-name", { hasText: "Cave" }).waitFor();
      await app.page.screenshot({ path: join(shots, `mixer-${theme}-${size.width}.png`) });
      await app.page.locator(".main").evaluate((m) => (m.scrollTop = m.scrollHeight));
      await app.page.screenshot({ path: join(shots, `mixer-${theme}-${size.width}-end.png`) });
    });
  }
});
