// Shared pieces of the library tests: a temporary folder, files, and a host that records what
// the library sends and plays the application state.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "library/installed.hpp"
#include "platform/json/json.hpp"

namespace testlib {

namespace fs = std::filesystem;
using platform::json::Json;

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("bc-lib-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& s) const { return path / s; }
};

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A voice.json of an effect voice (effects given) or a model voice.
inline std::string voice_json(const std::string& id, const std::string& name,
                              const std::string& more = "") {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","description":"d","color":"#112233")" + more + "}";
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
        for (auto& e : events) out.push_back(e.name);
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
        for (auto& v : voices) out.push_back(v.first.id);
        return out;
    }
};

} // namespace testlib
