// Each shipped AI voice's hop as the worker runs it: one 10 ms hop every 10 ms, the thread sleeping
// in between (paced), next to the same hops back to back (hot). A sleeping core loses its caches
// and its clock to other work, so the paced figure is what a user's voice costs; the hot one
// is the best case. Wall-clock microseconds per hop, p50 and p95 of 1000 hops each.
//
// Two more rows take the paced figure apart: "paced, spinning" waits for the same instants
// without giving up the core (so no other thread runs on it meanwhile, and it never idles), and
// "paced, second hop" sleeps as the worker does but times a second hop run right after the
// first, on what the first brought back into the caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "voice/load.hpp"

#include "tests/support/signals.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void hop(benchmark::State& state) {
    const int mode = int(state.range(0));
    const bool paced = mode != 0, spin = mode == 2, second = mode == 3;
    const char* labels[] = {"back to back", "paced every 10 ms", "paced, spinning",
                            "paced, second hop"};
    const char* voice = state.range(1) == 0 ? "wren" : "sparrow";
    state.SetLabel(std::string(voice) + ", " + labels[mode]);
    const auto dir = std::filesystem::path(BC_RESOURCE_DIR) / "voices" / voice;
    auto vf =
        voice::VoiceFile::deserialize(*platform::json::read_file((dir / "voice.json").string()));
    auto loaded = voice::load_voice(*vf, dir, 1, {}, true);
    if (!loaded) {
        state.SkipWithError(loaded.error().text.c_str());
        return;
    }
    auto& c = *loaded->converter;
    const std::vector<float> x = support::harmonics(16000 * 4, 16000, 120, 4000);
    size_t at = 0;
    auto one = [&] {
        auto r = c.process(std::span(x).subspan(at, 160));
        benchmark::DoNotOptimize(r);
        at = (at + 160) % x.size();
    };
    for (int i = 0; i < 100; ++i)
        one(); // the networks' states and buffers at their working size
    for (auto _ : state) {
        std::vector<double> us;
        us.reserve(1000);
        auto next = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            if (paced) {
                next += std::chrono::milliseconds(10);
                if (spin)
                    while (Clock::now() < next) {
                    }
                else
                    std::this_thread::sleep_until(next);
            }
            if (second) one();
            const auto t0 = Clock::now();
            one();
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::sort(us.begin(), us.end());
        state.counters["hop_us_p50"] = us[us.size() / 2];
        state.counters["hop_us_p95"] = us[us.size() * 95 / 100];
    }
}
// The second argument is the shipped AI voice: 0 Wren, 1 Sparrow.
BENCHMARK(hop)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
