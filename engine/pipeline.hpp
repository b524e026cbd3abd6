// The chunk pipeline of the "voice-worker" thread.
//
// Each pass picks up what the control side changed in Shared (gate settings, converter, post
// chain, echo settings), drains the input ring, cancels echo, resamples to the converter's
// input rate and runs every whole chunk: speech gate, idle skipper, converter, gain and
// limiter, gate fade, post chain at 48 kHz, level histories, resampling to the device rate,
// the echo canceller's far end and the output ring.
//
// Everything here runs on the worker thread. It only try-locks (a busy slot is taken on a later
// pass; levels wait in a small backlog while the statistics copy holds the histories), never
// builds or destroys a converter, chain, echo canceller or resampler (they arrive built through
// Shared's slots and what they replace goes into the worker's retire queue), allocates only when
// a block outgrows the buffers made at start, and reports converter and speech detector
// failures through Shared::errors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/aec.hpp"
#include "engine/converter_slot.hpp"
#include "engine/engine.hpp"
#include "engine/nap.hpp"
#include "engine/primitives.hpp"
#include "engine/vad.hpp"
#include "engine/worker.hpp"
#include "fx/fx.hpp"

namespace engine {

// The last 63 compute times, oldest first.
class ComputeWindow {
public:
    static constexpr size_t SIZE = 63;
    void push(uint32_t us) {
        if (n_ == SIZE) {
            v_[head_] = us;
            head_ = (head_ + 1) % SIZE;
        } else {
            v_[(head_ + n_) % SIZE] = us;
            ++n_;
        }
    }
    size_t size() const { return n_; }
    // p50 = element n/2 and p95 = element n*95/100 of the sorted window; (0, 0) when empty.
    std::pair<uint32_t, uint32_t> percentiles() const;

private:
    std::array<uint32_t, SIZE> v_{};
    size_t head_ = 0, n_ = 0;
};

// The clock that times conversions; the steady clock unless a test gives its own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// One conversion, timed: on success the compute window, compute_p50_us / compute_p95_us,
// chunks, late_chunks and the idle skipper's cost follow; on an error nothing changes.
// `rate` is the chunk's rate (the converter's input rate).
std::expected<void, std::string> run_chunk(Converter& converter, std::span<const float> chunk,
                                           uint32_t rate, Shared& shared, ComputeWindow& window,
                                           Nap& nap, const Clock& now = {});

// The gain and limiter of one sample. The AI voice gets twice the gain and a soft knee above
// 0.8 that never exceeds 1; everything else a hard clamp. A non-finite product becomes 0.
float limit_soft(float x, float g);
float limit_clamp(float x, float g);

class Pipeline {
public:
    // `gate`: the gate made at thread start, none when it could not be made.
    Pipeline(WorkerArgs args, std::optional<Gate> gate, Clock clock = {});

    enum class Pass { stop, idle, worked };
    // One pass of the loop. idle: less than one chunk was waiting (the loop sleeps until the
    // input callback rings).
    Pass pass();
    // After an idle pass: the microphone has already brought what it was waiting for, so the
    // loop passes again instead of sleeping.
    bool input_waiting();

    Shared& shared() { return *a_.shared; }
    // At stop: the converter, the post chain and the echo canceller go to the retire queue too,
    // so that the control thread, not the worker, joins the AI voice's threads.
    void retire_all();

    // For tests and benchmarks.
    const Converter* converter() const { return converter_.get(); }
    const fx::FxChain* post() const { return post_ ? &*post_ : nullptr; }
    Gate* gate() { return gate_ ? &*gate_ : nullptr; }
    const Nap& nap() const { return nap_; }
    bool echo_running() const { return echo_.has_value(); }
    uint32_t echo_builds() const { return echo_builds_; }
    uint32_t model_rate() const { return model_rate_; }
    size_t pending() const { return pending_.size() - consumed_; }

private:
    // The resamplers from the rates a stage's output may have to one target rate: 16 kHz (the
    // unchanged microphone), 48 kHz (effects, the post chain) and the converter's own.
    struct RateSet {
        std::optional<Resampler> r16, r48, conv;
        uint32_t conv_rate = 0;
        Resampler* pick(uint32_t rate);
    };
    void apply_settings();
    void take_converter();
    void take_post();
    void take_echo();
    void read_input();
    void run_echo();
    Resampler* switch_to(RateSet& set, Resampler*& current, uint32_t& current_rate, uint32_t rate);
    size_t chunk_length() const;
    void chunk(std::span<const float> x);
    void convert(std::span<const float> x);
    void finish(std::span<const float> x, std::span<const float> stage, uint32_t rate, bool soft,
                bool fade);
    void run_post();
    void histories(std::span<const float> x);
    void device_output();
    void warm_up(uint32_t n);
    void report(const std::string& error);

    WorkerArgs a_;
    Clock clock_;
    ConverterBox converter_;
    std::optional<fx::FxChain> post_;
    std::optional<Gate> gate_;
    std::optional<aec::Echo> echo_;
    Nap nap_;
    ComputeWindow window_;

    LiveSettings settings_;
    uint32_t model_rate_ = 16000;
    std::optional<Resampler> next_in_rs_; // the converter's, swapped in when its rate starts
    RateSet posts_, outs_;
    Resampler* post_rs_ = nullptr;
    Resampler* out_rs_ = nullptr;
    uint32_t post_src_ = 0, out_src_ = 0;
    bool reset_pending_ = true;
    bool gate_enabled_ = true;
    uint32_t echo_pass_ = 0;
    uint32_t echo_builds_ = 0;

    std::vector<float> input_, echo_out_, pending_, post48_, device_, processed_, faded_, replay_,
        silence_;
    size_t consumed_ = 0; // samples of pending_ already cut into chunks this pass
    std::array<std::pair<float, float>, 16> backlog_{}; // levels not yet in the histories
    size_t backlog_n_ = 0;
    uint32_t processed_rate_ = 16000;
};

// The thread body: the gate on the embedded detector, flush-to-zero, the priority label, then
// passes until the stop flag, sleeping on the input doorbell whenever a pass found less than a
// chunk.
void run_worker(WorkerArgs args);

} // namespace engine
