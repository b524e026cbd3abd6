// Speech gate: decides, 32 ms at a time, whether the microphone carries speech.
//
// A streaming speech-detector network (embedded in the program, run with ONNX Runtime) sees
// 512-sample frames at 16 kHz, lifted by a level normaliser; around it an open/close state with
// two thresholds and a hold time, and counters the worker drains into the engine figures.
//
// Everything here belongs to the worker thread. After Gate::create, feed/feed_at, reset, set,
// take_counters and fade_into allocate nothing and take no lock of ours. The embedded network is
// the shipped one fixed at 16 kHz and the engine's tensor shapes at build time
// (tools/make_vad_16k.py): with no branch graphs left to run, the inference library allocates
// less than half as often per run as on the shipped network (146 small blocks instead of 316);
// what remains is its own bookkeeping per run and node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/error_post.hpp"
#include "engine/settings.hpp"
#include "platform/json/json.hpp"

namespace engine {

// One network evaluation: 64 samples of context followed by the 512 samples of the frame.
class Detector {
public:
    static constexpr size_t INPUT = 576;
    virtual ~Detector() = default;
    // The speech probability of the frame, or false when the network failed (error() says why).
    virtual bool run(std::span<const float, INPUT> frame, float& p) noexcept = 0;
    virtual std::string_view error() const noexcept = 0;
    // Recurrent state back to zero.
    virtual void reset() noexcept = 0;
};

// The embedded network's bytes: inputs "input" [1, 576] and "state" [2, 1, 128], outputs
// "output" [1, 1] and "stateN" [2, 1, 128].
std::span<const std::byte> vad_model();

// The detector on the embedded network: one intra-op thread, all graph optimisations.
// Errors: the library's message, or "loading the speech detector: " + its message.
std::expected<std::unique_ptr<Detector>, std::string> make_vad();

struct GateCounters {
    uint32_t open_frames = 0;
    uint32_t near_frames = 0;
    uint32_t frames = 0;
};

class Gate {
public:
    static constexpr size_t FRAME = 512;
    static constexpr size_t CONTEXT = 64;

    // A gate on the embedded detector.
    static std::expected<Gate, std::string> create();
    explicit Gate(std::unique_ptr<Detector> detector);

    // Where a failed detector run is reported ("background", "speech_detector", its error), once
    // per failed frame. The mailbox only copies into a fixed slot, so the report neither blocks
    // nor allocates; someone off the worker thread delivers it. Without one, failures are not
    // reported (the gate still lets speech through).
    void report_to(ErrorPost* errors) { errors_ = errors; }
    // Thresholds and hold from the user's settings; hold_left is capped at the new hold.
    void set(const GateSettings& s);
    // Detector state, context, queue and carry emptied; closed, fade 0, peak back to its floor.
    // Thresholds, hold and the counters stay.
    void reset();
    // Samples at `rate`: below 32 kHz taken as 16 kHz, otherwise averaged down in groups of
    // rate / 16000 (the partial group waits for the next block).
    void feed_at(std::span<const float> x, uint32_t rate);
    // 16 kHz samples; every complete 512-sample frame is evaluated.
    void feed(std::span<const float> x);
    // The counters since the last call, which are then zero.
    GateCounters take_counters();
    // Moves `fade` toward 1 (open) or 0 (closed), 5 ms up and 60 ms down at `rate`, scaling
    // each sample by it.
    void fade_into(std::span<float> x, uint32_t rate);

    uint64_t hold = 1600; // 16 kHz samples
    uint64_t hold_left = 0;
    float open_at = 0.5f;
    float close_below = 0.35f;
    float fade = 0.0f;
    float peak = 0.00001f;
    uint32_t open_frames = 0;
    uint32_t near_frames = 0;
    uint32_t frames = 0;
    bool open = false;

private:
    void evaluate();

    std::unique_ptr<Detector> detector_;
    ErrorPost* errors_ = nullptr;
    std::array<float, FRAME> queue_{};
    size_t queued_ = 0;
    float carry_sum_ = 0.0f;
    uint32_t carry_n_ = 0;
    std::array<float, FRAME> scaled_{};
    std::array<float, Detector::INPUT> frame_in_{};
};

} // namespace engine
