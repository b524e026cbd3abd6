#include "dsp/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

namespace dsp {

namespace {

constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;
constexpr float FOUR_PI = 12.566371f;

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Windowed sinc at distance r (input samples) from the output instant, without the cutoff
// factor.
float tap(float r, float cutoff, uint64_t half) {
    float cr = cutoff * r;
    float s = std::fabs(cr) < 0.000001f ? 1.0f : std::sin(PI * cutoff * r) / (PI * cutoff * r);
    float x = r / float(2 * half) + 0.5f;
    float w = 0.0f;
    if (x >= 0.0f && x <= 1.0f)
        w = 0.42f - 0.5f * std::cos(TWO_PI * x) + 0.08f * std::cos(FOUR_PI * x);
    return w * s;
}

typedef float v4 __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Four lanes, then the lanes added in a fixed order and the tail: the same sum for the same
// window, whatever the block sizes were.
float dot4(const float* w, const float* t, size_t n) {
    v4 acc = {0, 0, 0, 0};
    size_t k = 0;
    for (; k + 4 <= n; k += 4)
        acc += load4(w + k) * load4(t + k);
    float y = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; k < n; ++k)
        y += w[k] * t[k];
    return y;
}

// Eight lanes with fused multiply-adds where the processor has them. A converter picks one
// of the two when it is built and keeps it, so its output never depends on block sizes.
__attribute__((target("avx2,fma"))) float dot8(const float* w, const float* t, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_loadu_ps(t + k), acc);
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    alignas(16) float l[4];
    _mm_store_ps(l, s4);
    float y = (l[0] + l[1]) + (l[2] + l[3]);
    for (; k < n; ++k)
        y += w[k] * t[k];
    return y;
}

} // namespace

Resampler::Resampler(uint32_t source, uint32_t target) {
    float ratio = float(target) / float(source);
    cutoff_ = std::min(ratio, 1.0f) * 0.94f;
    float h = std::ceil(12.0f / cutoff_);
    half_ = (h >= 1.8446744e19f) ? UINT64_MAX : (h > 0 ? uint64_t(h) : 0);
    buf_.reserve(std::max<uint64_t>(16384, half_ * 2 + 16));
    buf_.assign(half_, 0.0f);
    uint64_t g = gcd(source, target);
    if (g == 0) g = 1;
    up_ = target / g;
    down_ = source / g;
    if (up_ <= 2048 && down_ != up_) {
        size_t n = size_t(2 * half_);
        bank_.resize(size_t(up_) * n);
        for (uint64_t i = 0; i < up_; ++i) {
            float frac = float(i) / float(up_);
            for (size_t k = 0; k < n; ++k) {
                int64_t j = int64_t(k) + 1 - int64_t(half_);
                float r = float(j) - frac;
                bank_[i * n + k] = tap(r, cutoff_, half_) * cutoff_;
            }
        }
    }
    pos_ = half_;
    phase_ = 0;
    dot_ = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? dot8 : dot4;
}

void Resampler::reset() noexcept {
    // The buffer keeps its capacity (at least 2 half + 16): no allocation.
    buf_.assign(half_, 0.0f);
    pos_ = half_;
    phase_ = 0;
}

float Resampler::dot_bank(const float* w, const float* t) const {
    return dot_(w, t, size_t(2 * half_));
}

float Resampler::dot_on_the_fly(const float* w) const {
    size_t n = size_t(2 * half_);
    float frac = float(phase_) / float(up_);
    float y = 0.0f;
    for (size_t k = 0; k < n; ++k) {
        float r = float(int64_t(k) + 1 - int64_t(half_)) - frac;
        y += w[k] * tap(r, cutoff_, half_);
    }
    return y * cutoff_;
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
    if (down_ == up_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    buf_.insert(buf_.end(), in.begin(), in.end());
    const size_t n = size_t(2 * half_);
    while (pos_ + half_ < buf_.size()) {
        const float* window = buf_.data() + (pos_ + 1 - half_);
        float y = bank_.empty() ? dot_on_the_fly(window)
                                : dot_bank(window, bank_.data() + size_t(phase_) * n);
        out.push_back(y);
        phase_ += down_;
        if (phase_ >= 2 * up_) {
            pos_ += phase_ / up_;
            phase_ %= up_;
        } else if (phase_ >= up_) { // the common steps, without a division
            phase_ -= up_;
            ++pos_;
        }
    }
    if (pos_ > half_) {
        size_t drop = size_t(std::min<uint64_t>(pos_ - half_, buf_.size()));
        buf_.erase(buf_.begin(), buf_.begin() + drop);
        pos_ -= drop;
    }
}

} // namespace dsp
