// The engine's latency estimate beside a measured round trip on the private sound server:
// clicks played into the microphone (a null sink whose monitor is remapped into a source)
// are found again in the output sink's monitor. The measured time includes the probe's own
// buffers (its player and its recorder, about one 256-frame block each). Also the period of
// the statistics records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "platform/audio/audio.hpp"
#include "tests/support/pulse.hpp"

namespace {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

void round_trip(benchmark::State& state) {
    support::PulseServer server;
    if (!server.error().empty()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    server.null_sink("micsink", "Mic Feed", {"rate=48000", "channels=1", "format=float32le"});
    server.remap_source("mic", "micsink.monitor", "Test Mic");
    server.null_sink("spk", "Speakers", {"rate=48000", "channels=2", "format=float32le"});

    std::mutex mu;
    std::vector<Clock::time_point> sent, heard;
    auto host = std::move(*audio::pulse_host());
    size_t n = 0;
    auto player = audio::build_output<float>(
        *host, *host->find({"pulseaudio", "micsink"}), {1, 48000, audio::SampleFormat::F32, 256},
        [&](std::span<float> b) {
            for (float& x : b) {
                x = (n % 24000 < 48) ? 0.9f : 0.0f; // a 1 ms click every 0.5 s
                if (n % 24000 == 0) {
                    std::lock_guard lk(mu);
                    sent.push_back(Clock::now());
                }
                ++n;
            }
        },
        [](const std::string&) {});
    bool above = false;
    auto recorder = audio::build_input<float>(
        *host, *host->find({"pulseaudio", "spk.monitor"}),
        {2, 48000, audio::SampleFormat::F32, 256},
        [&](std::span<const float> b) {
            for (float x : b) {
                bool now = x > 0.3f;
                if (now && !above) {
                    std::lock_guard lk(mu);
                    heard.push_back(Clock::now());
                }
                above = now;
            }
        },
        [](const std::string&) {});
    std::vector<float> estimates;
    std::vector<Clock::time_point> record_times;
    for (auto _ : state) {
        engine::StartOptions o; // consumed by the start
        o.input = "pulseaudio:mic";
        o.output = "pulseaudio:spk";
        auto e = engine::Engine::start(std::move(o), [&](const engine::Stats& s) {
            std::lock_guard lk(mu);
            if (s.running) {
                estimates.push_back(s.latencyMs);
                record_times.push_back(Clock::now());
            }
        });
        if (!e) {
            state.SkipWithError(e.error().text.c_str());
            return;
        }
        (*recorder)->play();
        (*player)->play();
        std::this_thread::sleep_for(std::chrono::seconds(8)); // a fresh null sink stalls 2 s
        std::lock_guard lk(mu);
        std::vector<double> trips;
        for (auto h : heard) {
            // the latest click sent before it was heard
            auto it = std::upper_bound(sent.begin(), sent.end(), h);
            if (it != sent.begin())
                trips.push_back(std::chrono::duration<double, std::milli>(h - *(it - 1)).count());
        }
        std::sort(trips.begin(), trips.end());
        std::sort(estimates.begin(), estimates.end());
        if (trips.size() > 4) trips.erase(trips.begin(), trips.begin() + 2); // settling
        std::sort(trips.begin(), trips.end());
        state.counters["clicks"] = double(trips.size());
        state.counters["measured_ms_median"] = trips.empty() ? 0 : trips[trips.size() / 2];
        state.counters["measured_ms_min"] = trips.empty() ? 0 : trips.front();
        state.counters["estimate_ms_median"] =
            estimates.empty() ? 0 : estimates[estimates.size() / 2];
        state.counters["dropouts"] = e->shared().dropouts.load();
        std::vector<double> periods;
        for (size_t i = 1; i < record_times.size(); ++i)
            periods.push_back(
                std::chrono::duration<double, std::milli>(record_times[i] - record_times[i - 1])
                    .count());
        std::sort(periods.begin(), periods.end());
        if (!periods.empty()) {
            state.counters["stats_period_ms_median"] = periods[periods.size() / 2];
            state.counters["stats_period_ms_max"] = periods.back();
        }
    }
}
BENCHMARK(round_trip)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
