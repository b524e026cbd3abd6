// The stages behind fx::build and the pieces they share. Fields are public so that tests can
// check what build computed; only the chain's owner ever changes them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "fx/fx.hpp"

namespace fx {

inline constexpr float TWO_PI = 6.2831855f;
inline constexpr float PI = 3.1415927f;

// max(lo, x) then min(hi, that); NaN gives lo, as fmax ignores it.
inline float clampf(float x, float lo, float hi) { return std::fmin(hi, std::fmax(lo, x)); }

// Float to unsigned by truncation toward zero; negative and NaN give 0, too large saturates.
inline uint64_t count(double x) {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}
// Float to signed by truncation toward zero, saturating; NaN gives 0.
inline int64_t trunc_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}
// A sample that is not finite enters no stage's state: it counts as silence there.
inline float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

inline uint64_t pow2(uint64_t n) {
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// Keeps denormals out of feedback paths even on threads that did not set flush-to-zero;
// values in the normal range are untouched.
class DenormalGuard {
public:
#if defined(__SSE__)
    DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~DenormalGuard() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

struct Xorshift32 {
    uint32_t state;
    uint32_t next() {
        uint32_t x = state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        state = x;
        return x;
    }
    // One step, as a value in -1..1.
    float value() { return static_cast<float>(next()) * 0x1p-32f * 2.0f - 1.0f; }
    // One step, as a fraction in 0..1.
    float fraction() { return 0.5f * value() + 0.5f; }
};

// Voice-activity envelope: held open 7200 samples after any sample above 0.001, rising in
// 240 samples and falling in 2400.
struct ActivityGate {
    uint64_t hold = 0;
    float env = 0.0f;
    void update(float x) {
        if (std::fabs(x) > 0.001f)
            hold = 7200;
        else if (hold > 0)
            --hold;
        float target = hold > 0 ? 1.0f : 0.0f;
        if (env < target)
            env = std::fmin(env + 0.0041666669f, target);
        else
            env = std::fmax(env - 0.00041666668f, target);
    }
    void clear() {
        hold = 0;
        env = 0.0f;
    }
};

// A power-of-two ring of samples with a write index and a cubic fractional read.
struct Delay {
    std::vector<float> buffer;
    uint64_t size = 0;
    uint64_t mask = 0;
    uint64_t index = 0;

    explicit Delay(uint64_t n) : buffer(n, 0.0f), size(n), mask(n - 1) {}
    void write(float x) {
        index = (index + 1) & mask;
        buffer[index] = x;
    }
    // The sample written d writes before the newest.
    float at(uint64_t d) const { return buffer[(index - d) & mask]; }
    float read(float d) const {
        uint64_t i = count(std::floor(d));
        float t = d - static_cast<float>(i);
        float ym1 = buffer[(index - (i > 0 ? i - 1 : 0)) & mask];
        float y0 = buffer[(index - i) & mask];
        float y1 = buffer[(index - i - 1) & mask];
        float y2 = buffer[(index - i - 2) & mask];
        float c0 = y0;
        float c1 = 0.5f * (y1 - ym1);
        float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
        float c3 = 1.5f * (y0 - y1) + 0.5f * (y2 - ym1);
        return ((c3 * t + c2) * t + c1) * t + c0;
    }
    void clear() { std::fill(buffer.begin(), buffer.end(), 0.0f); }
};

struct Coefficients {
    float b0, b1, b2, a1, a2;
};
// The audio-EQ cookbook forms, divided by a0; f already clamped to 10..21600 Hz.
Coefficients coefficients(FilterKind kind, float f, float q, float gain_db);

// ---- filter, modulation and level stages ----

struct Biquad final : Stage {
    float a1, a2, z1 = 0.0f, z2 = 0.0f, b0, b1, b2;
    explicit Biquad(Coefficients c) : a1(c.a1), a2(c.a2), b0(c.b0), b1(c.b1), b2(c.b2) {}
    float step(float x) {
        float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { z1 = z2 = 0.0f; }
};

struct Wah final : Stage {
    uint64_t counter = 0;
    float rate, phase = 0.0f, low, high, q;
    float a1, a2, z1 = 0.0f, z2 = 0.0f, b0, b1, b2;
    Wah(float hz, float low, float high, float q);
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        z1 = z2 = 0.0f;
        phase = 0.0f;
    }
};

struct Ring final : Stage {
    float rate, phase = 0.0f, mix;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { phase = 0.0f; }
};

struct Drive final : Stage {
    float k, norm, mix;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {}
};

struct Crush final : Stage {
    float levels;
    uint32_t hold;
    uint32_t counter = 0;
    float held = 0.0f;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        counter = 0;
        held = 0.0f;
    }
};

struct Noise final : Stage {
    ActivityGate gate;
    Xorshift32 generator;
    float level;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { gate.clear(); }
};

struct Gain final : Stage {
    float factor;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {}
};

struct Limiter final : Stage {
    float env = 0.0f;
    float release = 0.99986112f;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { env = 0.0f; }
};

// ---- beeps and crackle ----

struct Beeps final : Stage {
    ActivityGate gate;
    uint64_t beep_left = 0;
    uint64_t gap_left = 24000;
    Xorshift32 generator;
    float level;
    float step = 0.0f;
    float phase = 0.0f;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        gate.clear();
        beep_left = 0;
    }
};

struct Crackle final : Stage {
    ActivityGate gate;
    Xorshift32 generator;
    float level;
    float click = 0.0f;
    float bed = 0.0f;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        gate.clear();
        click = 0.0f;
    }
};

// ---- delay-line stages ----

struct Echo final : Stage {
    Delay line;
    uint64_t m;
    float feedback, mix;
    Echo(uint64_t m, float feedback, float mix)
        : line(pow2(m + 5)), m(m), feedback(feedback), mix(mix) {}
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { line.clear(); }
};

struct Vibrato final : Stage {
    Delay line;
    float rate, phase = 0.0f, depth;
    Vibrato(float rate, float depth) : line(pow2(count(depth) + 12)), rate(rate), depth(depth) {}
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        line.clear();
        phase = 0.0f;
    }
    std::size_t latency() const override { return count(depth) / 2; }
};

struct Reverb final : Stage {
    struct Comb {
        Delay line;
        uint64_t length;
        float store = 0.0f;
    };
    struct AllPass {
        Delay line;
        uint64_t length;
    };
    std::vector<Comb> combs;
    std::vector<AllPass> allpasses;
    float room, damp, mix;
    Reverb(float size, float damp, float mix);
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override;
};

struct Reverse final : Stage {
    Delay line;
    uint64_t window;
    uint64_t counter = 0;
    explicit Reverse(uint64_t w) : line(pow2(2 * w + 8)), window(w) {}
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        line.clear();
        counter = 0;
    }
    std::size_t latency() const override { return 3 * window / 2; }
};

// ---- pitch shifting ----

// Two taps sweeping through a window of the line, cross-faded so that each is silent where
// its delay jumps.
struct Shifter {
    Delay line;
    float ratio, window, phase = 0.0f;
    Shifter(float ratio, float window)
        : line(pow2(count(window) + 12)), ratio(ratio), window(window) {}
    Shifter(float ratio, float window, uint64_t line_size)
        : line(line_size), ratio(ratio), window(window) {}
    float step(float x, float inc) {
        line.write(finite_or_zero(x));
        phase = std::fmod(phase + inc, 1.0f);
        if (phase < 0.0f) phase += 1.0f;
        float other = std::fmod(phase + 0.5f, 1.0f);
        float s = std::sin(PI * phase);
        float g = s * s;
        return g * line.read(phase * window + 1.0f) + (1.0f - g) * line.read(other * window + 1.0f);
    }
    float increment() const { return (1.0f - ratio) / window; }
    void run(std::span<float> s) {
        float inc = increment();
        for (float& x : s)
            x = step(x, inc);
    }
    void clear() {
        line.clear();
        phase = 0.0f;
    }
    std::size_t latency() const { return count(window) / 2; }
};

struct Pitch final : Stage {
    Shifter shifter;
    Pitch(float ratio, float window) : shifter(ratio, window) {}
    void process(std::span<float> s) noexcept override { shifter.run(s); }
    void reset() noexcept override { shifter.clear(); }
    std::size_t latency() const override { return shifter.latency(); }
};

struct Chorus final : Stage {
    std::vector<Shifter> shifters;
    float mix;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        for (auto& sh : shifters)
            sh.clear();
    }
    std::size_t latency() const override {
        return shifters.empty() ? 0 : shifters.front().latency();
    }
};

// Pitch-synchronous overlap-add shifter driven by the period its owner sets before each block.
struct Psola {
    struct Mark {
        int64_t position;
        float period;
        bool voiced;
    };
    // The marks in input order, in storage fixed when the shifter is made: marks are at least
    // 96 samples apart and none is kept much beyond the 4000 samples the synthesis still
    // reads, so the ring never fills; were it to, the oldest mark would give way.
    class Marks {
    public:
        static constexpr std::size_t CAPACITY = 256;
        Marks() : slot_(CAPACITY) {}
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        const Mark& operator[](std::size_t i) const { return slot_[(head_ + i) % CAPACITY]; }
        void push_back(const Mark& m) {
            if (size_ == CAPACITY) pop_front();
            slot_[(head_ + size_) % CAPACITY] = m;
            ++size_;
        }
        void pop_front() {
            head_ = (head_ + 1) % CAPACITY;
            --size_;
        }
        void clear() { head_ = size_ = 0; }

    private:
        std::vector<Mark> slot_;
        std::size_t head_ = 0, size_ = 0;
    };
    std::vector<float> input;
    Marks marks;
    std::vector<float> output;
    std::vector<float> weights;
    std::optional<float> period;
    int64_t input_base = 0;
    int64_t last_mark = 0;
    int64_t output_base = 0;
    double synthesis_time = 0.0;
    float ratio;

    // The pitch ratio is held within two octaves and a half either way (16) and the grains
    // laid per block are capped, so that no parameter can make a block's work explode.
    static constexpr float MAX_RATIO = 16.0f;
    static constexpr std::size_t LATENCY = 1440;

    // Grains laid per block are capped at this plus one per two samples of the block.
    static constexpr std::size_t GRAIN_ALLOWANCE = 64;

    explicit Psola(float ratio);
    void process(std::span<float> s) noexcept;
    // Back to the state Psola(ratio) starts in, keeping the reserved memory.
    void restart(float ratio) noexcept;
};

// ---- LPC voice ----

struct PitchTracker {
    std::vector<float> buffer = std::vector<float>(2048, 0.0f);
    std::optional<float> mean;
    // log2 of the pitch in Hz of the latest 2048 samples, or none when unvoiced.
    std::optional<float> feed(std::span<const float> block);
    void clear() {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        mean.reset();
    }
};

struct LpcVoice final : Stage {
    static constexpr int ORDER = 32;
    struct Frame {
        float k[ORDER];
        float formant_gain;
        float gain;
    };
    std::vector<float> history = std::vector<float>(1024, 0.0f);
    std::vector<float> window;
    double window_energy = 0.0;
    std::vector<float> cosines; // 33 rows of 192
    std::vector<float> excitation;
    std::vector<float> breath_buf;
    // The frame queue: at most 7 frames (c + 1), kept in a fixed ring.
    struct Frames {
        Frame slot[8];
        std::size_t head = 0, size = 0;
        void push(const Frame& f) {
            slot[(head + size) % 8] = f;
            if (size < 8)
                ++size;
            else
                head = (head + 1) % 8;
        }
        void pop_front() {
            head = (head + 1) % 8;
            --size;
        }
        const Frame& front() const { return slot[head]; }
        void clear() { head = size = 0; }
    } frames;
    std::optional<Shifter> shifter;
    std::optional<Psola> psola;
    std::optional<PitchTracker> tracker;
    std::optional<float> buzz;
    float prev_ana[ORDER] = {}, prev_syn[ORDER] = {}, ana[ORDER] = {}, syn[ORDER] = {};
    float ana_state[ORDER] = {}, syn_state[ORDER] = {}, breath_state[ORDER] = {};
    unsigned frame_delay = 0;
    float formant, breath, range;
    float buzz_phase = 0.0f;
    Xorshift32 noise{0x9E3779B9u};
    float prev_formant_gain = 1.0f, formant_gain = 1.0f;
    float prev_gain = 0.0f, gain = 0.0f;
    float level_gain = 0.0f, level_power = 0.0f;
    float last_breath = 0.0f, voice_power = 0.0f, breath_power = 0.0f, breath_scale = 0.0f;
    float base_ratio;
    float range_offset = 0.0f;
    bool whisper;

    explicit LpcVoice(const FxSpec::Voice& v);
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override;
    std::size_t latency() const override;
    void prepare(std::size_t largest_block) override {
        excitation.reserve(largest_block);
        breath_buf.reserve(largest_block);
    }
    // Whether every value carried from block to block is finite.
    bool state_finite() const noexcept;
    bool shifting() const { return shifter.has_value() || psola.has_value(); }
    // The range step of one block, given the tracker's answer (public for tests).
    void range_step(std::optional<float> v, std::size_t n);
};

} // namespace fx
