import { describe, expect, it, vi } from "vitest";
import { OnboardingFlow } from "../src/stores/onboarding.svelte.js";
import { GuideSession } from "../src/stores/guide.svelte.js";

function recorder() {
  const calls = [];
  const events = [];
  const handlers = {};
  return {
    calls,
    events,
    handlers,
    call: (name, args) => {
      calls.push([name, args]);
      return Promise.resolve(null);
    },
    track: (event, props) => events.push([event, props]),
    listen: (name, fn) => {
      handlers[name] = fn;
      return Promise.resolve(() => delete handlers[name]);
    },
  };
}

describe("onboarding flow", () => {
  it("moves one step per 450 ms and reports every step it shows", () => {
    const r = recorder();
    let t = 1000;
    const f = new OnboardingFlow({ ...r, now: () => t });
    f.begin();
    expect(f.next()).toBe(true);
    t += 449;
    expect(f.next()).toBe(false);
    t += 1;
    expect(f.next()).toBe(true);
    expect(f.next()).toBe(false); // no step after the last
    t += 500;
    expect(f.back()).toBe(true);
    expect(r.events.map(([, p]) => p.name)).toEqual(["reasons", "interests", "mic", "interests"]);
    expect(f.micStepSeen).toBe(true);
  });

  it("sends its answers once however often it is finished", () => {
    vi.useFakeTimers();
    const r = recorder();
    const f = new OnboardingFlow(r);
    const onclose = vi.fn();
    f.toggleReason("pranks");
    f.toggleReason("calls");
    f.toggleReason("pranks");
    f.specific = "x".repeat(250);
    f.finish("skipped", { onclose });
    f.finish("skipped", { onclose });
    const answered = r.calls.filter(([n]) => n === "onboarding_answered");
    expect(answered).toHaveLength(1);
    expect(answered[0][1]).toMatchObject({ how: "skipped", reasons: ["calls"], specific: "x".repeat(200) });
    expect(r.events.filter(([e]) => e === "onboarding_mic")).toEqual([]); // the mic step never showed
    vi.advanceTimersByTime(260);
    expect(onclose).toHaveBeenCalled();
    vi.useRealTimers();
  });

  it("forgets a microphone check once it is stopped", async () => {
    const r = recorder();
    const f = new OnboardingFlow(r);
    const stop = f.startMicCheck("");
    await vi.waitFor(() => expect(r.calls.map(([n]) => n)).toContain("mic_check_start"));
    expect(r.calls[0]).toEqual(["mic_check_start", { inputId: null }]);
    r.handlers.mic_level({ payload: 0.25 });
    expect(f.level).toBeCloseTo(0.25);
    expect(f.heard).toBe(true);
    stop();
    expect(r.calls.at(-1)).toEqual(["mic_check_stop", undefined]);
    expect(f.level).toBe(0);
    expect(r.handlers).toEqual({});
  });

  it("a check stopped before its listeners are in place never starts", async () => {
    const r = recorder();
    const f = new OnboardingFlow(r);
    f.startMicCheck("in-1")();
    await new Promise((res) => setTimeout(res, 0));
    expect(r.calls.map(([n]) => n)).toEqual(["mic_check_stop"]);
    expect(r.handlers).toEqual({});
  });
});

describe("guide session", () => {
  it("closes once and checks no more after it", async () => {
    vi.useFakeTimers();
    const r = recorder();
    const g = new GuideSession({ from: "settings", call: r.call, track: r.track });
    g.open();
    vi.advanceTimersByTime(5000);
    const checks = () => r.calls.filter(([n]) => n === "virtual_mic_check").length;
    expect(checks()).toBe(3);
    expect(g.close({ running: true, toApps: false })).toBe(true);
    expect(g.close({ running: true, toApps: false })).toBe(false);
    vi.advanceTimersByTime(10_000);
    expect(checks()).toBe(3);
    expect(r.events.filter(([e]) => e === "virtual_mic_guide_closed")).toEqual([
      [
        "virtual_mic_guide_closed",
        {
          from: "settings",
          app: "discord",
          driver: null,
          mic_listed: null,
          voice_on: true,
          to_apps: false,
          test: "idle",
        },
      ],
    ]);
    vi.useRealTimers();
  });

  it("runs one action at a time and checks again after it, whatever came of it", async () => {
    const r = recorder();
    const g = new GuideSession({ from: "lost_card", call: r.call, track: r.track });
    let finish;
    const running = g.act("install", () => new Promise((_, reject) => (finish = reject)));
    expect(g.action).toBe("install");
    const second = vi.fn();
    await g.act("start", second);
    expect(second).not.toHaveBeenCalled();
    finish("cancelled");
    await running;
    expect(g.action).toBe("");
    expect(r.calls.map(([n]) => n)).toEqual(["virtual_mic_check"]);
  });
});
