// Device samples to float and back. Integer formats scale by 2^(bits-1), unsigned formats are
// offset by their mid value, 24-bit samples sit in 32-bit integers. Towards the device the
// product is truncated toward zero and limited to the format's range; a non-finite sample
// gives 0 in every format, so nothing but numbers reaches a device.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "platform/audio/audio.hpp"

namespace dsp {

using platform::audio::I24;
using platform::audio::U24;

template <class T> inline float to_float(T s) {
    if constexpr (std::is_same_v<T, float>) {
        return s;
    } else if constexpr (std::is_same_v<T, double>) {
        return static_cast<float>(s);
    } else if constexpr (std::is_same_v<T, int8_t>) {
        return static_cast<float>(s) * (1.0f / 128.0f);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return static_cast<float>(int(s) - 128) * (1.0f / 128.0f);
    } else if constexpr (std::is_same_v<T, int16_t>) {
        return static_cast<float>(s) * (1.0f / 32768.0f);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return static_cast<float>(int(s) - 32768) * (1.0f / 32768.0f);
    } else if constexpr (std::is_same_v<T, I24>) {
        return static_cast<float>(s.v) * (1.0f / 8388608.0f);
    } else if constexpr (std::is_same_v<T, U24>) {
        return static_cast<float>(static_cast<int32_t>(s.v - 8388608u)) * (1.0f / 8388608.0f);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return static_cast<float>(s) * 0x1p-31f;
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return static_cast<float>(static_cast<int64_t>(s) - 2147483648LL) * 0x1p-31f;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return static_cast<float>(s) * 0x1p-63f;
    } else {
        static_assert(std::is_same_v<T, uint64_t>);
        return static_cast<float>(static_cast<int64_t>(s ^ 0x8000000000000000ULL)) * 0x1p-63f;
    }
}

namespace detail {
// trunc(s * scale) limited to [lo, hi]; the product is formed in float.
template <class I> inline I scale_sat(float s, float scale, I lo, I hi) {
    float x = s * scale;
    if (x >= static_cast<float>(hi)) return hi; // float(hi) may round up to 2^(bits-1)
    if (x <= static_cast<float>(lo)) return lo;
    return static_cast<I>(x); // truncates toward zero
}
} // namespace detail

template <class T> inline T from_float(float s) {
    if (!std::isfinite(s)) s = 0.0f;
    if constexpr (std::is_same_v<T, float>) {
        return s;
    } else if constexpr (std::is_same_v<T, double>) {
        return static_cast<double>(s);
    } else if constexpr (std::is_same_v<T, int8_t>) {
        return detail::scale_sat<int8_t>(s, 128.0f, -128, 127);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return static_cast<uint8_t>(from_float<int8_t>(s) + 128);
    } else if constexpr (std::is_same_v<T, int16_t>) {
        return detail::scale_sat<int16_t>(s, 32768.0f, -32768, 32767);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return static_cast<uint16_t>(from_float<int16_t>(s) + 32768);
    } else if constexpr (std::is_same_v<T, I24>) {
        return I24{detail::scale_sat<int32_t>(s, 8388608.0f, -8388608, 8388607)};
    } else if constexpr (std::is_same_v<T, U24>) {
        return U24{static_cast<uint32_t>(from_float<I24>(s).v + 8388608)};
    } else if constexpr (std::is_same_v<T, int32_t>) {
        float x = s * 2147483648.0f;
        if (x >= 2147483648.0f) return INT32_MAX;
        if (x <= -2147483648.0f) return INT32_MIN;
        return static_cast<int32_t>(x);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return static_cast<uint32_t>(from_float<int32_t>(s)) ^ 0x80000000u;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        float x = s * 9223372036854775808.0f;
        if (x >= 9223372036854775808.0f) return INT64_MAX;
        if (x <= -9223372036854775808.0f) return INT64_MIN;
        return static_cast<int64_t>(x);
    } else {
        static_assert(std::is_same_v<T, uint64_t>);
        return static_cast<uint64_t>(from_float<int64_t>(s)) ^ 0x8000000000000000ULL;
    }
}

// Calls f with a value of the C++ sample type of a layer format; false for Other.
template <class F> bool with_sample_type(platform::audio::SampleFormat fmt, F&& f) {
    using SF = platform::audio::SampleFormat;
    switch (fmt) {
    case SF::I8:
        f(int8_t{});
        return true;
    case SF::I16:
        f(int16_t{});
        return true;
    case SF::I24:
        f(I24{});
        return true;
    case SF::I32:
        f(int32_t{});
        return true;
    case SF::I64:
        f(int64_t{});
        return true;
    case SF::U8:
        f(uint8_t{});
        return true;
    case SF::U16:
        f(uint16_t{});
        return true;
    case SF::U24:
        f(U24{});
        return true;
    case SF::U32:
        f(uint32_t{});
        return true;
    case SF::U64:
        f(uint64_t{});
        return true;
    case SF::F32:
        f(float{});
        return true;
    case SF::F64:
        f(double{});
        return true;
    case SF::Other:
        break;
    }
    return false;
}

} // namespace dsp
