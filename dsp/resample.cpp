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
// Every upsampler has the full cutoff and so this many taps.
constexpr size_t UP_TAPS = 26;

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

// Four outputs at once, each summed exactly as dot8 sums it (the same lanes, the same fused
// steps, the same pairing of lanes and the tail added one by one), so results match bit for
// bit; what is shared is the loop, the lane sums of all four and, when all four use one tap
// set, the tap loads.
template <bool SharedTaps, size_t R>
__attribute__((target("avx2,fma"), always_inline)) inline void
dot8x4(const float* const* w, const float* const* t, size_t n, float* y) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 t0 = _mm256_loadu_ps(t[0] + k);
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w[0] + k), t0, a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w[1] + k), SharedTaps ? t0 : _mm256_loadu_ps(t[1] + k),
                             a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w[2] + k), SharedTaps ? t0 : _mm256_loadu_ps(t[2] + k),
                             a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w[3] + k), SharedTaps ? t0 : _mm256_loadu_ps(t[3] + k),
                             a3);
    }
    // Per output: the two halves added lane by lane, then (l0 + l1) + (l2 + l3).
    __m256 p01 =
        _mm256_add_ps(_mm256_permute2f128_ps(a0, a1, 0x20), _mm256_permute2f128_ps(a0, a1, 0x31));
    __m256 p23 =
        _mm256_add_ps(_mm256_permute2f128_ps(a2, a3, 0x20), _mm256_permute2f128_ps(a2, a3, 0x31));
    __m256 h = _mm256_hadd_ps(p01, p23);
    h = _mm256_hadd_ps(h, h); // low half: y0 y2 y0 y2, high half: y1 y3 y1 y3
    __m128 sum = _mm_unpacklo_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    constexpr size_t r = R;
    if constexpr (r > 0) {
        // The tail's products (exact, as the scalar ones are), turned so that each row holds
        // one tap of all four outputs, then added in order.
        alignas(32) static constexpr int lanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                      0,  0,  0,  0,  0,  0,  0,  0};
        __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8 - r));
        __m256 m0 = _mm256_maskload_ps(t[0] + k, mask);
        __m256 q[4];
        q[0] = _mm256_mul_ps(_mm256_maskload_ps(w[0] + k, mask), m0);
        q[1] = _mm256_mul_ps(_mm256_maskload_ps(w[1] + k, mask),
                             SharedTaps ? m0 : _mm256_maskload_ps(t[1] + k, mask));
        q[2] = _mm256_mul_ps(_mm256_maskload_ps(w[2] + k, mask),
                             SharedTaps ? m0 : _mm256_maskload_ps(t[2] + k, mask));
        q[3] = _mm256_mul_ps(_mm256_maskload_ps(w[3] + k, mask),
                             SharedTaps ? m0 : _mm256_maskload_ps(t[3] + k, mask));
        __m128 lo0 = _mm256_castps256_ps128(q[0]), lo1 = _mm256_castps256_ps128(q[1]),
               lo2 = _mm256_castps256_ps128(q[2]), lo3 = _mm256_castps256_ps128(q[3]);
        _MM_TRANSPOSE4_PS(lo0, lo1, lo2, lo3);
        __m128 rows[8] = {lo0, lo1, lo2, lo3, lo0, lo0, lo0, lo0};
        if constexpr (r > 4) {
            __m128 hi0 = _mm256_extractf128_ps(q[0], 1), hi1 = _mm256_extractf128_ps(q[1], 1),
                   hi2 = _mm256_extractf128_ps(q[2], 1), hi3 = _mm256_extractf128_ps(q[3], 1);
            _MM_TRANSPOSE4_PS(hi0, hi1, hi2, hi3);
            rows[4] = hi0;
            rows[5] = hi1;
            rows[6] = hi2;
            rows[7] = hi3;
        }
        for (size_t i = 0; i < r; ++i)
            sum = _mm_add_ps(sum, rows[i]);
    }
    _mm_storeu_ps(y, sum);
}

// Where the converter stands on its grid, and how one output moves it on.
struct Walk {
    uint64_t pos, phase;
    uint64_t up, whole, rest, back;
};

// Groups of four outputs from a tap bank, the walk kept in registers.
template <bool SharedTaps, size_t R>
__attribute__((target("avx2,fma"))) void bank8x4(const float* buf, const float* bank, size_t n,
                                                 Walk& walk, size_t groups, float* y) {
    Walk v = walk;
    const float* w[4];
    const float* t[4];
    for (size_t g = 0; g < groups; ++g, y += 4) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            w[j] = buf + (v.pos - v.back);
            t[j] = bank + size_t(v.phase) * n;
            v.pos += v.whole;
            v.phase += v.rest;
            if (v.phase >= v.up) {
                v.phase -= v.up;
                ++v.pos;
            }
        }
        dot8x4<SharedTaps, R>(w, t, n, y);
    }
    walk = v;
}

using Bank8x4 = void (*)(const float*, const float*, size_t, Walk&, size_t, float*);

// The kernel for a tap count: the tail length is fixed when the converter is built.
template <bool SharedTaps> Bank8x4 bank8x4_for(size_t n) {
    switch (n % 8) {
    case 0:
        return bank8x4<SharedTaps, 0>;
    case 1:
        return bank8x4<SharedTaps, 1>;
    case 2:
        return bank8x4<SharedTaps, 2>;
    case 3:
        return bank8x4<SharedTaps, 3>;
    case 4:
        return bank8x4<SharedTaps, 4>;
    case 5:
        return bank8x4<SharedTaps, 5>;
    case 6:
        return bank8x4<SharedTaps, 6>;
    default:
        return bank8x4<SharedTaps, 7>;
    }
}

// Upsampling by a whole factor: every source position gives UP outputs from one window. Each
// output is still summed exactly as dot8 sums it; the taps stay in registers for the whole
// block, the window is loaded once for all phases, and the tail uses the bank turned on its
// side (one row per tap, one lane per phase).
template <size_t UP>
__attribute__((target("avx2,fma"))) void poly_up(const float* w, const float* bank,
                                                 size_t positions, float* y) {
    static_assert(UP >= 2 && UP <= 4);
    constexpr size_t N = UP_TAPS, B = N / 8;
    __m256 taps[UP][B];
    for (size_t p = 0; p < UP; ++p)
        for (size_t b = 0; b < B; ++b)
            taps[p][b] = _mm256_loadu_ps(bank + p * N + 8 * b);
    alignas(16) float side[N - 8 * B][4] = {};
    for (size_t i = 0; i < N - 8 * B; ++i)
        for (size_t p = 0; p < UP; ++p)
            side[i][p] = bank[p * N + 8 * B + i];
    const __m128 row0 = _mm_load_ps(side[0]), row1 = _mm_load_ps(side[1]);
    const __m128i keep = _mm_setr_epi32(-1, -1, UP > 2 ? -1 : 0, UP > 3 ? -1 : 0);
    for (size_t i = 0; i < positions; ++i, ++w, y += UP) {
        __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                       _mm256_setzero_ps()};
        for (size_t b = 0; b < B; ++b) {
            __m256 x = _mm256_loadu_ps(w + 8 * b);
            for (size_t p = 0; p < UP; ++p)
                a[p] = _mm256_fmadd_ps(x, taps[p][b], a[p]);
        }
        __m256 p01 = _mm256_add_ps(_mm256_permute2f128_ps(a[0], a[1], 0x20),
                                   _mm256_permute2f128_ps(a[0], a[1], 0x31));
        __m256 p23 = _mm256_add_ps(_mm256_permute2f128_ps(a[2], a[3], 0x20),
                                   _mm256_permute2f128_ps(a[2], a[3], 0x31));
        __m256 h = _mm256_hadd_ps(p01, p23);
        h = _mm256_hadd_ps(h, h);
        __m128 sum = _mm_unpacklo_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[8 * B]), row0));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[8 * B + 1]), row1));
        _mm_maskstore_ps(y, keep, sum);
    }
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

void Resampler::step() {
    phase_ += down_;
    if (phase_ >= 2 * up_) {
        pos_ += phase_ / up_;
        phase_ %= up_;
    } else if (phase_ >= up_) { // the common steps, without a division
        phase_ -= up_;
        ++pos_;
    }
}

uint64_t Resampler::inputs_for(size_t outputs) const {
    if (outputs == 0) return 0;
    if (down_ == up_) return outputs;
    // Output i lies at pos_ + (phase_ + i down_) / up_ and needs half_ samples after it (see
    // process): the last of them needs buf_.size() - half_ - pos_ above that position.
    const uint64_t at = (phase_ + uint64_t(outputs - 1) * down_) / up_;
    const uint64_t need = pos_ + at + 1 + half_;
    return need > buf_.size() ? need - buf_.size() : 0;
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
    if (down_ == up_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    // The samples before the oldest window are moved out only when the new block would not
    // fit, not on every call.
    if (pos_ > half_ && buf_.size() + in.size() > buf_.capacity()) {
        size_t drop = size_t(std::min<uint64_t>(pos_ - half_, buf_.size()));
        buf_.erase(buf_.begin(), buf_.begin() + drop);
        pos_ -= drop;
    }
    buf_.insert(buf_.end(), in.begin(), in.end());
    if (pos_ + half_ >= buf_.size()) return;
    // Outputs lie at (pos_ + phase_ / up_) + i * down_ / up_; each needs half_ samples after it.
    const uint64_t avail = buf_.size() - half_ - pos_;
    const size_t count = size_t((avail * up_ - phase_ + down_ - 1) / down_);
    const size_t first = out.size();
    out.resize(first + count);
    float* y = out.data() + first;
    const size_t n = size_t(2 * half_);
    size_t k = 0;
    if (!bank_.empty() && dot_ == dot8 && down_ == 1 && up_ <= 4 && n == UP_TAPS) {
        // One by one up to the first phase of a source position, then whole positions.
        for (; k < count && phase_ != 0; ++k) {
            y[k] = dot_bank(buf_.data() + (pos_ + 1 - half_), bank_.data() + size_t(phase_) * n);
            step();
        }
        const size_t positions = (count - k) / size_t(up_);
        const float* w = buf_.data() + (pos_ + 1 - half_);
        if (up_ == 2) poly_up<2>(w, bank_.data(), positions, y + k);
        if (up_ == 3) poly_up<3>(w, bank_.data(), positions, y + k);
        if (up_ == 4) poly_up<4>(w, bank_.data(), positions, y + k);
        pos_ += positions;
        k += positions * size_t(up_);
    } else if (!bank_.empty() && dot_ == dot8) {
        Walk walk{pos_, phase_, up_, down_ / up_, down_ % up_, half_ - 1};
        const size_t groups = count / 4;
        auto kernel = up_ == 1 ? bank8x4_for<true>(n) : bank8x4_for<false>(n);
        kernel(buf_.data(), bank_.data(), n, walk, groups, y);
        pos_ = walk.pos;
        phase_ = walk.phase;
        k = groups * 4;
    }
    for (; k < count; ++k) {
        const float* window = buf_.data() + (pos_ + 1 - half_);
        y[k] = bank_.empty() ? dot_on_the_fly(window)
                             : dot_bank(window, bank_.data() + size_t(phase_) * n);
        step();
    }
}

} // namespace dsp
