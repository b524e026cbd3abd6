// The device side of the engine: opening both streams, the input callback's mix-down, and
// the output callback with its adaptive playout buffer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/primitives.hpp"
#include "platform/audio/audio.hpp"

namespace engine {

// A fixed 256-frame buffer clamped into the device's range; no range keeps the default (0).
// A range whose minimum exceeds its maximum takes the minimum.
uint32_t buffer_frames(const std::optional<platform::audio::BufferRange>& range);

// The microphone side: each frame averaged to one float sample and pushed into the input
// ring (dropped when the ring is full); then the worker's doorbell rings once the worker has
// what it waits for.
class InputCallback {
public:
    InputCallback(std::shared_ptr<Shared> shared, Producer ring, uint32_t channels)
        : shared_(std::move(shared)), ring_(std::move(ring)), channels_(channels ? channels : 1) {}

    template <class T> void operator()(std::span<const T> block) {
        const size_t c = channels_;
        const size_t frames = block.size() / c;
        shared_->in_block.store(static_cast<uint32_t>(frames), std::memory_order_relaxed);
        shared_->in_callbacks.fetch_add(1, std::memory_order_relaxed);
        const float div = static_cast<float>(c);
        float mono[256];
        size_t fill = 0;
        for (size_t f = 0; f < frames; ++f) {
            float sum = -0.0f;
            for (size_t k = 0; k < c; ++k)
                sum += to_float(block[f * c + k]);
            mono[fill++] = sum / div;
            if (fill == 256) {
                ring_.push(std::span<const float>(mono, fill));
                fill = 0;
            }
        }
        if (fill) ring_.push(std::span<const float>(mono, fill));
        since_ += frames;
        // Pairs with the worker's fence between publishing what it wants and its last look
        // at the ring: one of the two sees the other, so a chunk's last block is never missed.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (since_ >= shared_->input_wanted.load(std::memory_order_relaxed)) {
            since_ = 0;
            shared_->input_bell.ring();
        }
    }

private:
    std::shared_ptr<Shared> shared_;
    Producer ring_;
    size_t channels_;
    size_t since_ = 0; // samples pushed since the last ring
};

// The output callback's adaptive playout (jitter) buffer.
//
// It starts playing once it holds its start level L (one converter chunk at the output rate
// plus a target that grows by 2 ms at every dropout, up to 40 ms). The target comes back down
// to its start of 2 ms once two seconds have passed without a dropout (longer when dropouts
// follow the steps down), every second by what the queue had to spare over that second beyond
// 1 ms, at most 4 ms a step: a machine that keeps the queue close to running dry
// keeps the margin it needs. At the priming, and whenever it later holds more than L plus one
// chunk plus the device block, the oldest samples are dropped down to L; and a queue that
// never fell below the block plus the target plus 2 ms over a second is trimmed to 1 ms above
// that. So a dropout never leaves the voice later than before once playing is calm again.
class Playout {
public:
    // How long playing must be free of dropouts before the target comes down (doubled, up to
    // MAX_HOLD_MS, while dropouts follow steps down within RECENT_STEP_MS), the time between
    // its steps down, the most one step takes, and the spare queue a step leaves.
    static constexpr size_t HOLD_MS = 2000, MAX_HOLD_MS = 16000, RECENT_STEP_MS = 3000;
    static constexpr size_t STEP_MS = 1000, MAX_STEP_MS = 4, GUARD_MS = 1;
    // The low-water trim looks at this long a window of pulls at the least.
    static constexpr size_t TRIM_WINDOW_MS = 1000;
    // The scratch block is made here for the largest block the device may ask for; a larger
    // request is served in pieces.
    static constexpr size_t SCRATCH = 8192;
    // `start_block`: the device block the stream was opened with. The target starts that much
    // above 2 ms: a sound server asks for a fresh stream's first blocks unevenly, and a start
    // primed only 2 ms deep runs dry two or three times in its first seconds. The margin comes
    // down like any other once playing is calm.
    Playout(Consumer ring, std::shared_ptr<Shared> shared, uint32_t rate,
            size_t largest_block = SCRATCH, size_t start_block = 0);

    // One device callback of n frames: fills the mono block, mixes the soundboard, hands
    // each sample to write(k, value) and feeds the taps.
    template <class W> void pull(size_t n, W&& write) {
        shared_->out_block.store(uint32_t(n), std::memory_order_relaxed);
        shared_->out_callbacks.fetch_add(1, std::memory_order_relaxed);
        for (size_t at = 0; at < n || (n == 0 && at == 0);) {
            const size_t m = std::min(n - at, scratch_.size());
            fill(m, n);
            for (size_t k = 0; k < m; ++k)
                write(at + k, scratch_[k]);
            taps(m);
            at += m;
            if (m == 0) break;
        }
    }

    // Inspection for tests and the statistics.
    size_t target() const { return target_; }
    size_t start_level() const;
    bool primed() const { return primed_; }
    // How often samples were dropped to bring the queue back.
    size_t trims() const { return trims_; }
    std::span<const float> block() const { return {scratch_.data(), last_}; }

private:
    void fill(size_t n, size_t block);
    // A trim of `dropped` samples; the queue's spare since the last step shrank by as much.
    void trimmed(size_t dropped) {
        ++trims_;
        shared_->trims.fetch_add(1, std::memory_order_relaxed);
        if (slack_ != SIZE_MAX) slack_ -= std::min(slack_, dropped);
    }
    void taps(size_t n);

    std::vector<float> scratch_;
    size_t last_ = 0;
    Consumer ring_;
    std::shared_ptr<Shared> shared_;
    size_t per_ms_;
    size_t target_;
    std::optional<Producer> recorder_tap_, monitor_tap_;
    uint32_t rate_;
    bool primed_ = false;
    // The queue's low-water mark, the largest block and the samples pulled since the last look.
    size_t low_ = SIZE_MAX, largest_ = 0, watched_ = 0;
    size_t trims_ = 0;
    size_t calm_ = 0;         // samples played since the last dropout, less the steps already taken
    size_t slack_ = SIZE_MAX; // the least left in the queue after a pull, since the last step
    size_t hold_ms_ = HOLD_MS;
    size_t since_step_ = SIZE_MAX; // samples played since the last step down, if one came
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
            for (size_t ch = 0; ch < c; ++ch)
                out[k * c + ch] = s;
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
std::expected<OpenStreams, StartError> open_streams(const std::optional<std::string>& input_id,
                                                    const std::optional<std::string>& output_id,
                                                    std::shared_ptr<Shared> shared);

} // namespace engine
