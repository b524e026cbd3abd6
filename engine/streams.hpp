// The device side of the engine: opening both streams, the input callback's mix-down, and
// the output callback with its adaptive playout buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "dsp/formats.hpp"
#include "dsp/rt.hpp"
#include "platform/audio/audio.hpp"

namespace engine {

// The shared real-time primitives, by their engine names.
using dsp::Producer;
using dsp::Consumer;
using dsp::make_ring;
using dsp::StopSignal;
using dsp::saturate_u32;
using dsp::set_flush_to_zero;
using dsp::to_float;
using dsp::from_float;
using dsp::with_sample_type;
using dsp::I24;
using dsp::U24;

// A fixed 256-frame buffer clamped into the device's range; no range keeps the default (0).
// A range whose minimum exceeds its maximum takes the minimum.
uint32_t buffer_frames(const std::optional<platform::audio::BufferRange>& range);

// The microphone side: each frame averaged to one float sample and pushed into the input
// ring (dropped when the ring is full).
class InputCallback {
public:
    InputCallback(std::shared_ptr<Shared> shared, Producer ring, uint32_t channels)
        : shared_(std::move(shared)), ring_(std::move(ring)), channels_(channels ? channels : 1) {}

    template <class T> void operator()(std::span<const T> block) {
        const size_t c = channels_;
        const size_t frames = block.size() / c;
        shared_->in_block.store(static_cast<uint32_t>(frames), std::memory_order_relaxed);
        const float div = static_cast<float>(c);
        float mono[256];
        size_t fill = 0;
        for (size_t f = 0; f < frames; ++f) {
            float sum = -0.0f;
            for (size_t k = 0; k < c; ++k) sum += to_float(block[f * c + k]);
            mono[fill++] = sum / div;
            if (fill == 256) {
                ring_.push(std::span<const float>(mono, fill));
                fill = 0;
            }
        }
        if (fill) ring_.push(std::span<const float>(mono, fill));
    }

private:
    std::shared_ptr<Shared> shared_;
    Producer ring_;
    size_t channels_;
};

// The output callback's adaptive playout (jitter) buffer.
class Playout {
public:
    Playout(Consumer ring, std::shared_ptr<Shared> shared, uint32_t rate);

    // One device callback of n frames: fills the mono block, mixes the soundboard, hands
    // each sample to write(k, value) and feeds the taps.
    template <class W> void pull(size_t n, W&& write) {
        fill(n);
        for (size_t k = 0; k < n; ++k) write(k, scratch_[k]);
        taps(n);
    }

    // Inspection for tests and the statistics.
    size_t target() const { return target_; }
    bool primed() const { return primed_; }
    std::span<const float> block() const { return {scratch_.data(), scratch_.size()}; }

private:
    void fill(size_t n);
    void taps(size_t n);

    std::vector<float> scratch_;
    Consumer ring_;
    std::shared_ptr<Shared> shared_;
    size_t per_ms_;
    size_t target_;
    std::optional<Producer> recorder_tap_, monitor_tap_;
    uint32_t rate_;
    bool primed_ = false;
};

// The speaker side: frames = samples / channels; every channel of a frame gets the same
// value in the device's format; a trailing partial frame is left as the layer gave it.
class OutputCallback {
public:
    OutputCallback(Playout playout, uint32_t channels)
        : playout_(std::move(playout)), channels_(channels ? channels : 1) {}

    template <class T> void operator()(std::span<T> buffer) {
        const size_t c = channels_;
        const size_t frames = buffer.size() / c;
        T* out = buffer.data();
        playout_.pull(frames, [out, c](size_t k, float v) {
            T s = from_float<T>(v);
            for (size_t ch = 0; ch < c; ++ch) out[k * c + ch] = s;
        });
    }

    Playout& playout() { return playout_; }

private:
    Playout playout_;
    size_t channels_;
};

struct OpenStreams {
    std::unique_ptr<platform::audio::Stream> input;
    std::unique_ptr<platform::audio::Stream> output;
    StreamInfo info;
};

// Chooses the devices, builds both streams, starts the worker and then the streams. On any
// failure everything already built is closed (and a started worker joined) before the error
// is returned.
std::expected<OpenStreams, std::string> open_streams(const std::optional<std::string>& input_id,
                                                     const std::optional<std::string>& output_id,
                                                     std::shared_ptr<Shared> shared);

} // namespace engine
