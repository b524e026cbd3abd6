// Pitch shifting: the two-tap shifter, chorus and the pitch-synchronous shifter.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fx/stages.hpp"

namespace fx {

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

} // namespace fx
