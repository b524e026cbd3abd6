// The command table: every front-end command is registered here by its owning subsystem with
// its run kind and a body that decodes its arguments and answers.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/shell/shell.hpp"

namespace library {
class Library;
}

namespace app {

using platform::json::Json;
using platform::shell::Answer;
using platform::shell::Bytes;
using platform::shell::Request;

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

// The shared voice library, or the error record {code "not_ready", message "Voices aren't
// ready yet."} before start-up created it. A body answers the error as it is.
std::expected<std::shared_ptr<library::Library>, Answer> lib();

// Registers commands; a later registration of the same name replaces the earlier one.
void add_command(Command c);
const Command* find_command(std::string_view name);
// A copy of the registered command, safe to run while another registration replaces it.
std::optional<Command> lookup_command(std::string_view name);
std::vector<std::string> command_names();

// The dispatcher the shell calls for every request. Answers false, leaving the request
// unanswered, when no command has that exact name. Otherwise the request gets exactly one
// answer: a Now body runs on the calling thread before this returns; a Task body on the async
// runtime; a Pool body on the blocking pool. An argument error answers its text; any other
// exception escaping a body answers its text and is reported as a panic.
bool invoke_handler(Request req, platform::shell::Responder respond);

// Registers this folder's own commands: window_ready and open_voice_settings.
void register_commands();

} // namespace app
