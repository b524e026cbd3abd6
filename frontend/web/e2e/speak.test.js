// The Speak page and the speak box page in Chromium with the test shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { VOICES, baseAnswers, SHOTS as shots, useHarness } from "./harness.js";
import { wavAnswer } from "./audio-files.js";

const harness = useHarness();

const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

const countLocalPlays = (page) =>
  page.evaluate(() => {
    window.__localPlays = 0;
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...a) {
      window.__localPlays++;
      return start.apply(this, a);
    };
  });

async function openSpeak({ settings = {}, storage = {}, answers = {} } = {}) {
  const app = await harness.openApp({
    answers: baseAnswers({ sound_say: wavAnswer(0.3), sound_catalog: { ok: '{"sounds":[]}' }, ...answers }),
    storage: {
      vmAutoAsked: "1",
      settings: JSON.stringify({ view: "speak", voiceId: "titan", ...settings }),
      ...storage,
    },
  });
  await app.page.getByRole("heading", { name: "Text to speech" }).waitFor();
  await app.page.locator(".voice[data-voice]").first().waitFor();
  return app;
}

const events = async (app, name) =>
  (await app.args("track_event")).filter((e) => e.event === name).map((e) => e.props);
const box = (page) => page.getByRole("textbox", { name: "What the voice says" });
// A line is taken only while none is being made: Submit reads "Speaking…" until then.
const idle = (scope) => scope.getByRole("button", { name: "Submit" }).waitFor();
const lineTexts = (page) => page.locator(".line .text").allTextContents();

describe("speak page", () => {
  it("says a line once, keeps it, and plays the kept line for the same words", async () => {
    const app = await openSpeak({ storage: { readingVoice: "x", speakCount: "4" } });
    const { page } = app;
    await countLocalPlays(page);
    assert.equal(await page.evaluate(() => localStorage.getItem("readingVoice")), null);
    assert.equal(await page.locator(".voice[aria-pressed=true]").getAttribute("data-voice"), "titan");
    assert.equal(await box(page).getAttribute("placeholder"), "What should Titan say?");
    assert.equal(await page.getByRole("button", { name: "Submit" }).isDisabled(), true);

    await box(page).fill("  hi   there ");
    await idle(page);
    await box(page).press("Enter");
    await page.locator(".line").first().waitFor();
    assert.deepEqual(await app.args("sound_say"), [{ voiceId: "titan", text: "hi there", reader: null }]);
    assert.equal(await box(page).inputValue(), "", "the full page clears the text box");

    await box(page).fill("hi there");
    await page.getByRole("button", { name: "Submit" }).click();
    await page.waitForFunction(() => window.__localPlays === 2);
    assert.equal((await app.named("sound_say")).length, 1, "the kept line is played, not made again");
    assert.deepEqual(await lineTexts(page), ["hi there"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("speakCount")), "5");

    assert.deepEqual(await events(app, "speak_opened"), [{ voices: 4, lines_total: 4, where: "speak" }]);
    assert.deepEqual(await events(app, "speak_said"), [
      {
        voice: "titan",
        chars: 8,
        words: 2,
        seconds: 0.3,
        session_lines: 1,
        lines_total: 5,
        app_voice: true,
        $set: { speak_lines_total: 5, speak_last_voice: "titan" },
        where: "speak",
      },
    ]);
    assert.deepEqual(await events(app, "speak_replayed"), [
      { voice: "titan", how: "same_words", where: "speak" },
    ]);

    // Shift+Enter is a new line in the box, not a line said.
    await box(page).fill("one");
    await box(page).press("Shift+Enter");
    await box(page).pressSequentially("two");
    assert.equal(await box(page).inputValue(), "one\ntwo");
    assert.equal((await app.named("sound_say")).length, 1);
    await app.context.close();
  });

  it("keeps the eight newest lines, newest first", async () => {
    const app = await openSpeak();
    const { page } = app;
    for (let i = 1; i <= 9; i++) {
      await box(page).fill(`line ${i}`);
      await idle(page);
      await box(page).press("Enter");
      await page.locator(".line .text", { hasText: `line ${i}` }).waitFor();
    }
    assert.deepEqual(
      await lineTexts(page),
      [9, 8, 7, 6, 5, 4, 3, 2].map((i) => `line ${i}`),
    );
    await shot(page, "speak-lines");
    await app.context.close();
  });

  it("shows the say error without its prefix and keeps the text", async () => {
    const app = await openSpeak({ answers: { sound_say: { err: "Error: Text to speech needs espeak-ng" } } });
    const { page } = app;
    await box(page).fill("hello");
    await idle(page);
    await box(page).press("Enter");
    await page.getByRole("alert").filter({ hasText: "Text to speech needs espeak-ng" }).waitFor();
    assert.equal(await page.getByRole("alert").textContent(), "Text to speech needs espeak-ng");
    assert.equal(await box(page).inputValue(), "hello");
    assert.deepEqual(await events(app, "speak_failed"), [
      { voice: "titan", chars: 5, error: "Text to speech needs espeak-ng", where: "speak" },
    ]);
    await app.context.close();
  });

  it("downloads a line under its cleaned name and adds it to the soundboard", async () => {
    const voices = [...VOICES, { ...VOICES[0], id: "zoe", name: "Zoë" }];
    const app = await openSpeak({
      settings: { voiceId: "zoe" },
      answers: { list_voices: { ok: voices }, speak_download: { ok: true } },
    });
    const { page } = app;
    await page.locator(".voice[data-voice=zoe][aria-pressed=true]").waitFor();
    for (const words of ["café!", "★★★"]) {
      await box(page).fill(words);
      await idle(page);
      await box(page).press("Enter");
      await page.locator(".line .text", { hasText: words }).waitFor();
    }
    const lines = page.locator(".line");
    await lines.nth(0).getByRole("button", { name: "Download" }).click();
    await lines.nth(1).getByRole("button", { name: "Download" }).click();
    await app.waitFor("speak_download", 2);
    const names = (await app.named("speak_download")).map((c) => c.headers["file-name"]);
    assert.deepEqual(names, ["Zoe", "Zoe cafe"]);
    assert.equal((await events(app, "speak_downloaded")).length, 2);

    await page.evaluate(() => window.__bcAnswer("speak_download", { ok: false }));
    await lines.nth(0).getByRole("button", { name: "Download" }).click();
    await app.waitFor("speak_download", 3);
    await page.evaluate(() => window.__bcAnswer("speak_download", { err: "disk full" }));
    await lines.nth(0).getByRole("button", { name: "Download" }).click();
    await page.getByText("Couldn't save it: disk full").waitFor();
    assert.equal((await events(app, "speak_downloaded")).length, 2, "a cancelled save sends nothing");

    // The hidden Soundboard takes the line as an own sound with the voice's face.
    await lines.nth(1).getByRole("button", { name: "Add to soundboard" }).click();
    await lines.nth(1).getByRole("button", { name: "On soundboard" }).waitFor();
    assert.equal(await lines.nth(1).getByRole("button", { name: "On soundboard" }).isDisabled(), true);
    const [save] = await app.named("sound_save");
    assert.match(save.headers["sound-file"], /^own-[0-9a-f]{8}\.wav$/);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("soundboard")));
    assert.equal(stored.mine[0].name, "Zoë: café!");
    assert.equal(stored.mine[0].face, "zoe");
    assert.deepEqual(await events(app, "speak_added"), [{ voice: "zoe", where: "speak" }]);
    await shot(page, "speak-page");
    await app.context.close();
  });

  it("follows the voice list: the stored voice, then the main window's, then the first", async () => {
    const app = await openSpeak({ settings: { voiceId: "natural" }, storage: { speakVoice: "robot" } });
    const { page } = app;
    await page.locator(".voice[data-voice=robot][aria-pressed=true]").waitFor();
    const without = VOICES.filter((v) => v.id !== "robot");
    await page.evaluate((list) => window.__bcAnswer("list_voices", { ok: list }), without);
    await app.dispatch("voices_changed", null);
    // The main window's voice is not one that speaks: the first voice is chosen.
    await page.locator(".voice[data-voice=aurora][aria-pressed=true]").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("speakVoice")), "aurora");
    assert.deepEqual(await events(app, "speak_voice_picked"), []);

    await page.locator(".voice[data-voice=cave]").click();
    assert.deepEqual(await events(app, "speak_voice_picked"), [
      { voice: "cave", searched: false, app_voice: false, where: "speak" },
    ]);
    await box(page).fill("   ");
    await idle(page);
    await box(page).press("Enter");
    await page.getByText("Type what Cave should say.").waitFor();
    await app.context.close();
  });

  it("filters a long voice list", async () => {
    const many = Array.from({ length: 9 }, (_, i) => ({ ...VOICES[0], id: `v${i}`, name: `Voice ${i}` }));
    const app = await openSpeak({ settings: { voiceId: "v3" }, answers: { list_voices: { ok: many } } });
    const { page } = app;
    const filter = page.getByRole("searchbox", { name: "Find a voice" });
    await filter.fill("voice 7");
    assert.deepEqual(await page.locator(".voice").evaluateAll((els) => els.map((e) => e.dataset.voice)), [
      "v7",
    ]);
    await filter.fill("zz");
    await page.getByText("No downloaded voice matches “zz”.").waitFor();
    await app.context.close();
  });

  it("says nothing without a downloaded voice", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({
        list_voices: { ok: VOICES.filter((v) => !v.downloaded || v.id === "natural") },
      }),
      storage: { vmAutoAsked: "1", settings: JSON.stringify({ view: "speak" }) },
    });
    await app.page
      .getByText("Download a voice on the Voices tab first, then come back to make it talk.")
      .waitFor();
    await app.context.close();
  });

  it("adds a line from the Add a sound dialog in the compact form", async () => {
    const board = await harness.openApp({
      answers: baseAnswers({ sound_say: wavAnswer(0.3), sound_catalog: { ok: '{"sounds":[]}' } }),
      storage: { vmAutoAsked: "1", settings: JSON.stringify({ view: "sounds", voiceId: "titan" }) },
    });
    const { page } = board;
    await page.getByRole("button", { name: "Add sound" }).click();
    const dialog = page.getByRole("dialog", { name: "Add a sound" });
    await dialog.getByRole("textbox", { name: "What the voice says" }).fill("first");
    await idle(dialog);
    await dialog.getByRole("textbox", { name: "What the voice says" }).press("Enter");
    await dialog.getByRole("textbox", { name: "Name" }).waitFor();
    assert.equal(await dialog.getByRole("textbox", { name: "Name" }).inputValue(), "Titan: first");
    assert.equal(
      await dialog.getByRole("textbox", { name: "What the voice says" }).inputValue(),
      "first",
      "the compact form keeps the text",
    );
    await dialog.getByRole("textbox", { name: "What the voice says" }).fill("second");
    await idle(dialog);
    await dialog.getByRole("textbox", { name: "What the voice says" }).press("Enter");
    await page.waitForFunction(
      () => document.querySelector("[role=dialog] input[type=text]")?.value === "Titan: second",
    );
    await shot(page, "speak-compact");
    await dialog.getByRole("textbox", { name: "Name" }).fill("  My line  ");
    await dialog.getByRole("button", { name: "Add to board" }).click();
    await dialog.waitFor({ state: "detached" });
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("soundboard")));
    assert.deepEqual(
      stored.mine.map((m) => [m.name, m.face]),
      [["My line", "titan"]],
    );
    const said = (await board.args("track_event")).filter((e) => e.event === "speak_said");
    assert.deepEqual(
      said.map((e) => [e.props.session_lines, e.props.where]),
      [
        [1, "add_sound"],
        [1, "add_sound"],
      ],
    );
    const added = (await board.args("track_event")).filter((e) => e.event === "sound_added");
    assert.deepEqual(added[0].props, { seconds: 0, source: "voice", voice: "titan", hotkey: false });
    await board.context.close();
  });
});

describe("speak box page", () => {
  const AURORA = { id: "aurora", name: "Aurora", hasSample: true, toApps: false };

  async function openBox({ voice = AURORA, soundboard, answers = {} } = {}) {
    const storage = {};
    if (voice) storage.speakBoxVoice = JSON.stringify(voice);
    if (soundboard) storage.soundboard = JSON.stringify(soundboard);
    const app = await harness.openApp({
      label: "speakbox",
      size: { width: 560, height: 150 },
      storage,
      answers: {
        speak_box_say: { ok: { via_engine: false, running: false, seconds: 1.26, make_ms: 80 } },
        ...answers,
      },
    });
    await app.page.getByRole("textbox", { name: "What to say" }).waitFor();
    return app;
  }
  const field = (page) => page.getByRole("textbox", { name: "What to say" });
  const sayLine = async (app, text) => {
    await field(app.page).fill(text);
    await field(app.page).press("Enter");
  };
  const count = async (app, cmd) => (await app.named(cmd)).length;

  it("hides for an empty line and keeps the window without a voice", async () => {
    const app = await openBox({ voice: null });
    const { page } = app;
    assert.equal(await page.locator("h1").textContent(), "Say it in a voice");
    assert.equal(await page.locator(".hint").textContent(), "Enter to say · Esc to close");
    await sayLine(app, "   ");
    await app.waitFor("speak_box_hide");
    await sayLine(app, "hello");
    await page
      .getByRole("alert")
      .filter({ hasText: "Download a voice first: open Brindlecast and pick one." })
      .waitFor();
    assert.equal(await field(page).inputValue(), "hello");
    assert.equal(await count(app, "speak_box_hide"), 1);
    assert.equal(await count(app, "speak_box_say"), 0);
    // Escape clears the note and hides.
    await field(page).press("Escape");
    await app.waitFor("speak_box_hide", 2);
    assert.equal(await page.getByRole("alert").count(), 0);
    await app.context.close();
  });

  it("says lines, tells once that the voice is off, and recalls the last line", async () => {
    const app = await openBox({ soundboard: { monitor: false, volume: 50 } });
    const { page } = app;
    assert.equal(await page.locator("h1").textContent(), "Say it as Aurora");
    await sayLine(app, "  hello   there ");
    await app.waitFor("speak_box_show");
    assert.deepEqual(await app.args("speak_box_say"), [
      { voiceId: "aurora", text: "hello there", reader: null, toApps: false, monitor: false, volume: 0.5 },
    ]);
    await page
      .getByText("Brindlecast is off, so only you heard that. Turn the voice on to say lines into the call.")
      .waitFor();
    const calls = (await app.recorded()).map((c) => c.cmd).filter((c) => c.startsWith("speak_box"));
    assert.deepEqual(
      calls,
      ["speak_box_hide", "speak_box_say", "speak_box_show"],
      "hidden before it is said",
    );
    const said = (await app.args("track_event")).filter((e) => e.event === "speakbox_said");
    assert.deepEqual(said[0].props, {
      voice: "aurora",
      chars: 11,
      seconds: 1.3,
      make_ms: 80,
      running: false,
      to_apps: false,
    });

    await sayLine(app, "again");
    await app.waitFor("speak_box_say", 2);
    await page.evaluate(() => window.__bcFlush());
    assert.equal(await count(app, "speak_box_show"), 1, "the note comes once");

    await field(page).press("ArrowUp");
    assert.equal(await field(page).inputValue(), "again");
    // In a field with text the arrow moves the caret, and the text stays.
    await field(page).press("ArrowUp");
    assert.equal(await field(page).inputValue(), "again");
    await shot(page, "speakbox-note");
    await app.context.close();
  });

  it("tells once that the output is not the virtual mic, and every failure", async () => {
    const app = await openBox({
      answers: { speak_box_say: { ok: { via_engine: true, running: true, seconds: 1, make_ms: 5 } } },
    });
    const { page } = app;
    await sayLine(app, "one");
    await page.getByText("Only you heard that: Brindlecast’s Output isn’t the virtual mic.").waitFor();
    await sayLine(app, "two");
    await app.waitFor("speak_box_say", 2);
    await page.evaluate(() => window.__bcAnswer("speak_box_say", { err: "Error: boom" }));
    for (const n of [1, 2]) {
      await sayLine(app, `bad ${n}`);
      await app.waitFor("speak_box_show", 1 + n);
    }
    await page.getByText("Couldn’t say it: boom").waitFor();
    const failed = (await app.args("track_event")).filter((e) => e.event === "speakbox_failed");
    assert.deepEqual(
      failed.map((e) => e.props),
      [
        { voice: "aurora", error: "boom" },
        { voice: "aurora", error: "boom" },
      ],
    );
    await app.context.close();
  });

  it("follows the voice the main window writes, and focuses when shown", async () => {
    const app = await openBox();
    const { page } = app;
    const other = await app.open("speakbox");
    await other.evaluate(() =>
      localStorage.setItem("speakBoxVoice", JSON.stringify({ id: "titan", name: "Titan", hasSample: true })),
    );
    await page.waitForFunction(() => document.querySelector("h1").textContent === "Say it as Titan");
    await page.evaluate(() => document.activeElement.blur());
    await app.dispatch("speakbox_shown", null);
    await page.waitForFunction(() => document.activeElement?.tagName === "TEXTAREA");
    await shot(page, "speakbox");
    await app.context.close();
  });
});
