// Make a voice's work without a page: takes, chunked uploads, the job list's polling and the
// levelling of picked recordings, against a scripted back end and fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMakeVoice } from "../src/stores/makeVoice.svelte.js";
import { levelRecording, recordingToWav, uploadInChunks } from "../src/lib/makeVoice.js";

// A back end answering from a table of functions (name, args, options) -> value or a throw.
function backEnd(table = {}) {
  const calls = [];
  const call = async (name, args, options) => {
    calls.push({ name, args, options });
    const fn = table[name];
    return fn ? fn(args, options, calls) : null;
  };
  const named = (name) => calls.filter((c) => c.name === name);
  const paths = () =>
    calls.filter((c) => c.name === "custom_call").map((c) => `${c.args.method} ${c.args.path}`);
  return { calls, call, named, paths, table };
}

const job = (over = {}) => ({
  id: "j1",
  kind: "own",
  name: "Me",
  status: "recording",
  consent: "Say it",
  ...over,
});
const tick = async (ms) => {
  await vi.advanceTimersByTimeAsync(ms);
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("takes", () => {
  // Each case: the part, the seconds record_level reports last, what the take line says.
  const cases = [
    { part: "consent", seconds: 2.6, error: "That was only 3 seconds. Read the whole line." },
    { part: "reading", seconds: 9.9, error: "That was only 10 seconds. Read the whole passage." },
    { part: "consent", seconds: 4.2, error: "" },
    { part: "reading", seconds: 10, error: "" },
  ];
  for (const c of cases) {
    it(`a ${c.part} take of ${c.seconds} s is ${c.error ? "refused" : "uploaded"}`, async () => {
      const be = backEnd({
        custom_call: () => ({ jobs: [job()], quota: {}, reading: "A passage." }),
        record_level: () => [0.5, c.seconds],
        record_stop: () => new Uint8Array([1, 2, 3]),
      });
      const mv = createMakeVoice({ call: be.call, track: () => {} });
      mv.open("me@example.com");
      await tick(0);
      await mv.record(job(), c.part, "mic-1");
      expect(be.named("record_start")[0].args).toEqual({ inputId: "mic-1" });
      await tick(100);
      expect(mv.state.take.seconds).toBe(c.seconds);
      expect(mv.state.take.level).toBeCloseTo(0.2);
      await mv.stopTake();
      expect(mv.state.take).toBeNull();
      expect(mv.state.takeError).toBe(c.error);
      const uploads = be.named("custom_upload");
      if (c.error) {
        expect(uploads).toHaveLength(0);
        expect(mv.state.takes.j1?.[c.part]).toBeUndefined();
      } else {
        expect(uploads).toHaveLength(1);
        expect(uploads[0].options.headers).toEqual({ job: "j1", part: c.part });
        expect([...uploads[0].args]).toEqual([1, 2, 3]);
        expect(mv.state.takes.j1[c.part]).toBeTruthy();
      }
      mv.close();
    });
  }

  it("a take reaching 59.5 s stops and uploads by itself", async () => {
    const seconds = [59.2, 59.5];
    const be = backEnd({
      record_level: () => [0.1, seconds.shift() ?? 59.5],
      record_stop: () => new Uint8Array([9]),
    });
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    await mv.record(job(), "reading", null);
    await tick(100);
    expect(mv.state.take).not.toBeNull();
    await tick(100); // 59.5
    expect(be.named("record_stop")).toHaveLength(1);
    await tick(0);
    expect(be.named("custom_upload")[0].options.headers).toEqual({ job: "j1", part: "reading" });
    const polls = be.named("record_level").length;
    await tick(1000);
    expect(be.named("record_level")).toHaveLength(polls);
  });

  it("leaving the screen stops the take without uploading it", async () => {
    const be = backEnd({ record_level: () => [0.1, 12], record_stop: () => new Uint8Array([9]) });
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    await mv.record(job(), "reading", null);
    await tick(100);
    mv.close();
    await tick(0);
    expect(be.named("record_stop")).toHaveLength(1);
    expect(be.named("custom_upload")).toHaveLength(0);
    expect(mv.state.takeError).toBe("");
  });

  it("a microphone that fails to start says why on the take line", async () => {
    const be = backEnd({
      record_start: () => {
        throw "Couldn't open the microphone: busy";
      },
    });
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    await mv.record(job(), "consent", null);
    expect(mv.state.take).toBeNull();
    expect(mv.state.takeError).toBe("Couldn't open the microphone: busy");
    expect(be.named("record_level")).toHaveLength(0);
  });
});

describe("chunked uploads", () => {
  const file = (n) => new Blob([new Uint8Array(n).map((_, i) => i % 251)]);
  // fails: chunk number -> how many times it fails before it goes through.
  function chunkBackEnd(fails) {
    const tries = {};
    return backEnd({
      custom_call: (args) =>
        args.path.endsWith("/start")
          ? { parts: 3, part: 4, upload: "up-1" }
          : args.path.endsWith("/finish")
            ? {}
            : null,
      custom_upload: (bytes, { headers }) => {
        const n = Number(headers.n);
        tries[n] = (tries[n] ?? 0) + 1;
        if (tries[n] <= (fails[n] ?? 0)) throw { code: "network", message: `chunk ${n} failed` };
        return { etag: `e${n}`, size: bytes.length };
      },
    });
  }

  it("a chunk that fails twice is sent a third time and the upload goes on", async () => {
    const be = chunkBackEnd({ 2: 2 });
    const progress = [];
    await uploadInChunks(be.call, "j 1", file(10), "model.pth", 10, 20, (p) => progress.push(p));
    const sent = be.named("custom_upload").map((c) => c.options.headers.n);
    expect(sent).toEqual(["1", "2", "2", "2", "3"]);
    expect(be.named("custom_upload")[4].options.headers).toEqual({
      job: "j 1",
      part: "chunk",
      file: "model.pth",
      upload: "up-1",
      n: "3",
    });
    expect(be.named("custom_upload").map((c) => c.args.length)).toEqual([4, 4, 4, 4, 2]);
    expect(progress).toEqual([70, 90, 100]);
    expect(be.paths()).toEqual(["POST /custom/j%201/chunks/start", "POST /custom/j%201/chunks/finish"]);
    expect(be.named("custom_call")[0].args.body).toEqual({ file: "model.pth", size: 10 });
    expect(be.named("custom_call")[1].args.body).toEqual({
      file: "model.pth",
      upload: "up-1",
      parts: [
        { etag: "e1", size: 4 },
        { etag: "e2", size: 4 },
        { etag: "e3", size: 2 },
      ],
    });
  });

  it("a chunk that fails three times ends the upload without a finish", async () => {
    const be = chunkBackEnd({ 2: 3 });
    await expect(uploadInChunks(be.call, "j1", file(10), "model.pth", 0, 10)).rejects.toEqual({
      code: "network",
      message: "chunk 2 failed",
    });
    expect(be.named("custom_upload")).toHaveLength(4);
    expect(be.paths()).toEqual(["POST /custom/j1/chunks/start"]);
  });

  it.each([
    ["no part count", { part: 4, upload: "up-1" }],
    ["a zero part count", { parts: 0, part: 4, upload: "up-1" }],
    ["a part count as text", { parts: "3", part: 4, upload: "up-1" }],
    ["parts too small for the file", { parts: 2, part: 4, upload: "up-1" }],
    ["no upload id", { parts: 3, part: 4 }],
    ["a body that is not JSON", null],
  ])("a start reply with %s sends no chunk and finishes nothing", async (_name, reply) => {
    const be = backEnd({ custom_call: (args) => (args.path.endsWith("/start") ? reply : {}) });
    await expect(uploadInChunks(be.call, "j1", file(10), "model.pth", 0, 10)).rejects.toMatchObject({
      code: "server",
    });
    expect(be.named("custom_upload")).toHaveLength(0);
    expect(be.paths()).toEqual(["POST /custom/j1/chunks/start"]);
  });

  it("a refused start leaves the model not uploaded, with the reason on the take line", async () => {
    const be = backEnd({ custom_call: (args) => (args.path.endsWith("/start") ? {} : { job: job() }) });
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    await mv.uploadModel(job({ kind: "model" }), [new File([new Uint8Array(10)], "voice.pth")]);
    expect(mv.state.takeError).toMatch(/couldn't read/);
    expect(mv.state.models.j1).toBeUndefined();
    expect(be.paths().filter((p) => !p.endsWith("/chunks/start"))).toEqual([]);
  });

  it("a failed model upload leaves the job recording and the files can be chosen again", async () => {
    const be = chunkBackEnd({ 1: 3 });
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    const pth = new File([new Uint8Array(10)], "voice.PTH");
    await mv.uploadModel(job({ kind: "model" }), [pth]);
    expect(mv.state.takeError).toBe("chunk 1 failed");
    expect(mv.state.uploading).toBeNull();
    expect(mv.state.models.j1).toBeUndefined();
    await mv.uploadModel(job({ kind: "model" }), [new File(["x"], "notes.txt")]);
    expect(mv.state.takeError).toBe("Pick the model's .pth file (and its .index file if it has one).");
  });
});

describe("the job list", () => {
  function listBackEnd(lists) {
    let i = 0;
    return backEnd({
      custom_call: (args) => {
        if (args.method === "GET") return { jobs: lists[Math.min(i++, lists.length - 1)], quota: {} };
        return { job: { ...job(), status: "cancelled" }, quota: {} };
      },
    });
  }
  const gets = (be) => be.paths().filter((p) => p === "GET /custom").length;

  it("is read every 4 s while a job works and every 30 s when all are ready", async () => {
    const be = listBackEnd([[job({ status: "training" })]]);
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    mv.open("me@example.com");
    await tick(0);
    expect(gets(be)).toBe(1);
    await tick(3999);
    expect(gets(be)).toBe(1);
    await tick(1);
    expect(gets(be)).toBe(2);
    await tick(8000);
    expect(gets(be)).toBe(4);
    mv.close();

    const ready = listBackEnd([[job({ status: "ready", voiceId: "my-1" })]]);
    const mv2 = createMakeVoice({ call: ready.call, track: () => {} });
    mv2.open("me@example.com");
    await tick(29999);
    expect(gets(ready)).toBe(1);
    await tick(1);
    expect(gets(ready)).toBe(2);
    mv2.close();
    await tick(60000);
    expect(gets(ready)).toBe(2);
  });

  it("asks for the own voices only when a later read finds a job newly ready", async () => {
    const be = listBackEnd([
      [job({ id: "a", status: "ready" }), job({ id: "b", status: "training" })],
      [job({ id: "a", status: "ready" }), job({ id: "b", status: "training" })],
      [job({ id: "a", status: "ready" }), job({ id: "b", status: "ready" })],
    ]);
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    mv.open("me@example.com");
    await tick(0);
    expect(be.named("refresh_my_voices")).toHaveLength(0);
    await tick(4000);
    expect(be.named("refresh_my_voices")).toHaveLength(0);
    await tick(4000);
    expect(be.named("refresh_my_voices")).toHaveLength(1);
    mv.close();
  });

  it("signed out, nothing is read; signing in reads the list", async () => {
    const be = listBackEnd([[job()]]);
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    mv.open(null);
    await tick(60000);
    expect(gets(be)).toBe(0);
    mv.setAccount("me@example.com");
    await tick(0);
    expect(gets(be)).toBe(1);
    expect(mv.state.jobs).toHaveLength(1);
    mv.close();
  });

  it("deleting a ready job removes its installed voice too", async () => {
    const be = listBackEnd([[job({ status: "ready", voiceId: "my-7" })]]);
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    mv.open("me@example.com");
    await tick(0);
    await mv.act(mv.state.jobs[0], "delete");
    expect(be.named("remove_voice")[0].args).toEqual({ voiceId: "my-7" });
    expect(be.calls.map((c) => c.name).slice(-2)).toEqual(["remove_voice", "refresh_my_voices"]);
    expect(mv.state.jobs).toHaveLength(0);
    mv.close();
  });

  it.each([
    ["a body that is not JSON", null],
    ["a reply without a list", { quota: {} }],
    ["a list that is not a list", { jobs: "none" }],
  ])("%s is an error on the screen's line, not an empty list", async (_name, reply) => {
    let answer = reply;
    const be = backEnd({ custom_call: () => answer });
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    mv.open("me@example.com");
    await tick(0);
    expect(mv.state.error).toMatch(/couldn't read/);
    answer = { jobs: [job()] };
    await mv.reload();
    expect(mv.state.error).toBe("");
    expect(mv.state.jobs).toHaveLength(1);
    mv.close();
  });

  it("a refused action shows the service's message on the screen's line", async () => {
    const be = backEnd({
      custom_call: (args) => {
        if (args.method === "GET") return { jobs: [job({ status: "audition", takes: 4 })] };
        throw { code: "takes", message: "That was the last take." };
      },
    });
    const mv = createMakeVoice({ call: be.call, track: () => {} });
    mv.open("me@example.com");
    await tick(0);
    await mv.act(mv.state.jobs[0], "retake", { description: "" });
    expect(mv.state.error).toBe("That was the last take.");
    expect(mv.state.busy).toBe(false);
    mv.close();
  });
});

describe("picked recordings", () => {
  const decoded = (samples, length) => async () => ({ samples: Float32Array.from(samples), length });

  it("levels to 0.89, raises quiet audio at most eightfold and keeps silence silent", () => {
    expect(Math.max(...levelRecording([0.5, -0.25]))).toBeCloseTo(0.89);
    expect(Math.max(...levelRecording([0.05, -0.01]))).toBeCloseTo(0.4);
    const silent = levelRecording([0, 0, 0]);
    expect([...silent]).toEqual([0, 0, 0]);
    expect([...levelRecording([NaN, 0.5])].every(Number.isFinite)).toBe(true);
  });

  it("the store refuses a recording shorter than the least minus half a second", async () => {
    const be = backEnd();
    for (const [length, refused] of [
      [59.4, true],
      [59.6, false],
    ]) {
      const mv = createMakeVoice({
        call: be.call,
        track: () => {},
        toWav: (bytes, opts) => recordingToWav(bytes, { ...opts, decode: decoded([0.1], length) }),
      });
      await mv.uploadRecording(job({ kind: "upload" }), new File([new Uint8Array(4)], "talk.wav"));
      expect(mv.state.takeError).toBe(
        refused ? "That recording is 59 seconds long. It needs at least 1 minute of talking." : "",
      );
    }
    expect(be.named("custom_upload")).toHaveLength(1);
  });

  it("a file that does not decode says so", async () => {
    const fail = async () => {
      throw new Error("bad");
    };
    await expect(recordingToWav(new ArrayBuffer(4), { decode: fail })).rejects.toBe(
      "That file couldn't be opened as audio. Try a WAV, MP3 or M4A file.",
    );
  });
});
