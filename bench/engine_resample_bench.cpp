// Our resampler beside libsamplerate and libsoxr: throughput in input samples per second,
// streaming 20 ms blocks, and the stopband attenuation each reaches on one sweep of tones
// (counter stop_dB: the worst alias or image over the sweep, below a full-scale tone;
// stop_far_dB for downsampling: the same from 1.25 x the target's Nyquist rate on), and the
// delay each adds to a live stream (counter delay_ms: how long after an impulse enters its
// peak comes out, fed in steps of 1/16 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/resample.hpp"

#ifdef BC_HAVE_PEERS
#include <samplerate.h>
#include <soxr.h>
#endif

namespace {

// A streaming converter: process(in, out) appends.
using Convert = std::function<void(const std::vector<float>&, std::vector<float>&)>;
using Make = std::function<Convert(uint32_t from, uint32_t to)>;

Convert ours(uint32_t from, uint32_t to) {
    auto r = std::make_shared<dsp::Resampler>(from, to);
    return [r](const std::vector<float>& in, std::vector<float>& out) { r->process(in, out); };
}

#ifdef BC_HAVE_PEERS
Make src(int type) {
    return [type](uint32_t from, uint32_t to) -> Convert {
        int err = 0;
        std::shared_ptr<SRC_STATE> s(src_new(type, 1, &err), src_delete);
        double ratio = double(to) / from;
        auto buf = std::make_shared<std::vector<float>>();
        return [s, ratio, buf](const std::vector<float>& in, std::vector<float>& out) {
            buf->resize(size_t(double(in.size()) * ratio) + 64);
            SRC_DATA d{};
            d.data_in = in.data();
            d.input_frames = long(in.size());
            d.data_out = buf->data();
            d.output_frames = long(buf->size());
            d.src_ratio = ratio;
            src_process(s.get(), &d);
            out.insert(out.end(), buf->begin(), buf->begin() + d.output_frames_gen);
        };
    };
}
// precision 0 keeps the recipe's own.
Make sox(unsigned long recipe, double precision = 0) {
    return [recipe, precision](uint32_t from, uint32_t to) -> Convert {
        soxr_error_t err;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
        if (precision > 0) q.precision = precision;
        std::shared_ptr<soxr> s(soxr_create(from, to, 1, &err, &io, &q, nullptr), soxr_delete);
        double ratio = double(to) / from;
        auto buf = std::make_shared<std::vector<float>>();
        return [s, ratio, buf](const std::vector<float>& in, std::vector<float>& out) {
            buf->resize(size_t(double(in.size()) * ratio) + 64);
            size_t idone = 0, odone = 0;
            soxr_process(s.get(), in.data(), in.size(), &idone, buf->data(), buf->size(), &odone);
            out.insert(out.end(), buf->begin(), buf->begin() + std::ptrdiff_t(odone));
        };
    };
}
#endif

std::vector<float> tone(double f, uint32_t rate, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = float(std::sin(2 * std::numbers::pi * f * double(i) / rate));
    return v;
}

double amplitude_at(const std::vector<float>& x, size_t from, size_t to, double f, uint32_t rate) {
    to = std::min(to, x.size());
    if (to <= from) return 1.0; // no output: count it as no attenuation at all
    double s = 0, c = 0;
    for (size_t i = from; i < to; ++i) {
        double ph = 2 * std::numbers::pi * f * double(i) / rate;
        s += x[i] * std::sin(ph);
        c += x[i] * std::cos(ph);
    }
    return 2 * std::sqrt(s * s + c * c) / double(to - from);
}

// Downsampling: tones from `start` x the target's Nyquist rate up to the source's, measured
// at their alias. Upsampling: tones below 0.9 x the source's Nyquist rate, measured at their
// first image. The same sweep for every converter; each tone is followed by silence so that
// converters with a longer delay still deliver it, and the middle of the tone is measured.
double stopband_db(const Make& make, uint32_t from, uint32_t to, double start = 1.1) {
    double worst = 0;
    const size_t n = from / 2; // half a second per tone
    auto one = [&](double f, double at) {
        auto c = make(from, to);
        std::vector<float> in = tone(f, from, n), out;
        c(in, out);
        c(std::vector<float>(n, 0.0f), out);
        size_t m = size_t(double(n) * to / from);
        worst = std::max(worst, amplitude_at(out, m / 4, 3 * m / 4, at, to));
    };
    if (to < from) {
        for (double f = start * 0.5 * to; f < 0.5 * from; f += 0.025 * to)
            one(f, std::fabs(f - to * std::round(f / to)));
    } else {
        for (double f = 0.025 * from; f < 0.45 * from; f += 0.025 * from)
            one(f, from - f);
    }
    return -20 * std::log10(std::max(worst, 1e-9));
}

// Feeds an impulse 0.1 s into a stream in steps of 1/16 ms and finds the output's peak; the
// delay is the input that had to follow the impulse before the peak came out.
double delay_ms(const Make& make, uint32_t from, uint32_t to) {
    auto c = make(from, to);
    const size_t n = from / 2, at = from / 10, step = std::max<size_t>(1, from / 16000);
    std::vector<float> in(n, 0.0f), out, block;
    in[at] = 1.0f;
    std::vector<std::pair<size_t, size_t>> fed; // (input so far, output so far)
    for (size_t i = 0; i < n; i += step) {
        block.assign(in.begin() + std::ptrdiff_t(i),
                     in.begin() + std::ptrdiff_t(std::min(n, i + step)));
        c(block, out);
        fed.push_back({std::min(n, i + step), out.size()});
    }
    if (out.empty()) return -1;
    size_t peak = 0;
    for (size_t k = 1; k < out.size(); ++k)
        if (std::fabs(out[k]) > std::fabs(out[peak])) peak = k;
    for (auto [input, output] : fed)
        if (output > peak) return 1000.0 * double(input - at - 1) / from;
    return -1;
}

void run(benchmark::State& state, Make make, uint32_t from, uint32_t to) {
    auto c = make(from, to);
    const size_t block = from / 50; // 20 ms
    auto in = tone(440, from, block);
    std::vector<float> out;
    out.reserve(block * 4);
    for (auto _ : state) {
        out.clear();
        c(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(block));
    state.counters["stop_dB"] = stopband_db(make, from, to);
    state.counters["delay_ms"] = delay_ms(make, from, to);
    if (to < from) state.counters["stop_far_dB"] = stopband_db(make, from, to, 1.25);
}

void register_all() {
    struct P {
        uint32_t from, to;
    };
    std::vector<std::pair<std::string, Make>> kinds = {{"ours", ours}};
#ifdef BC_HAVE_PEERS
    kinds.push_back({"src_sinc_fastest", src(SRC_SINC_FASTEST)});
    kinds.push_back({"src_sinc_medium", src(SRC_SINC_MEDIUM_QUALITY)});
    kinds.push_back({"soxr_quick", sox(SOXR_QQ)});
    kinds.push_back({"soxr_low", sox(SOXR_LQ)});
    kinds.push_back({"soxr_p15", sox(SOXR_LQ, 15)}); // the nearest to ours libsoxr accepts
#endif
    for (P p : {P{48000, 16000}, P{16000, 48000}, P{44100, 16000}, P{16000, 44100}})
        for (auto& [name, make] : kinds)
            benchmark::RegisterBenchmark(
                (name + "/" + std::to_string(p.from) + "->" + std::to_string(p.to)).c_str(),
                [make = make, p](benchmark::State& s) { run(s, make, p.from, p.to); });
}

const int registered = (register_all(), 0);

} // namespace
