#include "voice/vocoder.hpp"

#include <algorithm>
#include <cmath>

namespace voice {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr float kBandHz = 12000.0f; // the envelopes cover 0 .. 12 kHz
constexpr float kTopHz = 11500.0f;  // no harmonic above this
} // namespace

Vocoder::Vocoder(unsigned bands) : bands_(std::clamp(bands, 2u, kMaxBands)) {
    unsigned taps = 2 * bands_ - 1;
    taps_prev_.assign(taps, 0.0f);
    taps_new_.assign(taps, 0.0f);
    noise_hist_.assign(taps - 1, 0.0f);
    noise_buf_.assign(taps - 1 + kHop, 0.0f);
    reset();
}

void Vocoder::reset() {
    phase_ = 0;
    last_f0_ = 0;
    amp_prev_.fill(0.0f);
    amp_new_.fill(0.0f);
    std::fill(taps_prev_.begin(), taps_prev_.end(), 0.0f);
    std::fill(noise_hist_.begin(), noise_hist_.end(), 0.0f);
    seed_ = 0x9E3779B9u;
}

// Linear interpolation of the log envelope between band centres, as power density per Hz.
float Vocoder::density_at(const float* env, float hz) const {
    float width = kBandHz / static_cast<float>(bands_);
    float pos = hz / width - 0.5f;
    if (pos <= 0) return std::pow(10.0f, env[0]);
    auto i = static_cast<unsigned>(pos);
    if (i >= bands_ - 1) return std::pow(10.0f, env[bands_ - 1]);
    float t = pos - static_cast<float>(i);
    return std::pow(10.0f, env[i] + (env[i + 1] - env[i]) * t);
}

void Vocoder::synth(const Frame& f, float f0_from, float f0_to, std::vector<float>& out) {
    const float* harm = f.harm();
    const float* noise = f.noise();
    size_t base = out.size();
    out.resize(base + kHop, 0.0f);
    float* y = out.data() + base;

    // Harmonic part. A harmonic of spacing f0 carries the power density times f0.
    bool voiced = f0_from > 0 && f0_to > 0;
    if (!voiced) f0_from = f0_to = last_f0_;
    else last_f0_ = f0_to;
    float f0_max = std::max(f0_from, f0_to);
    unsigned nh = voiced ? std::min<unsigned>(kMaxHarmonics, static_cast<unsigned>(kTopHz / f0_max)) : 0;
    if (f0_max <= 0) f0_from = f0_to = f0_max = 0;
    float f0_mid = 0.5f * (f0_from + f0_to);
    for (unsigned h = 1; h <= kMaxHarmonics; ++h) {
        float a = 0;
        if (h <= nh) a = std::sqrt(2.0f * density_at(harm, static_cast<float>(h) * f0_mid) * f0_mid);
        amp_new_[h] = a;
    }
    {
        unsigned top = 0;
        for (unsigned h = kMaxHarmonics; h >= 1; --h)
            if (amp_prev_[h] != 0.0f || amp_new_[h] != 0.0f) {
                top = h;
                break;
            }
        double f0 = f0_from;
        double df = (static_cast<double>(f0_to) - f0_from) / kHop;
        for (unsigned n = 0; n < kHop && top > 0; ++n) {
            double w = kTwoPi * f0 / kVoiceRate;
            phase_ += w;
            if (phase_ > kTwoPi) phase_ -= kTwoPi;
            f0 += df;
            double c2 = 2.0 * std::cos(phase_);
            double s_prev = 0.0, s = std::sin(phase_);
            float t = (static_cast<float>(n) + 0.5f) / kHop;
            double acc = 0;
            for (unsigned h = 1; h <= top; ++h) {
                float a = amp_prev_[h] + (amp_new_[h] - amp_prev_[h]) * t;
                acc += a * s;
                double s_next = c2 * s - s_prev;
                s_prev = s;
                s = s_next;
            }
            y[n] += static_cast<float>(acc);
        }
    }
    amp_prev_ = amp_new_;

    // Noise part: frequency-sampled linear-phase filter. Uniform noise in [-1, 1] has variance
    // 1/3, i.e. a one-sided density of 2/(3 fs) per Hz.
    unsigned taps = 2 * bands_ - 1;
    unsigned mid = bands_ - 1;
    float gains[kMaxBands];
    float width = kBandHz / static_cast<float>(bands_);
    for (unsigned b = 0; b < bands_; ++b) {
        float hz = (static_cast<float>(b) + 0.5f) * width;
        gains[b] = std::sqrt(density_at(noise, hz) * kVoiceRate * 1.5f);
    }
    for (unsigned n = 0; n < taps; ++n) {
        double acc = gains[0];
        double k = kTwoPi * (static_cast<double>(n) - mid) / taps;
        for (unsigned b = 1; b < bands_; ++b) acc += 2.0 * gains[b] * std::cos(k * b);
        taps_new_[n] = static_cast<float>(acc / taps);
    }
    std::copy(noise_hist_.begin(), noise_hist_.end(), noise_buf_.begin());
    for (unsigned n = 0; n < kHop; ++n) {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 17;
        seed_ ^= seed_ << 5;
        noise_buf_[taps - 1 + n] = static_cast<float>(seed_) * (2.0f / 4294967296.0f) - 1.0f;
    }
    for (unsigned n = 0; n < kHop; ++n) {
        const float* x = noise_buf_.data() + n; // x[taps-1] is the newest sample
        float a = 0, b = 0;
        for (unsigned k = 0; k < taps; ++k) {
            a += taps_prev_[k] * x[taps - 1 - k];
            b += taps_new_[k] * x[taps - 1 - k];
        }
        float t = (static_cast<float>(n) + 0.5f) / kHop;
        y[n] += a + (b - a) * t;
    }
    std::copy(noise_buf_.end() - static_cast<long>(taps - 1), noise_buf_.end(), noise_hist_.begin());
    std::swap(taps_prev_, taps_new_);
}

} // namespace voice
