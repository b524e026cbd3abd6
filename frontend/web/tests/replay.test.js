// The session replay recorder with a stand-in for the recorder library: batching on fake
// timers, the wire form, the limits, and what is taken out before a batch leaves.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gunzipSync } from "node:zlib";
import { randomBytes } from "node:crypto";
import { installFakeShell } from "./fake-shell.js";

// Real sockets and compression on a busy machine: a generous bound against a hang.
vi.setConfig({ testTimeout: 30_000 });

const recorder = vi.hoisted(() => ({ emit: null, options: null, stopped: 0, custom: [], calls: 0 }));
vi.mock("rrweb", () => {
  const record = (options) => {
    recorder.calls += 1;
    recorder.options = options;
    recorder.emit = options.emit;
    return () => (recorder.stopped += 1);
  };
  record.addCustomEvent = (tag, payload) => {
    recorder.custom.push({ tag, payload });
    recorder.emit?.({ type: 5, data: { tag, payload }, timestamp: 0 });
  };
  return { record };
});

let replay;
let shell;
let sends;

// Answers send_replay as told by `answer` (a promise-returning function); records each batch.
function install({ on = true, answer } = {}) {
  sends = [];
  shell = installFakeShell({
    answers: {
      replay_on: () => Promise.resolve(on),
      send_replay: (body, options) => {
        const headers = options?.headers ?? {};
        const bytes = Buffer.from(body);
        const text = headers["x-enc"] === "gzip" ? gunzipSync(bytes).toString() : bytes.toString();
        sends.push({ headers, size: body.byteLength, events: JSON.parse(text), text });
        return answer ? answer(sends.length - 1) : Promise.resolve(null);
      },
    },
  });
}

async function start() {
  vi.resetModules();
  replay = await import("../src/lib/replay.js");
  replay.startReplay();
  await settleUntil(() => recorder.emit !== null);
}

// Lets the upload chain run: compression and the call are promise and stream work, not the
// page's timers, so the fake clock stands still meanwhile.
const settle = async () => {
  await vi.advanceTimersByTimeAsync(0);
  await new Promise((r) => setImmediate(r));
};
async function settleUntil(cond) {
  for (let i = 0; i < 200000; i++) {
    if (cond()) return;
    await settle();
  }
  throw new Error("never happened");
}

beforeEach(() => {
  Object.assign(recorder, { emit: null, options: null, stopped: 0, custom: [], calls: 0 });
  localStorage.clear();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__BRINDLECAST__;
});

describe("starting", () => {
  it("records nothing and sends nothing while usage statistics are off", async () => {
    install({ on: false });
    vi.resetModules();
    replay = await import("../src/lib/replay.js");
    replay.startReplay();
    await settle();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(recorder.calls).toBe(0);
    expect(shell.calls.map((c) => c.cmd)).toEqual(["replay_on"]);
  });

  it("does not start outside the program, and a page load starts at most one recorder", async () => {
    vi.resetModules();
    replay = await import("../src/lib/replay.js");
    replay.startReplay();
    await settle();
    expect(recorder.calls).toBe(0);

    install();
    await start();
    replay.startReplay();
    await settle();
    expect(recorder.calls).toBe(1);
  });

  it("gives the recorder its masking, sheet and sampling options", async () => {
    install();
    await start();
    const o = recorder.options;
    expect(o).toMatchObject({
      maskAllInputs: true,
      maskTextSelector: "*",
      inlineStylesheet: true,
      recordCanvas: false,
      collectFonts: false,
      slimDOMOptions: "all",
      sampling: { mousemove: 50, scroll: 150, input: "last", media: 800 },
    });
    expect(o.maskTextFn("mail me: Jo.B@ex.com")).toBe("mail me: " + "*".repeat(11));
    expect(o.maskTextFn("a@b.c stays, x@y.org (twice: X@Y.ORG)")).toBe(
      "a@b.c stays, ******* (twice: *******)",
    );
  });
});

describe("batches", () => {
  it("sends the buffer every 10 s, numbered from 0, and nothing for a quiet period", async () => {
    localStorage.setItem("opens", "1");
    install();
    await start();
    recorder.emit({ type: 4, data: { href: "x" }, timestamp: 1 });
    recorder.emit({ type: 2, data: {}, timestamp: 2 });
    await vi.advanceTimersByTimeAsync(9_999);
    expect(sends).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await settleUntil(() => sends.length === 1);
    expect(sends[0].events.map((e) => e.type)).toEqual([4, 2]);
    const h = sends[0].headers;
    expect(h).toEqual({
      "x-session": expect.stringMatching(
        /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
      ),
      "x-seq": "0",
      "x-enc": "gzip",
      "x-first-launch": "1",
    });

    // Ten quiet seconds use no number.
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(sends).toHaveLength(1);
    recorder.emit({ type: 3, data: { source: 1 }, timestamp: 3 });
    await vi.advanceTimersByTimeAsync(10_000);
    await settleUntil(() => sends.length === 2);
    expect(sends[1].headers["x-seq"]).toBe("1");
    expect(sends[1].headers["x-session"]).toBe(h["x-session"]);
    expect(sends[1].events).toEqual([{ type: 3, data: { source: 1 }, timestamp: 3 }]);
  });

  it("flushes at once when the document is hidden or the page goes away", async () => {
    localStorage.setItem("opens", "4");
    install();
    await start();
    recorder.emit({ type: 3, data: {}, timestamp: 1 });
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
    await settleUntil(() => sends.length === 1);
    expect(sends[0].headers["x-first-launch"]).toBe("0");
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });

    recorder.emit({ type: 3, data: {}, timestamp: 2 });
    window.dispatchEvent(new Event("pagehide"));
    await settleUntil(() => sends.length === 2);
    expect(sends[1].headers["x-seq"]).toBe("1");
  });

  it("sends one batch at a time, in order, and a failed one leaves a gap in the numbers", async () => {
    const waits = [];
    install({
      answer: (i) =>
        i === 0 ? new Promise((resolve) => waits.push(resolve)) : i === 1 ? Promise.reject("down") : null,
    });
    await start();
    for (let i = 0; i < 3; i++) {
      recorder.emit({ type: 3, data: { i }, timestamp: i });
      await vi.advanceTimersByTimeAsync(10_000);
    }
    await settleUntil(() => sends.length === 1);
    for (let i = 0; i < 50; i++) await settle();
    // The second and third wait behind the first call.
    expect(sends.map((s) => s.headers["x-seq"])).toEqual(["0"]);
    waits[0](null);
    await settleUntil(() => sends.length === 3);
    expect(sends.map((s) => s.headers["x-seq"])).toEqual(["0", "1", "2"]);
    expect(sends.map((s) => s.events[0].data.i)).toEqual([0, 1, 2]);
  });

  it("sends plain JSON marked 'none' when the page has no compression stream", async () => {
    const saved = globalThis.CompressionStream;
    globalThis.CompressionStream = undefined;
    try {
      install();
      await start();
      recorder.emit({ type: 3, data: { a: "é" }, timestamp: 1 });
      await vi.advanceTimersByTimeAsync(10_000);
      await settleUntil(() => sends.length === 1);
      expect(sends[0].headers["x-enc"]).toBe("none");
      expect(sends[0].events).toEqual([{ type: 3, data: { a: "é" }, timestamp: 1 }]);
    } finally {
      globalThis.CompressionStream = saved;
    }
  });
});

describe("limits", () => {
  it("sends the batch that passes 20,000,000 bytes, then stops for good", async () => {
    install();
    await start();
    // Random bytes in base64 hardly compress: about 6 MB a batch.
    const noise = () => randomBytes(3_000_000).toString("base64");
    let batches = 0;
    while (recorder.stopped === 0 && batches < 10) {
      for (let i = 0; i < 2; i++) recorder.emit({ type: 3, data: { t: noise(), i }, timestamp: batches });
      await vi.advanceTimersByTimeAsync(10_000);
      await settleUntil(() => sends.length === batches + 1);
      batches += 1;
    }
    const total = sends.reduce((n, s) => n + s.size, 0);
    const before = total - sends.at(-1).size;
    expect(before).toBeLessThanOrEqual(20_000_000);
    expect(total).toBeGreaterThan(20_000_000);
    expect(recorder.stopped).toBe(1);
    expect(vi.getTimerCount()).toBe(0);

    // Nothing records after the stop; what was buffered waits for the page to go away.
    recorder.emit({ type: 3, data: {}, timestamp: 99 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sends).toHaveLength(batches);
    window.dispatchEvent(new Event("pagehide"));
    await settleUntil(() => sends.length === batches + 1);
  }, 60_000);

  it("stops after an hour", async () => {
    install();
    await start();
    await vi.advanceTimersByTimeAsync(60 * 60 * 1000 - 10_000);
    recorder.emit({ type: 3, data: {}, timestamp: 1 });
    await vi.advanceTimersByTimeAsync(10_000);
    await settleUntil(() => sends.length === 1);
    expect(recorder.stopped).toBe(0);
    recorder.emit({ type: 3, data: {}, timestamp: 2 });
    await vi.advanceTimersByTimeAsync(10_000);
    await settleUntil(() => sends.length === 2);
    expect(recorder.stopped).toBe(1);
  });
});

describe("what never leaves the machine", () => {
  const TOKEN = "3f9a0c7be21d4e4f8a6b5c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f";

  it("takes device names, home-folder user names and any part of the control token out of every batch", async () => {
    install();
    shell.invoke = ((inner) => (cmd, args, options) => {
      if (cmd === "list_devices")
        return Promise.resolve({
          inputs: [{ id: "alsa_input.usb-Yeti_Stereo_Microphone-00", name: "Yeti Stereo Microphone" }],
          outputs: [{ id: "out-1", name: "Yeti" }],
        });
      if (cmd === "api_settings") return Promise.resolve({ enabled: true, port: 7300, token: TOKEN });
      return inner(cmd, args, options);
    })(shell.invoke.bind(shell));
    await start();
    const { callCommand } = await import("../src/lib/bridge.js");
    await callCommand("list_devices");
    await callCommand("api_settings");

    recorder.emit({
      type: 2,
      data: {
        node: {
          childNodes: [
            { type: 3, textContent: "Yeti Stereo Microphone is on" },
            { type: 2, tagName: "option", attributes: { value: "alsa_input.usb-Yeti_Stereo_Microphone-00" } },
            { type: 3, textContent: `Key: ${TOKEN.slice(0, 6)}••••••••••••` },
            { type: 3, textContent: `curl -H "Authorization: Bearer ${TOKEN}"` },
            { type: 3, textContent: `part ${TOKEN.slice(20, 30).toUpperCase()} and cafe12 stays` },
            { type: 3, textContent: "Saved to /home/alice/Music/take.wav" },
            { type: 3, textContent: "C:\\Users\\bob\\Music and /srv/home/data" },
          ],
        },
      },
      timestamp: 1,
    });
    await vi.advanceTimersByTimeAsync(10_000);
    await settleUntil(() => sends.length === 1);
    const texts = sends[0].events[0].data.node.childNodes.map((n) => n.textContent ?? n.attributes.value);
    expect(texts).toEqual([
      "<device> is on",
      "<device>",
      "Key: ••••••••••••••••••",
      `curl -H "Authorization: Bearer ${"•".repeat(64)}"`,
      `part ${"•".repeat(10)} and cafe12 stays`,
      "Saved to /home/<user>/Music/take.wav",
      "C:\\Users\\<user>\\Music and /srv/home/data",
    ]);
    for (const secret of ["Yeti", "alice", "bob", TOKEN.slice(0, 6), TOKEN.slice(40, 46)]) {
      expect(sends[0].text).not.toContain(secret);
    }
  });

  it("takes e-mail addresses out of texts and attributes, and leaves paths and at-rules", async () => {
    install();
    await start();
    const node = (attributes) => ({ type: 2, tagName: "x", attributes });
    recorder.emit({
      type: 2,
      data: {
        node: {
          childNodes: [
            node({ title: "ada@example.com", class: "pill" }),
            node({ href: "mailto:Jo.B+tag@Mail.Example.CO.uk?subject=hi" }),
            { type: 3, textContent: "ask a.b@example.com or c_d@x.org." },
            { type: 3, textContent: "@media (max-width: 600px){.a{color:red}}@font-face{src:url(a.woff2)}" },
            node({ src: "/assets/@fontsource-variable/inter/latin.woff2" }),
            { type: 3, textContent: "a@b.c and @handle stay" },
          ],
        },
      },
      timestamp: 1,
    });
    await vi.advanceTimersByTimeAsync(10_000);
    await settleUntil(() => sends.length === 1);
    const [title, mail, text, css, font, short] = sends[0].events[0].data.node.childNodes;
    expect(title.attributes).toEqual({ title: "<email>", class: "pill" });
    expect(mail.attributes.href).toBe("mailto:<email>?subject=hi");
    expect(text.textContent).toBe("ask <email> or <email>.");
    expect(css.textContent).toBe("@media (max-width: 600px){.a{color:red}}@font-face{src:url(a.woff2)}");
    expect(font.attributes.src).toBe("/assets/@fontsource-variable/inter/latin.woff2");
    expect(short.textContent).toBe("a@b.c and @handle stay");
    expect(sends[0].text).not.toMatch(/[\w.+-]+@[\w-]+(\.[\w-]+)*\.[a-z]{2,}/i);
  });

  it("keeps hiding a renewed token's old parts and an unplugged device's name", async () => {
    install();
    await start();
    replay.addReplayToken("aaaaaaaaaaaa");
    replay.addReplayToken("bbbbbbbbbbbb");
    replay.addReplayDevices([{ id: "x", name: "Old Headset" }]);
    replay.addReplayDevices([{ id: "y", name: "New Headset" }]);
    expect(replay.scrubText("aaaaaaaa bbbbbbbb aaaaa")).toBe("•••••••• •••••••• aaaaa");
    expect(replay.scrubText("Old Headset, New Headset, x y")).toBe("<device>, <device>, x y");
  });

  it("an error note reads <email> and <user>, and is dropped while nothing records", async () => {
    install({ on: false });
    vi.resetModules();
    replay = await import("../src/lib/replay.js");
    replay.replayNote("error", { e: "x" });
    expect(recorder.custom).toHaveLength(0);

    install();
    await start();
    replay.replayNote("error", {
      e: "write to a.b@x.io failed",
      p: "/home/alice/x",
      w: "C:\\Users\\bob\\y",
      m: "/Users/carol",
    });
    expect(recorder.custom).toEqual([
      {
        tag: "error",
        payload: {
          e: "write to <email> failed",
          p: "/home/<user>/x",
          w: "C:\\Users\\<user>\\y",
          m: "/Users/<user>",
        },
      },
    ]);
    expect(replay.noteText({ w: "C:\\Users\\bob\\y" })).toBe('{"w":"C:\\\\Users\\\\<user>\\\\y"}');
  });

  it("the page's error reporter adds its record to the recording", async () => {
    install();
    await start();
    const { reportPageError } = await import("../src/lib/bridge.js");
    reportPageError("js", "main.js:3", "Cannot open /home/dana/notes for dana@example.org");
    expect(recorder.custom).toEqual([
      {
        tag: "error",
        payload: { kind: "js", area: "main.js:3", error: "Cannot open /home/<user>/notes for <email>" },
      },
    ]);
  });
});
