// The running engine: its handle, the live-settings object that every engine thread shares,
// the statistics record and the end-of-session figures.
//
// The real-time side (worker, device callbacks) never waits for the user-interface side:
// settings cross in small hand-over slots that it only try-locks, raised by change flags;
// figures come back as single atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/converter_slot.hpp"
#include "engine/doorbell.hpp"
#include "engine/error_post.hpp"
#include "engine/history.hpp"
#include "engine/mixer.hpp"
#include "engine/primitives.hpp"
#include "engine/retire.hpp"
#include "engine/settings.hpp"
#include "engine/start_error.hpp"
#include "fx/fx.hpp"
#include "platform/json/json.hpp"

namespace engine {

// A hand-over slot: nothing pending, a pending removal, or a pending value. The setter
// replaces whatever is pending; the reader takes it with a try-lock and never waits.
template <class T> class Slot {
public:
    // nullopt is a pending removal.
    void put(std::optional<T> v) {
        std::optional<std::optional<T>> old;
        {
            std::lock_guard lk(mu_);
            old = std::exchange(pending_, std::optional<std::optional<T>>(std::move(v)));
        }
        // The replaced value is destroyed outside the lock.
    }
    // Some(change) when the lock was free and a change was pending; the slot is then empty.
    std::optional<std::optional<T>> try_take() {
        std::unique_lock lk(mu_, std::try_to_lock);
        if (!lk.owns_lock() || !pending_) return std::nullopt;
        return std::exchange(pending_, std::nullopt);
    }
    // The output callback's pick-up: when the lock is free, clears `dirty` while holding it
    // (so a later setter's flag is never lost) and takes any pending change.
    struct Take {
        bool locked = false;
        std::optional<std::optional<T>> change;
    };
    Take try_take_clearing(std::atomic<bool>& dirty) {
        std::unique_lock lk(mu_, std::try_to_lock);
        if (!lk.owns_lock()) return {};
        dirty.store(false, std::memory_order_relaxed);
        return Take{true, std::exchange(pending_, std::nullopt)};
    }
    // For tests that show what a busy slot does.
    std::mutex& mutex() { return mu_; }

private:
    std::mutex mu_;
    std::optional<std::optional<T>> pending_;
};

// What the statistics callback receives every 33 ms, and once more with running false.
struct Stats {
    bool running = false;
    std::string inputName, outputName;
    float latencyMs = 0, computeMs = 0, chunkMs = 0;
    uint32_t dropouts = 0;
    // Audible breaks that are not dropouts: samples the playout buffer dropped to bring its
    // delay back, and the times the sound server found the output stream empty.
    uint32_t trims = 0, underruns = 0;
    std::vector<float> inHistory, outHistory;
    uint64_t gateOpenMs = 0, gateNearMs = 0;
    bool aecOn = false, aecSystem = false;
    std::optional<float> aecErlDb, aecErleDb;
    std::optional<int32_t> aecDelayMs;

    // The compact JSON of the `stats` event, keys in this order; non-finite numbers are null.
    platform::json::Json to_json() const;
};

struct Summary {
    std::string priority;
    std::optional<float> aec_erl_db, aec_erle_db;
    std::optional<int32_t> aec_delay_ms;
    float latency_ms = 0;
    uint32_t dropouts = 0, trims = 0, underruns = 0;
    float compute_p50_ms = 0, compute_p95_ms = 0, chunk_ms = 0;
    float late_pct = 0, rest_pct = 0, gate_open_pct = 0, gate_near_pct = 0;
    bool echo_used = false;
};

constexpr int32_t AEC_NONE = INT32_MIN;

// The user's live settings, as one value: a setter changes one field and publishes the whole.
struct LiveSettings {
    GateSettings gate;
    aec::Tuning tuning;
    float gain = 1.0f;
    bool echo = false;
    bool operator==(const LiveSettings&) const = default;
};

struct StartOptions {
    std::optional<std::string> input, output; // device id texts; none = the defaults
    std::optional<fx::FxChain> post;          // the post-effect chain
    ConverterBox converter;                   // none: the microphone passes through
    std::shared_ptr<OutputMixer> mixer;       // mixed into the output after the voice
    aec::Tuning tuning;
    GateSettings gate;
    float gain = 1.0f;
    bool echo = false;
};

// The figures: single atomics written by the worker and the device callbacks, read by the
// control thread's records and the session's end-of-use summary.
struct Figures {
    std::atomic<uint64_t> chunks{0}, late_chunks{0};
    std::atomic<uint32_t> compute_p50_us{0}, compute_p95_us{0};
    std::atomic<uint32_t> chunk_samples{208};
    std::atomic<uint32_t> extra_latency_us{0};
    std::atomic<uint32_t> rest_chunks{0}, nap_chunks{0};
    std::atomic<uint64_t> gate_open_frames{0}, gate_near_frames{0}, gate_frames{0};
    std::atomic<int32_t> aec_erl_x10{AEC_NONE}, aec_erle_x10{AEC_NONE};
    std::atomic<int32_t> aec_delay_ms{-1};
    std::atomic<bool> aec_on{false}, aec_used{false};
    // in_block and out_block are the last device blocks; out_queue is what the playout
    // buffer really holds (samples at the output rate) after its last pull.
    std::atomic<uint32_t> in_block{0}, out_block{0}, out_queue{0};
    std::atomic<uint32_t> dropouts{0};
    // The playout buffer's trims; the sound server's underruns of the output stream.
    std::atomic<uint32_t> trims{0}, underruns{0};
    std::atomic<uint32_t> out_rate{0};
    std::atomic<uint32_t> latency_us{0};
    // Device callbacks seen so far; the control thread watches them to see a stream that
    // stopped delivering (a lost device).
    std::atomic<uint64_t> in_callbacks{0}, out_callbacks{0};
    std::atomic<bool> input_lost{false}, output_lost{false};
};

// What the worker is handed with a converter: the resamplers its rates need, built by the
// setter so that the worker never builds one.
struct ModelChange {
    ConverterBox converter;
    std::optional<dsp::Resampler> in_rs;   // input device rate -> the converter's input rate
    std::optional<dsp::Resampler> out_rs;  // the converter's output rate -> output device rate
    std::optional<dsp::Resampler> post_rs; // the converter's output rate -> 48 kHz
    uint32_t out_from = 0;                 // the converter's output rate (0: none)
};

struct SharedTestAccess;

// What every engine thread shares. Settings, converters, chains and echo cancellers are built
// on the setter's side and handed over through slots that the real-time side only try-locks;
// whatever the real-time side replaces goes into its retire queue, emptied by the control
// thread; figures come back as atomics (the Figures base).
class Shared : public Figures {
public:
    explicit Shared(const StartOptions& o);

    // --- Setters: any non-real-time thread.
    // The worker installs these at its next pass; none removes the converter or the chain.
    void set_model(ConverterBox c);
    void set_post(std::optional<fx::FxChain> c);
    void set_monitor(std::optional<Producer> p);
    void set_recorder(std::optional<Producer> p);
    void set_gate(const GateSettings& g);
    void set_echo_tuning(const aec::Tuning& t);
    void set_gain(float g);
    void set_echo(bool on);
    LiveSettings settings() const;
    // The device rates, once the streams are chosen: hand-overs that need them (resamplers,
    // the echo canceller) are built from here on, and those waiting for them now.
    void set_rates(uint32_t in_rate, uint32_t out_rate);
    Summary summary();
    void set_priority(std::string p);

    // --- The worker's side (one thread). Each takes a pending change when the slot is free.
    std::optional<std::optional<ModelChange>> take_model() { return model_.try_take(); }
    std::optional<std::optional<fx::FxChain>> take_post() { return post_.try_take(); }
    std::optional<std::optional<aec::Echo>> take_echo() { return echo_.try_take(); }
    std::optional<LiveSettings> take_settings();
    // Adds a pair of levels to the histories when their lock is free.
    bool try_push_levels(std::span<const std::pair<float, float>> levels);
    RetireQueue& worker_retire() { return worker_retire_; }

    // --- The output callback's side (one thread).
    // Takes a pending tap change into `tap`; the replaced end goes into the output's retire
    // queue (when it is full the change waits).
    void pick_up_monitor(std::optional<Producer>& tap) { pick_up(monitor_dirty_, monitor_, tap); }
    void pick_up_recorder(std::optional<Producer>& tap) {
        pick_up(recorder_dirty_, recorder_, tap);
    }
    RetireQueue& output_retire() { return output_retire_; }
    OutputMixer* mixer() const { return mixer_.get(); }

    // --- The control thread.
    void histories(std::vector<float>& in, std::vector<float>& out);
    // Destroys what the real-time threads retired; returns how many objects.
    size_t collect();
    void request_stop() {
        stop_.store(true, std::memory_order_relaxed);
        input_bell.ring();
    }
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }

    // The worker's error reports, handed to the error log by the control thread.
    ErrorPost errors;
    // Rung by the input callback (and by a stop): the worker sleeps on it whenever a pass found
    // less than a chunk. It rings once the microphone samples it pushed since its last ring
    // reach `input_wanted`, what the worker said the next chunk still lacks (0: every block),
    // so a server that hands the microphone over in slivers does not wake the worker for each.
    Doorbell input_bell;
    std::atomic<uint32_t> input_wanted{0};

private:
    friend struct SharedTestAccess;
    void pick_up(std::atomic<bool>& dirty, Slot<Producer>& slot, std::optional<Producer>& tap);
    void publish_settings();            // setter_mu_ held
    void publish_model(ConverterBox c); // setter_mu_ held
    void refresh_echo(bool rebuild);    // setter_mu_ held

    // Setter side: the current values, their rates and what waits for the rates.
    mutable std::mutex setter_mu_;
    LiveSettings current_;
    uint32_t in_rate_ = 0, out_rate_ = 0;
    bool has_converter_ = false, echo_built_ = false;
    std::optional<ConverterBox> deferred_model_;

    // Hand-over slots.
    Slot<ModelChange> model_;
    Slot<fx::FxChain> post_;
    Slot<aec::Echo> echo_;
    Slot<LiveSettings> settings_;
    std::atomic<bool> settings_dirty_{true};
    Slot<Producer> monitor_, recorder_;
    std::atomic<bool> monitor_dirty_{false}, recorder_dirty_{false};

    RetireQueue worker_retire_, output_retire_;

    std::mutex priority_mu_;
    std::string priority_;
    std::mutex history_mu_;
    LevelHistory in_history_, out_history_; // at most 96 each, oldest first

    std::atomic<bool> stop_{false};
    const std::shared_ptr<OutputMixer> mixer_; // fixed for the engine's life
};

// Tests that hold the slots' and histories' locks, or set the histories directly.
struct SharedTestAccess {
    static std::mutex& model_lock(Shared& s) { return s.model_.mutex(); }
    static std::mutex& post_lock(Shared& s) { return s.post_.mutex(); }
    static std::mutex& settings_lock(Shared& s) { return s.settings_.mutex(); }
    static std::mutex& history_lock(Shared& s) { return s.history_mu_; }
    static std::mutex& monitor_lock(Shared& s) { return s.monitor_.mutex(); }
    static bool monitor_dirty(Shared& s) { return s.monitor_dirty_.load(); }
    static bool settings_dirty(Shared& s) { return s.settings_dirty_.load(); }
    static void clear_settings_dirty(Shared& s) { s.settings_dirty_.store(false); }
    static LevelHistory& in_history(Shared& s) { return s.in_history_; }
    static LevelHistory& out_history(Shared& s) { return s.out_history_; }
};

// What opening the streams hands to the control thread.
struct StreamInfo {
    std::string input_name, output_name;
    std::thread worker;
    uint32_t in_rate = 0, out_rate = 0;
    float resample_ms = 0;
};

// One record from the figures (also stores latency_us).
Stats stats(Shared& shared, const StreamInfo& info);

using StatsCallback = std::function<void(const Stats&)>;

// The handle of a running engine. Destroying it stops the engine: stop signal, streams
// closed, worker joined, final record delivered, all before the destructor returns.
class Engine {
public:
    static std::expected<Engine, StartError> start(StartOptions options, StatsCallback on_stats);

    Engine(Engine&&) noexcept = default;
    Engine& operator=(Engine&& o) noexcept;
    ~Engine();

    Shared& shared() const { return *shared_; }
    const std::shared_ptr<Shared>& shared_ptr() const { return shared_; }

private:
    Engine() = default;
    void halt();

    std::shared_ptr<StopSignal> stop_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace engine
