// The take recorder: one short voice sample from a microphone, mixed down to mono at the
// device's rate, kept in memory and handed out as a 16-bit PCM WAV. At most one take runs in
// the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/audio.hpp"

namespace community {

using Bytes = std::vector<uint8_t>;

struct TakeBuffer {
    std::mutex mu;
    std::vector<float> samples;
};

struct Take {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<TakeBuffer> buffer;
    std::shared_ptr<std::atomic<uint32_t>> peak; // bits of a non-negative float
    // Samples the take holds, readable without the buffer's lock.
    std::shared_ptr<std::atomic<uint64_t>> held;
    std::thread thread;
    uint32_t rate = 0;
};

// What the recorder reaches of the outside; tests replace the host and shorten the wait.
struct RecorderHooks {
    std::function<std::unique_ptr<platform::audio::Host>()> host; // empty: the default host
    std::chrono::milliseconds start_wait{5000};
};
void set_recorder_hooks(RecorderHooks hooks);

inline constexpr uint32_t MAX_TAKE_SECONDS = 60;
// The stream asks for this much audio per delivery, so the level meter stays live.
inline constexpr uint32_t TAKE_BUFFER_MS = 10;

std::expected<void, std::string> record_start(const std::optional<std::string>& input);
std::expected<Bytes, std::string> record_stop();
// Takes the running take out, stops and joins its thread; its samples stay in the buffer.
std::optional<Take> record_drop();
// (peak since the last call, seconds of audio the take holds), both capped; none when idle.
// The seconds are counted in samples, not on the clock: a sound server may run a stream for
// a second or more before its first buffer arrives (a monitor source waking up), and the page
// judges a take's length by this figure.
std::optional<std::pair<float, float>> record_level();

// One sample as a float in [-1, 1).
inline float to_f32(int8_t x) { return float(x) / 128.0f; }
inline float to_f32(int16_t x) { return float(x) / 32768.0f; }
inline float to_f32(platform::audio::I24 x) { return float(x.v) / 8388608.0f; }
inline float to_f32(int32_t x) { return float(x) / 2147483648.0f; }
inline float to_f32(int64_t x) { return float(x) / 9223372036854775808.0f; }
inline float to_f32(uint8_t x) { return (float(x) - 128.0f) / 128.0f; }
inline float to_f32(uint16_t x) { return (float(x) - 32768.0f) / 32768.0f; }
inline float to_f32(platform::audio::U24 x) { return float(int32_t(x.v) - 8388608) / 8388608.0f; }
inline float to_f32(uint32_t x) { return float(int64_t(x) - 2147483648LL) / 2147483648.0f; }
inline float to_f32(uint64_t x) {
    return float(int64_t(x - 9223372036854775808ULL)) / 9223372036854775808.0f;
}
inline float to_f32(float x) { return x; }
inline float to_f32(double x) { return float(x); }

// The capture callback's state: mixes each frame down to mono, appends up to the bound and
// raises the peak. Never waits: a buffer that arrives while the samples are held is dropped.
struct TakeSink {
    std::shared_ptr<TakeBuffer> buffer;
    std::shared_ptr<std::atomic<uint32_t>> peak;
    std::shared_ptr<std::atomic<uint64_t>> held;
    size_t channels = 1;
    uint64_t bound = 0;

    template <class T> void operator()(std::span<const T> data) const {
        std::unique_lock lk(buffer->mu, std::try_to_lock);
        if (!lk.owns_lock()) return;
        const size_t c = std::max<size_t>(channels, 1);
        auto& out = buffer->samples;
        float d = 0.0f;
        for (size_t i = 0; i < data.size(); i += c) {
            const size_t end = std::min(i + c, data.size());
            float s = -0.0f;
            for (size_t j = i; j < end; ++j)
                s += to_f32(data[j]);
            const float m = s / float(c);
            if (out.size() < bound) out.push_back(m);
            const float a = std::fabs(m);
            if (a > d) d = a;
        }
        held->store(out.size(), std::memory_order_relaxed);
        const uint32_t bits = std::bit_cast<uint32_t>(d);
        uint32_t cur = peak->load(std::memory_order_relaxed);
        while (bits > cur && !peak->compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
        }
    }
};

// The 44-byte header and the samples as signed 16-bit values.
Bytes take_wav(uint32_t rate, const std::vector<float>& samples);

} // namespace community
