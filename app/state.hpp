// The application state: one record under one mutex, shared by every command and thread, and
// the start command's argument record.
//
// Lock rule: the application-state lock is always the outer lock. While holding it, code may
// briefly take an engine hand-over slot or another folder's short lock; no code takes it while
// holding one of those, and functions called under it receive the locked record and never
// lock again. Nothing may wait for the main thread while holding it (the main thread's
// commands take it too).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/neighbours.hpp"
#include "platform/json/json.hpp"

namespace app {

using platform::json::Json;
using Instant = std::chrono::steady_clock::time_point;

// A value behind one mutex; lock() gives access for as long as the returned guard lives.
template <class T> class Guarded {
public:
    class Lock {
    public:
        Lock(std::mutex& mu, T& v) : lk_(mu), v_(&v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }

    private:
        std::unique_lock<std::mutex> lk_;
        T* v_;
    };

    Guarded() = default;
    explicit Guarded(T v) : v_(std::move(v)) {}
    Lock lock() { return Lock(mu_, v_); }

private:
    std::mutex mu_;
    T v_;
};

// Takes a value out of its slot and leaves the slot empty (a plain move out of an optional
// would leave it engaged).
template <class T> std::optional<T> take(std::optional<T>& slot) {
    return std::exchange(slot, std::nullopt);
}

// One voice session from a successful start until it ends.
struct Session {
    std::string voice_id;
    Instant started;     // the session's identity
    Instant voice_since; // when the current voice began
    Json props = Json::object();
    uint32_t quality = 0;
    bool to_apps = false;
};

struct AppState {
    std::optional<Engine> engine;
    std::vector<std::pair<VoiceFile, std::filesystem::path>> voices;
    std::optional<Session> session; // present only while an engine is
    std::vector<FxSpec> tweaks;
    std::optional<Recording> recording;
    std::optional<Hear> hear;
    std::optional<Monitor> monitor;
};

using SharedState = Guarded<AppState>;

// The start command's arguments.
struct StartArgs {
    std::optional<std::string> input_id;
    std::optional<std::string> output_id;
    std::string voice_id;
    uint32_t quality = 0;
    float gain = 1.0f;
    bool to_apps = false;
    GateSettings gate;
    bool echo_cancel = false;
    Tuning echo_tuning;
    std::optional<std::string> echo_engine;

    // The echo canceller runs only when asked for and the engine named is exactly "webrtc".
    bool echo_on() const { return echo_cancel && echo_engine == "webrtc"; }
    bool operator==(const StartArgs&) const = default;
};

// Reads StartArgs from an object or from the ten-position array form; throws
// platform::json::DecodeError with the reader's text.
StartArgs read_start_args(const Json& v);

// The application handle: the managed states, reached from any thread.
struct App {
    std::shared_ptr<SharedState> state;
    std::shared_ptr<Pending> pending;
    std::shared_ptr<Downloads> downloads;
};

// Registers the three managed states, each empty, in the order application state, pending
// update, downloads. Start-up does this before any command can run.
void register_managed_state();
// The registered handle; its members are null before register_managed_state.
App app_handle();

} // namespace app
