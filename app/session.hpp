// Voice session control: starting and stopping the live voice with its usage events, the
// statistics callback, hear-myself and the recording that belongs to a session.
#pragma once

#include "app/voice_loading.hpp"
#include "platform/ipc/ipc.hpp"
#include "voice/load.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "engine/engine.hpp"
#include "engine/recorder.hpp"

namespace app {

// Ends the current voice session; called with the application-state lock held. `blocking`
// sends its usage events on the caller's thread (exit, the update installer). A failure to
// keep the learnt pitch is logged and returned.
std::expected<void, std::string> end_session(AppState& state, bool blocking);

// What loading a voice gives the engine: a converter (none: the unchanged voice) and a
// post-effect chain.
using Loaded = voice::Loaded;
// The voice loader (voice::load_model): takes the state lock itself, briefly.
std::expected<Loaded, voice::LoadError> load_model(const App& app, const std::string& voice_id,
                                                   uint32_t quality);

// The start command's body: null on success, else the failure text.
std::expected<void, std::string> start(const App& app, const StartArgs& args);
// The stop command's body: the voice is off either way; the error says what was not kept.
std::expected<void, std::string> stop(const App& app);
// Before an update install: the session ends with blocking events and the engine stops;
// hear-myself and the recording stay.
void stop_engine(const App& app);

// The statistics callback handed to the engine: every record while the window shows, every
// 30th while it is hidden (visibility read again every 15th record), the final one always.
class StatsSampler {
public:
    using Shown = std::function<bool()>;
    using Send = std::function<void(const engine::Stats&)>;
    StatsSampler(Shown shown, Send send) : shown_(std::move(shown)), send_(std::move(send)) {}
    void operator()(const engine::Stats& s);

private:
    std::mutex mu_;
    uint32_t count_ = 0;
    bool shown_flag_ = true;
    Shown shown_;
    Send send_;
};

inline constexpr std::chrono::seconds PERF_DELAY{30};
// After `delay`, sends voice_perf if the session that began at `started` still runs.
void report_perf_later(const App& app, Instant started, std::chrono::milliseconds delay);

// Hear-myself, with the state locked: stores the settings, restarts the monitor when it was
// switched on or off or its device changed, then syncs. Answers the device name or null.
std::expected<std::optional<std::string>, std::string> hear_myself(AppState& state,
                                                                   std::optional<Hear> hear);
// Makes the running monitor match the settings and the engine.
std::expected<std::optional<std::string>, std::string> sync_monitor(AppState& state);

// Recording commands' bodies.
std::expected<void, std::string> recording_start(const App& app, const std::string& label);
// Takes the recording out (the state is locked inside) and finishes it.
std::optional<engine::RecordingFile> recording_stop(const App& app);
// Finishes a recording already taken out of the state, without the lock held; sends
// recording_saved or recording_failed.
std::optional<engine::RecordingFile> finish_recording(const App& app, std::optional<Recording> rec);

// Registers start, stop, hear_myself, the mic check, the recording and recordings-folder
// commands, and installs the live-setting commands' access to the running engine.
void register_session_commands(platform::ipc::Commands& table);

} // namespace app
