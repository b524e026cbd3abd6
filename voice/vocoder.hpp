// The AI voice's vocoder: one decoder frame (harmonic and noise envelopes) becomes 240 samples
// at 24 kHz. Harmonics of the gliding pitch are summed with the sine recurrence, their
// amplitudes read off the harmonic envelope and cross-faded over the frame; the noise part is
// white noise through a short linear-phase filter made from the noise envelope. Each band has
// its own harmonic and noise level, so a voiced frame can be harmonic low and noisy high. The
// filter's cosines are tabulated once; per frame only the band levels are raised from logs.
// The filter is symmetric, so it runs on sums of sample pairs, half the products.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace voice {

inline constexpr unsigned kHop = 240; // output samples per frame
inline constexpr uint32_t kVoiceRate = 24000;
inline constexpr unsigned kMaxBands = 64;
inline constexpr unsigned kMaxHarmonics = 256;
static_assert(kHop % 8 == 0, "the vocoder renders eight samples at a time");

// One decoder result: `bands` harmonic then `bands` noise values, each the base-10 log of the
// power density (per Hz) on linear bands from 0 to 12 kHz.
struct Frame {
    unsigned bands = 0;
    std::array<float, 2 * kMaxBands> values{};
    const float* harm() const { return values.data(); }
    const float* noise() const { return values.data() + bands; }
};

class Vocoder {
public:
    explicit Vocoder(unsigned bands = 48);
    void reset();
    // Appends kHop samples; the pitch glides linearly from f0_from to f0_to (Hz). A pitch of
    // 0 or below makes the frame noise only. Never allocates once `out` has room.
    void synth(const Frame& f, float f0_from, float f0_to, std::vector<float>& out);
    unsigned bands() const { return bands_; }

private:
    float amp_at(const float* amp, float hz) const;

    unsigned bands_;
    double zc_ = 1, zs_ = 0; // the fundamental's phase as a unit phasor
    float last_f0_ = 0;      // the pitch a fading harmonic part keeps after voicing stops
    std::array<float, kMaxHarmonics + 1> amp_prev_{};
    std::array<float, kMaxHarmonics + 1> amp_new_{};
    std::vector<float> taps_prev_, taps_new_; // the first half of each filter and its centre
    std::vector<float> noise_hist_;           // the last taps-1 noise samples
    std::vector<float> noise_buf_;            // noise for this frame, after the history
    std::vector<float> basis_;       // [bands][bands] cosines of the filter's first half, made once
    std::array<float, kHop> fade_{}; // each sample's place in the frame, for the cross-fades
    uint32_t seed_ = 0x9E3779B9u;
};

} // namespace voice
