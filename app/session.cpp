/*
 * Runs the life of a voice session: start, stop, hear-myself, recording and the usage events
 * around them. Starting clears the previous session, loads the voice, starts the engine and stores
 * both engine and session under the application-state lock; stopping takes them out again.
 * Functions given an AppState expect the caller to hold that lock, while those given an App take
 * it themselves. Slow work, such as loading a voice, joining an engine or finishing a recording,
 * happens with the lock released, so the state can change between two locked steps.
 */
#include "app/session.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <thread>

#include "account/reports.hpp"
#include "app/error_log.hpp"
#include "app/events.hpp"
#include "app/lib.hpp"
#include "app/usage.hpp"
#include "app/voice_props.hpp"
#include "engine/monitor.hpp"
#include "engine/power.hpp"
#include "engine/recordings.hpp"
#include "platform/runtime/runtime.hpp"
#include "speech/board.hpp"
#include "voice/engine_converter.hpp"
#include "voice/load.hpp"
#include "voice/speaker.hpp"

namespace app {

namespace pj = platform::json;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the state lock itself, so it is called from the failure branches of start(), where no lock
// is held.
Json reason_props(const App& app, const std::string& voice_id, std::string_view code) {
    auto st = app.state->lock();
    Json p = Json::object();
    p["reason"] = std::string(code);
    return with_voice(*st, voice_id, std::move(p));
}

Json voice_started_props(const AppState& st, const StartArgs& a, const Json& power) {
    Json p = Json::object();
    p["quality"] = a.quality;
    p["output_to_apps"] = a.to_apps;
    p["gate_enabled"] = a.gate.enabled;
    // Rounded to two decimals: 0.4567 becomes 45.67, then 46, then 0.46.
    p["gate_sensitivity"] = pj::f32(std::round(a.gate.sensitivity * 100.0f) / 100.0f);
    p["gate_hold_ms"] = a.gate.holdMs;
    p["echo_cancel"] = a.echo_cancel;
    p["echo_tuning"] = engine::aec::to_json(a.echo_tuning);
    p["echo_engine"] = "webrtc";
    // Copied last, so a power key that matches one set above replaces its value.
    for (auto& [k, v] : power.items())
        p[k] = v;
    return with_voice(st, a.voice_id, std::move(p));
}

// What a session leaves behind when it is replaced or stopped: taken out under the lock,
// stopped and finished after it is released.
struct Leftovers {
    std::optional<Engine> engine;
    std::optional<Recording> recording;
    // The outcome of keeping the pitch statistics, carried along so that stop() can answer it
    // after the clean-up.
    std::expected<void, std::string> saved;
};

// Ends the session and clears the monitor, the engine and the recording slots; the caller
// holds the lock.
Leftovers clear_session(AppState& st) {
    // Comes before the slots are emptied, because the closing usage events are computed from the
    // state as it stands.
    auto saved = end_session(st, false);
    st.monitor.reset(); // stops that monitor now
    return Leftovers{take(st.engine), take(st.recording), std::move(saved)};
}

// Call it with the state lock released: joining the engine can take time, and finish_recording()
// locks the state again. Empty slots pass through without effect, so a Leftovers with nothing in
// it is fine.
void finish_leftovers(const App& app, Leftovers l) {
    l.engine.reset(); // stop and join, outside the lock
    (void)finish_recording(app, std::move(l.recording));
}

} // namespace

// Sends the closing usage events and drops the session, leaving the engine, monitor and recording
// slots to the caller. With `blocking` the events go through the blocking call, as stop_engine()
// asks. A failed save of the pitch statistics is logged and returned, but the events are still
// sent and the session still ends.
std::expected<void, std::string> end_session(AppState& state, bool blocking) {
    // The user's pitch statistics are kept on every call, session or not.
    auto saved = voice::save_speaker();
    if (!saved) {
        // From here on `saved` holds the longer sentence, so the log and the caller get the same
        // text.
        saved = std::unexpected("Couldn't keep what the voice learnt about your pitch: " +
                                saved.error());
        log_error("background", "speaker_pitch", saved.error());
    }
    auto send = [blocking](std::string_view event, Json props) {
        if (blocking)
            usage::track_blocking(event, std::move(props));
        else
            usage::track(event, std::move(props));
    };
    // Both sets of properties are read from the live session, so they must be built before the
    // reset below. Either may be absent, and then its event is not sent.
    if (auto p = voice_used_props(state)) send("voice_used", std::move(*p));
    if (auto p = session_perf_props(state)) send("voice_stopped", std::move(*p));
    state.session.reset();
    return saved;
}

std::expected<Loaded, voice::LoadError> load_model(const App& app, const std::string& voice_id,
                                                   uint32_t quality) {
    return app::load_model(*app.state, voice_id, quality);
}

// The state lock is held only at the start and at the end, so two starts can overlap while they
// load; the one that stores last wins and clears the other. A failure while loading or starting
// returns with the earlier session already ended, so the voice stays off.
std::expected<void, std::string> start(const App& app, const StartArgs& args) {
    // 1, 2. The previous session ends before the new voice loads.
    Leftovers old;
    {
        auto st = app.state->lock();
        old = clear_session(*st);
    }
    finish_leftovers(app, std::move(old));

    // 3, 4. The voice.
    auto loaded = load_model(app, args.voice_id, args.quality);
    if (!loaded) {
        const auto& e = loaded.error();
        account::report_failure("voice_start_failed", "start", e.text,
                                reason_props(app, args.voice_id, engine::reason_code(e.reason)));
        return std::unexpected(e.text);
    }

    // 5, 6. The engine, with the voice's converter and post chain.
    engine::StartOptions o;
    o.converter = voice::wrap(std::move(loaded->converter));
    o.post = std::move(loaded->post);
    o.input = args.input_id;
    o.output = args.output_id;
    o.tuning = args.echo_tuning;
    o.gate = args.gate;
    o.gain = args.gain;
    o.echo = args.echo_on();
    o.mixer = speech::board_mixer();
    // Shared, because the sampler holds a mutex and can't be copied: each copy of the callback
    // below then uses the same counter.
    auto sampler = std::make_shared<StatsSampler>(
        [] { return window_shown(); },
        [](const engine::Stats& s) { events::emit("stats", s.to_json()); });
    auto eng =
        engine::Engine::start(std::move(o), [sampler](const engine::Stats& s) { (*sampler)(s); });
    if (!eng) {
        const auto& e = eng.error();
        account::report_failure("voice_start_failed", "start", e.text,
                                reason_props(app, args.voice_id, engine::reason_code(e.reason)));
        return std::unexpected(e.text);
    }

    // 7. Stored with a new session.
    Json power = engine::power_props();
    Leftovers overlapped;
    Instant now;
    {
        auto st = app.state->lock();
        // A start that overlapped this one stored its engine meanwhile: its session ends
        // properly, and its monitor and recording go with it, so hear-myself restarts on
        // this engine and no recording stays on a tap that is about to close.
        if (st->engine) overlapped = clear_session(*st);
        // Sent while the lock is held, since the voice's description is read from the state.
        usage::track("voice_started", voice_started_props(*st, args, power));
        st->engine = std::move(*eng);
        // One instant serves as the session's start, as the start of its current voice and as the
        // mark by which the delayed report recognises this session.
        now = Clock::now();
        Session s;
        s.voice_id = args.voice_id;
        s.started = now;
        s.voice_since = now;
        s.props = power;
        s.quality = args.quality;
        s.to_apps = args.to_apps;
        st->session = std::move(s);
        (void)sync_monitor(*st); // a failure is logged there
    }
    finish_leftovers(app, std::move(overlapped));

    // The detached thread outlives this call, so it gets its own copy of the handle instead of the
    // reference.
    App handle = app;
    platform::runtime::spawn_detached(
        "unnamed", [handle, now] { report_perf_later(handle, now, PERF_DELAY); });
    return {};
}

std::expected<void, std::string> stop(const App& app) {
    Leftovers l;
    {
        auto st = app.state->lock();
        l = clear_session(*st);
    }
    // Copied out first, because `l` is moved away on the next line.
    auto saved = l.saved;
    finish_leftovers(app, std::move(l));
    return saved;
}

// Takes out the engine alone; the monitor and recording slots stay as they are. The usage events
// are sent blocking, and the state lock is held until they are done.
void stop_engine(const App& app) {
    std::optional<Engine> eng;
    {
        auto st = app.state->lock();
        end_session(*st, true);
        eng = take(st->engine);
    }
    // Dropping the engine joins its control thread, so it waits until the lock is released.
    eng.reset();
}

// Thins out the stats while the window is hidden. The level goes out on every call, but the full
// stats are sent on each call only while the window is shown or the engine reports that it isn't
// running; otherwise on every 30th. Hidden and running, calls 0, 30 and 60 are sent and those
// between are dropped.
void StatsSampler::operator()(const engine::Stats& s) {
    if (!s.outHistory.empty()) control_level(s.outHistory.back());
    std::lock_guard lk(mu_);
    uint32_t n = count_;
    // Visibility is asked for on every 15th call only, so a window shown at call 16 gets its full
    // rate back from call 30.
    if (n % 15 == 0) shown_flag_ = shown_();
    count_ = n + 1;
    if (n % 30 != 0 && !shown_flag_ && s.running) return;
    send_(s);
}

void report_perf_later(const App& app, Instant started, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    auto st = app.state->lock();
    // The session may have ended or been replaced during the sleep; a different start instant
    // means another session, which has its own delayed report.
    if (!st->engine || !st->session || st->session->started != started) return;
    if (auto p = session_perf_props(*st)) usage::track("voice_perf", std::move(*p));
}

std::expected<std::optional<std::string>, std::string> hear_myself(AppState& st,
                                                                   std::optional<Hear> hear) {
    // The new setting is stored even when no engine runs, so the next start() picks it up through
    // sync_monitor().
    std::optional<Hear> old = std::exchange(st.hear, std::move(hear));
    bool switched = old.has_value() != st.hear.has_value();
    bool moved = old && st.hear && old->deviceId != st.hear->deviceId;
    // Switching on or off, or choosing another device, needs a new monitor. The engine's end is
    // detached before the monitor is dropped. A change of volume alone skips this, and
    // sync_monitor() adjusts the running monitor.
    if (switched || moved) {
        if (st.engine) st.engine->shared().set_monitor(std::nullopt);
        st.monitor.reset();
    }
    if (switched) {
        Json p = Json::object();
        p["on"] = st.hear.has_value();
        usage::track("hear_myself", std::move(p));
    }
    return sync_monitor(st);
}

// Brings the monitor in line with the engine and the hear-myself setting, and answers the device
// in use, or none when nothing should play. Repeated calls are harmless: a running monitor only
// gets its volume set. After a failure the setting stays and the slot is empty, so the next call
// tries again.
std::expected<std::optional<std::string>, std::string> sync_monitor(AppState& st) {
    if (!st.engine) {
        st.monitor.reset();
        return std::nullopt;
    }
    if (!st.hear) {
        st.engine->shared().set_monitor(std::nullopt);
        st.monitor.reset();
        return std::nullopt;
    }
    if (st.monitor) {
        st.monitor->set_volume(st.hear->volume);
        return st.monitor->device;
    }
    // The monitor is opened at the engine's output rate, as it plays the engine's samples.
    uint32_t rate = st.engine->shared().out_rate.load();
    auto started = engine::Monitor::start(st.hear->deviceId, rate, st.hear->volume);
    if (!started) {
        std::string msg = "Couldn't play the voice for you: " + started.error();
        log_error("background", "hear_myself", msg);
        return std::unexpected(msg);
    }
    auto& [monitor, ring] = *started;
    st.engine->shared().set_monitor(std::move(ring));
    // Copied before the monitor is moved into its slot.
    std::string device = monitor.device;
    st.monitor = std::move(monitor);
    return device;
}

std::expected<void, std::string> recording_start(const App& app, const std::string& label) {
    auto folder = engine::recordings_dir();
    if (!folder) return std::unexpected(folder.error());
    auto st = app.state->lock();
    // A second start while recording answers success and leaves the running recording, with its
    // own label, untouched.
    if (st->recording) return {};
    if (!st->engine) return std::unexpected(std::string("Turn the voice on to record."));
    std::string voice_id = st->session ? st->session->voice_id : std::string();
    bool to_apps = st->session ? st->session->to_apps : false;
    uint32_t rate = st->engine->shared().out_rate.load();
    auto started = engine::Recording::start(*folder, label, rate, voice_id);
    if (!started) {
        std::string msg = "Couldn't start recording: " + started.error();
        Json p = Json::object();
        p["stage"] = "start";
        account::report_failure("recording_failed", "recording", msg,
                                with_voice(*st, voice_id, std::move(p)));
        return std::unexpected(msg);
    }
    auto& [rec, ring] = *started;
    st->engine->shared().set_recorder(std::move(ring));
    Json p = Json::object();
    p["output_to_apps"] = to_apps;
    usage::track("recording_started", with_voice(*st, voice_id, std::move(p)));
    st->recording = std::move(rec);
    return {};
}

std::optional<engine::RecordingFile> recording_stop(const App& app) {
    std::optional<Recording> rec;
    {
        auto st = app.state->lock();
        // The engine is detached from the recorder before the recording is finished, so no further
        // samples are handed to it.
        if (st->engine) st->engine->shared().set_recorder(std::nullopt);
        rec = take(st->recording);
    }
    return finish_recording(app, std::move(rec));
}

// Finishes the file and announces the outcome; an empty slot answers none and announces nothing.
// It locks the state for the voice's description, so its callers here release their lock first.
std::optional<engine::RecordingFile> finish_recording(const App& app,
                                                      std::optional<Recording> rec) {
    if (!rec) return std::nullopt;
    std::string name = rec->path.filename().string();
    // Measured before finish(), so the time spent closing the file doesn't count. Only the failure
    // report uses it; a saved recording reports the length finish() answers.
    auto elapsed = std::chrono::duration<double>(Clock::now() - rec->started).count();
    auto result = rec->finish();
    // Taken from the recording, because by now the session may be gone or belong to another voice.
    std::string voice_id = rec->voice_id;
    if (!result) {
        // A writer that failed midway (a full disk) leaves a whole file of what it wrote, and
        // the list shows it: say how much of the recording that is.
        std::string msg = "The recording couldn't be saved: " + result.error();
        // The milder message needs a readable file with some sound in it; otherwise the plain
        // failure text stands.
        if (auto kept = engine::recorder::wav_seconds(rec->path); kept && *kept > 0) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", *kept);
            msg = "The recording stopped early (" + result.error() + "); its first " + secs +
                  " s were saved as " + name + ".";
        }
        Json p = Json::object();
        p["stage"] = "save";
        p["seconds"] = static_cast<int64_t>(std::llround(elapsed));
        Json props;
        {
            auto st = app.state->lock();
            props = with_voice(*st, voice_id, std::move(p));
        }
        account::report_failure("recording_failed", "recording", msg, std::move(props));
        events::emit("recording_failed", Json(msg));
        return std::nullopt;
    }
    double s = *result;
    {
        auto st = app.state->lock();
        Json p = Json::object();
        // Rounded to tenths for the usage event, so 12.34 is sent as 12.3; the file entry below
        // keeps the exact length.
        p["seconds"] = std::round(s * 10.0) / 10.0;
        usage::track("recording_saved", with_voice(*st, voice_id, std::move(p)));
    }
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Milliseconds since the epoch, or 0 when the system clock is set before it.
    double modified =
        since.count() < 0
            ? 0.0
            : double(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    engine::RecordingFile file{name, s, modified};
    Json j = file.to_json();
    events::emit("recording_saved", j);
    control_event("recording_saved", j);
    return file;
}

} // namespace app
