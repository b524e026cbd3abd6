// The test shell object: the same bridge contract as the program's injected __BRINDLECAST__,
// answering commands from a per-test table and recording every call.
export function fakeBridge(config) {
  const label = config.label ?? "main";
  const answers = config.answers ?? {};
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;
  let nextListener = 1;
  const calls = [];
  const sent = [];
  const held = [];
  window.__bcCalls = calls;
  // The bytes of raw calls, with their headers, for tests that read what was sent.
  const bodies = [];
  window.__bcBodies = bodies;
  // Resolves once the test side has every call recorded so far.
  window.__bcFlush = () => Promise.all(sent);

  // What a test needs of a byte body: its size and, for a 16-bit WAV, the header's rate and
  // channels, the number of samples, the largest magnitude and whether every sample is zero.
  const bytesInfo = (v) => {
    const b =
      v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    const info = { size: b.length };
    const text = String.fromCharCode(...b.subarray(0, 4), ...b.subarray(8, 12));
    if (b.length >= 44 && text === "RIFFWAVE") {
      const d = new DataView(b.buffer, b.byteOffset, b.byteLength);
      info.rate = d.getUint32(24, true);
      info.channels = d.getUint16(22, true);
      info.samples = (b.length - 44) >> 1;
      let peak = 0;
      for (let i = 44; i + 1 < b.length; i += 2) peak = Math.max(peak, Math.abs(d.getInt16(i, true)));
      info.peak = peak;
    }
    return info;
  };
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  const record = (cmd, args, options) => {
    const entry = {
      cmd,
      args: isBytes(args) ? "<bytes>" : args,
      bytes: isBytes(args) ? bytesInfo(args) : null,
      headers: options?.headers ?? null,
      label,
    };
    calls.push(entry);
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view =
        args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      bodies.push({ cmd, headers: entry.headers, bytes: view.slice() });
    }
    if (typeof window.__bcRecord === "function") sent.push(window.__bcRecord(entry));
  };

  // An answer: {ok: value}, {err: value}, {bytes: [numbers]} (an ArrayBuffer, as byte answers
  // arrive), {hold: true}, which waits until the test settles it with __bcSettle, or
  // {route: [[prefix, answer], ...]}: the first answer whose prefix starts "<method> <path>" of a
  // service call's arguments (none: null).
  function settle(a) {
    if ("err" in a) return Promise.reject(a.err);
    if ("bytes" in a) return Promise.resolve(new Uint8Array(a.bytes).buffer);
    return Promise.resolve(structuredClone(a.ok ?? null));
  }
  // Settles the oldest held call of cmd with the given answer; false when none waits.
  window.__bcSettle = (cmd, answer) => {
    const i = held.findIndex((h) => h.cmd === cmd);
    if (i < 0) return false;
    const [h] = held.splice(i, 1);
    settle(answer).then(h.resolve, h.reject);
    return true;
  };
  window.__bcHeld = (cmd) => held.filter((h) => h.cmd === cmd).length;
  // Replaces the answer of a command for the calls from now on.
  window.__bcAnswer = (cmd, answer) => {
    answers[cmd] = answer;
  };

  window.__BRINDLECAST__ = {
    metadata: { currentWindow: { label } },
    transformCallback(fn, once) {
      const id = nextCallback++;
      callbacks.set(id, (x) => {
        if (once) callbacks.delete(id);
        fn(x);
      });
      return id;
    },
    invoke(cmd, args, options) {
      record(cmd, args, options);
      if (cmd === "plugin:event|listen") {
        const id = nextListener++;
        listeners.set(id, { event: args.event, target: args.target, handler: args.handler });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId);
        return Promise.resolve(null);
      }
      if (cmd === "plugin:event|emit") {
        window.__BRINDLECAST__.dispatch(args.event, null, args.payload);
        return Promise.resolve(null);
      }
      if (cmd === "plugin:app|version") return Promise.resolve("0.1.56");
      if (cmd === "plugin:window|start_dragging") return Promise.resolve(null);
      if (cmd.startsWith("plugin:")) return Promise.reject("not allowed");
      let a = answers[cmd];
      if (a?.route) {
        const key = `${args?.method ?? ""} ${args?.path ?? ""}`;
        a = a.route.find(([prefix]) => key.startsWith(prefix))?.[1];
      }
      if (!a) return Promise.resolve(null);
      if (a.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
      return settle(a);
    },
    dispatch(name, target, payload) {
      if (target && target !== label) return;
      for (const [id, l] of listeners) {
        if (l.event !== name) continue;
        if (l.target && target && l.target !== target) continue;
        callbacks.get(l.handler)?.({ event: name, id, payload: payload ?? null });
      }
    },
  };
}
