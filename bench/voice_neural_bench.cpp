// The shipped AI voice (resources/voices/wren): compute per 10 ms hop, inline and with its
// network threads, on a voice-like tone. Counter: the algorithmic latency in ms, the hop that
// is buffered before it can be converted plus the conversion's own delay from input to output
// (a hop more with the decoder thread). The real-time factor is the time over 10 ms.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "platform/json/json.hpp"
#include "voice/load.hpp"

namespace {

const std::filesystem::path kVoice = std::filesystem::path(BC_SOURCE_DIR) / "resources/voices/wren";

void hop(benchmark::State& state) {
    std::string threads = std::to_string(state.range(0));
    setenv("BRINDLECAST_THREADS", threads.c_str(), 1);
    auto vf = voice::VoiceFile::deserialize(*platform::json::read_file((kVoice / "voice.json").string()));
    auto loaded = voice::load_voice(*vf, kVoice, 1, {}, true);
    if (!loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    auto& c = *loaded->converter;
    std::vector<float> x(16000 * 4);
    for (int h = 1; h * 120.0 < 4000; ++h)
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += 0.2f / float(h) * static_cast<float>(std::sin(2 * M_PI * h * 120.0 * double(i) / 16000));
    size_t at = 0;
    for (auto _ : state) {
        auto r = c.process(std::span(x).subspan(at, 160));
        benchmark::DoNotOptimize(r);
        at = (at + 160) % x.size();
    }
    auto* v = c.neural();
    double latency_ms = 10.0 + v->delay_samples() / 24.0;
    state.counters["latency_ms"] = latency_ms;
    unsetenv("BRINDLECAST_THREADS");
}

} // namespace

// One thread (inline); the decoder thread; the decoder and pitch threads.
BENCHMARK(hop)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(hop)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(hop)->Arg(3)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
