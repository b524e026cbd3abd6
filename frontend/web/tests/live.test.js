import { describe, expect, it } from "vitest";
import {
  createLiveChannel,
  createQuietWatch,
  createVoiceControl,
  holdText,
  holdToSlider,
  quieterSensitivity,
  sliderToHold,
  startArgs,
  stepVoice,
} from "../src/lib/live.js";
import { defaultSettings } from "../src/lib/storage.js";

// A back end whose answers the test gives by hand, in any order.
function handBridge() {
  const calls = [];
  const call = (name, args) =>
    new Promise((resolve, reject) => {
      calls.push({ name, args, resolve, reject });
    });
  const open = (name) => calls.filter((c) => c.name === name && !c.settled);
  const settle = (name, how = "ok", value = null) => {
    const c = open(name)[0];
    if (!c) throw new Error(`no open ${name}`);
    c.settled = true;
    how === "ok" ? c.resolve(value) : c.reject(value);
  };
  const names = () => calls.map((c) => c.name);
  return { calls, call, settle, open, names };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("start arguments", () => {
  const s = {
    ...defaultSettings(),
    voiceId: "titan",
    volume: 150,
    inputId: "",
    outputId: "out-vm",
    echoCancel: true,
  };
  const LINUX = "Mozilla/5.0 (X11; Linux x86_64)";
  const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)";

  it("sends null for the system devices, gain as a factor and a plain gate copy", () => {
    const args = startArgs(s, { toApps: true, ua: LINUX });
    expect(args).toEqual({
      inputId: null,
      outputId: "out-vm",
      voiceId: "titan",
      quality: 1,
      gain: 1.5,
      toApps: true,
      gate: { enabled: true, sensitivity: 0.5, holdMs: 100 },
      echoCancel: false,
    });
    expect(args.gate).not.toBe(s.gate);
    expect(Object.keys(args)).not.toContain("echoTuning");
  });

  it.each([
    ["a Mac to the speakers", MAC, false, true, true],
    ["a Mac to other apps", MAC, true, true, false],
    ["a Mac with the setting off", MAC, false, false, false],
    ["Linux to the speakers", LINUX, false, true, false],
  ])("echo cancelling on %s", (_n, ua, toApps, on, want) => {
    expect(startArgs({ ...s, echoCancel: on }, { toApps, ua }).echoCancel).toBe(want);
  });
});

describe("Auto-mute hold time", () => {
  it("maps the log slider both ways at the ends and in between", () => {
    expect([sliderToHold(0), sliderToHold(50), sliderToHold(100)]).toEqual([20, 200, 2000]);
    expect([holdToSlider(20), holdToSlider(100), holdToSlider(2000)]).toEqual([0, 35, 100]);
    // Every hold the slider gives is a multiple of 10 and survives the trip back to a position.
    for (let p = 0; p <= 100; p++) {
      const h = sliderToHold(p);
      expect(h % 10).toBe(0);
      expect(sliderToHold(holdToSlider(h))).toBe(h);
    }
  });

  it.each([
    [940, "940 ms"],
    [1000, "1 s"],
    [1500, "1.5 s"],
    [2000, "2 s"],
  ])("%i ms reads %s", (h, text) => expect(holdText(h)).toBe(text));

  it.each([
    [0.5, 0.8],
    [0.75, 0.95],
    [0.9, 1],
    [0.55, 0.8],
  ])("quieter speech takes %f to %f", (from, to) => expect(quieterSensitivity(from)).toBe(to));
});

describe("previous and next", () => {
  const list = ["a", "b", "c"].map((id) => ({ id }));
  it.each([
    ["next of the first", "a", 1, "b"],
    ["next wraps", "c", 1, "a"],
    ["previous wraps", "a", -1, "c"],
    ["previous of a voice not shown is the second from the end", "zz", -1, "b"],
    ["next of a voice not shown is the first", "zz", 1, "a"],
  ])("%s", (_n, from, step, want) => expect(stepVoice(list, from, step).id).toBe(want));

  it("is nothing without candidates and the only card with one", () => {
    expect(stepVoice([], "a", 1)).toBe(null);
    expect(stepVoice([{ id: "x" }], "zz", -1).id).toBe("x");
  });
});

describe("quiet hint", () => {
  const opts = { showing: false, acted: false, natural: false, gateOn: true };
  const rec = (open, near) => ({ running: true, gateOpenMs: open, gateNearMs: near });

  it("shows after 15 s of samples when the gate stayed shut on soft speech", () => {
    const w = createQuietWatch();
    expect(w.sample(rec(0, 0), 0, opts)).toBe(null);
    expect(w.sample(rec(100, 900), 500, opts)).toBe(null); // under a second: not sampled
    expect(w.size).toBe(1);
    expect(w.sample(rec(500, 1500), 10_000, opts)).toBe(null); // too young
    expect(w.sample(rec(1000, 3000), 15_000, opts)).toEqual({ near: 3000, open: 1000 });
    expect(w.sample(rec(1000, 3000), 16_000, { ...opts, showing: true })).toBe(null);
  });

  it("stays away while talking opens the gate, and forgets a restarted engine", () => {
    const w = createQuietWatch();
    w.sample(rec(0, 0), 0, opts);
    expect(w.sample(rec(4000, 3000), 16_000, opts)).toBe(null); // near not above open
    w.sample(rec(10, 10), 17_000, opts); // totals fell: new engine
    expect(w.size).toBe(1);
    expect(w.sample(rec(10, 3000), 30_000, opts)).toBe(null); // 13 s since the new base
  });

  it("keeps 21 s of samples and forgets all when the voice stops", () => {
    const w = createQuietWatch();
    for (let t = 0; t <= 30_000; t += 1000) w.sample(rec(0, 0), t, { ...opts, gateOn: false });
    expect(w.size).toBe(22);
    w.sample({ running: false }, 31_000, opts);
    expect(w.size).toBe(0);
  });
});

describe("live changes", () => {
  it("reach the back end one at a time, in the order they were made, past failures", async () => {
    const b = handBridge();
    const send = createLiveChannel(b.call);
    const results = [
      send("set_gain", { gain: 0.5 }),
      send("set_gate", { gate: 1 }),
      send("set_gain", { gain: 0.7 }),
    ];
    await flush();
    expect(b.names()).toEqual(["set_gain"]);
    b.settle("set_gain", "err", "boom");
    await flush();
    expect(b.names()).toEqual(["set_gain", "set_gate"]);
    b.settle("set_gate");
    await flush();
    b.settle("set_gain");
    await expect(results[0]).rejects.toBe("boom");
    await results[2];
    expect(b.calls.map((c) => c.args)).toEqual([{ gain: 0.5 }, { gate: 1 }, { gain: 0.7 }]);
  });
});

describe("voice control", () => {
  // `refuse`: voices whose switch the engine refuses ("... has no model").
  function setup({ refuse = [] } = {}) {
    const b = handBridge();
    const live = [];
    const state = { running: false, busy: false };
    const errors = [];
    const refused = [];
    let stopped = 0;
    const current = {
      voiceId: "titan",
      inputId: "in-1",
      gain: 1,
      gate: { enabled: true, sensitivity: 0.5, holdMs: 100 },
    };
    const control = createVoiceControl({
      call: b.call,
      live: (name, args) => {
        live.push([name, args]);
        if (name === "set_voice" && refuse.includes(args.voiceId)) {
          return Promise.reject({ message: `${args.voiceId} has no model` });
        }
        return Promise.resolve(null);
      },
      args: () => ({ ...current }),
      state,
      voiceId: () => current.voiceId,
      onError: (t) => errors.push(t),
      onStopped: () => stopped++,
      onRefused: (id) => {
        refused.push(id);
        current.voiceId = id;
      },
    });
    return { b, live, state, errors, refused, current, control, stopped: () => stopped };
  }

  it("a refused switch hands back the voice the engine still runs", async () => {
    const t = setup({ refuse: ["aurora"] });
    const started = t.control.start();
    t.b.settle("start");
    await started;
    t.current.voiceId = "robot";
    await t.control.pick("robot");
    t.current.voiceId = "aurora";
    await t.control.pick("aurora");
    expect(t.refused).toEqual(["robot"]);
    expect(t.current.voiceId).toBe("robot");
    expect(t.errors.at(-1)).toBe("aurora has no model");
  });

  it("a refused switch that a later pick overtook changes nothing", async () => {
    const t = setup({ refuse: ["aurora"] });
    const started = t.control.start();
    t.b.settle("start");
    await started;
    t.current.voiceId = "aurora";
    const first = t.control.pick("aurora");
    t.current.voiceId = "robot";
    await Promise.all([first, t.control.pick("robot")]);
    expect(t.refused).toEqual([]);
    expect(t.current.voiceId).toBe("robot");
  });

  it("a voice that the start carried and the engine refuses a switch from stays shown", async () => {
    const t = setup({ refuse: ["aurora"] });
    const started = t.control.start();
    t.current.voiceId = "aurora"; // picked while the start waits
    t.b.settle("start");
    await started;
    await flush();
    expect(t.refused).toEqual(["titan"]);
    expect(t.current.voiceId).toBe("titan");
  });

  it("an adopted engine counts as running its voice", async () => {
    const t = setup({ refuse: ["aurora"] });
    t.control.adopt("robot");
    expect(t.state.running).toBe(true);
    t.current.voiceId = "aurora";
    await t.control.pick("aurora");
    expect(t.refused).toEqual(["robot"]);
    const stopping = t.control.stop();
    t.b.settle("stop");
    await stopping;
    expect(t.state.running).toBe(false);
  });

  it("a stop whose answer is an error is still off and says what was not kept", async () => {
    const t = setup();
    const started = t.control.start();
    t.b.settle("start");
    await started;
    const stopping = t.control.stop();
    t.b.settle("stop", "err", "Couldn't keep what the voice learnt about your pitch: no space");
    await stopping;
    expect(t.state.running).toBe(false);
    expect(t.stopped()).toBe(1);
    expect(t.errors.at(-1)).toBe("Couldn't keep what the voice learnt about your pitch: no space");
  });

  it("starts once for two quick toggles, then sends gain and gate once", async () => {
    const t = setup();
    const first = t.control.start();
    expect(t.state.busy).toBe(true);
    await t.control.start(); // falls into busy
    expect(t.b.names()).toEqual(["start"]);
    t.b.settle("start");
    await first;
    expect(t.state).toEqual({ running: true, busy: false });
    expect(t.live.map((l) => l[0])).toEqual(["set_gain", "set_gate"]);
    expect(t.errors).toEqual([""]);
  });

  it("a restart asked for during a start waits for it, then starts once more without gain and gate", async () => {
    const t = setup();
    const first = t.control.start();
    t.current.inputId = "in-2";
    t.control.restart();
    t.control.restart(); // a second change still gives one restart
    await flush();
    expect(t.b.open("start")).toHaveLength(1);
    t.b.settle("start");
    await flush();
    expect(t.b.open("start")).toHaveLength(1); // the restart, after the first answered
    expect(t.b.calls[1].args.args.inputId).toBe("in-2");
    expect(t.state.busy).toBe(true);
    t.b.settle("start");
    await first;
    expect(t.b.names()).toEqual(["start", "start"]);
    expect(t.live.map((l) => l[0])).toEqual(["set_gain", "set_gate"]);
  });

  it("a restart while off does nothing; a failed start drops a waiting restart", async () => {
    const t = setup();
    await t.control.restart();
    expect(t.b.calls).toHaveLength(0);
    const p = t.control.start();
    t.control.restart();
    t.b.settle("start", "err", "No microphone found");
    await p;
    expect(t.b.names()).toEqual(["start"]);
    expect(t.state.running).toBe(false);
    expect(t.errors).toEqual(["", "No microphone found"]);
    expect(t.live).toEqual([]);
  });

  it("a restart asked for during a stop is dropped, so the next start is one start", async () => {
    const t = setup();
    const on = t.control.start();
    t.b.settle("start");
    await on;
    const off = t.control.stop();
    await flush();
    t.control.restart();
    t.b.settle("stop");
    await off;
    const again = t.control.start();
    await flush();
    t.b.settle("start");
    await again;
    await flush();
    expect(t.b.names()).toEqual(["start", "stop", "start"]);
  });

  it("a voice picked while the start waits is sent once the engine runs", async () => {
    const t = setup();
    const p = t.control.start();
    t.current.voiceId = "aurora";
    await t.control.pick("aurora"); // not running yet: nothing sent
    expect(t.live).toEqual([]);
    t.b.settle("start");
    await p;
    expect(t.b.calls[0].args.args.voiceId).toBe("titan");
    expect(t.live.at(-1)).toEqual(["set_voice", { voiceId: "aurora", quality: 1 }]);
    await t.control.pick("titan");
    expect(t.live.at(-1)).toEqual(["set_voice", { voiceId: "titan", quality: 1 }]);
  });

  it("a stop waits for a start under way and leaves the page off whatever it answers", async () => {
    const t = setup();
    const p = t.control.start();
    const s = t.control.stop();
    await flush();
    expect(t.b.names()).toEqual(["start"]);
    t.b.settle("start");
    await p;
    await flush();
    expect(t.b.names()).toEqual(["start", "stop"]);
    t.b.settle("stop", "err", "whatever");
    await s;
    expect(t.state).toEqual({ running: false, busy: false });
    expect(t.stopped()).toBe(1);
  });
});
