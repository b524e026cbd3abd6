// The page-side half of the bridge, injected into every window's page before its own scripts.
// The contract it keeps is written down in ARCHITECTURE.md ("The bridge").
#include "platform/shell/bridge_script.hpp"

#include "platform/json/json.hpp"

namespace platform::shell::detail {

using Json = platform::json::Json;

namespace {

// Builds the JavaScript through which a page calls the back end and hears its events.
// bridge_script fills a window's label and base address into this template; dispatch_script writes
// the call that later delivers one event to it. In the page, invoke answers listen and unlisten
// from its own table and posts other commands, as raw bytes or JSON; a failed status becomes a
// thrown value. A listener's handler is a callback id, so transformCallback has to run before
// listen, and both draw ids from one counter. dispatch walks a copy of the listeners, so a handler
// may listen or unlisten during delivery.
constexpr const char* kBridge = R"JS(
(() => {
  if (window.__BRINDLECAST__) return;
  const label = __LABEL__;
  const base = __BASE__;
  let next = 1;
  const callbacks = new Map();
  const listeners = new Map();

  function transformCallback(fn, once) {
    const id = next++;
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      return typeof fn === "function" ? fn(value) : undefined;
    });
    return id;
  }

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  function targetLabel(target) {
    if (typeof target === "string") return target;
    if (target && typeof target.label === "string") return target.label;
    return null;
  }

  async function post(cmd, args, options) {
    const headers = {};
    let body;
    if (isBytes(args)) {
      const given = (options && options.headers) || {};
      const pairs = typeof given.entries === "function" && !(given.constructor === Object)
        ? Array.from(given.entries()) : Object.entries(given);
      for (const [k, v] of pairs) headers[String(k).toLowerCase()] = String(v);
      headers["content-type"] = "application/octet-stream";
      body = args;
    } else {
      headers["content-type"] = "application/json";
      body = JSON.stringify(args === undefined ? {} : args);
    }
    let response;
    try {
      response = await fetch(base + "/ipc/" + encodeURIComponent(cmd), {
        method: "POST", headers, body, cache: "no-store",
      });
    } catch (e) {
      throw String((e && e.message) || e);
    }
    const type = response.headers.get("content-type") || "";
    if (response.ok && type.startsWith("application/octet-stream")) return response.arrayBuffer();
    const text = await response.text();
    let value;
    try {
      value = text === "" ? null : JSON.parse(text);
    } catch (e) {
      value = text;
    }
    if (response.ok) return value;
    throw value;
  }

  async function invoke(cmd, args, options) {
    cmd = String(cmd);
    if (cmd === "plugin:event|listen") {
      const id = next++;
      listeners.set(id, {
        event: String(args && args.event),
        target: targetLabel(args && args.target),
        handler: args && args.handler,
      });
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      const l = listeners.get(args && args.eventId);
      listeners.delete(args && args.eventId);
      // The handler's callback lives only for its listener: kept, every listen would leak one.
      if (l) callbacks.delete(l.handler);
      return null;
    }
    return post(cmd, args, options);
  }

  // Called by the back end for every event that reaches this window, in the order sent;
  // answers how many listeners took it.
  function dispatch(event, target, payload) {
    let taken = 0;
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event || !listeners.has(id)) continue;
      if (l.target !== null && l.target !== label) continue;
      const cb = callbacks.get(l.handler);
      if (!cb) continue;
      taken++;
      try {
        cb({ event, id, payload: payload === undefined ? null : payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
    return taken;
  }

  Object.defineProperty(window, "__BRINDLECAST__", {
    value: Object.freeze({
      invoke,
      transformCallback,
      dispatch,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label }),
        currentWebview: Object.freeze({ label }),
      }),
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// Fills the first occurrence only, which is enough because each placeholder stands once in the
// template. When the text is not found, the string stays as it was.
void replace(std::string& s, std::string_view what, const std::string& with) {
    auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
}

} // namespace

std::string bridge_script(const std::string& label, const std::string& base) {
    std::string s = kBridge;
    // dump yields a quoted JSON string, which also serves as a JavaScript literal: the label main
    // turns the line into const label = "main"; with the quotes coming from dump. That is why the
    // template has none around its placeholders, and why a quote or backslash in the value cannot
    // end the literal early.
    replace(s, "__LABEL__", platform::json::dump(Json(label)));
    replace(s, "__BASE__", platform::json::dump(Json(base)));
    return s;
}

std::string dispatch_script(const std::string& event, const std::optional<std::string>& target,
                            const std::string& payload_json) {
    // In a page where the bridge is not installed the && stops at undefined, so the script does
    // nothing instead of throwing.
    return "window.__BRINDLECAST__&&window.__BRINDLECAST__.dispatch(" +
           platform::json::dump(Json(event)) + "," +
           (target ? platform::json::dump(Json(*target)) : std::string("null")) + "," +
           payload_json + ");";
}

} // namespace platform::shell::detail
