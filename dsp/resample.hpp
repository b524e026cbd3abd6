// The program's own rate converter: a Blackman-windowed sinc on the exact rational grid of
// the two rates, with one precomputed tap set per output phase. It streams: any block
// sizes give the same output, and output sample 0 lies exactly on input sample 0 (the only
// cost is a look-ahead of `half` source samples).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dsp {

class Resampler {
public:
    // Both rates must be above 0.
    Resampler(uint32_t source_rate, uint32_t target_rate);

    // Appends to out every output sample the input seen so far allows.
    void process(std::span<const float> in, std::vector<float>& out);

    // How many more source samples must come before `outputs` more output samples can be
    // made: exact, so a caller that sleeps until that many arrived wakes neither early nor late.
    uint64_t inputs_for(size_t outputs) const;

    // Back to the state of a fresh resampler of the same rates, without allocating.
    void reset() noexcept;

    // Taps on each side of the output instant: the delay in source samples.
    uint64_t half() const { return half_; }
    uint64_t up() const { return up_; }
    uint64_t down() const { return down_; }
    float cutoff() const { return cutoff_; }
    bool has_bank() const { return !bank_.empty(); }

private:
    float dot_bank(const float* window, const float* taps) const;
    float dot_on_the_fly(const float* window) const;
    void step();

    std::vector<float> buf_;
    std::vector<float> bank_;
    uint64_t down_ = 1, up_ = 1, half_ = 0, pos_ = 0, phase_ = 0;
    float cutoff_ = 0;
    float (*dot_)(const float*, const float*, size_t) = nullptr;
};

} // namespace dsp
