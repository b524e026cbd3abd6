// The engine's latency estimate beside a measured round trip on the private sound server:
// clicks played into the microphone (a null sink whose monitor is remapped into a source)
// are found again in the output sink's monitor. The measured time includes the probe's own
// buffers (its player and its recorder, about one 256-frame block each). Also the period of
// the statistics records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "platform/audio/audio.hpp"
#include "platform/json/json.hpp"
#include "tests/support/pulse.hpp"
#include "voice/engine_converter.hpp"
#include "voice/load.hpp"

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

// dropouts/<voice>: the round trip of the unchanged voice, a shipped effect voice and the AI
// voice (gate off) for 4 s, then five dropouts forced by suspending the microphone's sink for
// 100 ms each, then 4 s more; the medians before and after, and the engine's own estimate.
voice::Loaded load_voice(const std::string& id) {
    auto folder = std::filesystem::path(BC_RESOURCE_DIR) / "voices" / id;
    auto vf =
        voice::VoiceFile::deserialize(*platform::json::read_file((folder / "voice.json").string()));
    auto loaded = voice::load_voice(*vf, folder, 1, {}, true);
    if (!loaded) throw std::runtime_error(loaded.error().text);
    return std::move(*loaded);
}

void dropouts(benchmark::State& state) {
    const char* names[] = {"unchanged", "robot", "wren"};
    const int which = int(state.range(0));
    state.SetLabel(names[which]);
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
    std::vector<std::pair<Clock::time_point, float>> estimates;
    auto host = std::move(*audio::pulse_host());
    size_t n = 0;
    // A click every 0.5 s, shaped as a short vowel-like burst so the AI voice answers it too.
    auto player = audio::build_output<float>(
        *host, *host->find({"pulseaudio", "micsink"}), {1, 48000, audio::SampleFormat::F32, 256},
        [&](std::span<float> b) {
            for (float& x : b) {
                const size_t k = n % 24000;
                x = k < 2400 ? 0.6f * std::sin(2.0f * 3.14159265f * 150.0f * float(k) / 48000.0f)
                             : 0.0f;
                if (k == 0) {
                    std::lock_guard lk(mu);
                    sent.push_back(Clock::now());
                }
                ++n;
            }
        },
        [](const std::string&) {});
    bool above = false;
    size_t quiet = 0;
    auto recorder = audio::build_input<float>(
        *host, *host->find({"pulseaudio", "spk.monitor"}),
        {2, 48000, audio::SampleFormat::F32, 256},
        [&](std::span<const float> b) {
            for (float x : b) {
                const bool now = std::fabs(x) > 0.1f;
                quiet = now ? 0 : quiet + 1;
                if (now && !above) {
                    std::lock_guard lk(mu);
                    heard.push_back(Clock::now());
                }
                if (now) above = true;
                if (quiet > 4800) above = false; // 50 ms of quiet ends a burst
            }
        },
        [](const std::string&) {});
    for (auto _ : state) {
        engine::StartOptions o;
        o.input = "pulseaudio:mic";
        o.output = "pulseaudio:spk";
        o.gate.enabled = false;
        if (which == 1) o.converter = voice::wrap(std::move(load_voice("robot").converter));
        if (which == 2) o.converter = voice::wrap(std::move(load_voice("wren").converter));
        auto e = engine::Engine::start(std::move(o), [&](const engine::Stats& s) {
            std::lock_guard lk(mu);
            if (s.running) estimates.emplace_back(Clock::now(), s.latencyMs);
        });
        if (!e) {
            state.SkipWithError(e.error().text.c_str());
            return;
        }
        (void)(*recorder)->play();
        (void)(*player)->play();
        std::this_thread::sleep_for(std::chrono::seconds(3)); // a fresh null sink stalls 2 s
        const auto before_from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const auto before_to = Clock::now();
        const uint32_t d0 = e->shared().dropouts.load();
        for (int i = 0; i < 5; ++i) {
            server.pactl({"suspend-sink", "micsink", "1"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server.pactl({"suspend-sink", "micsink", "0"});
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const auto after_from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const auto after_to = Clock::now();
        std::lock_guard lk(mu);
        auto trips = [&](Clock::time_point from, Clock::time_point to) {
            std::vector<double> t;
            for (auto h : heard) {
                if (h < from || h > to) continue;
                auto it = std::upper_bound(sent.begin(), sent.end(), h);
                if (it != sent.begin())
                    t.push_back(std::chrono::duration<double, std::milli>(h - *(it - 1)).count());
            }
            std::sort(t.begin(), t.end());
            return t;
        };
        auto estimate = [&](Clock::time_point from, Clock::time_point to) {
            std::vector<float> v;
            for (auto [t, ms] : estimates)
                if (t >= from && t <= to) v.push_back(ms);
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : double(v[v.size() / 2]);
        };
        auto a = trips(before_from, before_to), b = trips(after_from, after_to);
        state.counters["before_ms"] = a.empty() ? 0 : a[a.size() / 2];
        state.counters["after_ms"] = b.empty() ? 0 : b[b.size() / 2];
        state.counters["estimate_before_ms"] = estimate(before_from, before_to);
        state.counters["estimate_after_ms"] = estimate(after_from, after_to);
        state.counters["dropouts"] = double(e->shared().dropouts.load() - d0);
        state.counters["clicks"] = double(a.size() + b.size());
    }
}
BENCHMARK(dropouts)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
