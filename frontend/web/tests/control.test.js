import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "./fake-shell.js";
import { makePage } from "./control-page.svelte.js";
import { commandNames, dispatchCommand, registerControlCommand } from "../src/lib/control.js";
import { startMainControl } from "../src/lib/controlMain.svelte.js";
import { defaultMix, mixerState } from "../src/lib/mixer.svelte.js";

const UNKNOWN_TAIL =
  "Try voice.list, voice.set, voice.start, voice.stop, mixer.set, volume.set, recording.start, " +
  "recording.stop, sound.list, sound.play, sound.stop_all, devices.list, commands";
const MIXER_NAMES =
  "pitch, size, breath, range, smooth, robot, grit, retro, wobble, room, echo, crowd, filter, whisper, monotone";

let shell;
let page;
let stop;
let nextId = 1;

// One command relayed by the control server, and the page's api_reply for it.
async function relay(name, args) {
  const id = nextId++;
  shell.dispatch("api_command", null, { id, name, args: args ?? null });
  let reply;
  await vi.waitFor(() => {
    reply = shell.commands("api_reply").find((c) => c.args.id === id);
    if (!reply) throw new Error("no reply yet");
  });
  return reply.args;
}

const bad = (message) => ({ ok: false, data: { code: "bad_args", message } });

beforeEach(async () => {
  shell = installFakeShell();
  mixerState.mix = { ...defaultMix, smooth: true, robot: 0.5 };
  mixerState.on = false;
  page = makePage();
  stop = startMainControl(page);
  // the listener is in place once the listen call has been answered
  await vi.waitFor(() => expect(shell.commands("plugin:event|listen").length).toBe(1));
});

afterEach(() => {
  stop();
  vi.useRealTimers();
});

describe("relayed commands and their answers", () => {
  it.each([
    ["voice.set without id", "voice.set", {}, bad('"id" (text) is required')],
    ["voice.set with a number", "voice.set", { id: 5 }, bad('"id" (text) is required')],
    [
      "voice.set of an unknown voice",
      "voice.set",
      { id: "nope" },
      { ok: false, data: { code: "not_found", message: 'No voice "nope" (see voice.list)' } },
    ],
    ["volume.set as text", "volume.set", { volume: "80" }, bad('"volume" (number) is required')],
    ["volume.set not finite", "volume.set", { volume: null }, bad('"volume" (number) is required')],
    ["mixer.set of a boolean for a number", "mixer.set", { robot: true }, bad('"robot" must be a number')],
    ["mixer.set of a number for a text", "mixer.set", { filter: 2 }, bad('"filter" must be a string')],
    [
      "mixer.set of an unknown setting",
      "mixer.set",
      { foo: 1 },
      bad(`Unknown mixer setting "foo". Settings: on, reset, ${MIXER_NAMES}`),
    ],
    [
      "an unknown command",
      "x.y",
      {},
      { ok: false, data: { code: "unknown_command", message: `No command "x.y". ${UNKNOWN_TAIL}` } },
    ],
    [
      "recording while the voice is off",
      "recording.start",
      {},
      {
        ok: false,
        data: {
          code: "not_running",
          message: "Start the voice first (voice.start): recordings are of what the voice sends out",
        },
      },
    ],
  ])("%s", async (_what, name, args, want) => {
    const reply = await relay(name, args);
    expect({ ok: reply.ok, data: reply.data }).toEqual(want);
  });

  it("a mixer.set with a bad key changes nothing, not even the keys before it", async () => {
    const reply = await relay("mixer.set", { pitch: 5, grit: 0.4, robot: "loud" });
    expect(reply.data.code).toBe("bad_args");
    expect(mixerState.mix).toEqual({ ...defaultMix, smooth: true, robot: 0.5 });
    expect(mixerState.on).toBe(false);
  });

  it.each([
    ["reset keeps smooth and switches on", { reset: true }, { ...defaultMix, smooth: true }, true],
    [
      "pitch is clamped and switches on",
      { pitch: 20 },
      { ...defaultMix, smooth: true, robot: 0.5, pitch: 12 },
      true,
    ],
    [
      "an explicit off wins",
      { pitch: 3, on: false },
      { ...defaultMix, smooth: true, robot: 0.5, pitch: 3 },
      false,
    ],
    [
      "clamps per setting",
      { size: 9, range: 0, echo: -1, filter: "radio" },
      { ...defaultMix, smooth: true, robot: 0.5, size: 1.4, range: 0.5, echo: 0, filter: "radio" },
      true,
    ],
    ["on alone changes no setting", { on: true }, { ...defaultMix, smooth: true, robot: 0.5 }, true],
  ])("mixer.set: %s", async (_what, args, mix, on) => {
    const reply = await relay("mixer.set", args);
    expect(reply.ok).toBe(true);
    expect(reply.data).toEqual({ on, ...mix });
    expect(mixerState.mix).toEqual(mix);
    expect(mixerState.on).toBe(on);
  });

  it("volume, voice and state answer the shell's state", async () => {
    expect((await relay("volume.set", { volume: 250 })).data.volume).toBe(200);
    expect((await relay("volume.set", { volume: 33.6 })).data.volume).toBe(34);
    const set = await relay("voice.set", { id: "robot arm" });
    expect(set.data.voice).toEqual({ id: "robot", name: "Robot Arm" });
    const down = await relay("voice.set", { id: "aria" });
    expect(down.data).toEqual({
      ok: true,
      downloading: true,
      voice: { id: "aria", name: "Aria", category: "AI", ai: true, downloaded: false },
    });
    expect(page.picks).toEqual(["robot", "aria"]);

    const off = await relay("state");
    expect(off.data).toEqual({
      running: false,
      voice: { id: "robot", name: "Robot Arm" },
      volume: 34,
      mixer: { on: false, ...mixerState.mix },
      recording: false,
      latencyMs: null,
    });
    const on = await relay("voice.start");
    expect(on.data.running).toBe(true);
    expect(on.data.latencyMs).toBe(42);
    expect((await relay("voice.toggle")).data.running).toBe(false);
    expect((await relay("devices.list")).data).toEqual({
      inputs: [{ id: "mic1", name: "Desk mic", default: true }],
      outputs: [{ id: "spk", name: "Speakers", default: false }],
      input: null,
      output: "spk",
    });
  });

  it("a start that leaves the voice off fails with the shell's error line", async () => {
    page.s.startFails = "No microphone";
    expect((await relay("voice.start")).data).toEqual({ code: "failed", message: "No microphone" });
    page.s.startFails = "";
    page.start = async () => {};
    expect((await relay("voice.start")).data).toEqual({ code: "failed", message: "The voice didn't start" });
  });

  it("a pick that leaves an error line fails, and an earlier line is not taken for it", async () => {
    page.s.errorLine = "an old failure";
    expect((await relay("voice.set", { id: "robot" })).ok).toBe(true);
    page.pickVoice = async () => (page.s.errorLine = "Couldn't switch voices");
    expect((await relay("voice.set", { id: "natural" })).data).toEqual({
      code: "failed",
      message: "Couldn't switch voices",
    });
  });

  it("handlers answer nothing as ok, and other failures as failed", async () => {
    const un = [
      registerControlCommand("t.nothing", () => undefined),
      registerControlCommand("t.throws", () => Promise.reject(new Error("disk full"))),
    ];
    expect((await relay("t.nothing")).data).toEqual({ ok: true });
    expect((await relay("t.throws")).data).toEqual({ code: "failed", message: "disk full" });
    un.forEach((u) => u());
  });

  it("an unregister of a replaced handler keeps the new one", async () => {
    const first = registerControlCommand("t.same", () => 1);
    const second = registerControlCommand("t.same", () => ({ n: 2 }));
    first();
    expect((await relay("t.same")).data).toEqual({ n: 2 });
    second();
    expect(commandNames()).not.toContain("t.same");
  });
});

describe("the sound family mounts on demand", () => {
  it("answers once the soundboard registers, and lists no sound command before", async () => {
    expect((await relay("commands")).data.commands.some((n) => n.startsWith("sound."))).toBe(false);
    const asked = [];
    const answer = dispatchCommand({ id: 7, name: "sound.play", args: { id: "dog" } }, (family) => {
      asked.push(family);
      setTimeout(() => registerControlCommand("sound.play", (a) => ({ playing: true, id: a.id })));
    });
    expect(await answer).toEqual({ id: 7, ok: true, data: { playing: true, id: "dog" } });
    expect(asked).toEqual(["sound"]);
  });

  it("gives up after 5 s without a soundboard", async () => {
    vi.useFakeTimers();
    let done = null;
    dispatchCommand({ id: 8, name: "sound.stop_all" }, () => {}).then((a) => (done = a));
    await vi.advanceTimersByTimeAsync(4999);
    expect(done).toBe(null);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toEqual({
      id: 8,
      ok: false,
      data: { code: "unknown_command", message: `No command "sound.stop_all". ${UNKNOWN_TAIL}` },
    });
  });
});

describe("pushed events", () => {
  const events = () => shell.commands("api_event").map((c) => c.args);

  it("push the state once at mount, then each change", async () => {
    stop();
    shell.calls.length = 0;
    vi.useFakeTimers();
    stop = startMainControl(page);
    await vi.advanceTimersByTimeAsync(0);
    expect(events()).toEqual([
      { name: "running_changed", data: { running: false } },
      { name: "volume_changed", data: { volume: 100 } },
      { name: "recording_stopped", data: {} },
    ]);
    await vi.advanceTimersByTimeAsync(150);
    expect(events().at(-1)).toEqual({
      name: "mixer_changed",
      data: { on: false, ...defaultMix, smooth: true, robot: 0.5 },
    });
    shell.calls.length = 0;

    page.s.voiceId = "robot";
    page.s.running = true;
    page.s.volume = 120;
    await vi.advanceTimersByTimeAsync(0);
    expect(events()).toEqual([
      { name: "running_changed", data: { running: true } },
      { name: "volume_changed", data: { volume: 120 } },
      { name: "voice_changed", data: { id: "robot", name: "Robot Arm" } },
    ]);
    shell.calls.length = 0;

    // A drag: one event once it pauses for 150 ms.
    for (const pitch of [1, 2, 3]) {
      mixerState.mix = { ...mixerState.mix, pitch };
      await vi.advanceTimersByTimeAsync(0);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(events()).toEqual([]);
    await vi.advanceTimersByTimeAsync(50);
    expect(events()).toEqual([
      { name: "mixer_changed", data: { on: false, ...defaultMix, smooth: true, robot: 0.5, pitch: 3 } },
    ]);
  });
});
