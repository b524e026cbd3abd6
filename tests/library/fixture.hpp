// Shared pieces of the library tests: a temporary folder, files, and a host that records what
// the library sends and plays the application state.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "library/installed.hpp"
#include "platform/json/json.hpp"
#include "tests/support/files.hpp"

namespace testlib {

namespace fs = std::filesystem;
using platform::json::Json;

using support::read_file;
using support::TempDir;
using support::write_file;

// Runs a registered command's body with these arguments, as the dispatcher would.
inline app::Answer call_command(const std::string& name, Json args) {
    app::Request req;
    req.name = name;
    req.args = std::move(args);
    return app::lookup_command(name)->body(req);
}

// A voice.json of an effect voice (effects given) or a model voice.
inline std::string voice_json(const std::string& id, const std::string& name,
                              const std::string& more = "") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","description":"d","color":"#112233")" +
           more + "}";
}

// Records events, usage events and error-log lines; holds an installed list and a session.
struct Recorder {
    struct Sent {
        std::string name;
        Json payload;
    };
    std::mutex mu;
    std::vector<Sent> events, usage, logs;
    library::Installed voices;
    std::optional<std::string> session;
    // Runs (without the lock) on every event before it is recorded.
    std::function<void(const std::string&, const Json&)> on_emit;

    void install() {
        library::Host h;
        h.with_state = [this](const auto& fn) {
            std::lock_guard lk(mu);
            fn(voices, session ? &*session : nullptr);
        };
        h.emit = [this](const std::string& e, const Json& p) {
            if (on_emit) on_emit(e, p);
            std::lock_guard lk(mu);
            events.push_back({e, p});
        };
        h.track = [this](const std::string& e, Json p) {
            std::lock_guard lk(mu);
            usage.push_back({e, std::move(p)});
        };
        // The program's failure report scrubs the text and sends it through track.
        h.report_failure = [this](const std::string& e, const std::string& source,
                                  const std::string& error, Json p) {
            p["error"] = error;
            p["source"] = source;
            std::lock_guard lk(mu);
            usage.push_back({e, std::move(p)});
        };
        h.log_error = [this](std::string_view k, std::string_view a, std::string_view m) {
            std::lock_guard lk(mu);
            logs.push_back({std::string(k) + "/" + std::string(a), Json(std::string(m))});
        };
        library::set_host(std::move(h));
    }
    ~Recorder() { library::set_host({}); }

    std::vector<std::string> event_names() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& e : events)
            out.push_back(e.name);
        return out;
    }
    std::vector<Sent> usage_events() {
        std::lock_guard lk(mu);
        return usage;
    }
    std::vector<Sent> sent_events() {
        std::lock_guard lk(mu);
        return events;
    }
    std::vector<std::string> ids() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& v : voices)
            out.push_back(v.first.id);
        return out;
    }
};

} // namespace testlib
