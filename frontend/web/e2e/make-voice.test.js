// The Make a voice screen against the test shell: picked recordings converted by the browser's
// own decoder, takes from the microphone, and the job cards.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });

// A 16-bit mono WAV of a 440 Hz sine at `amp` (0 for silence), `seconds` long at 8 kHz.
function sineWav(seconds, amp) {
  const rate = 8000;
  const n = Math.round(seconds * rate);
  const b = Buffer.alloc(44 + 2 * n);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + 2 * n, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++)
    b.writeInt16LE(Math.round(amp * 32767 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 2 * i);
  return b;
}

// One red pixel.
const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

const JOBS = [
  {
    id: "j-up",
    kind: "upload",
    name: "Stream voice",
    status: "recording",
    consent: "I, the speaker, agree: violet harbour.",
    color: "#6ec6ff",
    takes: 0,
  },
  {
    id: "j-own",
    kind: "own",
    name: "My voice",
    status: "recording",
    consent: "I agree to make my voice: amber kettle.",
    color: "#ff8fab",
    takes: 0,
  },
  {
    id: "j-aud",
    kind: "describe",
    name: "Grumbleshanks",
    description: "A grumpy old wizard",
    status: "audition",
    takes: 2,
    color: "#ffd166",
  },
  {
    id: "j-tr",
    kind: "upload",
    engine: "llvc",
    name: "Podcast",
    status: "training",
    progress: 0.42,
    stage: "Learning the voice.",
    color: "#7ddca8",
  },
  {
    id: "j-rd",
    picture: "v3",
    kind: "model",
    name: "Model voice",
    status: "ready",
    voiceId: "my-model",
    quality: { ok: true },
    color: "#c3a6ff",
  },
  {
    id: "j-bad",
    kind: "own",
    name: "Noisy",
    status: "rejected",
    error: "The consent line didn't match.",
    color: "#ff9f6b",
  },
];

function makeAnswers(extra = {}) {
  return baseAnswers({
    account_state: { ok: { configured: true, google: false, email: "sam@example.com" } },
    custom_call: {
      route: [
        [
          "GET /custom",
          {
            ok: {
              jobs: JOBS,
              quota: { upload: { min: 60, max: 180 } },
              reading: "The north wind and the sun were disputing which was the stronger.",
            },
          },
        ],
      ],
    },
    custom_upload: { ok: { job: null } },
    custom_picture: { bytes: [...Buffer.from(PNG, "base64")] },
    ...extra,
  });
}

const openMake = (opts = {}) =>
  harness.openApp({
    answers: makeAnswers(opts.answers),
    storage: { settings: JSON.stringify({ view: "make" }) },
    ...opts.extra,
  });

describe("make a voice", () => {
  it("shows the chooser and the jobs, each with its status and buttons", async () => {
    // Tall enough that the whole list shows in the screenshot.
    const app = await openMake({ extra: { size: { width: 1040, height: 2200 } } });
    const { page } = app;
    await page.locator(".job[data-job=j-rd]").waitFor();
    const text = (sel) => page.locator(sel).innerText();
    assert.match(await text(".job[data-job=j-aud]"), /Take 2\. Keep this voice, or ask for another take\./);
    assert.match(await text(".job[data-job=j-aud]"), /Another take \(2 left\)/);
    assert.match(
      await text(".job[data-job=j-tr]"),
      /Learning the voice\. Detailed voices take 2 to 3 hours\./,
    );
    assert.match(await text(".job[data-job=j-tr]"), /From a recording · Detailed/);
    assert.match(await text(".job[data-job=j-bad]"), /The consent line didn't match\./);
    assert.match(await text(".job[data-job=j-rd]"), /Share to Community/);
    // The finished voice is not in the voice list yet: it can't be used.
    assert.equal(await page.locator(".job[data-job=j-rd] button", { hasText: "Use it" }).isDisabled(), true);
    assert.match(await text(".kinds"), /1 minute to 3 minutes of one person talking/);
    // Opening the screen reads the list once.
    assert.equal((await app.args("custom_call")).filter((a) => a.method === "GET").length, 1);
    // A job's picture is fetched once for its version.
    await page.locator(".job[data-job=j-rd] .pic img").waitFor();
    assert.deepEqual(await app.args("custom_picture"), [{ job: "j-rd" }]);
    assert.equal(await page.locator(".job[data-job=j-rd] .pic").getAttribute("title"), "Change the picture");
    // A new picture goes up as a small JPEG.
    await page
      .locator(".job[data-job=j-own] .pic input[type=file]")
      .setInputFiles({ name: "me.png", mimeType: "image/png", buffer: Buffer.from(PNG, "base64") });
    await app.waitFor("custom_upload");
    const [pic] = await app.named("custom_upload");
    assert.deepEqual(pic.headers, { job: "j-own", part: "picture" });
    assert.ok(pic.bytes.size > 100);
    await shot(page, "make-voice-jobs");

    await page.locator(".kind[data-kind=describe]").click();
    const submit = page.locator(".form button[type=submit]");
    assert.equal(await submit.innerText(), "Make a sample");
    await page.locator(".form input[name=name]").fill("Wiz");
    assert.equal(await submit.isDisabled(), true, "a description under 12 characters");
    await page.locator(".form .chip").first().click();
    assert.equal(await submit.isDisabled(), false);
    await shot(page, "make-voice-form");
    await app.context.close();
  });

  it("converts picked recordings to 24 kHz mono: trimmed, levelled, silence kept, too short refused", async () => {
    const app = await openMake();
    const { page } = app;
    const input = page.locator(".job[data-job=j-up] [data-part=upload] input[type=file]");
    await input.waitFor({ state: "attached" });
    const uploads = async () =>
      (await app.named("custom_upload")).filter((c) => c.headers?.part === "upload");
    const pick = async (name, seconds, amp) => {
      const before = (await uploads()).length;
      await input.setInputFiles({ name, mimeType: "audio/wav", buffer: sineWav(seconds, amp) });
      await page.waitForFunction(
        ([n]) =>
          window.__bcCalls.filter((c) => c.cmd === "custom_upload").length > n ||
          document.querySelector(".job[data-job=j-up] .error"),
        [before],
      );
      await page.waitForFunction(
        () => !document.querySelector(".job[data-job=j-up] .choose")?.textContent.includes("Uploading"),
      );
      const after = await uploads();
      return after.length > before ? after.at(-1) : null;
    };

    // Ten minutes, loud: the first three minutes, peak at 0.89.
    const long = await pick("stream.wav", 600, 0.5);
    assert.deepEqual(long.headers, { job: "j-up", part: "upload" });
    assert.equal(long.bytes.rate, 24000);
    assert.equal(long.bytes.channels, 1);
    assert.equal(long.bytes.samples, 180 * 24000);
    assert.ok(Math.abs(long.bytes.peak - 0.89 * 32767) < 0.01 * 32767, `peak ${long.bytes.peak}`);
    assert.match(
      await page.locator(".job[data-job=j-up]").innerText(),
      /That file is longer than 3 minutes, so we use its first 3 minutes\./,
    );
    assert.match(await page.locator(".job[data-job=j-up]").innerText(), /stream\.wav · 3:00/);
    await page.locator(".job[data-job=j-up] .buttons").scrollIntoViewIfNeeded();
    await shot(page, "make-voice-recording");

    // Quiet: raised eightfold, no more.
    const quiet = await pick("quiet.wav", 70, 0.05);
    assert.equal(quiet.bytes.samples, 70 * 24000);
    assert.ok(Math.abs(quiet.bytes.peak - 0.4 * 32767) < 0.02 * 32767, `peak ${quiet.bytes.peak}`);

    // Silence stays silence (no NaN turned into noise).
    const silent = await pick("silent.wav", 65, 0);
    assert.equal(silent.bytes.peak, 0);
    assert.equal(silent.bytes.samples, 65 * 24000);

    // The least is a minute, give or take half a second.
    assert.equal(await pick("short.wav", 59.4, 0.3), null);
    assert.equal(
      await page.locator(".job[data-job=j-up] .error").innerText(),
      "That recording is 59 seconds long. It needs at least 1 minute of talking.",
    );
    const enough = await pick("enough.wav", 59.6, 0.3);
    assert.equal(enough.bytes.samples, Math.round(59.6 * 24000));
    assert.deepEqual(app.errors, []);
    await app.context.close();
  });

  it("a take too short is refused before any upload; a long enough one is sent and can be heard", async () => {
    const app = await openMake({
      answers: { record_level: { ok: [0.4, 2.6] }, record_stop: { bytes: [82, 73, 70, 70] } },
      extra: { clock: true },
    });
    const { page } = app;
    const consent = page.locator(".job[data-job=j-own] [data-part=consent]");
    await consent.locator("button.record").click();
    await app.waitFor("record_start");
    await page.clock.fastForward(350);
    await consent.locator("button.stop").waitFor();
    assert.equal(await consent.locator("button.stop").innerText(), "Stop · 2s");
    // Every other Record button waits while one take runs.
    assert.equal(
      await page.locator(".job[data-job=j-own] [data-part=reading] button.record").isDisabled(),
      true,
    );
    await shot(page, "make-voice-take");
    await consent.locator("button.stop").click();
    await page.locator(".job[data-job=j-own] .error").waitFor();
    assert.equal(
      await page.locator(".job[data-job=j-own] .error").innerText(),
      "That was only 3 seconds. Read the whole line.",
    );
    assert.equal((await app.named("custom_upload")).length, 0);

    await page.evaluate(() => window.__bcAnswer("record_level", { ok: [0.4, 5.2] }));
    await consent.locator("button.record").click();
    await page.clock.fastForward(350);
    await consent.locator("button.stop").click();
    await consent.locator(".saved").waitFor();
    const sent = await app.named("custom_upload");
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].headers, { job: "j-own", part: "consent" });
    assert.equal(sent[0].bytes.size, 4);
    assert.equal(await consent.locator("button.record").innerText(), "Record again");
    // The reading is still missing.
    assert.equal(await page.locator(".job[data-job=j-own] button.submit").isDisabled(), true);
    await app.context.close();
  });
});
