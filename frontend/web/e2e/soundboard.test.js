// The Soundboard and Add a sound in Chromium with the test shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";
import { wavAnswer, wavBytes } from "./audio-files.js";

const harness = useHarness();

const CATALOG = {
  categories: [
    { id: "animals", name: "Animals" },
    { id: "alarms", name: "Alarms" },
  ],
  sounds: [
    { id: "bark", name: "Bark", file: "bark.wav", seconds: 0.4, cat: "animals", tags: ["dog"], featured: 3 },
    { id: "dogbark", name: "Dog bark", file: "dogbark.wav", seconds: 0.4, cat: "animals", featured: 5 },
    { id: "horn", name: "Air horn", file: "horn.wav", seconds: 0.4, cat: "alarms", featured: 1 },
    { id: "meow", name: "Meow", file: "meow.wav", seconds: 0.4, cat: "animals", ucs: "cat small" },
  ],
};

function boardAnswers(extra = {}) {
  return baseAnswers({
    sound_catalog: { ok: JSON.stringify(CATALOG) },
    sound_clip: wavAnswer(0.4),
    sound_toggle: { ok: true },
    sound_hotkeys: { ok: [] },
    ...extra,
  });
}

// The page counts the local plays it starts.
const countLocalPlays = (page) =>
  page.evaluate(() => {
    window.__localPlays = 0;
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...a) {
      window.__localPlays++;
      return start.apply(this, a);
    };
  });

async function openBoard({ settings = {}, soundboard, answers = boardAnswers(), ...rest } = {}) {
  const storage = { vmAutoAsked: "1", settings: JSON.stringify({ view: "sounds", ...settings }) };
  if (soundboard) storage.soundboard = JSON.stringify(soundboard);
  const app = await harness.openApp({ answers, storage, ...rest });
  await app.page.locator(".tile").first().waitFor();
  await app.waitFor("sound_catalog");
  return app;
}

const tileIds = (page) =>
  page.locator(".tile[data-sound]").evaluateAll((els) => els.map((e) => e.dataset.sound));

describe("soundboard", () => {
  // Where a click plays: through the voice (sound_load once, sound_toggle), on this computer, or both.
  const ROUTES = [
    { name: "voice off", on: false, out: "out-1", monitor: true, hear: null, backend: false, local: true },
    {
      name: "on, to the speakers",
      on: true,
      out: "out-1",
      monitor: true,
      hear: null,
      backend: true,
      local: false,
    },
    {
      name: "on, speakers, monitor off",
      on: true,
      out: "out-1",
      monitor: false,
      hear: null,
      backend: true,
      local: false,
    },
    {
      name: "on, to apps, monitor on",
      on: true,
      out: "out-vm",
      monitor: true,
      hear: false,
      backend: true,
      local: true,
    },
    {
      name: "on, to apps, monitor on, already hearing",
      on: true,
      out: "out-vm",
      monitor: true,
      hear: true,
      backend: true,
      local: false,
    },
    {
      name: "on, to apps, monitor off",
      on: true,
      out: "out-vm",
      monitor: false,
      hear: false,
      backend: true,
      local: false,
    },
    {
      name: "on, the back end does not play it",
      on: true,
      out: "out-1",
      monitor: true,
      hear: null,
      backend: true,
      toggle: false,
      local: true,
    },
  ];
  for (const r of ROUTES) {
    it(`plays where it should: ${r.name}`, async () => {
      const app = await openBoard({
        settings: { outputId: r.out, outputPicked: true, hearOn: r.hear },
        soundboard: { monitor: r.monitor },
        answers: boardAnswers({ sound_toggle: { ok: r.toggle ?? true } }),
      });
      const { page } = app;
      if (r.on) {
        await page.getByRole("button", { name: "Turn on" }).click();
        await page.getByRole("button", { name: "Turn off" }).waitFor();
      }
      await countLocalPlays(page);
      const tile = page.locator(".tile[data-sound=horn]");
      await tile.getByRole("button", { name: "Play Air horn" }).click();
      await tile.getByRole("button", { name: "Stop Air horn" }).waitFor();
      assert.equal((await app.named("sound_load")).length, r.backend ? 1 : 0);
      assert.deepEqual(await app.args("sound_toggle"), r.backend ? [{ id: "horn" }] : []);
      if (r.backend) assert.deepEqual((await app.named("sound_load"))[0].headers, { "sound-id": "horn" });
      assert.equal(await page.evaluate(() => window.__localPlays), r.local ? 1 : 0);
      // The end timer stops the tile; a second play does not load the sound again.
      await tile.getByRole("button", { name: "Play Air horn" }).waitFor();
      await tile.getByRole("button", { name: "Play Air horn" }).click();
      await tile.getByRole("button", { name: "Stop Air horn" }).waitFor();
      assert.equal((await app.named("sound_load")).length, r.backend ? 1 : 0);
      const played = (await app.args("track_event")).filter((e) => e.event === "sound_played");
      assert.deepEqual(played[0].props, {
        sound: "horn",
        to_apps: r.backend && (r.toggle ?? true) && r.out === "out-vm",
        hotkey: false,
      });
      await app.context.close();
    });
  }

  it("stops a sound the back end plays when clicked again, and marks it stopped when the voice goes off", async () => {
    const app = await openBoard({ settings: { outputId: "out-1", outputPicked: true } });
    const { page } = app;
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByRole("button", { name: "Turn off" }).waitFor();
    const long = wavAnswer(30);
    await page.evaluate((a) => window.__bcAnswer("sound_clip", a), long);
    const tile = page.locator(".tile[data-sound=meow]");
    await page.getByRole("tab", { name: "Animals" }).click();
    await tile.getByRole("button", { name: "Play Meow" }).click();
    await tile.getByRole("button", { name: "Stop Meow" }).click();
    await tile.getByRole("button", { name: "Play Meow" }).waitFor();
    assert.deepEqual(await app.args("sound_toggle"), [{ id: "meow" }, { id: "meow" }]);

    await tile.getByRole("button", { name: "Play Meow" }).click();
    await tile.getByRole("button", { name: "Stop Meow" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Stop all" }).isEnabled(), true);
    await page.getByRole("button", { name: "Turn off" }).click();
    await tile.getByRole("button", { name: "Play Meow" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Stop all" }).isEnabled(), false);
    await app.context.close();
  });

  it("shows a failed play in the note", async () => {
    const app = await openBoard({
      answers: boardAnswers({ sound_clip: { err: "Couldn't download the sound (HTTP 404)" } }),
    });
    const { page } = app;
    await page.locator(".tile[data-sound=horn] .face-btn").click();
    await page.getByText("Couldn't play Air horn: Couldn't download the sound (HTTP 404)").waitFor();
    assert.equal(await page.locator(".tile.playing").count(), 0);
    await app.context.close();
  });

  it("orders search hits, views and chips", async () => {
    const app = await openBoard({ soundboard: { view: "gone-category", pinned: ["meow"] } });
    const { page } = app;
    // A stored view the catalogue no longer has opens Popular: featured sounds, lowest rank first.
    assert.equal(await page.getByRole("tab", { name: "Popular" }).getAttribute("aria-selected"), "true");
    assert.deepEqual(await tileIds(page), ["horn", "bark", "dogbark"]);
    assert.equal(await page.getByRole("searchbox").getAttribute("placeholder"), "Search 4 sounds");

    await page.getByRole("searchbox").fill("dog bark");
    assert.deepEqual(await tileIds(page), ["dogbark", "bark"]);
    assert.equal(await page.locator("[role=tab][aria-selected=true]").count(), 0);
    await page.getByRole("searchbox").fill("small");
    assert.deepEqual(await tileIds(page), ["meow"]);
    await page.getByRole("searchbox").fill("kazoo");
    await page.getByText("No sound matches “kazoo”.").waitFor();

    await page.getByRole("tab", { name: "Animals" }).click();
    assert.equal(await page.getByRole("searchbox").inputValue(), "");
    assert.deepEqual(await tileIds(page), ["bark", "dogbark", "meow"]);

    await page.getByRole("tab", { name: "My board" }).click();
    assert.deepEqual(await tileIds(page), ["meow"]);
    await page.getByRole("button", { name: "Remove Meow from My board" }).click();
    await page
      .getByText("Star sounds in Popular or any category to keep them here, or add your own.")
      .waitFor();
    await page.getByRole("tab", { name: "Alarms" }).click();
    await page.getByRole("button", { name: "Add Air horn to My board" }).click();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("soundboard")));
    assert.deepEqual(stored.pinned, ["horn"]);
    assert.equal(stored.view, "alarms");
    const pins = (await app.args("track_event")).filter((e) => e.event === "sound_pinned");
    assert.deepEqual(pins, [{ event: "sound_pinned", props: { sound: "horn" } }]);
    await app.context.close();
  });

  it("pages the tiles by sixty and sends the volume", async () => {
    const many = Array.from({ length: 65 }, (_, i) => ({
      id: `s${i}`,
      name: `Sound ${String(i).padStart(2, "0")}`,
      file: `s${i}.wav`,
      seconds: 1,
      featured: i + 1,
    }));
    const app = await openBoard({
      answers: boardAnswers({ sound_catalog: { ok: JSON.stringify({ categories: [], sounds: many }) } }),
    });
    const { page } = app;
    assert.equal((await tileIds(page)).length, 60);
    await page.getByRole("button", { name: "Show more (5 left)" }).click();
    assert.equal((await tileIds(page)).length, 65);
    await page.getByRole("searchbox").fill("sound");
    assert.equal((await tileIds(page)).length, 60, "a new search starts at sixty again");

    const volume = page.getByRole("slider", { name: "Sound volume" });
    await volume.fill("120");
    await page.waitForFunction(() => window.__bcCalls.filter((c) => c.cmd === "sound_volume").length >= 2);
    assert.deepEqual(await app.args("sound_volume"), [{ volume: 0.8 }, { volume: 1.2 }]);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("soundboard"))).volume, 120);
    await app.context.close();
  });

  it("moves a key from one sound to another and keeps to the key rule", async () => {
    const app = await openBoard();
    const { page } = app;
    await app.waitFor("sound_hotkeys");
    const horn = page.locator(".tile[data-sound=horn]");
    const bark = page.locator(".tile[data-sound=bark]");
    await horn.getByRole("button", { name: "Set key" }).click();
    await horn.getByRole("button", { name: "Press keys…" }).waitFor();
    // A lone modifier waits on; a plain letter is refused with the rule.
    await page.keyboard.press("Shift");
    await page.keyboard.press("KeyJ");
    await page
      .getByText(
        "Use a key with Ctrl, Alt, Shift or Win (or an F key or the number pad), so typing in other apps still works.",
      )
      .waitFor();
    await page.keyboard.press("Control+Alt+KeyH");
    await horn.getByRole("button", { name: "Ctrl+Alt+H" }).waitFor();
    await app.waitFor("sound_hotkeys", 2);

    await bark.getByRole("button", { name: "Set key" }).click();
    await page.keyboard.press("Control+Alt+KeyH");
    await bark.getByRole("button", { name: "Ctrl+Alt+H" }).waitFor();
    await horn.getByRole("button", { name: "Set key" }).waitFor();
    await app.waitFor("sound_hotkeys", 3);
    const sent = await app.args("sound_hotkeys");
    assert.deepEqual(sent, [
      { keys: [] },
      { keys: [["Control+Alt+KeyH", "horn"]] },
      { keys: [["Control+Alt+KeyH", "bark"]] },
    ]);

    // Escape stops waiting and keeps the key; Backspace removes it.
    await bark.getByRole("button", { name: "Ctrl+Alt+H" }).click();
    await page.keyboard.press("Escape");
    await bark.getByRole("button", { name: "Ctrl+Alt+H" }).waitFor();
    await bark.getByRole("button", { name: "Ctrl+Alt+H" }).click();
    await page.keyboard.press("Backspace");
    await bark.getByRole("button", { name: "Set key" }).waitFor();

    // A key the back end cannot register stays and says so; its global press plays the sound.
    await page.evaluate(() => window.__bcAnswer("sound_hotkeys", { ok: ["Control+Shift+F5"] }));
    await horn.getByRole("button", { name: "Set key" }).click();
    await page.keyboard.press("Control+Shift+F5");
    const taken = horn.getByRole("button", { name: "Ctrl+Shift+F5" });
    await page.waitForFunction(
      () =>
        document.querySelector(".tile[data-sound=horn] .key").title === "Another app already uses this key",
    );
    assert.ok(await taken.isVisible());
    await app.dispatch("sound_hotkey", "horn");
    await horn.getByRole("button", { name: "Stop Air horn" }).waitFor();
    await shot(page, "soundboard-keys");
    await app.context.close();
  });

  it("adds files: a minute exactly is taken, 60.4 seconds is not, and the type comes from the bytes", async () => {
    const app = await openBoard({ soundboard: { view: "board", mine: [] } });
    const { page } = app;
    await page.getByRole("button", { name: "Add sound" }).click();
    const dialog = page.getByRole("dialog", { name: "Add a sound" });
    await dialog.getByRole("tab", { name: "Upload a file" }).click();
    const input = dialog.locator("input[type=file]");

    await input.setInputFiles({ name: "too--long_take.wav", mimeType: "audio/wav", buffer: wavBytes(60.4) });
    await dialog.getByText("too long take is longer than 60 seconds. Trim it and add it again.").waitFor();
    assert.equal((await app.named("sound_save")).length, 0);

    await input.setInputFiles({
      name: "not audio.wav",
      mimeType: "audio/wav",
      buffer: Buffer.from("hello there"),
    });
    await dialog
      .getByText("not audio isn't audio Brindlecast can read. MP3, WAV, OGG and M4A work.")
      .waitFor();

    // The play key goes with the sound.
    await dialog.getByRole("button", { name: "Set key" }).click();
    await page.keyboard.press("Control+Alt+KeyM");
    await dialog.getByRole("button", { name: "Ctrl+Alt+M" }).waitFor();
    await input.setInputFiles({ name: "Grüße_zum-Tag.wav", mimeType: "audio/wav", buffer: wavBytes(60) });
    await dialog.waitFor({ state: "detached" });
    const [save] = await app.named("sound_save");
    assert.match(save.headers["sound-file"], /^own-[0-9a-f]{8}\.wav$/);
    const tile = page.locator(".tile.mine");
    await tile.getByText("Grüße zum Tag").waitFor();
    await tile.getByRole("button", { name: "Ctrl+Alt+M" }).waitFor();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("soundboard")));
    const id = save.headers["sound-file"].replace(/\.wav$/, "");
    assert.deepEqual(stored.mine, [
      { id, name: "Grüße zum Tag", file: `${id}.wav`, seconds: 60, mine: true },
    ]);
    assert.deepEqual(stored.keys, { [id]: "Control+Alt+KeyM" });
    const added = (await app.args("track_event")).filter((e) => e.event === "sound_added");
    assert.deepEqual(added, [{ event: "sound_added", props: { seconds: 60, source: "file", hotkey: true } }]);
    await shot(page, "soundboard-own");

    // Other formats, dropped on the board: the extension follows the first bytes.
    const dir = mkdtempSync(join(tmpdir(), "bc-sounds-"));
    const wav = join(dir, "tone.wav");
    writeFileSync(wav, wavBytes(0.5, 22050));
    const files = [];
    for (const ext of ["ogg", "flac"]) {
      const out = join(dir, `tone.${ext}`);
      execFileSync("sox", [wav, out]);
      files.push({ name: `tone ${ext}.${ext}`, buffer: [...readFileSync(out)] });
    }
    await page.evaluate(async (list) => {
      const dt = new DataTransfer();
      for (const f of list) dt.items.add(new File([new Uint8Array(f.buffer)], f.name));
      document
        .querySelector(".board")
        .dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true }));
    }, files);
    await app.waitFor("sound_save", 3);
    const names = (await app.named("sound_save")).map((c) => c.headers["sound-file"].split(".")[1]);
    assert.deepEqual(names, ["wav", "ogg", "flac"]);

    // Removing an own sound deletes its file.
    await page.getByRole("button", { name: "Remove Grüße zum Tag" }).click();
    assert.deepEqual(await app.args("sound_delete"), [{ id, file: `${id}.wav` }]);
    assert.deepEqual(app.errors, []);
    await app.context.close();
  });

  it("adds a recording, and shows the long one as over the limit", async () => {
    const now = Date.now();
    const app = await openBoard({
      answers: boardAnswers({
        recordings_list: {
          ok: [
            { name: "Titan 2026-11-21 21.04.11.wav", seconds: 3.2, modified: now - 1000 },
            { name: "Long talk 2026-11-20 10.00.00.wav", seconds: 75, modified: now - 86400000 * 3 },
          ],
        },
        recording_file: wavAnswer(3.2),
      }),
      soundboard: { view: "board" },
    });
    const { page } = app;
    await page.getByRole("button", { name: "Add your own" }).click();
    const dialog = page.getByRole("dialog", { name: "Add a sound" });
    await dialog.getByRole("tab", { name: "My recordings" }).click();
    await dialog.getByText("Titan", { exact: true }).waitFor();
    const over = dialog.getByRole("button", { name: "Over 60 s" });
    assert.equal(await over.isDisabled(), true);
    assert.equal(await over.getAttribute("title"), "Sounds can be up to 60 seconds");
    await shot(page, "soundboard-add-recording");
    await dialog.getByRole("button", { name: "Add" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await app.args("recording_file"), [{ name: "Titan 2026-11-21 21.04.11.wav" }]);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("soundboard")));
    assert.equal(stored.mine.length, 1);
    assert.equal(stored.mine[0].face, "titan");
    assert.match(stored.mine[0].name, /^Titan \S/);
    assert.equal(await page.evaluate(() => localStorage.getItem("addSoundTab")), "recording");
    await app.context.close();
  });

  it("answers the control API's sound commands, mounting the board when asked", async () => {
    const app = await harness.openApp({ answers: boardAnswers(), storage: { vmAutoAsked: "1" } });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    const relay = async (id, name, args) => {
      await app.dispatch("api_command", { id, name, args });
      await page.waitForFunction(
        (i) => window.__bcCalls.some((c) => c.cmd === "api_reply" && c.args.id === i),
        id,
      );
      return (await app.args("api_reply")).find((a) => a.id === id);
    };
    const list = await relay(1, "sound.list", { limit: 2 });
    assert.deepEqual(list.data, {
      board: [],
      sounds: [
        { id: "dogbark", name: "Dog bark", seconds: 0.4, mine: false, category: "animals" },
        { id: "bark", name: "Bark", seconds: 0.4, mine: false, category: "animals" },
      ],
      total: 4,
    });
    assert.equal(await page.locator(".soundboard[hidden]").count(), 1, "mounted, not shown");
    const found = await relay(2, "sound.list", { query: "  DOG " });
    assert.deepEqual(
      found.data.sounds.map((s) => s.id),
      ["bark", "dogbark"],
    );
    const played = await relay(3, "sound.play", { id: "air HORN" });
    assert.deepEqual(played, {
      id: 3,
      ok: true,
      data: {
        playing: true,
        sound: { id: "horn", name: "Air horn", seconds: 0.4, mine: false, category: "alarms" },
        throughVoice: false,
      },
    });
    const events = (await app.args("api_event")).filter((e) => e.name === "sound_played");
    assert.deepEqual(events, [{ name: "sound_played", data: { id: "horn", name: "Air horn" } }]);
    assert.deepEqual((await relay(4, "sound.play", { id: "nope" })).data, {
      code: "not_found",
      message: 'No sound "nope" (see sound.list)',
    });
    assert.deepEqual((await relay(5, "sound.play", {})).data, {
      code: "bad_args",
      message: '"id" (text) is required',
    });
    assert.deepEqual((await relay(6, "sound.stop_all", {})).data, { ok: true });
    // The board stays mounted after the view is left.
    await page.getByRole("button", { name: "Mixer" }).click();
    assert.equal(await page.locator(".soundboard").count(), 1);
    await app.context.close();
  });
});

async function shot(page, name) {
  await page.screenshot({ path: join(shots, `${name}.png`) });
}
