// Speech gate, idle skipper and echo canceller costs on the worker's chunk path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/aec.hpp"
#include "engine/nap.hpp"
#include "engine/vad.hpp"

#include "tests/support/alloc_counter.hpp"
#include "tests/support/signals.hpp"

using support::ALLOCS;

namespace {

// Speech-like noise with a slow syllable envelope.
std::vector<float> voiced(size_t n, uint32_t rate, unsigned seed) {
    return support::resonant_noise(n, seed, [rate](size_t i) {
        return 0.5f + 0.5f * std::sin(2.0f * 3.1415927f * 4.0f * float(i) / float(rate));
    });
}

// One network evaluation: a 512-sample frame (32 ms) at 16 kHz.
void BM_GateFrame(benchmark::State& st) {
    auto g = engine::Gate::create();
    if (!g) {
        st.SkipWithError(g.error().c_str());
        return;
    }
    auto x = voiced(16000 * 4, 16000, 1);
    size_t at = 0;
    uint64_t before = 0;
    int64_t n = 0; // State::iterations() is not a running count inside the loop
    for (auto _ : st) {
        if (at + 512 > x.size()) at = 0;
        if (++n == 100) before = ALLOCS.load();
        g->feed(std::span<const float>(x).subspan(at, 512));
        at += 512;
    }
    if (st.iterations() > 100)
        st.counters["allocs_per_frame"] =
            double(ALLOCS.load() - before) / double(st.iterations() - 100);
}
BENCHMARK(BM_GateFrame)->Unit(benchmark::kMicrosecond);

// The detector as the live worker meets it: one frame every 32 ms, the thread asleep in
// between, on speech or on silence (what a resting AI voice still runs). Wall-clock
// microseconds per frame, p50 and p95 of 300 frames, beside the back-to-back figure above.
void BM_GateFramePaced(benchmark::State& st) {
    auto g = engine::Gate::create();
    if (!g) {
        st.SkipWithError(g.error().c_str());
        return;
    }
    const bool silent = st.range(0) == 1;
    st.SetLabel(silent ? "silence" : "speech");
    const auto x = silent ? std::vector<float>(16000 * 4, 0.0f) : voiced(16000 * 4, 16000, 1);
    size_t at = 0;
    auto one = [&] {
        if (at + 512 > x.size()) at = 0;
        g->feed(std::span<const float>(x).subspan(at, 512));
        at += 512;
    };
    for (int i = 0; i < 20; ++i)
        one();
    for (auto _ : st) {
        std::vector<double> us;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) {
            next += std::chrono::milliseconds(32);
            std::this_thread::sleep_until(next);
            const auto t0 = std::chrono::steady_clock::now();
            one();
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        std::sort(us.begin(), us.end());
        st.counters["frame_us_p50"] = us[us.size() / 2];
        st.counters["frame_us_p95"] = us[us.size() * 95 / 100];
    }
}
BENCHMARK(BM_GateFramePaced)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The gate as the worker calls it: one 10 ms AI-voice chunk (160 samples at 16 kHz) or one
// 256-sample effects chunk at 48 kHz.
void BM_GateChunk(benchmark::State& st) {
    auto g = engine::Gate::create();
    if (!g) {
        st.SkipWithError(g.error().c_str());
        return;
    }
    const uint32_t rate = static_cast<uint32_t>(st.range(0));
    const size_t chunk = rate == 16000 ? 160 : 256;
    auto x = voiced(rate * 4, rate, 2);
    size_t at = 0;
    for (auto _ : st) {
        if (at + chunk > x.size()) at = 0;
        g->feed_at(std::span<const float>(x).subspan(at, chunk), rate);
        g->take_counters();
        at += chunk;
    }
}
BENCHMARK(BM_GateChunk)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_NapStep(benchmark::State& st) {
    engine::Nap nap;
    auto x = voiced(160 * 100, 16000, 3);
    size_t at = 0;
    std::vector<float> replay;
    replay.reserve(1024);
    uint64_t before = ALLOCS.load();
    for (auto _ : st) {
        if (at + 160 > x.size()) at = 0;
        auto s = nap.step(std::span<const float>(x).subspan(at, 160), true, false, true);
        while (nap.next_chunk(replay))
            benchmark::DoNotOptimize(replay.data());
        benchmark::DoNotOptimize(s);
        at += 160;
    }
    st.counters["allocs_per_chunk"] = double(ALLOCS.load() - before) / double(st.iterations());
}
BENCHMARK(BM_NapStep);

// Capture and render of one 10 ms frame each, the canceller converged on a delayed echo.
void BM_EchoFrame(benchmark::State& st) {
    const uint32_t rate = static_cast<uint32_t>(st.range(0));
    const size_t f = rate / 100;
    auto y = voiced(rate * 8, rate, 4);
    std::vector<float> mic(y.size(), 0.0f);
    const size_t delay = rate * 40 / 1000;
    for (size_t i = delay; i < y.size(); ++i)
        mic[i] = 0.4f * y[i - delay];
    auto echo = engine::aec::Echo::create({}, rate, rate);
    std::vector<float> out;
    out.reserve(8192);
    size_t at = 0;
    for (int i = 0; i < 300; ++i, at += f) { // converge first
        echo.render(std::span<const float>(y).subspan(at, f));
        echo.capture(std::span<const float>(mic).subspan(at, f), out);
    }
    uint64_t before = ALLOCS.load();
    for (auto _ : st) {
        if (at + f > y.size()) at = 300 * f;
        echo.render(std::span<const float>(y).subspan(at, f));
        echo.capture(std::span<const float>(mic).subspan(at, f), out);
        benchmark::DoNotOptimize(out.data());
        at += f;
    }
    st.counters["allocs_per_frame"] = double(ALLOCS.load() - before) / double(st.iterations());
}
BENCHMARK(BM_EchoFrame)->Arg(48000)->Arg(44100)->Arg(16000)->Unit(benchmark::kMicrosecond);

} // namespace
