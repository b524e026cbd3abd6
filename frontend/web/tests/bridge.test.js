import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, reject } from "./fake-shell.js";
import {
  appVersion,
  callCommand,
  describeError,
  installErrorHooks,
  listenEvent,
  reportPageError,
} from "../src/lib/bridge.js";

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  delete window.__BRINDLECAST__;
});

describe("callCommand reporting", () => {
  const cases = [
    {
      name: "expected code",
      cmd: "sign_in",
      error: { code: "busy", message: "Already downloading." },
      report: null,
    },
    {
      name: "every expected code",
      cmd: "community_call",
      error: { code: "not_found", message: "x" },
      report: null,
    },
    {
      name: "cancelled",
      cmd: "download_voice",
      error: { code: "cancelled", message: "Download cancelled." },
      report: null,
    },
    {
      name: "server code",
      cmd: "community_call",
      error: { code: "server", message: "x" },
      report: "server: x",
    },
    { name: "plain text", cmd: "start", error: "No microphone found", report: "No microphone found" },
    { name: "the text cancelled is not a code", cmd: "start", error: "cancelled", report: "cancelled" },
    { name: "quiet report_error", cmd: "report_error", error: "down", report: null },
    {
      name: "quiet track_event",
      cmd: "track_event",
      error: { code: "server", message: "down" },
      report: null,
    },
    {
      name: "record without code",
      cmd: "list_devices",
      error: { message: "no devices" },
      report: "no devices",
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const shell = installFakeShell({ answers: { [c.cmd]: reject(c.error) } });
      const got = await callCommand(c.cmd, {}).then(
        () => "resolved",
        (e) => e,
      );
      expect(got).toBe(c.error); // rejects with the same value, unchanged
      // The call under test may itself be report_error; only what followed it is a report.
      const reports = shell
        .commands("report_error")
        .slice(c.cmd === "report_error" ? 1 : 0)
        .map((r) => r.args);
      if (c.report === null) expect(reports).toEqual([]);
      else expect(reports).toEqual([{ kind: "command", area: c.cmd, error: c.report }]);
    });
  }

  it("all fifteen expected codes stay quiet", async () => {
    const codes =
      "quota sign_in name mix base daily rate_limited state takes busy recording description kind not_yours not_found".split(
        " ",
      );
    expect(codes).toHaveLength(15);
    for (const code of codes) {
      const shell = installFakeShell({ answers: { custom_call: reject({ code, message: "m" }) } });
      await callCommand("custom_call", {}).catch(() => {});
      expect(shell.commands("report_error"), code).toEqual([]);
    }
  });

  it("a failing report_error does not report again", async () => {
    const shell = installFakeShell({
      answers: { start: reject("boom"), report_error: reject("reporter down") },
    });
    await callCommand("start", {}).catch(() => {});
    await flush();
    expect(shell.commands("report_error")).toHaveLength(1);
  });

  it("passes raw bodies and headers through to the shell", async () => {
    const shell = installFakeShell({ answers: { sound_load: null } });
    const body = new Uint8Array([1, 2, 3]);
    await callCommand("sound_load", body, { headers: { "sound-id": "own-1" } });
    expect(shell.calls[0]).toEqual({
      cmd: "sound_load",
      args: body,
      options: { headers: { "sound-id": "own-1" } },
    });
  });
});

describe("describeError", () => {
  const err = new Error("boom");
  err.stack = [
    "Error: boom",
    "  at a (x.js:1)",
    "  at b (x.js:2)",
    "  at c (x.js:3)",
    "  at d (x.js:4)",
    "  at e (x.js:5)",
  ].join("\n");
  const typed = new TypeError("bad");
  typed.stack = undefined;
  // An engine whose stack starts at the frame that threw.
  const bare = new RangeError("far");
  bare.stack = "innerMost@app.js:7:9\nouter@app.js:12:3\nglobal code@app.js:20:1\nmore@app.js:30:1";
  const blank = new Error("");
  blank.stack = "Error\n  at a (x.js:1)";
  const cyclic = {};
  cyclic.self = cyclic;

  const cases = [
    [err, "Error: boom\n  at a (x.js:1)\n  at b (x.js:2)\n  at c (x.js:3)"],
    [typed, "TypeError: bad"],
    [bare, "RangeError: far\ninnerMost@app.js:7:9\nouter@app.js:12:3\nglobal code@app.js:20:1"],
    [blank, "Error: \n  at a (x.js:1)"],
    [{ code: "server", message: "down" }, "server: down"],
    [{ message: "only message" }, "only message"],
    [{ a: 1 }, '{"a":1}'],
    [cyclic, "[object Object]"],
    ["text", "text"],
    [42, "42"],
    [null, "null"],
    [undefined, ""],
  ];
  it.each(cases)("%#", (input, want) => {
    expect(describeError(input)).toBe(want);
  });

  it("keeps at most three stack lines of a six-line stack", () => {
    expect(describeError(err).split("\n")).toHaveLength(4);
  });
});

describe("reportPageError", () => {
  it("sends nothing outside the program", () => {
    expect(() => reportPageError("js", "window", "x")).not.toThrow();
  });

  it("skips an empty description", () => {
    const shell = installFakeShell();
    reportPageError("js", "window", "");
    reportPageError("js", "window", undefined);
    expect(shell.commands("report_error")).toEqual([]);
  });

  it("swallows a shell that throws", () => {
    installFakeShell();
    window.__BRINDLECAST__.invoke = () => {
      throw new Error("gone");
    };
    expect(() => reportPageError("js", "window", "x")).not.toThrow();
  });
});

describe("error hooks", () => {
  let shell;
  beforeEach(() => {
    shell = installFakeShell();
    installErrorHooks();
  });

  it("names the file and line of an uncaught error", () => {
    const error = new Error("thrown");
    error.stack = "Error: thrown";
    window.dispatchEvent(
      new ErrorEvent("error", {
        error,
        message: "thrown",
        filename: "brindlecast://localhost/assets/index-abc.js?x=1",
        lineno: 12,
      }),
    );
    expect(shell.commands("report_error").map((c) => c.args)).toEqual([
      { kind: "js", area: "index-abc.js:12", error: "Error: thrown" },
    ]);
  });

  it("uses window without a file and the message without an error", () => {
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    expect(shell.commands("report_error").map((c) => c.args)).toEqual([
      { kind: "js", area: "window", error: "Script error." },
    ]);
  });

  it("reports rejected promises", () => {
    const event = new Event("unhandledrejection");
    event.reason = { code: "x", message: "y" };
    window.dispatchEvent(event);
    expect(shell.commands("report_error").map((c) => c.args)).toEqual([
      { kind: "js", area: "promise", error: "x: y" },
    ]);
  });
});

describe("listenEvent", () => {
  it("delivers the event object and honours the target option", async () => {
    const shell = installFakeShell({ label: "speakbox" });
    const got = [];
    await listenEvent("speakbox_shown", (e) => got.push(e), { target: "speakbox" });
    expect(shell.calls[0].args).toMatchObject({ event: "speakbox_shown", target: "speakbox" });
    shell.dispatch("speakbox_shown", "speakbox", undefined);
    expect(got).toEqual([{ event: "speakbox_shown", id: 1, payload: null }]);
  });

  it("stops delivery before asking the shell to unlisten", async () => {
    const shell = installFakeShell();
    const got = [];
    const unlisten = await listenEvent("stats", (e) => got.push(e.payload));
    shell.dispatch("stats", null, 1);
    // The shell still holds the listener while the unlisten call travels.
    let heldDuringUnlisten = null;
    const invoke = shell.invoke;
    shell.invoke = (cmd, args, options) => {
      if (cmd === "plugin:event|unlisten") {
        shell.dispatch("stats", null, 2);
        heldDuringUnlisten = shell.listeners.size;
      }
      return invoke(cmd, args, options);
    };
    await unlisten();
    shell.dispatch("stats", null, 3);
    expect(heldDuringUnlisten).toBe(1);
    expect(got).toEqual([1]);
    expect(shell.commands("plugin:event|unlisten").map((c) => c.args)).toEqual([
      { event: "stats", eventId: 1 },
    ]);
    await unlisten();
    expect(shell.commands("plugin:event|unlisten")).toHaveLength(1);
  });

  it("omits target when none is given", async () => {
    const shell = installFakeShell();
    await listenEvent("voices_changed", () => {});
    expect("target" in shell.calls[0].args).toBe(false);
  });
});

it("appVersion asks the shell", async () => {
  installFakeShell();
  expect(await appVersion()).toBe("0.1.56");
});
