// Measuring what a voice put out: a pitch tracker (normalised square difference with the
// first-peak rule, so octave errors stay rare), frame loudness and a WAV reader.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace measure {

// The pitch of one frame in Hz, or none when it is not clearly periodic.
inline std::optional<double> frame_pitch(const float* x, size_t n, double rate, double lo = 60,
                                         double hi = 600) {
    // Lags are periods in samples: at 16000 Hz with the default limits they run from 26 to 266.
    // The cap of n / 2 keeps about half the frame overlapping at the longest lag.
    size_t tmin = static_cast<size_t>(rate / hi),
           tmax = std::min(n / 2, static_cast<size_t>(rate / lo));
    // One slot beyond tmax holds the right-hand neighbour that the peak test at tmax reads.
    std::vector<double> nsdf(tmax + 2, 0.0);
    double best = 0;
    for (size_t t = tmin; t <= tmax + 1; ++t) {
        double r = 0, m = 0;
        for (size_t i = 0; i + t < n; ++i) {
            r += double(x[i]) * x[i + t];
            m += double(x[i]) * x[i] + double(x[i + t]) * x[i + t];
        }
        // The ratio is 1 when the frame repeats exactly after t samples and never exceeds 1
        // whatever the loudness. Digital silence has m of 0 and scores 0, so it ends as no pitch.
        nsdf[t] = m > 0 ? 2 * r / m : 0;
        if (t <= tmax) best = std::max(best, nsdf[t]);
    }
    if (best < 0.6) return std::nullopt;
    for (size_t t = tmin + 1; t <= tmax; ++t) {
        // Multiples of the period score almost as high as the period itself: 200 Hz at 16000 Hz
        // peaks at lags 80, 160 and 240. Taking the first peak within 90 % of the best gives 80
        // and not an octave below.
        if (nsdf[t] >= 0.9 * best && nsdf[t] >= nsdf[t - 1] && nsdf[t] >= nsdf[t + 1]) {
            double a = nsdf[t - 1], b = nsdf[t], c = nsdf[t + 1];
            double d = a - 2 * b + c;
            // Fits a parabola through the three points for a fraction of a lag. With 0.8, 1.0 and
            // 0.9, d is -0.3 and off is about 0.17, towards the higher neighbour.
            double off = d != 0 ? 0.5 * (a - c) / d : 0;
            return rate / (double(t) + off);
        }
    }
    return std::nullopt;
}

// Pitches of the voiced 40 ms frames, every 10 ms.
inline std::vector<double> pitches(const std::vector<float>& x, double rate, double lo = 60,
                                   double hi = 600) {
    // Unvoiced frames add no entry, so an index here is not a time.
    std::vector<double> out;
    size_t n = static_cast<size_t>(rate * 0.04), step = static_cast<size_t>(rate * 0.01);
    for (size_t at = 0; at + n <= x.size(); at += step)
        if (auto p = frame_pitch(x.data() + at, n, rate, lo, hi)) out.push_back(*p);
    return out;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
    return v[v.size() / 2];
}

// Loudness in dB of consecutive 10 ms frames.
inline std::vector<double> envelope_db(const std::vector<float>& x, double rate) {
    std::vector<double> out;
    size_t step = static_cast<size_t>(rate * 0.01);
    for (size_t at = 0; at + step <= x.size(); at += step) {
        double e = 0;
        for (size_t i = 0; i < step; ++i)
            e += double(x[at + i]) * x[at + i];
        // The small term keeps the logarithm finite and puts silence at -100 dB; a constant 0.1
        // gives -20 dB.
        out.push_back(10 * std::log10(e / double(step) + 1e-10));
    }
    return out;
}

// Pearson correlation over the shorter length. The tiny term under the root makes a constant or
// empty series give 0 instead of 0 / 0.
inline double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i)
        ma += a[i], mb += b[i];
    ma /= double(n), mb /= double(n);
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb + 1e-30);
}

// A 16-bit PCM WAV file's first channel and rate.
inline bool read_wav(const std::string& path, std::vector<float>& out, uint32_t& rate) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
        return false;
    size_t at = 12;
    uint16_t channels = 1, bits = 16;
    while (at + 8 <= b.size()) {
        uint32_t len;
        std::memcpy(&len, b.data() + at + 4, 4);
        const char* body = b.data() + at + 8;
        if (!std::memcmp(b.data() + at, "fmt ", 4)) {
            std::memcpy(&channels, body + 2, 2);
            std::memcpy(&rate, body + 4, 4);
            std::memcpy(&bits, body + 14, 2);
        } else if (!std::memcmp(b.data() + at, "data", 4)) {
            // The format chunk has to come before the data for its values to count; until then one
            // channel of 16 bits is assumed and rate is left as the caller passed it.
            if (bits != 16 || channels == 0) return false;
            // A header may claim more data than the file holds, so the length is cut to the bytes
            // present.
            len = static_cast<uint32_t>(std::min<size_t>(len, b.size() - at - 8));
            // Steps over whole sample frames, 4 bytes for stereo, and drops a partial one at the
            // end. Samples are appended to whatever out already holds.
            for (size_t i = 0; i + 2 * channels <= len; i += 2 * channels) {
                int16_t s;
                std::memcpy(&s, body + i, 2);
                out.push_back(float(s) / 32768.0f);
            }
            return true;
        }
        // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
    }
    return false;
}

inline void write_wav(const std::string& path, const std::vector<float>& x, uint32_t rate) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t data = static_cast<uint32_t>(x.size() * 2);
    // The RIFF size leaves out its own first 8 bytes: 100 samples make 200 data bytes, a size
    // field of 236 and a file of 244.
    f.write("RIFF", 4), u32(36 + data), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate),
        u32(rate * 2), u16(2), u16(16), f.write("data", 4), u32(data);
    for (float v : x) {
        // Clamping comes first because converting an out-of-range float to int16_t is undefined.
        // The cast truncates, so 0.5 becomes 16383.
        float c = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
        u16(static_cast<uint16_t>(static_cast<int16_t>(c)));
    }
}

} // namespace measure
