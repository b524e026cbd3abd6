// Audible breaks under load: a steady tone through the unchanged voice, an effect voice
// (telephone) and the AI voice (wren) for a minute on the private sound server, while
// stress-ng keeps every core busy at normal priority; the server's own module-loopback from the
// same microphone to the same speakers runs as the peer under the same load.
//
// Per run: the engine's dropouts, trims and the server's underruns of its output stream; the
// breaks heard on the speakers (gaps of 5 ms or more in the tone, for the loopback too), all
// per minute; and the engine's delay estimate before a forced stall (the microphone's sink
// suspended for 100 ms at the half-way mark) and in the fifth second after it.
//
// Each voice runs on a private PulseAudio server and on a private PipeWire one; the label
// names both. BC_GLITCH_SECONDS changes the length of a run (default 60, at least 20).
// stress-ng is installed by this bench when it runs as root and the package is missing
// (apt-get install stress-ng); otherwise the rows are skipped with that line.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/desk.hpp"
#include "engine/engine.hpp"
#include "platform/audio/audio.hpp"
#include "platform/json/json.hpp"
#include "tests/support/pulse.hpp"
#include "voice/engine_converter.hpp"
#include "voice/load.hpp"

namespace {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

bool have_stress() { return std::system("command -v stress-ng >/dev/null 2>&1") == 0; }

// stress-ng for the bench's own use: installed on demand, never by the project's set-up.
std::string ensure_stress() {
    if (have_stress()) return "";
    if (geteuid() == 0)
        (void)std::system("apt-get install -y stress-ng >/dev/null 2>&1 || "
                          "(apt-get update >/dev/null 2>&1 && "
                          "apt-get install -y stress-ng >/dev/null 2>&1)");
    return have_stress() ? "" : "stress-ng is missing: apt-get install stress-ng";
}

// A load on every core at normal priority, for as long as this lives.
class Load {
public:
    Load() {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execlp("stress-ng", "stress-ng", "--cpu", "0", "--quiet", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Load() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    pid_t pid_ = -1;
};

// Gaps in what the speakers play: 5 ms or more below a tenth of the tone's level, after the
// tone was heard and before it comes back. Counted from `from_frame` on.
struct Ear {
    std::mutex mu;
    int64_t frames = 0, from_frame = INT64_MAX;
    size_t quiet = 0, gaps = 0;
    bool heard = false;
    void hear(std::span<const float> b, size_t channels) {
        std::lock_guard lk(mu);
        for (size_t i = 0; i + channels <= b.size(); i += channels, ++frames) {
            const bool loud = std::fabs(b[i]) > 0.02f;
            if (loud) {
                if (heard && quiet >= 240 && frames >= from_frame) ++gaps;
                heard = true;
                quiet = 0;
            } else {
                ++quiet;
            }
        }
    }
    void count_from_now() {
        std::lock_guard lk(mu);
        from_frame = frames;
        gaps = 0;
    }
    size_t count() {
        std::lock_guard lk(mu);
        return gaps;
    }
};

const char* VOICES[] = {"unchanged", "telephone", "wren", "loopback"};
const char* SERVERS[] = {"pulseaudio", "pipewire"};

void glitches(benchmark::State& state) {
    const std::string voice = VOICES[state.range(0)];
    const std::string server_kind = SERVERS[state.range(1)];
    state.SetLabel(server_kind + "/" + voice);
    if (auto e = ensure_stress(); !e.empty()) {
        state.SkipWithError(e.c_str());
        return;
    }
    const char* s = std::getenv("BC_GLITCH_SECONDS");
    const int seconds = std::max(20, s ? std::atoi(s) : 60);
    setenv("BC_TEST_SOUND_SERVER", server_kind.c_str(), 1);
    support::PulseServer server;
    if (!bench::float_desk(state, server)) return;
    auto host = std::move(*audio::pulse_host());
    // The steady tone into the microphone's sink, in 10 ms blocks.
    auto player = audio::build_output<float>(
        *host, *host->find({"pulseaudio", "micsink"}), {1, 48000, audio::SampleFormat::F32, 480},
        [ph = 0.0](std::span<float> b) mutable {
            for (float& x : b) {
                x = float(0.5 * std::sin(ph));
                ph = std::fmod(ph + 2 * M_PI * 220 / 48000, 2 * M_PI);
            }
        },
        [](const std::string&) {});
    Ear ear;
    auto recorder = audio::build_input<float>(
        *host, *host->find({"pulseaudio", "spk.monitor"}),
        {2, 48000, audio::SampleFormat::F32, 480},
        [&](std::span<const float> b) { ear.hear(b, 2); }, [](const std::string&) {});
    if (!player || !recorder) {
        state.SkipWithError("cannot play or record on the private server");
        return;
    }
    std::optional<voice::Loaded> loaded;
    if (voice != "unchanged" && voice != "loopback") loaded.emplace(bench::load_voice(voice));

    std::mutex mu;
    std::vector<std::pair<Clock::time_point, float>> estimates;
    for (auto _ : state) {
        (void)(*recorder)->play();
        (void)(*player)->play();
        std::optional<engine::Engine> e;
        if (voice == "loopback") {
            server.load("module-loopback", {"source=mic", "sink=spk", "latency_msec=1"});
        } else {
            engine::StartOptions o;
            o.input = "pulseaudio:mic";
            o.output = "pulseaudio:spk";
            o.gate.enabled = false;
            if (loaded) o.converter = voice::wrap(std::move(loaded->converter));
            auto started = engine::Engine::start(std::move(o), [&](const engine::Stats& st) {
                std::lock_guard lk(mu);
                if (st.running) estimates.emplace_back(Clock::now(), st.latencyMs);
            });
            if (!started) {
                state.SkipWithError(started.error().text.c_str());
                return;
            }
            e.emplace(std::move(*started));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3)); // a fresh null sink stalls
        Load load;
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the load spreads
        ear.count_from_now();
        uint32_t d0 = 0, t0 = 0, u0 = 0;
        if (e) {
            d0 = e->shared().dropouts.load();
            t0 = e->shared().trims.load();
            u0 = e->shared().underruns.load();
        }
        const auto start = Clock::now();
        const auto half = std::chrono::seconds(seconds / 2);
        std::this_thread::sleep_for(half - std::chrono::seconds(5));
        const auto before_from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const auto stall = Clock::now();
        server.pactl({"suspend-sink", "micsink", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.pactl({"suspend-sink", "micsink", "0"});
        std::this_thread::sleep_for(std::chrono::seconds(seconds) - (Clock::now() - start));
        const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
        state.counters["gaps_per_min"] = double(ear.count()) / minutes;
        if (!e) continue;
        const auto& sh = e->shared();
        state.counters["dropouts_per_min"] = double(sh.dropouts.load() - d0) / minutes;
        state.counters["trims_per_min"] = double(sh.trims.load() - t0) / minutes;
        state.counters["underruns_per_min"] = double(sh.underruns.load() - u0) / minutes;
        e.reset();
        std::lock_guard lk(mu);
        auto median = [&](Clock::time_point from, Clock::time_point to) {
            std::vector<float> v;
            for (auto [t, ms] : estimates)
                if (t >= from && t < to) v.push_back(ms);
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : double(v[v.size() / 2]);
        };
        state.counters["delay_before_ms"] = median(before_from, stall);
        // The fifth second after the stall began.
        state.counters["delay_after_5s_ms"] =
            median(stall + std::chrono::seconds(4), stall + std::chrono::seconds(5));
    }
}
BENCHMARK(glitches)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
