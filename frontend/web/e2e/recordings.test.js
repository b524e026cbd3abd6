// The Recordings screen against the test shell: the list by day, playing, finding, deleting.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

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

// The harness's clock stands at 2026-11-21 21:04:21 local time.
const at = (d, h, m = 0) => new Date(2026, 10, d, h, m).getTime();
const LIST = [
  { name: "Titan 2026-11-21 21.04.11.wav", seconds: 12.4, modified: at(21, 21, 4) },
  { name: "Aurora 2026-11-21 09.15.02 (2).wav", seconds: 0.4, modified: at(21, 9, 15) },
  { name: "2026-11-20 18.00.00.wav", seconds: 750, modified: at(20, 18) },
  { name: "Old take.wav", seconds: 65, modified: new Date(2025, 10, 20, 12).getTime() },
];
const FOLDER = { display: "~/Music/Brindlecast", custom: false };

const openRecordings = (answers, opts = {}) =>
  harness.openApp({
    clock: true,
    answers: baseAnswers({ recordings_list: { ok: LIST }, recordings_folder: { ok: FOLDER }, ...answers }),
    ...opts,
    storage: { settings: JSON.stringify({ view: "recordings" }), ...(opts.storage ?? {}) },
  });

describe("recordings", () => {
  it("lists by day with totals, plays one and stops it, and shows the folder", async () => {
    const app = await openRecordings({ recording_file: { bytes: wavBytes() } });
    const { page } = app;
    await page.locator(".row").first().waitFor();
    assert.deepEqual(await page.locator(".day h2").allTextContents(), [
      "Today",
      "Yesterday",
      await page.evaluate(() =>
        new Date(2025, 10, 20).toLocaleDateString([], {
          weekday: "short",
          month: "short",
          day: "numeric",
          year: "numeric",
        }),
      ),
    ]);
    assert.equal(await page.locator(".totals").textContent(), "4 recordings · 13:48");
    assert.deepEqual(await page.locator(".row .name").allTextContents(), [
      "Titan",
      "Aurora",
      "Recording",
      "Old take",
    ]);
    assert.deepEqual(await page.locator(".row .len").allTextContents(), ["0:12", "0:01", "12:30", "1:05"]);
    await page.getByText("~/Music/Brindlecast").waitFor();

    await page.getByRole("button", { name: "Play Aurora" }).click();
    await page.getByRole("button", { name: "Stop Aurora" }).waitFor();
    assert.deepEqual(await app.args("recording_file"), [{ name: "Aurora 2026-11-21 09.15.02 (2).wav" }]);
    assert.ok(
      (await app.args("track_event")).some((a) => a.event === "recording_played" && a.props.seconds === 0),
    );
    await page.getByRole("button", { name: "Stop Aurora" }).click();
    await page.getByRole("button", { name: "Play Aurora" }).waitFor();

    await page.getByRole("button", { name: "Show Titan in folder" }).click();
    await page.getByRole("button", { name: "Show folder" }).click();
    await app.waitFor("recording_reveal", 2);
    assert.deepEqual(await app.args("recording_reveal"), [
      { name: "Titan 2026-11-21 21.04.11.wav" },
      { name: null },
    ]);
    await page.screenshot({ path: join(shots, "recordings-midnight-1040.png") });
  });

  it("asks before deleting, one row at a time, and shows a failure in its line", async () => {
    const app = await openRecordings({
      recording_delete: { err: "That recording isn't there anymore." },
    });
    const { page } = app;
    await page.locator(".row").first().waitFor();
    await page.getByRole("button", { name: "Delete Titan" }).click();
    await page.getByText("Delete for good?").waitFor();
    await page.getByRole("button", { name: "Delete Aurora" }).click();
    assert.equal(await page.getByText("Delete for good?").count(), 1);
    await page.getByRole("button", { name: "Keep" }).click();
    assert.equal(await page.getByText("Delete for good?").count(), 0);
    assert.equal((await app.named("recording_delete")).length, 0);

    const lists = (await app.named("recordings_list")).length;
    await page.getByRole("button", { name: "Delete Recording" }).click();
    await page.locator(".confirm").getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("alert").filter({ hasText: "That recording isn't there anymore." }).waitFor();
    await app.waitFor("recordings_list", lists + 1);
    assert.deepEqual(await app.args("recording_delete"), [{ name: "2026-11-20 18.00.00.wav" }]);
  });

  it("says how to make one, with the voice on or off; a saved recording arrives at the top", async () => {
    const app = await openRecordings({ recordings_list: { ok: [] } });
    const { page } = app;
    await page.getByText("No recordings yet.").waitFor();
    await page.getByText("Turn a voice on, then press Record under it.").waitFor();
    await app.dispatch("stats", { running: true, inHistory: [], outHistory: [] });
    await page.getByText("Press Record under the voice to start one.").waitFor();
    await app.dispatch("recording_saved", LIST[0]);
    await page.locator(".row .name", { hasText: "Titan" }).waitFor();
    assert.equal(await page.locator(".totals").textContent(), "1 recording · 0:12");
    // The folder link opens Settings on General.
    await page.getByRole("button", { name: "Change" }).click();
    await page.getByRole("dialog", { name: "Settings" }).getByRole("heading", { name: "General" }).waitFor();
  });

  for (const [theme, size] of [
    ["paper", { width: 1040, height: 700 }],
    ["midnight", { width: 760, height: 600 }],
    ["paper", { width: 760, height: 600 }],
  ]) {
    it(`looks right in ${theme} at ${size.width}x${size.height}`, async () => {
      const app = await openRecordings({}, { size, storage: { "theme-v2": theme } });
      await app.page.locator(".row").first().waitFor();
      await app.page.getByRole("button", { name: "Delete Aurora" }).click();
      await app.page.screenshot({ path: join(shots, `recordings-${theme}-${size.width}.png`) });
    });
  }
});
