// The Voices screen, the voice switch and the Mic and sound sheet against the test shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { DEVICES, VOICES, baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

const open = (opts) => harness.openApp(opts);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

// A tenth of a second of silence as a WAV file.
function wavBytes() {
  const n = 800;
  const b = new DataView(new ArrayBuffer(44 + n * 2));
  const text = (o, s) => [...s].forEach((c, i) => b.setUint8(o + i, c.charCodeAt(0)));
  text(0, "RIFF");
  b.setUint32(4, 36 + n * 2, true);
  text(8, "WAVEfmt ");
  b.setUint32(16, 16, true);
  b.setUint16(20, 1, true);
  b.setUint16(22, 1, true);
  b.setUint32(24, 8000, true);
  b.setUint32(28, 16000, true);
  b.setUint16(32, 2, true);
  b.setUint16(34, 16, true);
  text(36, "data");
  b.setUint32(40, n * 2, true);
  return [...new Uint8Array(b.buffer)];
}

// An engine statistics record whose histories rise to the newest value.
function statsRecord({ level = 0.3, open = 0, near = 0 } = {}) {
  const hist = Array.from({ length: 96 }, (_, i) => level * (0.4 + 0.6 * Math.abs(Math.sin(i / 5))));
  return {
    running: true,
    inputName: "USB Condenser Microphone",
    latencyMs: 41.6,
    computeMs: 5,
    chunkMs: 20,
    dropouts: 2,
    inHistory: hist.map((x) => x * 0.8),
    outHistory: hist,
    gateOpenMs: open,
    gateNearMs: near,
    aecOn: false,
    aecSystem: false,
    aecErlDb: null,
    aecErleDb: null,
    aecDelayMs: null,
  };
}

const setRange = (locator, value) =>
  locator.evaluate((el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);

const cardOrder = (page) =>
  page.locator(".main-grid .card").evaluateAll((els) => els.map((e) => e.dataset.voice));

describe("voices screen", () => {
  it("browses groups and genres, likes a voice and plays its sample", async () => {
    const app = await open({
      answers: baseAnswers({
        voice_sample: { bytes: wavBytes() },
        community_call: { ok: { counts: { titan: 7, aurora: 2 }, liked: [] } },
      }),
    });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();

    const chips = await page
      .getByRole("tablist", { name: "Voice groups" })
      .getByRole("tab")
      .allTextContents();
    assert.deepEqual(
      chips.map((t) => t.trim()),
      ["All8", "AI voices6", "Robots1", "Places1"],
    );
    await page.getByRole("tab", { name: /AI voices/ }).click();
    const genres = await page
      .getByRole("tablist", { name: "AI voice genres" })
      .getByRole("tab")
      .allTextContents();
    assert.deepEqual(
      genres.map((t) => t.trim()),
      ["All6", "Natural1", "Cute1", "Heroic1", "Cool2", "Fantasy1"],
    );
    await page.getByRole("tab", { name: /^Cool/ }).click();
    assert.deepEqual(await cardOrder(page), ["natural", "sable", "titan"]);

    // The service's count shows from 3 likes; liking adds one and sends it.
    const like = page.getByRole("button", { name: "Like Titan, 7 likes" });
    await like.click();
    await page.getByRole("button", { name: "Unlike Titan, 8 likes" }).waitFor();
    await page.getByRole("tab", { name: /^Liked/ }).waitFor();
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("likedVoices"))), ["titan"]);

    await page.getByRole("button", { name: "Hear what Sable should sound like" }).click();
    await page.getByRole("button", { name: "Stop the Sable sample" }).waitFor();
    // A tenth of a second later it has ended by itself.
    await page.getByRole("button", { name: "Hear what Sable should sound like" }).waitFor();

    const calls = await app.args("community_call");
    assert.deepEqual(calls, [
      { method: "GET", path: "/voice-likes", body: null },
      { method: "POST", path: "/voice-likes", body: { voice: "titan", on: true } },
    ]);
    assert.deepEqual(await app.args("voice_sample"), [{ voiceId: "sable" }]);
    const events = (await app.args("track_event")).filter((e) => e.event !== "virtual_mic_ready");
    assert.deepEqual(events, [
      { event: "voice_group_opened", props: { group: "AI" } },
      { event: "voice_genre_opened", props: { genre: "Cool" } },
      { event: "voice_liked", props: { voice: "titan", liked: true } },
      { event: "voice_sample_played", props: { voice: "sable", line: false } },
    ]);

    await page.getByRole("tab", { name: /^Liked/ }).click();
    await page.getByRole("button", { name: /^Unlike Titan/ }).click();
    await page.getByText("No liked voices yet. Tap the heart on any voice to keep it here.").waitFor();
    assert.equal(await page.getByRole("tab", { name: /^Liked/ }).count(), 1, "the open Liked chip stays");
    assert.deepEqual(app.errors, []);
    await app.context.close();
  });

  it("keeps a stored genre that only the built-in table gives", async () => {
    const list = structuredClone(VOICES).map((v) =>
      v.id === "titan" ? { ...v, id: "titan-2", genre: "" } : v.id === "marlowe" ? { ...v, genre: "" } : v,
    );
    const app = await open({
      answers: baseAnswers({ list_voices: { ok: list } }),
      storage: { settings: JSON.stringify({ category: "AI", genre: "Heroic" }) },
    });
    const { page } = app;
    await page.locator(".card[data-voice=titan-2]").waitFor();
    await app.dispatch("voices_changed", null);
    await app.waitFor("list_voices", 2);
    assert.equal(await page.getByRole("tab", { name: /^Heroic/ }).getAttribute("aria-selected"), "true");
    assert.deepEqual(await cardOrder(page), ["natural", "marlowe", "titan-2"]);
    await app.context.close();
  });

  it("recommends voices from the onboarding answers", async () => {
    const app = await open({
      storage: { interests: JSON.stringify({ reasons: [], wanted: ["robot", "natural"] }) },
    });
    const { page } = app;
    await page.getByRole("heading", { name: "Recommended for you" }).waitFor();
    const rec = await page
      .getByRole("list", { name: "Recommended for you" })
      .locator(".card")
      .evaluateAll((els) => els.map((e) => e.dataset.voice));
    // Titan (metal) and Aurora (friendly), then Robot; none of them again below.
    assert.deepEqual(rec, ["titan", "aurora", "robot"]);
    const rest = await cardOrder(page);
    assert.ok(!rest.some((id) => rec.includes(id)));
    assert.equal(rest[0], "natural");
    await shot(page, "voices-recommended");
    await app.context.close();
  });
});

describe("voice switch", () => {
  it("turns on, shows levels, changes gain, switches voices, records and turns off", async () => {
    const app = await open({
      storage: { settings: JSON.stringify({ voiceId: "aurora", outputId: "out-vm" }) },
      size: { width: 1040, height: 900 },
    });
    const { page } = app;
    await page.locator(".card[data-voice=aurora]").waitFor();
    await page.getByText("Bright and friendly, a morning-show host.", { exact: false }).first().waitFor();

    await page.getByRole("button", { name: "Turn on" }).click();
    await app.waitFor("set_gate");
    const [start] = await app.args("start");
    assert.deepEqual(start, {
      args: {
        inputId: null,
        outputId: "out-vm",
        voiceId: "aurora",
        quality: 1,
        gain: 1,
        toApps: true,
        gate: { enabled: true, sensitivity: 0.5, holdMs: 100 },
        echoCancel: false,
      },
    });
    assert.deepEqual(await app.args("set_gain"), [{ gain: 1 }]);
    assert.deepEqual(await app.args("set_gate"), [
      { gate: { enabled: true, sensitivity: 0.5, holdMs: 100 } },
    ]);
    await page.getByRole("button", { name: "Turn off" }).waitFor();
    // Other apps hear it and so does the user, on the system's output.
    await page.waitForFunction(() => window.__bcCalls.filter((c) => c.cmd === "hear_myself").length >= 2);
    assert.deepEqual(await app.args("hear_myself"), [
      { hear: null },
      { hear: { deviceId: null, volume: 0.8 } },
    ]);

    // Levels from the engine.
    await app.dispatch("stats", statsRecord());
    await page.getByText("Listening to USB Condenser Microphone").waitFor();
    const readout = await page.locator(".readout").textContent();
    assert.match(readout, /Live/);
    assert.match(readout, /42 ms delay/);
    assert.match(readout, /25% CPU/);
    assert.match(readout, /2 dropouts/);
    const lit = await page.locator("canvas.trace").evaluate((c) => {
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
      return { running: c.dataset.running, n, h: c.clientHeight };
    });
    assert.equal(lit.running, "1");
    assert.equal(lit.h, 40);
    assert.ok(lit.n > 2000, `bars were drawn (${lit.n} pixels)`);
    await shot(page, "stage-running-1040x900");

    // Gain, through the sheet.
    await page.locator(".fold").click();
    await setRange(page.getByRole("slider", { name: /^Volume/ }), 150);
    await page.getByText("Vol 150%").waitFor();
    await page.waitForFunction(() => window.__bcCalls.filter((c) => c.cmd === "set_gain").length >= 2);
    assert.deepEqual((await app.args("set_gain")).at(-1), { gain: 1.5 });
    // Stage pitch reaches the engine through the tweaks; a double-click puts it back.
    const pitch = page.getByRole("slider", { name: "Pitch in semitones" });
    await setRange(pitch, 3);
    await page.locator(".fold").getByText("Pitch +3").waitFor();
    await page.waitForFunction(() =>
      window.__bcCalls.some((c) => c.cmd === "set_tweaks" && c.args.effects.length),
    );
    assert.deepEqual((await app.args("set_tweaks")).at(-1), {
      effects: [{ type: "voice", pitch: 3, formant: 1 }],
    });
    await pitch.dblclick();
    await page.locator(".fold").getByText("Pitch 0").waitFor();
    await page.waitForFunction(
      () => window.__bcCalls.filter((c) => c.cmd === "set_tweaks").at(-1).args.effects.length === 0,
    );
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("voicePitch"))), {
      aurora: 0,
    });
    await page.locator(".main").click({ position: { x: 600, y: 20 } }); // a press outside folds the sheet
    await page.locator(".sheet:not(.open)").waitFor();

    // Switching while running goes to the engine at once.
    await page.locator(".card[data-voice=titan] .pick").click();
    await page.locator(".voice-name", { hasText: "Titan" }).waitFor();
    await page.getByRole("button", { name: "Next voice" }).click();
    await page.locator(".voice-name", { hasText: "Robot" }).waitFor();
    await page.getByRole("button", { name: "Previous voice" }).click();
    await page.locator(".voice-name", { hasText: "Titan" }).waitFor();
    await app.waitFor("set_voice", 3);
    assert.deepEqual(await app.args("set_voice"), [
      { voiceId: "titan", quality: 1 },
      { voiceId: "robot", quality: 1 },
      { voiceId: "titan", quality: 1 },
    ]);
    assert.equal((await app.named("start")).length, 1);

    // Record, then stop.
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    await page.locator(".elapsed").waitFor();
    await page.locator("nav [data-section=recordings] .dot").waitFor();
    const [rec] = await app.args("recording_start");
    assert.match(rec.label, /^Titan \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d$/);
    await shot(page, "stage-recording");
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await page.getByRole("button", { name: "Record", exact: true }).waitFor();
    await app.waitFor("recording_stop");

    await page.getByRole("button", { name: "Turn off" }).click();
    await page.getByRole("button", { name: "Turn on" }).waitFor();
    await app.waitFor("stop");
    assert.equal(await page.locator(".readout").count(), 0);
    await app.waitFor("hear_myself", 3);
    assert.deepEqual((await app.args("hear_myself")).at(-1), { hear: null });
    assert.equal(await page.getByRole("button", { name: "Record", exact: true }).isDisabled(), true);
    // The voice switches are still sent in the order they were made, after the first start.
    const order = (await app.recorded())
      .map((c) => c.cmd)
      .filter((c) => ["start", "set_gain", "set_gate", "set_voice", "stop"].includes(c));
    assert.deepEqual(order, [
      "start",
      "set_gain",
      "set_gate",
      "set_gain",
      "set_voice",
      "set_voice",
      "set_voice",
      "stop",
    ]);
    assert.deepEqual(app.errors, []);
    await app.context.close();
  });

  it("starts once for a double press, and restarts only after the start answered", async () => {
    const app = await open({ answers: baseAnswers({ start: { hold: true } }) });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await page.locator("body").press("Space");
    await page.locator("body").press("Space");
    await app.dispatch("toggle_hotkey", null);
    await page.getByText("Starting…").waitFor();
    assert.equal(await page.getByRole("button", { name: "Turn on" }).isDisabled(), true);
    await shot(page, "stage-starting");

    // A new microphone while the start waits: the restart waits for it.
    await page.evaluate(() =>
      window.__bcAnswer("list_devices", {
        ok: {
          inputs: [
            { id: "in-1", name: "USB Condenser Microphone", is_default: true },
            { id: "in-2", name: "Webcam", is_default: false },
          ],
          outputs: [
            { id: "out-1", name: "Headphones (USB Audio)", is_default: true },
            { id: "out-vm", name: "Brindlecast Output", is_default: false },
          ],
        },
      }),
    );
    await page.locator(".fold").click();
    await page.getByRole("combobox", { name: "Microphone" }).focus();
    await page
      .getByRole("combobox", { name: "Microphone" })
      .locator("option", { hasText: "Webcam" })
      .waitFor({ state: "attached" });
    await page.getByRole("combobox", { name: "Microphone" }).selectOption("in-2");
    assert.equal((await app.named("start")).length, 1);

    await app.settle("start", { ok: null });
    await page.waitForFunction(() => window.__bcCalls.filter((c) => c.cmd === "start").length === 2);
    const starts = await app.args("start");
    assert.equal(starts[0].args.inputId, null);
    assert.equal(starts[1].args.inputId, "in-2");
    await page.getByText("Switching…").waitFor();
    await app.settle("start", { ok: null });
    await page.getByRole("button", { name: "Turn off" }).waitFor();
    // Gain and gate follow the first start only.
    assert.equal((await app.named("set_gain")).length, 1);
    assert.equal((await app.named("set_gate")).length, 1);
    await app.context.close();
  });

  it("shows a start failure in the error line and stays off", async () => {
    const app = await open({ answers: baseAnswers({ start: { err: "No output device found" } }) });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.locator(".error-line [role=alert]", { hasText: "No output device found" }).waitFor();
    await page.getByRole("button", { name: "Turn on" }).waitFor();
    assert.equal((await app.named("set_gain")).length, 0);
    await app.context.close();
  });

  it("offers quieter speech when Auto-mute keeps muting soft speech", async () => {
    const app = await open({ storage: { settings: JSON.stringify({ voiceId: "titan" }) }, clock: true });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await page.getByRole("button", { name: "Turn on" }).click();
    await app.waitFor("set_gate");
    for (let s = 0; s <= 16; s++) {
      await app.dispatch("stats", statsRecord({ open: s * 100, near: s * 300 }));
      await page.clock.fastForward(1000);
    }
    await page.getByText("Speaking softly? The voice mutes when it isn't sure you're talking.").waitFor();
    await shot(page, "stage-quiet-hint");
    await page.getByRole("button", { name: "Pick up quieter speech" }).click();
    await page.waitForFunction(() => window.__bcCalls.filter((c) => c.cmd === "set_gate").length >= 2);
    assert.deepEqual((await app.args("set_gate")).at(-1), {
      gate: { enabled: true, sensitivity: 0.8, holdMs: 100 },
    });
    const shown = (await app.args("track_event")).find((e) => e.event === "quiet_hint_shown");
    assert.deepEqual(shown.props, { voice: "titan", sensitivity: 0.5, near_ms: 4500, open_ms: 1500 });
    assert.equal(await page.getByText("Speaking softly?").count(), 0);
    await app.context.close();
  });
});

describe("downloads", () => {
  const MB = 38473280;

  it("downloads a picked voice with progress, a retry, and switches to it when done", async () => {
    const app = await open({ answers: baseAnswers({ download_voice: { hold: true } }), clock: true });
    const { page } = app;
    await page.locator(".card[data-voice=pixie]").waitFor();
    await page.locator(".card[data-voice=pixie] .pick").click();
    await app.waitFor("download_voice");
    assert.deepEqual(await app.args("download_voice"), [{ voiceId: "pixie" }]);
    const panel = page.locator("[data-download=pixie]");
    await panel.getByText("Downloading Pixie").waitFor();
    await panel.getByText("Starting…").waitFor();
    await page.getByText("Downloading this voice. It switches on by itself when it's ready.").waitFor();

    // 2 MB a second, sampled every 0.25 s.
    for (let i = 1; i <= 4; i++) {
      await page.clock.fastForward(250);
      await app.dispatch("voice_download", { id: "pixie", downloaded: i * 500_000, total: MB });
    }
    await panel.getByText("5%").waitFor();
    await panel.getByText("about 19 s left").waitFor();
    await page.locator(".card[data-voice=pixie]").getByText("Downloading · 5%").waitFor();
    const offset = await page
      .locator(".card[data-voice=pixie] .ring .done")
      .getAttribute("stroke-dashoffset");
    assert.ok(Math.abs(Number(offset) - 119.4 * 0.95) < 0.01, offset);
    await shot(page, "download-progress");

    await app.dispatch("voice_download_retry", {
      id: "pixie",
      attempt: 2,
      of: 4,
      code: "network",
      message: "Connection reset",
    });
    await panel.getByText("Connection dropped. Retrying (2 of 4)…").waitFor();
    // The last event within 0.2 s still reaches 100 %.
    await page.clock.fastForward(250);
    await app.dispatch("voice_download", { id: "pixie", downloaded: MB / 2, total: MB });
    await page.clock.fastForward(50);
    await app.dispatch("voice_download", { id: "pixie", downloaded: MB, total: MB });
    await panel.getByText("100%").waitFor();

    const done = structuredClone(VOICES).map((v) =>
      v.id === "pixie" ? { ...v, downloaded: true, size: 0 } : v,
    );
    await page.evaluate((list) => window.__bcAnswer("list_voices", { ok: list }), done);
    await app.settle("download_voice", { ok: null });
    await panel.waitFor({ state: "detached" });
    await page.locator(".voice-name", { hasText: "Pixie" }).waitFor();
    await page.locator(".card[data-voice=pixie].selected").waitFor();
    assert.equal(await page.locator(".card[data-voice=pixie] .ring").count(), 0);
    const picked = (await app.args("track_event")).find((e) => e.event === "voice_selected");
    assert.deepEqual(picked.props, { voice: "pixie", running: false, recommended: false, match: 0 });
    assert.deepEqual(app.errors, []);
    await app.context.close();
  });

  it("keeps the old voice running while the new one downloads, then switches with set_voice", async () => {
    const app = await open({
      answers: baseAnswers({ download_voice: { hold: true } }),
      storage: { settings: JSON.stringify({ voiceId: "titan" }) },
    });
    const { page } = app;
    await page.locator(".card[data-voice=sable]").waitFor();
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByRole("button", { name: "Turn off" }).waitFor();
    await page.locator(".card[data-voice=sable] .pick").click();
    await app.waitFor("download_voice");
    assert.equal((await app.named("set_voice")).length, 0);
    const done = structuredClone(VOICES).map((v) =>
      v.id === "sable" ? { ...v, downloaded: true, size: 0 } : v,
    );
    await page.evaluate((list) => window.__bcAnswer("list_voices", { ok: list }), done);
    await app.settle("download_voice", { ok: null });
    await app.waitFor("set_voice");
    assert.deepEqual(await app.args("set_voice"), [{ voiceId: "sable", quality: 1 }]);
    await app.context.close();
  });

  it("shows a failure with its code, tries again and can be closed or cancelled", async () => {
    const fail = { code: "http_500", message: "The voice server had a problem. Try again in a minute." };
    const app = await open({ answers: baseAnswers({ download_voice: { hold: true } }) });
    const { page } = app;
    await page.locator(".card[data-voice=juniper]").waitFor();
    await page.locator(".card[data-voice=juniper] .pick").click();
    await app.settle("download_voice", { err: fail });
    const panel = page.locator("[data-download=juniper]");
    await panel.getByText("Couldn't download Juniper").waitFor();
    await panel.getByText(fail.message).waitFor();
    await panel.getByText("Error code: http_500").waitFor();
    await page.getByText("The download didn't finish.").waitFor();
    await page
      .locator(".error-line [role=alert]", { hasText: "Juniper didn't download (http_500)." })
      .waitFor();
    await page
      .locator(".card[data-voice=juniper]")
      .getByText("Download failed. Click to try again.")
      .waitFor();
    assert.equal(await panel.locator("[role=progressbar]").getAttribute("data-failed"), "1");
    await shot(page, "download-failed");

    // Try again from the panel; this time cancel it.
    await panel.getByRole("button", { name: "Try again" }).click();
    await app.waitFor("download_voice", 2);
    await panel.getByRole("button", { name: "Cancel" }).click();
    await app.waitFor("cancel_download");
    assert.deepEqual(await app.args("cancel_download"), [{ voiceId: "juniper" }]);
    await app.settle("download_voice", { err: { code: "cancelled", message: "Download cancelled." } });
    await panel.waitFor({ state: "detached" });
    assert.equal(await page.locator(".card[data-voice=juniper] .ring").count(), 0);
    assert.equal(await page.locator(".card[data-voice=juniper].selected").count(), 0);
    assert.equal(await page.locator(".error-line").count(), 0);

    // A failure that is closed leaves nothing behind.
    await page.locator(".card[data-voice=marlowe] .pick").click();
    await app.settle("download_voice", { err: "disk full" });
    await page.locator("[data-download=marlowe]").getByText("Error code: unknown").waitFor();
    await page.locator("[data-download=marlowe]").getByRole("button", { name: "Close" }).click();
    await page.locator("[data-download=marlowe]").waitFor({ state: "detached" });
    assert.equal(await page.locator(".error-line").count(), 0);
    await app.context.close();
  });
});

describe("mic and sound sheet", () => {
  it("falls back to the virtual mic's output, shows where the voice goes and edits Auto-mute", async () => {
    const app = await open({
      storage: {
        settings: JSON.stringify({
          voiceId: "titan",
          outputId: "gone",
          outputPicked: true,
          inputId: "gone-too",
        }),
        devicesOpen: "1",
      },
    });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    const sheet = page.locator(".sheet");
    await sheet.getByText("Other apps hear it").waitFor();
    await sheet.getByText("Mic in other apps: “Brindlecast Microphone”").waitFor();
    assert.equal(await sheet.getByRole("combobox", { name: "Output" }).inputValue(), "out-vm");
    assert.equal(await sheet.getByRole("combobox", { name: "Microphone" }).inputValue(), "");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("settings")));
    assert.equal(stored.outputPicked, false);
    assert.equal(stored.inputId, "");

    // Hearing: the headphones are the hear device; the stage row switches it.
    await sheet.getByRole("combobox", { name: "Hear myself on" }).waitFor();
    await page.getByRole("switch", { name: "Hear myself" }).waitFor();
    assert.equal(await page.getByRole("switch", { name: "Hear myself" }).isChecked(), true);
    await shot(page, "sheet-open");

    await page.getByRole("button", { name: "Adjust Auto-mute" }).click();
    const pop = page.getByRole("dialog", { name: "Auto-mute when quiet" });
    await pop.waitFor();
    await setRange(pop.getByRole("slider").nth(1), 50);
    await pop.getByText("Keep talking for 200 ms").waitFor();
    await setRange(pop.getByRole("slider").nth(1), 85);
    await pop.getByText("Keep talking for 1 s").waitFor();
    await shot(page, "automute-popover");
    await page.keyboard.press("Escape");
    await pop.waitFor({ state: "detached" });
    const gate = await page.evaluate(() => JSON.parse(localStorage.getItem("settings")).gate);
    assert.deepEqual(gate, { enabled: true, sensitivity: 0.5, holdMs: 1000 });

    // Speakers: the summary and the warning change, and hear myself is gone.
    await sheet.getByRole("combobox", { name: "Output" }).selectOption("out-1");
    await sheet.getByText("Only you hear it.").waitFor();
    await sheet.getByRole("button", { name: "Let other apps hear it" }).click();
    await sheet.getByText("Other apps hear it").waitFor();

    // The own voice has no Auto-mute. (Picking it folds the sheet: the press was outside.)
    await page.locator(".card[data-voice=natural] .pick").click();
    await page.locator(".fold").click();
    assert.equal(await page.getByRole("button", { name: "Adjust Auto-mute" }).isDisabled(), true);
    await app.context.close();
  });

  it("warns about speakers and names the output when other apps don't hear it", async () => {
    const devices = {
      inputs: DEVICES.inputs,
      outputs: [{ id: "spk", name: "Speakers (Built-in Audio)", is_default: true }],
    };
    const app = await open({
      answers: baseAnswers({ list_devices: { ok: devices }, virtual_mic_status: { err: "no sound server" } }),
    });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await page.locator(".fold").getByText("Use headphones").waitFor();
    await page.getByText("You hear it on Speakers (Built-in Audio)").waitFor();
    await page.locator(".fold").click();
    await page.getByText("Hearing an echo? Your mic picks up the speakers. Use headphones.").waitFor();
    assert.equal(
      await page.getByText("Set up virtual mic").count(),
      0,
      "no virtual-mic hints without a status",
    );
    await app.context.close();
  });

  it("sets up the virtual mic from the offer card and waits for it to appear", async () => {
    const missing = {
      supported: true,
      installed: false,
      outputId: null,
      outputName: null,
      micName: "Brindlecast Microphone",
      provider: "PipeWire",
    };
    const app = await open({
      answers: baseAnswers({ virtual_mic_status: { ok: missing }, install_virtual_mic: { hold: true } }),
      clock: true,
    });
    const { page } = app;
    const card = page.getByRole("region", { name: "Talk in this voice on Discord, Zoom and in games" });
    await card.getByText("This installs the free PipeWire from its maker").waitFor();
    await shot(page, "vm-offer");
    await card.getByRole("button", { name: "Set up virtual mic" }).click();
    await card.getByRole("button", { name: "Setting up…" }).waitFor();
    assert.deepEqual(await app.args("install_virtual_mic"), [{ reinstall: false, from: "card" }]);
    await app.settle("install_virtual_mic", { ok: null });
    await card.getByText("Finishing setup…").waitFor();
    await card.getByRole("button", { name: "Finishing…" }).waitFor();

    // The sink shows up on the third read.
    const reads = () =>
      page.evaluate(() => window.__bcCalls.filter((c) => c.cmd === "virtual_mic_status").length);
    const base = await reads();
    await page.clock.fastForward(1500);
    await page.waitForFunction(
      (n) => window.__bcCalls.filter((c) => c.cmd === "virtual_mic_status").length >= n,
      base + 1,
    );
    await page.evaluate(() =>
      window.__bcAnswer("virtual_mic_status", {
        ok: {
          supported: true,
          installed: true,
          outputId: "out-vm",
          outputName: "Brindlecast Output",
          micName: "Brindlecast Microphone",
          provider: "PipeWire",
        },
      }),
    );
    await page.clock.fastForward(1500);
    await card.waitFor({ state: "detached" });
    await page.getByRole("dialog", { name: "Get other apps to hear you" }).waitFor();
    assert.ok((await reads()) >= base + 2);
    const opened = (await app.args("track_event")).filter((e) => e.event === "virtual_mic_guide_opened");
    assert.deepEqual(opened, [{ event: "virtual_mic_guide_opened", props: { from: "setup_done" } }]);
    const ready = (await app.args("track_event")).filter((e) => e.event === "virtual_mic_ready");
    assert.deepEqual(ready, [
      {
        event: "virtual_mic_ready",
        props: { provider: "PipeWire", reinstall: false, how: "setup", from: "card" },
      },
    ]);
    assert.equal(await page.evaluate(() => localStorage.getItem("vmReported")), "1");
    await app.context.close();
  });

  it("repairs a lost virtual mic and says to restart the game", async () => {
    const gone = {
      supported: true,
      installed: false,
      outputId: null,
      outputName: null,
      micName: "Brindlecast Microphone",
      provider: "PipeWire",
    };
    const back = { ...gone, installed: true, outputId: "out-vm", outputName: "Brindlecast Output" };
    const app = await open({
      answers: baseAnswers({ virtual_mic_status: { ok: gone } }),
      storage: { vmReported: "1" },
      clock: true,
    });
    const { page } = app;
    const lost = page.getByRole("region", { name: "Your virtual mic is missing" });
    await lost
      .getByText(
        "PipeWire was set up on this computer but isn't there now, so games and Discord can't list it.",
        { exact: false },
      )
      .waitFor();
    await page.waitForFunction(() =>
      window.__bcCalls.some((c) => c.cmd === "track_event" && c.args.event === "virtual_mic_lost"),
    );
    await page.evaluate((vm) => window.__bcAnswer("virtual_mic_status", { ok: vm }), back);
    await lost.getByRole("button", { name: "Reinstall driver" }).click();
    const card = page.getByRole("region", { name: "Virtual mic is back" });
    await card.getByText("Virtual mic is back. Restart your game").waitFor();
    assert.deepEqual(await app.args("install_virtual_mic"), [{ reinstall: true, from: "lost_card" }]);
    await shot(page, "vm-came-back");
    await card.getByRole("button", { name: "Done" }).click();
    await card.waitFor({ state: "detached" });
    assert.equal(await page.getByRole("dialog").count(), 0, "a reinstall opens no guide");
    await app.context.close();
  });

  it("offers the virtual mic on the first start, and starts after a cancelled set-up", async () => {
    const missing = {
      supported: true,
      installed: false,
      outputId: null,
      outputName: null,
      micName: "Brindlecast Microphone",
      provider: "PipeWire",
    };
    const app = await open({
      answers: baseAnswers({
        virtual_mic_status: { ok: missing },
        install_virtual_mic: { err: "The request was cancelled" },
      }),
      storage: { settings: JSON.stringify({ voiceId: "titan" }) },
    });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByRole("button", { name: "Turn off" }).waitFor();
    const order = (await app.recorded())
      .map((c) => c.cmd)
      .filter((c) => c === "install_virtual_mic" || c === "start");
    assert.deepEqual(order, ["install_virtual_mic", "start"]);
    assert.deepEqual(await app.args("install_virtual_mic"), [{ reinstall: false, from: "first_voice" }]);
    await page
      .getByText("Setup was cancelled, so other apps can't hear Brindlecast yet.", { exact: false })
      .waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("vmAutoAsked")), "1");
    // Asked once only.
    await page.getByRole("button", { name: "Turn off" }).click();
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByRole("button", { name: "Turn off" }).waitFor();
    assert.equal((await app.named("install_virtual_mic")).length, 1);
    await app.context.close();
  });
});

describe("stage layout", () => {
  // Whatever the stage holds, the folded sheet never covers it: each control is reachable by
  // scrolling the stage, and at its place the pointer finds the control itself.
  for (const size of [
    { width: 1040, height: 700 },
    { width: 760, height: 600 },
  ]) {
    it(`keeps a failed download's controls in reach at ${size.width}x${size.height}`, async () => {
      const fail = { code: "http_500", message: "The voice server had a problem. Try again in a minute." };
      const app = await open({ size, answers: baseAnswers({ download_voice: { hold: true } }) });
      const { page } = app;
      await page.locator(".card[data-voice=juniper] .pick").click();
      await app.settle("download_voice", { err: fail });
      await page
        .locator(".error-line [role=alert]", { hasText: "Juniper didn't download (http_500)." })
        .waitFor();
      await shot(page, `stage-failed-${size.width}x${size.height}`);

      const targets = [
        page.locator("[data-download=juniper]").getByRole("button", { name: "Try again" }),
        page.locator(".record-row .record"),
        page.locator(".error-line").getByRole("button", { name: "Tell us what happened" }),
        page.locator(".power"),
      ];
      for (const target of targets) {
        await target.evaluate((el) => el.scrollIntoView({ block: "nearest" }));
        const hit = await target.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return el.contains(at);
        });
        assert.ok(hit, `${await target.evaluate((el) => el.textContent.trim() || el.className)} is covered`);
      }
      // A stage taller than its room says so with a scrollbar.
      const bar = await page.locator(".stage-scroll").evaluate((el) => ({
        overflows: el.scrollHeight > el.clientHeight,
        bar: el.offsetWidth - el.clientWidth,
      }));
      if (bar.overflows) assert.ok(bar.bar > 0, "the stage overflows without a scrollbar");
      await app.context.close();
    });
  }

  it("shows the level trace at 700 px where the stage has room for it", async () => {
    const app = await open({ size: { width: 1040, height: 700 } });
    const { page } = app;
    await page.locator(".trace-box").waitFor({ state: "attached" });
    const room = await page.evaluate(() => {
      const scroller = document.querySelector(".stage-scroll");
      return {
        trace: document.querySelector(".trace-box canvas").getBoundingClientRect().height,
        overflows: scroller.scrollHeight > scroller.clientHeight,
      };
    });
    assert.equal(room.overflows, false);
    assert.equal(room.trace, 40);
    await shot(page, "stage-off-1040x700");
    await app.context.close();
  });
});

describe("fresh device lists and the voice that runs", () => {
  it("lists a microphone that appeared since start-up before its list opens", async () => {
    const app = await open();
    const { page } = app;
    await app.waitFor("list_devices");
    const webcam = { id: "in-2", name: "Webcam Microphone", is_default: false };
    await page.evaluate((d) => window.__bcAnswer("list_devices", { ok: d }), {
      ...DEVICES,
      inputs: [...DEVICES.inputs, webcam],
    });
    // Unfolding the sheet reads the lists again, so the first look at the list is fresh.
    await page.locator(".fold").click();
    await app.waitFor("list_devices", 2);
    await page.locator("select option", { hasText: "Webcam Microphone" }).waitFor({ state: "attached" });
    // Reaching a list with the pointer reads them once more, before a click opens it.
    await page.locator(".sheet select").first().hover();
    await app.waitFor("list_devices", 3);
    await app.context.close();
  });

  it("shows the voice the engine keeps when it refuses a switch", async () => {
    const app = await open({
      answers: baseAnswers({ set_voice: { err: "Aurora has no model" } }),
      storage: { settings: JSON.stringify({ voiceId: "titan", gate: { enabled: false } }) },
    });
    const { page } = app;
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByRole("button", { name: "Turn off" }).waitFor();
    await page.locator(".card[data-voice=aurora] .pick").click();
    await app.waitFor("set_voice");
    await page.locator(".error-line [role=alert]", { hasText: "Aurora has no model" }).waitFor();
    await page.locator(".voice-name", { hasText: "Titan" }).waitFor();
    await page.locator(".card[data-voice=titan].selected").waitFor();
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("settings"))).voiceId, "titan");
    await app.context.close();
  });
});
