// The page's one road to the back end. The program's shell injects window.__BRINDLECAST__
// before any page script runs; without it the page is in an ordinary browser.
import { learnFromAnswer, replayNote } from "./replay.js";

// Failures of these must never be reported: a failing reporter must not report itself.
export const QUIET_COMMANDS = new Set(["report_error", "track_event"]);

// Codes that the calling screen handles as a normal outcome.
export const EXPECTED_CODES = new Set([
  "quota",
  "sign_in",
  "name",
  "mix",
  "base",
  "daily",
  "rate_limited",
  "state",
  "takes",
  "busy",
  "recording",
  "description",
  "kind",
  "not_yours",
  "not_found",
]);

export function shell() {
  return typeof window !== "undefined" ? window.__BRINDLECAST__ : undefined;
}

export function inApp() {
  return !!shell();
}

// The window's label, read from the shell's metadata; "main" outside the program.
export function windowLabel() {
  return shell()?.metadata?.currentWindow?.label ?? "main";
}

export function rawInvoke(name, args, options) {
  const s = shell();
  if (!s || typeof s.invoke !== "function") {
    return Promise.reject("Brindlecast isn't running this page.");
  }
  try {
    return Promise.resolve(s.invoke(name, args ?? {}, options));
  } catch (e) {
    return Promise.reject(e);
  }
}

function errorCode(err) {
  return err && typeof err === "object" && typeof err.code === "string" ? err.code : null;
}

export function shouldReport(name, err) {
  if (QUIET_COMMANDS.has(name)) return false;
  const code = errorCode(err);
  if (code === "cancelled") return false;
  if (code !== null && EXPECTED_CODES.has(code)) return false;
  return true;
}

export async function callCommand(name, args, options) {
  try {
    const answer = await rawInvoke(name, args, options);
    // The replay's scrubber learns the names and secrets the page is shown.
    learnFromAnswer(name, answer);
    return answer;
  } catch (err) {
    if (shouldReport(name, err)) reportPageError("command", name, err);
    throw err;
  }
}

export function describeError(error) {
  if (error instanceof Error) {
    let text = `${error.name}: ${error.message}`;
    if (typeof error.stack === "string" && error.stack) {
      // Some engines start the stack with the "Name: message" line, others with the frame
      // that threw: only a repeat of the message is skipped.
      let stack = error.stack;
      for (const head of [text, error.name]) {
        if (stack === head || stack.startsWith(head + "\n")) {
          stack = stack.slice(head.length + 1);
          break;
        }
      }
      const lines = stack
        .split("\n")
        .filter((l) => l.trim())
        .slice(0, 3);
      if (lines.length) text += "\n" + lines.join("\n");
    }
    return text;
  }
  if (error !== null && typeof error === "object") {
    if ("message" in error && error.message !== undefined && error.message !== null) {
      const message = String(error.message);
      const code = error.code;
      return code !== undefined && code !== null && code !== "" ? `${code}: ${message}` : message;
    }
    try {
      const json = JSON.stringify(error);
      if (json !== undefined) return json;
    } catch {
      // a cycle or a BigInt: fall through to the text form
    }
    try {
      return String(error);
    } catch {
      return "";
    }
  }
  if (error === undefined) return "";
  return String(error);
}

export function reportPageError(kind, area, error) {
  try {
    if (!inApp()) return;
    const text = describeError(error);
    if (!text) return;
    const record = { kind, area: String(area), error: text };
    rawInvoke("report_error", record).catch(() => {});
    replayNote("error", record);
  } catch {
    // the reporter never throws at its caller
  }
}

function fileArea(filename, line) {
  if (!filename) return "window";
  const path = String(filename).split(/[?#]/)[0];
  const last = path.split("/").filter(Boolean).pop() || path;
  return `${last}:${line ?? 0}`;
}

let hooksInstalled = false;

export function installErrorHooks() {
  if (hooksInstalled || typeof window === "undefined") return;
  hooksInstalled = true;
  window.addEventListener("error", (event) => {
    // Resource load failures (an <img> that 404s) bubble without an error object or a message.
    if (!event || (event.error === undefined && !event.message)) return;
    const area = fileArea(event.filename, event.lineno);
    reportPageError("js", area, event.error ?? event.message);
  });
  window.addEventListener("unhandledrejection", (event) => {
    reportPageError("js", "promise", event.reason);
  });
}

export async function listenEvent(name, handler, options) {
  const s = shell();
  if (!s) throw "Brindlecast isn't running this page.";
  // Calls that arrive after unlisten was called are dropped here, whatever the shell still has
  // queued for this callback.
  let live = true;
  const callback = s.transformCallback((event) => {
    if (live) handler(event);
  }, false);
  const args = { event: name, handler: callback };
  if (typeof options?.target === "string") args.target = options.target;
  let eventId;
  try {
    eventId = await rawInvoke("plugin:event|listen", args);
  } catch (err) {
    live = false;
    throw err;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    live = false;
    await rawInvoke("plugin:event|unlisten", { event: name, eventId }).catch(() => {});
  };
}

export function emitEvent(name, payload) {
  return rawInvoke("plugin:event|emit", { event: name, payload: payload ?? null });
}

export function appVersion() {
  return rawInvoke("plugin:app|version");
}

export function startDragging() {
  return rawInvoke("plugin:window|start_dragging").catch(() => {});
}

// Text that travels in a request header: header values must stay visible ASCII, so names
// outside ASCII go percent-encoded and the back end decodes them.
export function headerText(text) {
  return encodeURIComponent(String(text));
}
