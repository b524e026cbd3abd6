// The round trip users hear, measured on the private sound server beside the engine's own
// estimate (round_trip, with the probe's buffers cancelled out), and what dropouts leave
// behind (dropouts).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/desk.hpp"
#include "engine/engine.hpp"
#include "platform/audio/audio.hpp"
#include "platform/json/json.hpp"
#include "tests/support/pulse.hpp"
#include "tests/support/speech.hpp"
#include "voice/engine_converter.hpp"
#include "voice/load.hpp"

namespace {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

// The probe: one stereo null sink "feed". Its left channel is the microphone (a remapped
// source over the left of its monitor); the engine plays into a remapped sink over its right
// channel; the probe plays a burst every 0.5 s on the left and records the monitor. Both
// channels cross the same sink and the same recording, so the probe's own buffers cancel out:
// the round trip is the distance between a burst on the left and its answer on the right.
struct Probe {
    support::PulseServer server;
    std::unique_ptr<audio::Host> host;
    std::unique_ptr<audio::Stream> player, recorder;
    std::mutex mu;
    std::vector<int64_t> left, right; // onsets, in frames of the recording
    size_t n = 0;
    int64_t frames = 0;
    int64_t quiet[2] = {0, 0};
    bool above[2] = {false, false};

    std::string open() {
        if (!server.error().empty()) return server.error();
        server.null_sink("feed", "Feed", {"rate=48000", "channels=2", "format=float32le"});
        server.load("module-remap-source", {"master=feed.monitor", "source_name=mic", "channels=1",
                                            "master_channel_map=front-left", "channel_map=mono",
                                            "source_properties=\"device.description='Test Mic'\""});
        server.load("module-remap-sink",
                    {"master=feed", "sink_name=spk", "channels=1", "master_channel_map=front-right",
                     "channel_map=mono", "sink_properties=\"device.description='Speakers'\""});
        host = std::move(*audio::pulse_host());
        auto p = audio::build_output<float>(
            *host, *host->find({"pulseaudio", "feed"}), {2, 48000, audio::SampleFormat::F32, 256},
            [this](std::span<float> b) {
                for (size_t i = 0; i + 1 < b.size(); i += 2, ++n) {
                    const size_t k = n % 24000; // 50 ms of a low vowel-like tone every 0.5 s
                    b[i] = k < 2400 ? 0.6f * std::sin(6.2831853f * 150.0f * float(k) / 48000.0f)
                                    : 0.0f;
                    b[i + 1] = 0.0f;
                }
            },
            [](const std::string&) {});
        auto r = audio::build_input<float>(
            *host, *host->find({"pulseaudio", "feed.monitor"}),
            {2, 48000, audio::SampleFormat::F32, 256},
            [this](std::span<const float> b) {
                std::lock_guard lk(mu);
                for (size_t i = 0; i + 1 < b.size(); i += 2, ++frames)
                    for (int c = 0; c < 2; ++c) {
                        const bool now = std::fabs(b[i + size_t(c)]) > 0.1f;
                        quiet[c] = now ? 0 : quiet[c] + 1;
                        if (now && !above[c]) (c == 0 ? left : right).push_back(frames);
                        if (now) above[c] = true;
                        if (quiet[c] > 4800) above[c] = false; // 100 ms of quiet ends a burst
                    }
            },
            [](const std::string&) {});
        if (!p || !r) return "the probe's streams did not open";
        player = std::move(*p);
        recorder = std::move(*r);
        (void)recorder->play();
        (void)player->play();
        return {};
    }
    // Round trips in ms of the answers heard from `from` (frames) on, sorted.
    std::vector<double> trips(int64_t from = 0) {
        std::lock_guard lk(mu);
        std::vector<double> t;
        for (int64_t h : right) {
            if (h < from) continue;
            auto it = std::upper_bound(left.begin(), left.end(), h);
            if (it != left.begin() && h - *(it - 1) < 12000) // an answer within 250 ms
                t.push_back(double(h - *(it - 1)) / 48.0);
        }
        std::sort(t.begin(), t.end());
        return t;
    }
    int64_t now() {
        std::lock_guard lk(mu);
        return frames;
    }
};

// round_trip/<voice>: the unchanged voice, an effect voice (robot), a filter voice (megaphone),
// a pitch voice (deep), the AI voices (wren and sparrow, gate off) and, as the floor, the server's
// own module-loopback from the same microphone to the same sink. 8 s each, the first 3 s left out
// (a fresh null sink stalls); the median and the spread of the trips, the engine's own
// estimate and the period of the statistics records.
const char* TRIP_VOICES[] = {"unchanged", "robot",   "megaphone", "deep",
                             "wren",      "sparrow", "loopback"};

void round_trip(benchmark::State& state) {
    const int which = int(state.range(0));
    const std::string name = TRIP_VOICES[which];
    state.SetLabel(name);
    Probe probe;
    if (auto e = probe.open(); !e.empty()) {
        state.SkipWithError(e.c_str());
        return;
    }
    std::mutex mu;
    std::vector<float> estimates;
    std::vector<Clock::time_point> record_times;
    for (auto _ : state) {
        std::optional<engine::Engine> e;
        if (name == "loopback") {
            probe.server.load("module-loopback", {"source=mic", "sink=spk", "latency_msec=1"});
        } else {
            engine::StartOptions o; // consumed by the start
            o.input = "pulseaudio:mic";
            o.output = "pulseaudio:spk";
            o.gate.enabled = false;
            if (name != "unchanged")
                o.converter = voice::wrap(std::move(bench::load_voice(name).converter));
            auto started = engine::Engine::start(std::move(o), [&](const engine::Stats& s) {
                std::lock_guard lk(mu);
                if (s.running) {
                    estimates.push_back(s.latencyMs);
                    record_times.push_back(Clock::now());
                }
            });
            if (!started) {
                state.SkipWithError(started.error().text.c_str());
                return;
            }
            e.emplace(std::move(*started));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const int64_t from = probe.now();
        // What the device layer hands the engine meanwhile: callbacks per second, the last
        // blocks and the playout queue (sampled every 10 ms), to take the trip apart.
        std::vector<uint32_t> queue;
        uint64_t in0 = 0, out0 = 0;
        if (e) in0 = e->shared().in_callbacks.load(), out0 = e->shared().out_callbacks.load();
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (e) queue.push_back(e->shared().out_queue.load());
        }
        if (e) {
            const auto& sh = e->shared();
            state.counters["in_per_s"] = double(sh.in_callbacks.load() - in0) / 5.0;
            state.counters["out_per_s"] = double(sh.out_callbacks.load() - out0) / 5.0;
            state.counters["in_block"] = sh.in_block.load();
            state.counters["out_block"] = sh.out_block.load();
            std::sort(queue.begin(), queue.end());
            if (!queue.empty()) state.counters["queue_ms_median"] = queue[queue.size() / 2] / 48.0;
        }
        auto trips = probe.trips(from);
        state.counters["clicks"] = double(trips.size());
        if (!trips.empty()) {
            state.counters["trip_ms_median"] = trips[trips.size() / 2];
            state.counters["trip_ms_min"] = trips.front();
            state.counters["trip_ms_max"] = trips.back();
        }
        if (!e) continue;
        state.counters["dropouts"] = e->shared().dropouts.load();
        e.reset();
        std::lock_guard lk(mu);
        if (estimates.size() > 90) estimates.erase(estimates.begin(), estimates.begin() + 90);
        std::sort(estimates.begin(), estimates.end());
        state.counters["estimate_ms_median"] =
            estimates.empty() ? 0 : estimates[estimates.size() / 2];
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
BENCHMARK(round_trip)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kMillisecond);

// dropouts/<voice>: the round trip of the unchanged voice, a shipped effect voice and the AI
// voice (gate off) for 4 s, then five dropouts forced by suspending the microphone's sink for
// 100 ms each, then 4 s more; the medians before and after, and the engine's own estimate.

void dropouts(benchmark::State& state) {
    const char* names[] = {"unchanged", "robot", "wren"};
    const int which = int(state.range(0));
    state.SetLabel(names[which]);
    support::PulseServer server;
    if (!bench::float_desk(state, server)) return;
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
        if (which == 1) o.converter = voice::wrap(std::move(bench::load_voice("robot").converter));
        if (which == 2) o.converter = voice::wrap(std::move(bench::load_voice("wren").converter));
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

namespace {

// The processor time of this process and of each of its threads, in clock ticks, from /proc
// as a task manager reads it.
struct Ticks {
    uint64_t total = 0;
    std::map<std::string, uint64_t> threads; // by thread name, summed
    uint64_t worker_sleeps = 0;              // the worker's voluntary context switches
};
Ticks ticks() {
    Ticks t;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "stat");
        std::string line;
        std::getline(f, line);
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        t.total += utime + stime;
        t.threads[name] += utime + stime;
        if (name == "voice-worker") {
            std::ifstream status(e.path() / "status");
            for (std::string l; std::getline(status, l);)
                if (l.starts_with("voluntary_ctxt_switches:"))
                    t.worker_sleeps += std::stoull(l.substr(l.find(':') + 1));
        }
    }
    return t;
}

// cpu/<voice>: the engine's whole process on the private sound server, the AI voice (wren) or
// the unchanged voice with the gate on, over 20 s of silence and 20 s of speech at the
// microphone; per cent of one core, in all and for the worker and the sound-server client
// threads, and how often the worker went to sleep.
void cpu(benchmark::State& state) {
    const bool ai = state.range(0) == 1;
    state.SetLabel(ai ? "wren" : "unchanged");
    support::PulseServer server;
    if (!bench::float_desk(state, server)) return;
    std::vector<float> speech = support::spoken(
        "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore.",
        48000);
    if (speech.empty()) {
        state.SkipWithError("espeak-ng or sox is missing");
        return;
    }
    // The probe plays in a process of its own, so its threads are not counted here.
    const std::string wav = server.dir() + "/speech.raw";
    {
        std::ofstream f(wav, std::ios::binary);
        for (int i = 0; i < 4; ++i)
            f.write(reinterpret_cast<const char*>(speech.data()),
                    std::streamsize(speech.size() * sizeof(float)));
    }
    for (auto _ : state) {
        engine::StartOptions o;
        o.input = "pulseaudio:mic";
        o.output = "pulseaudio:spk";
        o.gate.enabled = true;
        if (ai) o.converter = voice::wrap(std::move(bench::load_voice("wren").converter));
        auto started = engine::Engine::start(std::move(o), [](const engine::Stats&) {});
        if (!started) {
            state.SkipWithError(started.error().text.c_str());
            return;
        }
        std::optional<engine::Engine> e(std::move(*started));
        std::this_thread::sleep_for(std::chrono::seconds(3)); // settle; the skipper falls asleep
        auto measure = [&](const char* label, auto&& during) {
            const Ticks a = ticks();
            const auto t0 = Clock::now();
            during();
            const Ticks b = ticks();
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            const double hz = double(sysconf(_SC_CLK_TCK));
            auto pct = [&](uint64_t d) { return 100.0 * double(d) / hz / s; };
            state.counters[std::string(label) + "_all_pct"] = pct(b.total - a.total);
            uint64_t worker = 0, client = 0;
            for (auto& [name, v] : b.threads) {
                const uint64_t d = v - (a.threads.count(name) ? a.threads.at(name) : 0);
                if (name == "voice-worker") worker += d;
                if (name.starts_with("threaded-ml")) client += d;
            }
            state.counters[std::string(label) + "_worker_pct"] = pct(worker);
            state.counters[std::string(label) + "_worker_wakes_per_s"] =
                double(b.worker_sleeps - a.worker_sleeps) / s;
            state.counters[std::string(label) + "_client_pct"] = pct(client);
        };
        measure("silent", [] { std::this_thread::sleep_for(std::chrono::seconds(20)); });
        measure("speaking", [&] {
            support::run({"pacat", "--playback", "--device=micsink", "--format=float32le",
                          "--rate=48000", "--channels=1", "--latency-msec=20", wav});
        });
        state.counters["rest_chunks"] = e->shared().rest_chunks.load();
        e.reset();
    }
}
BENCHMARK(cpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// startups/<voice>: 20 starts of the unchanged voice or the AI voice (gate off) on a fresh
// engine each, the microphone a null sink's monitor; how many starts saw a dropout in their
// first second, the dropouts in all (and those from 1 to 2.5 s), and what they leave in the
// engine's own estimate (the median over the second half of the first second against that from 2
// to 2.5 s, by when a dropout's added target has come back down).
void startups(benchmark::State& state) {
    const bool ai = state.range(0) == 1;
    state.SetLabel(ai ? "wren" : "unchanged");
    support::PulseServer server;
    if (!bench::float_desk(state, server)) return;
    for (auto _ : state) {
        int with = 0;
        double total = 0, later = 0;
        std::vector<double> early, late, with_early, with_late;
        for (int i = 0; i < 20; ++i) {
            engine::StartOptions o;
            o.input = "pulseaudio:mic";
            o.output = "pulseaudio:spk";
            o.gate.enabled = false;
            if (ai) o.converter = voice::wrap(std::move(bench::load_voice("wren").converter));
            std::mutex mu;
            std::vector<std::pair<Clock::time_point, float>> est;
            auto started = engine::Engine::start(std::move(o), [&](const engine::Stats& s) {
                std::lock_guard lk(mu);
                if (s.running) est.emplace_back(Clock::now(), s.latencyMs);
            });
            if (!started) {
                state.SkipWithError(started.error().text.c_str());
                return;
            }
            std::optional<engine::Engine> e(std::move(*started));
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const uint32_t d = e->shared().dropouts.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            later += e->shared().dropouts.load() - d;
            e.reset();
            auto median = [&](double from_s, double to_s) {
                std::vector<float> v;
                for (auto [t, ms] : est) {
                    const double s = std::chrono::duration<double>(t - t0).count();
                    if (s >= from_s && s <= to_s) v.push_back(ms);
                }
                std::sort(v.begin(), v.end());
                return v.empty() ? 0.0 : double(v[v.size() / 2]);
            };
            const double a = median(0.5, 1.0), b = median(2.0, 2.5);
            early.push_back(a);
            late.push_back(b);
            if (d > 0) {
                ++with;
                with_early.push_back(a);
                with_late.push_back(b);
            }
            total += d;
        }
        auto mid = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        state.counters["starts_with_dropouts"] = with;
        state.counters["dropouts_first_s"] = total;
        state.counters["dropouts_1_to_2_5_s"] = later;
        state.counters["estimate_early_ms"] = mid(early);
        state.counters["estimate_late_ms"] = mid(late);
        state.counters["with_dropout_early_ms"] = mid(with_early);
        state.counters["with_dropout_late_ms"] = mid(with_late);
    }
}
BENCHMARK(startups)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
