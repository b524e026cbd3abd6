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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/converter_slot.hpp"
#include "engine/mixer.hpp"
#include "engine/error_post.hpp"
#include "engine/history.hpp"
#include "dsp/rt.hpp"
#include "engine/settings.hpp"
#include "fx/fx.hpp"
#include "platform/json/json.hpp"

namespace engine {

// The shared real-time primitives, by their engine names.
using dsp::Producer;
using dsp::Consumer;
using dsp::make_ring;
using dsp::StopSignal;
using dsp::saturate_u32;
using dsp::set_flush_to_zero;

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
    uint32_t dropouts = 0;
    float compute_p50_ms = 0, compute_p95_ms = 0, chunk_ms = 0;
    float late_pct = 0, rest_pct = 0, gate_open_pct = 0, gate_near_pct = 0;
    bool echo_used = false;
};

constexpr int32_t AEC_NONE = INT32_MIN;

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

class Shared {
public:
    explicit Shared(const StartOptions& o);

    // The worker installs these at its next pass; none removes the converter or the chain.
    void set_model(ConverterBox c) { pending_model.put(std::move(c)); }
    void set_post(std::optional<fx::FxChain> c) { pending_post.put(std::move(c)); }
    void set_monitor(std::optional<Producer> p) {
        pending_monitor.put(std::move(p));
        monitor_dirty.store(true, std::memory_order_relaxed);
    }
    void set_recorder(std::optional<Producer> p) {
        pending_recorder.put(std::move(p));
        recorder_dirty.store(true, std::memory_order_relaxed);
    }
    void set_gate(const GateSettings& g);
    void set_echo_tuning(const aec::Tuning& t);
    Summary summary();

    // Hand-over slots of the worker (an empty box or none is a pending removal).
    Slot<ConverterBox> pending_model;
    Slot<fx::FxChain> pending_post;
    // Hand-over slots of the output callback's taps.
    Slot<Producer> pending_monitor, pending_recorder;

    // Settings.
    std::mutex gate_mu;
    GateSettings gate;
    std::mutex tuning_mu;
    aec::Tuning tuning;
    std::mutex priority_mu;
    std::string priority;
    std::mutex history_mu;
    LevelHistory in_history, out_history; // at most 96 each, oldest first
    std::atomic<float> gain;
    std::atomic<bool> echo;

    // Change flags.
    std::atomic<bool> gate_dirty{true}, tuning_dirty{false};
    std::atomic<bool> monitor_dirty{false}, recorder_dirty{false};
    std::atomic<bool> stop{false};
    const std::shared_ptr<OutputMixer> mixer; // fixed for the engine's life

    // Figures.
    std::atomic<uint64_t> chunks{0}, late_chunks{0};
    std::atomic<uint32_t> compute_p50_us{0}, compute_p95_us{0};
    std::atomic<uint32_t> chunk_samples{208};
    std::atomic<uint32_t> extra_latency_us{0};
    std::atomic<uint32_t> rest_chunks{0}, nap_chunks{0};
    std::atomic<uint64_t> gate_open_frames{0}, gate_near_frames{0}, gate_frames{0};
    std::atomic<int32_t> aec_erl_x10{AEC_NONE}, aec_erle_x10{AEC_NONE};
    std::atomic<int32_t> aec_delay_ms{-1};
    std::atomic<bool> aec_on{false}, aec_used{false};
    std::atomic<uint32_t> in_block{0}, out_block{0}, out_queue{0};
    std::atomic<uint32_t> dropouts{0};
    std::atomic<uint32_t> out_rate{0};
    std::atomic<uint32_t> latency_us{0};

    // The worker's error reports, handed to the error log by the control thread.
    ErrorPost errors;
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
    static std::expected<Engine, std::string> start(StartOptions options, StatsCallback on_stats);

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
