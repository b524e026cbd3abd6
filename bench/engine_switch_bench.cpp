// The worker's cost at a voice switch, between the shipped AI voice (live, with its helper
// threads) and a shipped effect voice, while it runs with the echo canceller on.
//
// switch/worker: one iteration is a switch handed over by the setter (not timed) and the
// worker's passes over the next 10 ms of audio (timed); max_pass_us is the longest single pass
// seen, allocs_per_switch what the worker's thread allocated (ONNX Runtime's own bookkeeping
// inside each run included).
// inline/<what>: what a worker that builds and drops these itself would spend on its thread at
// a switch: dropping a live AI voice, building an echo canceller, building a resampler.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "engine/engine.hpp"
#include "engine/pipeline.hpp"
#include "platform/json/json.hpp"
#include "tests/support/alloc_counter.hpp"
#include "voice/engine_converter.hpp"
#include "voice/load.hpp"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

voice::Loaded load(const std::string& id) {
    auto folder = std::filesystem::path(BC_RESOURCE_DIR) / "voices" / id;
    auto text = platform::json::read_file((folder / "voice.json").string());
    auto vf = voice::VoiceFile::deserialize(*text);
    auto loaded = voice::load_voice(*vf, folder, 1, {}, true);
    if (!loaded) throw std::runtime_error(loaded.error().text);
    return std::move(*loaded);
}

void switch_worker(benchmark::State& state) {
    auto shared = std::make_shared<Shared>(StartOptions{});
    auto [in_p, in_c] = make_ring(48000);
    auto [out_p, out_c] = make_ring(48000);
    shared->set_rates(48000, 48000);
    Pipeline p(WorkerArgs{shared, std::move(in_c), std::move(out_p), Resampler(48000, 16000),
                          Resampler(16000, 48000), 48000, 48000},
               std::nullopt);
    shared->set_echo(true);
    std::vector<float> block(480), drain(8192);
    double ph = 0, worst_us = 0;
    auto feed = [&](bool timed) {
        for (float& s : block) {
            s = float(0.2 * std::sin(ph));
            ph += 2 * 3.14159265358979 * 180 / 48000;
        }
        in_p.push(block);
        for (;;) {
            auto t0 = Clock::now();
            auto r = p.pass();
            double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (timed) worst_us = std::max(worst_us, us);
            if (r != Pipeline::Pass::worked) break;
        }
        while (out_c.pop(drain) > 0) {
        }
    };
    shared->set_model(voice::wrap(std::move(load("wren").converter)));
    for (int i = 0; i < 100; ++i)
        feed(false);
    bool to_wren = false;
    uint64_t allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto next = load(to_wren ? "wren" : "robot");
        shared->set_model(voice::wrap(std::move(next.converter)));
        shared->collect(); // the control thread's tick
        to_wren = !to_wren;
        const uint64_t a0 = support::ALLOCS.load();
        state.ResumeTiming();
        feed(true);
        state.PauseTiming();
        allocs += support::ALLOCS.load() - a0;
        for (int i = 0; i < 20; ++i)
            feed(false); // the voice runs a while
        state.ResumeTiming();
    }
    shared->collect();
    state.counters["max_pass_us"] = worst_us;
    state.counters["allocs_per_switch"] = double(allocs) / double(state.iterations());
}
BENCHMARK(switch_worker)->Name("switch/worker")->Iterations(20)->Unit(benchmark::kMicrosecond);

void inline_drop_ai_voice(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto c = voice::wrap(std::move(load("wren").converter));
        std::vector<float> x(160, 0.1f);
        for (int i = 0; i < 50; ++i)
            (void)c->process(x);
        state.ResumeTiming();
        c.reset();
    }
}
BENCHMARK(inline_drop_ai_voice)
    ->Name("inline/drop_ai_voice")
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

void inline_build_echo(benchmark::State& state) {
    for (auto _ : state) {
        auto e = aec::Echo::create(aec::Tuning{}, 48000, 48000);
        benchmark::DoNotOptimize(e);
        state.PauseTiming();
        { auto gone = std::move(e); }
        state.ResumeTiming();
    }
}
BENCHMARK(inline_build_echo)
    ->Name("inline/build_echo")
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

void inline_build_resampler(benchmark::State& state) {
    const auto from = uint32_t(state.range(0)), to = uint32_t(state.range(1));
    for (auto _ : state) {
        dsp::Resampler r(from, to);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(inline_build_resampler)
    ->Name("inline/build_resampler")
    ->Args({24000, 48000})
    ->Args({48000, 16000})
    ->Args({44100, 16000})
    ->Args({16000, 44100})
    ->Unit(benchmark::kMicrosecond);

} // namespace
