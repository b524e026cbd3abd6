// A stand-in for the program's shell object, speaking the same bridge contract.
export function installFakeShell({ label = "main", answers = {} } = {}) {
  const calls = [];
  const callbacks = new Map();
  const listeners = new Map(); // eventId -> {event, target, handler}
  let nextCallback = 1;
  let nextListener = 1;

  const shell = {
    calls,
    listeners,
    metadata: { currentWindow: { label } },
    transformCallback(fn, once) {
      const id = nextCallback++;
      callbacks.set(id, (x) => {
        if (once) callbacks.delete(id);
        return fn(x);
      });
      return id;
    },
    invoke(cmd, args, options) {
      calls.push({ cmd, args, options });
      if (cmd === "plugin:event|listen") {
        const id = nextListener++;
        listeners.set(id, { event: args.event, target: args.target, handler: args.handler });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId);
        return Promise.resolve(null);
      }
      if (cmd === "plugin:app|version") return Promise.resolve("0.1.56");
      const answer = answers[cmd];
      if (answer === undefined) return Promise.resolve(null);
      if (typeof answer === "function") return answer(args, options);
      return Promise.resolve(answer);
    },
    dispatch(name, target, payload) {
      for (const [id, l] of listeners) {
        if (l.event !== name) continue;
        if (target && l.target && l.target !== target) continue;
        if (target && target !== label) continue;
        callbacks.get(l.handler)?.({ event: name, id, payload: payload ?? null });
      }
    },
    commands: (name) => calls.filter((c) => c.cmd === name),
  };
  window.__BRINDLECAST__ = shell;
  return shell;
}

export const reject = (value) => () => Promise.reject(value);
