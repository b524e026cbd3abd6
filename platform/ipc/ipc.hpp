// What every folder needs to offer commands to the page and send it events: the call and answer
// records, argument decoding, the command table type, and the event slot. The dispatcher and the
// one table of the running program live in app; each folder adds its own commands through its
// register_commands(Commands&), which app calls at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace platform::ipc {

using Json = platform::json::Json;
using Bytes = std::vector<uint8_t>;

// One command call from a page.
struct Request {
    std::string name;
    std::optional<Json> args;                   // a JSON call: the argument object
    std::optional<Bytes> body;                  // a raw call: the body bytes
    std::map<std::string, std::string> headers; // raw calls: names in lower case, bytes as sent
    std::string window;                         // label of the calling window
};

// The one answer of a call: a JSON value or bytes on success; on failure the error value
// (a JSON string, or the record {code, message}).
struct Answer {
    bool ok = true;
    std::variant<Json, Bytes> value;

    static Answer json(Json v) { return Answer{true, std::move(v)}; }
    static Answer null() { return Answer{true, Json(nullptr)}; }
    static Answer bytes(Bytes b) { return Answer{true, std::move(b)}; }
    static Answer error(std::string text) { return Answer{false, Json(std::move(text))}; }
    static Answer error_record(std::string code, std::string message) {
        Json r = Json::object();
        r["code"] = std::move(code);
        r["message"] = std::move(message);
        return Answer{false, std::move(r)};
    }
};

// Answers a call; call it exactly once, from any thread.
using Responder = std::function<void(Answer)>;

// Answered at once on the main thread; a task on the async runtime; a task whose body runs on
// the blocking pool.
enum class Run { Now, Task, Pool };

// A body decodes its arguments with Args (a decoding failure throws ArgError, which the
// dispatcher answers as the error text) and returns the answer.
using Body = std::function<Answer(const Request&)>;

struct Command {
    std::string name;
    Run run;
    Body body;
};

// A table of commands by name; a later registration of the same name replaces the earlier one.
// Safe to use from any thread.
class Commands {
public:
    void add(Command c);
    // A copy of the registered command, safe to run while another registration replaces it.
    std::optional<Command> lookup(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Command, std::less<>> table_;
};

// The shell's argument errors:
//   invalid args `key` for command `name`: <decoder message>
//   command name missing required key key
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes the JSON arguments of one call, key by key in table order.
class Args {
public:
    explicit Args(const Request& req);

    // A required argument: absent fails with the missing-key error (null is passed to read).
    template <class F> auto need(std::string_view key, F&& read) const -> decltype(read(Json())) {
        const Json* v = find(key);
        if (!v) missing(key);
        try {
            return read(*v);
        } catch (const platform::json::DecodeError& e) {
            invalid(key, e.what());
        }
    }
    // An optional argument: absent or null gives nullopt.
    template <class F>
    auto opt(std::string_view key, F&& read) const -> std::optional<decltype(read(Json()))> {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        try {
            return read(*v);
        } catch (const platform::json::DecodeError& e) {
            invalid(key, e.what());
        }
    }

    const Json* find(std::string_view key) const;
    [[noreturn]] void missing(std::string_view key) const;
    [[noreturn]] void invalid(std::string_view key, std::string_view why) const;

private:
    const Request& req_;
};

// The header's value when every byte is visible ASCII or a tab; else "missing <name>".
std::expected<std::string, std::string> header(const Request& req, std::string_view name);
// The raw body, or "expected raw bytes" for a JSON call.
std::expected<Bytes, std::string> raw_body(const Request& req);

// --- Events to the page ---------------------------------------------------------------------

using Emit = std::function<void(const std::string& event, const Json& payload)>;
// To every window; never blocks, failures are ignored. Nothing is sent until start-up (or a
// test) fills the slot.
void emit(const std::string& event, const Json& payload);
// Replaces the sender; an empty function drops events.
void set_emitter(Emit e);

} // namespace platform::ipc
