// The LPC voice and its pitch tracker.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fx/stages.hpp"
#include "fx/stages_pitch.hpp"

namespace fx {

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
    // Level match of a shifting voice: the block powers of the input, kept until the output
    // that the shift delays has caught up with them, and the smoothed powers and gain.
    struct BlockPowers {
        static constexpr std::size_t SIZE = 32;
        double sum[SIZE] = {};
        std::size_t count[SIZE] = {};
        std::size_t head = 0, size = 0;
        void push(double s, std::size_t n) {
            head = (head + SIZE - 1) % SIZE;
            sum[head] = s;
            count[head] = n;
            if (size < SIZE) ++size;
        }
        // The mean power of the newest blocks lying at least `delay` samples back.
        float delayed(std::size_t delay, std::size_t n) const;
        void clear() { head = size = 0; }
    } input_powers;
    float match_in = 0.0f, match_out = 0.0f, match_gain = 1.0f;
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
    void match_level(std::span<float> x, double in_sum) noexcept;
};

} // namespace fx
