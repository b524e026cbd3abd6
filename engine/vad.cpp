/*
 * Decides from microphone audio whether speech is present and turns that into a smooth gain.
 * feed_at averages high rates down, feed collects the samples into frames, and evaluate runs the
 * detector on each full frame and moves the open state, which fade_into follows. Queue, carry,
 * level and network state persist between calls, so one Gate must get a single stream in order,
 * with reset before an unrelated one.
 */
#include "engine/vad.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/onnx/onnx.hpp"

// The network's bytes, assembled into read-only data from third_party/vad (see CMakeLists.txt).
extern "C" const unsigned char bc_vad_model_begin[];
extern "C" const unsigned char bc_vad_model_end[];

namespace engine {

namespace json = platform::json;

std::span<const std::byte> vad_model() {
    return {reinterpret_cast<const std::byte*>(bc_vad_model_begin),
            static_cast<size_t>(bc_vad_model_end - bc_vad_model_begin)};
}

namespace {

// Floats in the recurrent state; must match the "state" and "stateN" shapes in make_vad, because
// run copies this many without a check.
constexpr size_t STATE = 2 * 1 * 128;

class Vad final : public Detector {
public:
    Vad(std::unique_ptr<platform::onnx::Session> s, platform::onnx::Bound b)
        : session_(std::move(s)), bound_(std::move(b)) {}

    bool run(std::span<const float, INPUT> frame, float& p) noexcept override {
        std::memcpy(bound_.input_f32(0).data(), frame.data(), INPUT * sizeof(float));
        if (!bound_.run()) return false;
        p = bound_.output_f32(0)[0];
        // The new state becomes the next frame's input. A failed run returns before this, so the
        // last good state is kept.
        std::memcpy(bound_.input_f32(1).data(), bound_.output_f32(1).data(), STATE * sizeof(float));
        return true;
    }
    std::string_view error() const noexcept override { return bound_.error(); }
    void reset() noexcept override {
        auto st = bound_.input_f32(1);
        std::fill(st.begin(), st.end(), 0.0f);
    }

    // Declared first so that it outlives the tensors bound to it.
    std::unique_ptr<platform::onnx::Session> session_;
    platform::onnx::Bound bound_;
};

} // namespace

std::expected<std::unique_ptr<Detector>, std::string> make_vad() {
    namespace onnx = platform::onnx;
    auto session = onnx::Session::from_bytes(
        vad_model(),
        {.intra_threads = 1, .inter_threads = 1, .optimization = onnx::Optimization::all},
        "loading the speech detector: ");
    if (!session) return std::unexpected(session.error());
    // Moved to the heap before binding, so the session's address stays the same when ownership
    // passes to Vad.
    auto s = std::make_unique<onnx::Session>(std::move(*session));
    auto bound = onnx::Bound::make(
        *s, {{"input", onnx::Type::f32, {1, 576}}, {"state", onnx::Type::f32, {2, 1, 128}}},
        {{"output", onnx::Type::f32, {1, 1}}, {"stateN", onnx::Type::f32, {2, 1, 128}}});
    if (!bound) return std::unexpected(bound.error());
    auto vad = std::make_unique<Vad>(std::move(s), std::move(*bound));
    return std::unique_ptr<Detector>(std::move(vad));
}

std::expected<Gate, std::string> Gate::create() {
    auto d = make_vad();
    if (!d) return std::unexpected(d.error());
    return Gate(std::move(*d));
}

Gate::Gate(std::unique_ptr<Detector> detector) : detector_(std::move(detector)) {}

void Gate::set(const GateSettings& s) {
    // Sensitivity 0 opens at 0.8, 0.5 at 0.5 and 1 at 0.2; a non-finite value counts as 0.5.
    float offset =
        std::isfinite(s.sensitivity) ? std::clamp(s.sensitivity, 0.0f, 1.0f) * 0.6f : 0.3f;
    open_at = 0.8f - offset;
    close_below = std::max(open_at - 0.15f, 0.05f);
    // 16 samples per millisecond: 100 ms becomes 1600.
    hold = static_cast<uint64_t>(std::clamp<uint32_t>(s.holdMs, 20, 2000)) * 16;
    hold_left = std::min(hold_left, hold);
}

void Gate::reset() {
    detector_->reset();
    frame_in_.fill(0.0f);
    queued_ = 0;
    carry_sum_ = 0.0f;
    carry_n_ = 0;
    open = false;
    hold_left = 0;
    fade = 0.0f;
    peak = 0.00001f;
}

void Gate::feed_at(std::span<const float> x, uint32_t rate) {
    if (rate < 32000) {
        feed(x);
        return;
    }
    // Integer division: 48000 gives groups of 3, 44100 groups of 2.
    uint32_t d = std::max<uint32_t>(rate / 16000, 1);
    // The loop below tests for equality, so a carry of 2 left from groups of 3 would step past a
    // new group size of 2 and never complete.
    if (carry_n_ >= d) { // the rate changed under a partial group
        carry_sum_ = 0.0f;
        carry_n_ = 0;
    }
    // Means go out in small runs so that no buffer has to grow with the block.
    std::array<float, 256> means;
    size_t n = 0;
    for (float s : x) {
        carry_sum_ += s;
        if (++carry_n_ == d) {
            means[n++] = carry_sum_ / static_cast<float>(d);
            carry_sum_ = 0.0f;
            carry_n_ = 0;
            if (n == means.size()) {
                feed({means.data(), n});
                n = 0;
            }
        }
    }
    if (n) feed({means.data(), n});
}

void Gate::feed(std::span<const float> x) {
    while (!x.empty()) {
        size_t take = std::min(FRAME - queued_, x.size());
        std::copy_n(x.begin(), take, queue_.begin() + static_cast<ptrdiff_t>(queued_));
        queued_ += take;
        x = x.subspan(take);
        if (queued_ == FRAME) {
            evaluate();
            queued_ = 0;
        }
    }
}

void Gate::evaluate() {
    float frame_peak = 0.0f;
    for (float s : queue_) {
        float a = std::fabs(s);
        if (a > frame_peak) frame_peak = a; // not-a-number never compares greater
    }
    // The remembered level halves in about 188 frames (6 s); the floor keeps the divisor below
    // above zero.
    peak = std::max(peak * 0.99632f, 0.00001f);
    // Lifts the louder of this frame and the remembered level towards 0.2: a level of 0.05 gets a
    // gain of 4. Loud input is never turned down.
    float g = std::clamp(0.2f / std::max(frame_peak, peak), 1.0f, 16.0f);
    for (size_t i = 0; i < FRAME; ++i)
        scaled_[i] = std::clamp(queue_[i] * g, -1.0f, 1.0f);

    // The previous frame's last 64 scaled samples become the context, so they must move before the
    // new frame overwrites them.
    std::copy(frame_in_.end() - CONTEXT, frame_in_.end(), frame_in_.begin());
    std::copy(scaled_.begin(), scaled_.end(), frame_in_.begin() + CONTEXT);

    float p = 0.0f;
    bool quiet;
    if (detector_->run(frame_in_, p)) {
        quiet = p < 0.15f;
        // Only frames the detector doesn't find quiet raise the level, so a loud bang rated below
        // 0.15 doesn't lower the gain for later speech.
        if (!quiet) peak = std::max(peak, frame_peak);
    } else {
        // A failing detector lets speech through. The report goes to the mailbox, not the error
        // log, which would block here; the error log folds the repeats when it is delivered.
        if (errors_) errors_->post("background", "speech_detector", detector_->error());
        peak = std::max(peak, frame_peak);
        p = 1.0f;
        quiet = false;
    }

    frames += 1;
    bool was_open = open;
    if (!quiet && !was_open && p < open_at) near_frames += 1;
    if (p >= open_at) {
        open = true;
        hold_left = hold;
        open_frames += 1;
    } else if (p < close_below) {
        // With a hold of 1600, low frames leave 1088, 576 and 64, and the fourth closes the gate.
        // A probability between the two thresholds neither spends nor refills the hold.
        uint64_t before = hold_left;
        hold_left = before > FRAME ? before - FRAME : 0;
        if (before <= FRAME)
            open = false;
        else if (was_open)
            open_frames += 1;
    } else if (was_open) {
        open_frames += 1;
    }
}

GateCounters Gate::take_counters() {
    GateCounters c{open_frames, near_frames, frames};
    open_frames = near_frames = frames = 0;
    return c;
}

void Gate::fade_into(std::span<float> x, uint32_t rate) {
    float target = open ? 1.0f : 0.0f;
    float r = static_cast<float>(rate);
    // Per-sample steps: at 48 kHz a full opening takes 240 samples and a full closing 2880. The
    // open state is read once per call, so feed a block before fading it.
    float up = 1000.0f / (r * 5.0f);
    float down = 1000.0f / (r * 60.0f);
    for (float& s : x) {
        if (target > fade)
            fade = std::min(fade + up, target);
        else
            fade = std::max(fade - down, target);
        s *= fade;
    }
}

} // namespace engine
