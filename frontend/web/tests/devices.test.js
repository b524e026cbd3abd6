import { describe, expect, it, vi } from "vitest";
import {
  autoOutput,
  goesToApps,
  hearCandidates,
  hearDevice,
  hearDeviceName,
  isHearing,
  keepListed,
  micLabel,
  offerDue,
  outputIsSpeakers,
  outputName,
  vmLost,
} from "../src/lib/devices.js";
import { CANCELLED_NOTE, FINISHING, setUpVirtualMic } from "../src/lib/vmsetup.js";
import { devices, loadDevices } from "../src/stores/devices.svelte.js";
import { installFakeShell } from "./fake-shell.js";

const dev = (id, name, is_default = false) => ({ id, name, is_default });
const VM = {
  supported: true,
  installed: true,
  outputId: "vm-out",
  outputName: "Brindlecast Output",
  micName: "Brindlecast Microphone",
  provider: "PipeWire",
};

describe("device names", () => {
  const inputs = [dev("i1", "Webcam"), dev("i2", "Headset Mic (Arctis 7)", true)];
  const outputs = [dev("o1", "Speakers (Realtek)"), dev("o2", "Arctis 7 Game (Arctis 7)")];

  it("the chosen device, else the default one, else System default or nothing", () => {
    expect(micLabel(inputs, "i1")).toBe("Webcam");
    expect(micLabel(inputs, "gone")).toBe("Headset Mic (Arctis 7)");
    expect(micLabel([], "")).toBe("System default");
    expect(outputName(outputs, "")).toBe("");
  });

  it.each([
    ["Speakers (Realtek)", true],
    ["Lautsprecher", true],
    ["Headphone speaker", false],
    ["HDMI speaker", false],
    ["Virtual speaker cable", false],
    ["Line out", false],
  ])("%s counts as speakers: %s", (name, want) => expect(outputIsSpeakers(name)).toBe(want));

  it("an output named like a cable goes to other apps and is never a hear device", () => {
    expect(goesToApps(null, "c1", "CABLE Input (VB-Audio)")).toBe(true);
    expect(goesToApps(VM, "vm-out", "Anything")).toBe(true);
    expect(goesToApps(VM, "o1", "Speakers")).toBe(false);
    const list = [dev("c1", "CABLE Input"), dev("vm-out", "Sink"), dev("o1", "Speakers")];
    expect(hearCandidates(list, VM).map((d) => d.id)).toEqual(["o1"]);
  });

  it("finds the headset that shares the microphone's bracket part, unless one is stored", () => {
    const cands = hearCandidates(outputs, VM);
    expect(hearDevice(cands, "", "Headset Mic (Arctis 7)")?.id).toBe("o2");
    expect(hearDevice(cands, "o1", "Headset Mic (Arctis 7)")?.id).toBe("o1");
    expect(hearDevice(cands, "", "Headset Mic (arctis 7)")).toBe(null); // letter case counts
    expect(hearDevice(cands, "", "Webcam")).toBe(null);
    expect(hearDeviceName(null, [dev("x", "Built-in", true)])).toBe("Built-in");
    expect(hearDeviceName(null, [])).toBe("System default");
  });

  it.each([
    ["off when the voice does not go to apps", false, true, "Headphones", false],
    ["the switch decides when set", true, false, "Headphones", false],
    ["unset: heard on headphones", true, null, "Headphones", true],
    ["unset: not on speakers", true, null, "Speakers", false],
  ])("hearing: %s", (_n, toApps, hearOn, name, want) => expect(isHearing(toApps, hearOn, name)).toBe(want));
});

describe("the device lists", () => {
  it("forgets choices that are gone and clears the hand pick with the output", () => {
    const s = { inputId: "i9", outputId: "o9", outputPicked: true };
    expect(keepListed(s, [dev("i1", "a")], [dev("o1", "b")])).toEqual({
      inputId: "",
      outputId: "",
      outputPicked: false,
    });
    expect(keepListed({ inputId: "", outputId: "o1", outputPicked: true }, [], [dev("o1", "b")])).toEqual({});
  });

  it("chooses the virtual mic's device only while off, unpicked and listed (or no list yet)", () => {
    const base = { outputId: "", outputPicked: false };
    const outs = [dev("o1", "Speakers"), dev("vm-out", "Brindlecast Output")];
    expect(autoOutput(base, false, VM, outs)).toBe("vm-out");
    expect(autoOutput(base, false, VM, [])).toBe("vm-out");
    expect(autoOutput(base, true, VM, outs)).toBe(null);
    expect(autoOutput({ ...base, outputPicked: true }, false, VM, outs)).toBe(null);
    expect(autoOutput(base, false, VM, [dev("o1", "Speakers")])).toBe(null);
    expect(autoOutput(base, false, { ...VM, installed: false }, outs)).toBe(null);
  });

  it("the virtual mic is lost once reported and gone; the offer waits while it is lost", () => {
    const gone = { ...VM, installed: false, outputId: null };
    expect(vmLost(gone, false, true)).toBe(true);
    expect(vmLost(gone, true, true)).toBe(false);
    expect(offerDue(gone, false, true)).toBe(false);
    expect(offerDue(gone, false, false)).toBe(true);
    expect(offerDue(gone, true, false)).toBe(false);
    expect(offerDue(VM, false, false)).toBe(false);
  });
});

describe("virtual mic set-up", () => {
  function setup({ installErr, appearsAfter = 2, provider = "PipeWire", running = false } = {}) {
    const log = [];
    let reads = 0;
    let vm = { ...VM, installed: false, outputId: null, provider };
    const ui = {
      setBusy: (b) => log.push(["busy", b]),
      setNote: (t) => log.push(["note", t]),
      setCameBack: () => {},
      clearError: () => {},
      getVm: () => vm,
      readVm: async () => {
        reads++;
        if (reads >= appearsAfter) vm = { ...VM, provider };
        return vm;
      },
      loadDevices: async () => log.push(["devices"]),
      useVmOutput: (id) => log.push(["output", id]),
      isRunning: () => running,
      stopVoice: async () => log.push(["stop"]),
      startVoice: () => log.push(["start"]),
      track: (e, p) => log.push(["track", e, p]),
      setReported: () => log.push(["reported"]),
      showCameBack: () => log.push(["cameBack"]),
      openGuide: (f) => log.push(["guide", f]),
    };
    const waits = [];
    const call = vi.fn(async () => {
      if (installErr) throw installErr;
      return null;
    });
    return { deps: { call, wait: async (ms) => waits.push(ms), ui }, log, waits, reads: () => reads, call };
  }

  it("installs, polls until the device shows, picks it, restarts the voice and opens the guide", async () => {
    const t = setup({ running: true, appearsAfter: 3 });
    expect(await setUpVirtualMic(t.deps, { from: "card" })).toBe(true);
    expect(t.call).toHaveBeenCalledWith("install_virtual_mic", { reinstall: false, from: "card" });
    expect(t.waits).toEqual([1500, 1500]);
    expect(t.log).toEqual([
      ["busy", true],
      ["note", ""],
      ["stop"],
      ["note", FINISHING],
      ["devices"],
      ["output", "vm-out"],
      ["note", ""],
      ["track", "virtual_mic_ready", { provider: "PipeWire", reinstall: false, how: "setup", from: "card" }],
      ["reported"],
      ["start"],
      ["guide", "setup_done"],
      ["busy", false],
    ]);
  });

  it("a reinstall shows the came-back card; onboarding opens no guide", async () => {
    const a = setup();
    await setUpVirtualMic(a.deps, { reinstall: true, from: "lost_card" });
    expect(a.log.some((l) => l[0] === "cameBack")).toBe(true);
    const b = setup();
    await setUpVirtualMic(b.deps, { from: "onboarding" });
    expect(b.log.some((l) => l[0] === "guide")).toBe(false);
  });

  it("gives up after 30 reads, naming the provider", async () => {
    const t = setup({ appearsAfter: 99 });
    expect(await setUpVirtualMic(t.deps)).toBe(false);
    expect(t.reads()).toBe(30);
    expect(t.log.at(-2)).toEqual([
      "note",
      "PipeWire is installed but hasn't appeared yet. Quit and reopen Brindlecast; if it's still missing, restart your computer.",
    ]);
    expect(t.log).toContainEqual(["track", "virtual_mic_not_found", { provider: "PipeWire" }]);
  });

  it.each([
    ["a cancel", "User Cancelled the prompt", CANCELLED_NOTE],
    ["another failure", "pactl failed", "pactl failed"],
  ])("%s leaves its note and does not restart the voice", async (_n, err, note) => {
    const t = setup({ installErr: err, running: true });
    await setUpVirtualMic(t.deps);
    expect(t.log.at(-2)).toEqual(["note", note]);
    expect(t.log.some((l) => l[0] === "start")).toBe(false);
  });

  it("waits 2.5 s after a provider's prompt note", async () => {
    const t = setup({ provider: "BlackHole" });
    await setUpVirtualMic(t.deps);
    expect(t.waits[0]).toBe(2500);
    expect(t.log[2][1]).toMatch(/^Your Mac will ask for your password next/);
  });
});

describe("reloading the device lists", () => {
  it("a reload asked for while one runs reads the lists again after it", async () => {
    const outputs = [
      [dev("vm", "Brindlecast Output", true)],
      [dev("spk", "Speakers", true)],
      [dev("spk", "Speakers", true)],
    ];
    let release;
    const first = new Promise((r) => (release = r));
    let reads = 0;
    const shell = installFakeShell({
      answers: {
        list_devices: () => {
          const list = { inputs: [], outputs: outputs[reads] };
          reads++;
          return reads === 1 ? first.then(() => list) : Promise.resolve(list);
        },
      },
    });
    const running = loadDevices(); // reads while the virtual mic is still there
    const afterChange = loadDevices(); // asked for once it went away
    const alsoAfter = loadDevices();
    release();
    await running;
    await afterChange;
    await alsoAfter;
    expect(shell.commands("list_devices")).toHaveLength(2); // the later callers share one
    expect(devices.outputs.map((d) => d.id)).toEqual(["spk"]);
  });
});
