// The page's side of the local control server: the back end relays each request of a local
// program as the event api_command and waits for the page's api_reply; the page pushes its own
// changes with api_event. Screens register the commands they answer while they are mounted.
import { listenEvent, rawInvoke } from "./bridge.js";

export class ControlError extends Error {
  constructor(code, message) {
    super(message);
    this.name = "ControlError";
    this.code = code;
  }
}

const handlers = new Map();
const waiters = new Set();
// Families whose screen mounts on demand: their commands may be answered once it has.
const LAZY = ["sound"];
export const NAMESPACE_WAIT_MS = 5000;

const KNOWN =
  "voice.list, voice.set, voice.start, voice.stop, mixer.set, volume.set, recording.start, " +
  "recording.stop, sound.list, sound.play, sound.stop_all, devices.list, commands";

export function registerControlCommand(name, handler) {
  handlers.set(name, handler);
  for (const wake of [...waiters]) wake();
  return () => {
    if (handlers.get(name) === handler) handlers.delete(name);
  };
}

export function commandNames() {
  return [...handlers.keys()].sort();
}

export function pushControlEvent(name, data = {}) {
  rawInvoke("api_event", { name, data }).catch(() => {});
}

function waitForHandler(name, ms) {
  if (handlers.has(name)) return Promise.resolve(handlers.get(name));
  return new Promise((resolve) => {
    const done = (h) => {
      clearTimeout(timer);
      waiters.delete(wake);
      resolve(h);
    };
    const wake = () => {
      if (handlers.has(name)) done(handlers.get(name));
    };
    const timer = setTimeout(() => done(handlers.get(name)), ms);
    waiters.add(wake);
  });
}

// The answer to one relayed command, as the arguments of api_reply.
export async function dispatchCommand(command, onNeedNamespace) {
  const id = command?.id;
  const name = typeof command?.name === "string" ? command.name : "";
  let handler = handlers.get(name);
  if (!handler) {
    const family = name.split(".")[0];
    if (LAZY.includes(family)) {
      try {
        onNeedNamespace?.(family);
      } catch {
        // the wait below still ends the command
      }
      handler = await waitForHandler(name, NAMESPACE_WAIT_MS);
    }
  }
  if (!handler) {
    return {
      id,
      ok: false,
      data: { code: "unknown_command", message: `No command "${name}". Try ${KNOWN}` },
    };
  }
  const args =
    command.args && typeof command.args === "object" && !Array.isArray(command.args) ? command.args : {};
  try {
    const result = await handler(args);
    return { id, ok: true, data: result === undefined ? { ok: true } : result };
  } catch (err) {
    if (err instanceof ControlError) return { id, ok: false, data: { code: err.code, message: err.message } };
    const message =
      err instanceof Error ? err.message : typeof err === "string" ? err : (err?.message ?? String(err));
    return { id, ok: false, data: { code: "failed", message } };
  }
}

export function listenControlCommands(onNeedNamespace) {
  let stop = null;
  let gone = false;
  listenEvent("api_command", (event) => {
    // Each command runs on its own; answers carry the id, so their order does not matter.
    dispatchCommand(event?.payload ?? null, onNeedNamespace)
      .then((answer) => rawInvoke("api_reply", answer))
      .catch(() => {});
  })
    .then((un) => (gone ? un() : (stop = un)))
    .catch(() => {});
  return () => {
    gone = true;
    stop?.();
  };
}

export function requireText(args, key) {
  const v = args?.[key];
  if (typeof v === "string" && v !== "") return v;
  throw new ControlError("bad_args", `"${key}" (text) is required`);
}

export function requireNumber(args, key, min, max) {
  const v = args?.[key];
  if (typeof v === "number" && Number.isFinite(v)) return Math.max(min, Math.min(max, v));
  throw new ControlError("bad_args", `"${key}" (number) is required`);
}

const RANGES = { pitch: [-12, 12], size: [0.7, 1.4], range: [0.5, 2] };

// The Mixer after mixer.set's arguments, or a ControlError. Every key is checked before any
// applies, so a bad key never leaves the Mixer half changed.
export function mixerAfter(args, current, defaults) {
  const names = Object.keys(defaults);
  const changes = [];
  for (const [key, value] of Object.entries(args)) {
    if (key === "on" || key === "reset") continue;
    if (!(key in defaults)) {
      throw new ControlError(
        "bad_args",
        `Unknown mixer setting "${key}". Settings: on, reset, ${names.join(", ")}`,
      );
    }
    const type = typeof defaults[key];
    if (typeof value !== type || (type === "number" && !Number.isFinite(value))) {
      throw new ControlError("bad_args", `"${key}" must be a ${type}`);
    }
    const [lo, hi] = RANGES[key] ?? [0, 1];
    changes.push([key, type === "number" ? Math.max(lo, Math.min(hi, value)) : value]);
  }
  let mix = { ...current.mix };
  let changed = false;
  if (args.reset === true) {
    mix = { ...defaults, smooth: mix.smooth };
    changed = true;
  }
  for (const [key, value] of changes) {
    mix[key] = value;
    changed = true;
  }
  const on = typeof args.on === "boolean" ? args.on : changed ? true : current.on;
  return { mix, on };
}
