import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "./fake-shell.js";
import {
  chooseFolder,
  deleteRecording,
  listenRecordings,
  recordingsStore,
  togglePlay,
  toggleRecording,
} from "../src/lib/recordings.svelte.js";
import { displayName, groupByDay, lengthText, totalsText } from "../src/lib/recordingText.js";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("how recordings read", () => {
  it.each([
    ["My take 2026-11-21 21.04.11 (2).wav", "My take"],
    ["My take 2026-11-21 21.04.11(3).wav", "My take"],
    ["2026-11-21 21.04.11.wav", "Recording"],
    ["Titan 2026-11-21 21.04.11.WAV", "Titan"],
    ["interview.wav", "interview"],
    ["Take 2026-11-21.wav", "Take 2026-11-21"],
    ["Take 2026-11-21 21.04.11 extra.wav", "Take 2026-11-21 21.04.11 extra"],
    ["Take2026-11-21 21.04.11.wav", "Take2026-11-21 21.04.11"],
    ["song.wav.wav", "song.wav"],
    [".wav", "Recording"],
  ])("%s is shown as %s", (file, shown) => expect(displayName(file)).toBe(shown));

  it.each([
    [0.4, "0:01"],
    [0, "0:01"],
    [7.2, "0:07"],
    [59.6, "1:00"],
    [750, "12:30"],
  ])("%s s is %s long", (s, text) => expect(lengthText(s)).toBe(text));

  it("totals count and sum the list", () => {
    expect(totalsText([{ seconds: 2.4 }])).toBe("1 recording · 0:02");
    expect(totalsText([{ seconds: 60 }, { seconds: 30.2 }])).toBe("2 recordings · 1:30");
  });

  it("groups by local day, with the year only on other years", () => {
    const now = new Date(2026, 10, 21, 21, 4, 11);
    const at = (y, m, d, h = 12) => ({ modified: new Date(y, m, d, h).getTime() });
    const list = [
      at(2026, 10, 21, 20),
      at(2026, 10, 21, 1),
      at(2026, 10, 20, 23),
      at(2026, 10, 20, 0),
      at(2025, 10, 20),
      at(2025, 10, 19),
    ];
    const groups = groupByDay(list, now);
    expect(groups.map((g) => g.items.length)).toEqual([2, 2, 1, 1]);
    expect(groups[0].heading).toBe("Today");
    expect(groups[1].heading).toBe("Yesterday");
    // The same weekday a year before is its own group, with its year.
    expect(groups[2].heading).toContain("2025");
    expect(groups[2].heading).not.toBe(groups[3].heading);
    expect(groupByDay([at(2026, 10, 15)], now)[0].heading).not.toContain("2026");
  });
});

describe("recordings store", () => {
  let shell;
  let stop;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(new Date(2026, 10, 21, 21, 4, 11));
  });
  afterEach(() => {
    stop?.();
    stop = null;
    vi.useRealTimers();
    recordingsStore.recording = false;
    recordingsStore.busy = false;
  });

  it("labels the start with the local time, counts up, and ignores toggles while busy", async () => {
    let release;
    shell = installFakeShell({
      answers: { recording_start: () => new Promise((r) => (release = r)), recording_stop: null },
    });
    const started = toggleRecording("Titan");
    await toggleRecording("Titan");
    expect(shell.commands("recording_start")).toHaveLength(1);
    expect(shell.commands("recording_start")[0].args).toEqual({ label: "Titan 2026-11-21 21.04.11" });
    release(null);
    await started;
    expect(recordingsStore.recording).toBe(true);
    vi.advanceTimersByTime(1000);
    expect(recordingsStore.seconds).toBe(1);
    await toggleRecording("Titan");
    expect(shell.commands("recording_stop")).toHaveLength(1);
    expect(recordingsStore.recording).toBe(false);
  });

  it("a failed start ends the recording and reaches the caller", async () => {
    installFakeShell({ answers: { recording_start: () => Promise.reject("Start the voice first") } });
    await expect(toggleRecording("x")).rejects.toBe("Start the voice first");
    expect(recordingsStore.recording).toBe(false);
    expect(recordingsStore.busy).toBe(false);
  });

  it("a saved recording moves to the front in place of its namesake; a failure ends the recording", async () => {
    const a = { name: "a.wav", seconds: 1, modified: 1 };
    const b = { name: "b.wav", seconds: 2, modified: 2 };
    shell = installFakeShell({
      answers: {
        recordings_list: [a, b],
        recordings_folder: { display: "~/Music/Brindlecast", custom: false },
      },
    });
    const failed = [];
    stop = listenRecordings((t) => failed.push(t));
    await vi.waitFor(() => expect(recordingsStore.list).toHaveLength(2));
    expect(recordingsStore.loaded).toBe(true);
    await vi.waitFor(() => expect(shell.listeners.size).toBe(2));
    recordingsStore.recording = true;
    shell.dispatch("recording_saved", null, { ...b, seconds: 5 });
    expect(recordingsStore.list.map((r) => [r.name, r.seconds])).toEqual([
      ["b.wav", 5],
      ["a.wav", 1],
    ]);
    expect(recordingsStore.recording).toBe(false);
    recordingsStore.recording = true;
    shell.dispatch("recording_failed", null, "The disk is full.");
    expect(failed).toEqual(["The disk is full."]);
    expect(recordingsStore.recording).toBe(false);
  });

  it("a cancelled folder dialog changes nothing", async () => {
    shell = installFakeShell({ answers: { recordings_choose_folder: null } });
    recordingsStore.folder = { display: "~/Music/Brindlecast", custom: false };
    expect(await chooseFolder()).toBe(false);
    expect(recordingsStore.folder.display).toBe("~/Music/Brindlecast");
    expect(shell.commands("recordings_list")).toHaveLength(0);
  });

  it("a delete reloads the list even when it fails", async () => {
    shell = installFakeShell({
      answers: {
        recording_delete: () => Promise.reject("That recording isn't there anymore."),
        recordings_list: [],
      },
    });
    recordingsStore.list = [{ name: "gone.wav", seconds: 1, modified: 1 }];
    await expect(deleteRecording("gone.wav")).rejects.toBe("That recording isn't there anymore.");
    await flush();
    expect(shell.commands("recordings_list")).toHaveLength(1);
    expect(recordingsStore.list).toEqual([]);
  });

  it("a recording gone from the disk shows the back end's text and leaves the list", async () => {
    const gone = { name: "gone.wav", seconds: 1, modified: 1 };
    const kept = { name: "kept.wav", seconds: 2, modified: 2 };
    shell = installFakeShell({
      answers: {
        recording_file: () => Promise.reject("That recording isn't there anymore."),
        recordings_list: [kept],
      },
    });
    recordingsStore.list = [gone, kept];
    await expect(togglePlay(gone)).rejects.toBe("That recording isn't there anymore.");
    await flush();
    expect(recordingsStore.playing).toBe(null);
    expect(recordingsStore.list).toEqual([kept]);
    // The next play starts from a clean slate instead of tripping over the failed one.
    await expect(togglePlay(gone)).rejects.toBe("That recording isn't there anymore.");
  });

  it("a play stopped while its file is fetched never starts", async () => {
    let release;
    shell = installFakeShell({ answers: { recording_file: () => new Promise((r) => (release = r)) } });
    const rec = { name: "slow.wav", seconds: 1, modified: 1 };
    const started = togglePlay(rec);
    expect(recordingsStore.playing).toBe("slow.wav");
    await togglePlay(rec);
    expect(recordingsStore.playing).toBe(null);
    release(new Uint8Array(8));
    await started;
    expect(recordingsStore.playing).toBe(null);
  });
});
