#include "app/commands.hpp"
#include "app/session.hpp"

#include <atomic>
#include <exception>

#include "app/lib.hpp"
#include "app/panic_text.hpp"
#include "app/voice_commands.hpp"
#include "platform/runtime/runtime.hpp"

namespace app {

platform::ipc::Commands& commands() {
    static platform::ipc::Commands t;
    return t;
}

void add_command(Command c) { commands().add(std::move(c)); }
std::optional<Command> lookup_command(std::string_view name) { return commands().lookup(name); }
std::vector<std::string> command_names() { return commands().names(); }

namespace {

// Runs a body and turns whatever it throws into its one answer.
Answer run_body(const Command& c, const Request& req) {
    try {
        return c.body(req);
    } catch (const ArgError& e) {
        return Answer::error(e.what());
    } catch (...) {
        std::string what = exception_text(std::current_exception());
        // Still inside the handler, so the panic hook sees the exception itself.
        platform::runtime::report_panic(what);
        return Answer::error(what);
    }
}

// Forwards the first answer only: a job queued by a spawn that then failed may still run, but
// its request was already answered with the failure.
platform::shell::Responder answer_once(platform::shell::Responder respond) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [done, respond = std::move(respond)](Answer a) {
        if (!done->exchange(true)) respond(std::move(a));
    };
}

} // namespace

bool invoke_handler(Request req, platform::shell::Responder respond) {
    std::optional<Command> c = lookup_command(req.name);
    if (!c) return false;
    auto answer = answer_once(std::move(respond));
    if (c->run == Run::Now) {
        answer(run_body(*c, req));
        return true;
    }
    Run run = c->run;
    auto job = [cmd = std::move(*c), req = std::move(req), answer] { answer(run_body(cmd, req)); };
    try {
        if (run == Run::Task)
            platform::runtime::spawn_task(std::move(job));
        else
            platform::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        answer(Answer::error(e.what()));
    }
    return true;
}

void register_commands(platform::ipc::Commands& table) {
    table.add({"window_ready", Run::Now, [](const Request& r) {
                   bool first_launch = Args(r).need("firstLaunch", platform::json::as_bool);
                   window_ready(first_launch);
                   return Answer::null();
               }});
    // Nothing to open on this platform.
    table.add({"open_voice_settings", Run::Now, [](const Request&) { return Answer::null(); }});
    register_session_commands(table);
    register_voice_commands(table);
}

} // namespace app
