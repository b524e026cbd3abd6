#include "app/commands.hpp"
#include "app/session.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>

#include "app/lib.hpp"
#include "app/library_slot.hpp"
#include "app/panic_text.hpp"
#include "platform/runtime/runtime.hpp"

namespace app {

namespace {
std::mutex table_mu;
std::map<std::string, Command, std::less<>>& table() {
    static std::map<std::string, Command, std::less<>> t;
    return t;
}
} // namespace

Args::Args(const Request& req) : req_(req) {}

const Json* Args::find(std::string_view key) const {
    if (!req_.args || !req_.args->is_object()) return nullptr;
    auto it = req_.args->find(key);
    return it == req_.args->end() ? nullptr : &*it;
}

void Args::missing(std::string_view key) const {
    throw ArgError("command " + req_.name + " missing required key " + std::string(key));
}

void Args::invalid(std::string_view key, std::string_view why) const {
    throw ArgError("invalid args `" + std::string(key) + "` for command `" + req_.name +
                   "`: " + std::string(why));
}

std::expected<std::string, std::string> header(const Request& req, std::string_view name) {
    auto it = req.headers.find(std::string(name));
    if (it != req.headers.end()) {
        bool plain = true;
        for (unsigned char c : it->second)
            if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) plain = false;
        if (plain) return it->second;
    }
    return std::unexpected("missing " + std::string(name));
}

std::expected<Bytes, std::string> raw_body(const Request& req) {
    if (req.body) return *req.body;
    return std::unexpected(std::string("expected raw bytes"));
}

void add_command(Command c) {
    std::lock_guard lk(table_mu);
    std::string name = c.name;
    table().insert_or_assign(std::move(name), std::move(c));
}

const Command* find_command(std::string_view name) {
    std::lock_guard lk(table_mu);
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

std::optional<Command> lookup_command(std::string_view name) {
    std::lock_guard lk(table_mu);
    auto it = table().find(name);
    if (it == table().end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> command_names() {
    std::lock_guard lk(table_mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : table()) out.push_back(k);
    return out;
}

std::expected<std::shared_ptr<library::Library>, Answer> lib() {
    if (auto l = library::LIBRARY.get()) return l;
    return std::unexpected(Answer::error_record("not_ready", "Voices aren't ready yet."));
}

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

void register_commands() {
    add_command({"window_ready", Run::Now, [](const Request& r) {
                     bool first_launch = Args(r).need("firstLaunch", platform::json::as_bool);
                     window_ready(first_launch);
                     return Answer::null();
                 }});
    // Nothing to open on this platform.
    add_command({"open_voice_settings", Run::Now, [](const Request&) { return Answer::null(); }});
    register_session_commands();
}

} // namespace app
