// What a user's task manager shows for the whole program: the real program (its GTK shell and
// the page in WebKit, under Xvfb, on the private sound server) over three stretches: the Voices
// screen with no voice on, then the AI voice Wren on with a silent microphone, then with speech
// at it. The processor time of every process the program started (the web process and the
// network process included) is summed from /proc; the busiest processes and threads are printed
// so the figure can be taken apart. It runs twice: drawing on the path the program picks for
// the machine (what users get), and with WebKit's compositing forced off.
//
// BC_PROGRAM_CPU_SECONDS shortens each stretch (60 s) for a quick look; BC_PROGRAM_CPU_JS is run
// in the page before measuring (to hide a part of it, say, and see what that part costs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/program_desk.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"
#include "tests/support/speech.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Stat {
    std::string name;
    int ppid = 0;
    uint64_t ticks = 0; // utime + stime
};

bool read_stat(const fs::path& file, Stat& s) {
    std::ifstream f(file);
    std::string line;
    if (!std::getline(f, line)) return false;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    s.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 4) s.ppid = std::stoi(field);
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    s.ticks = utime + stime;
    return true;
}

struct Sample {
    std::map<int, Stat> procs;               // by pid
    std::map<std::string, uint64_t> threads; // "process/thread" -> ticks
};

Sample sample(const std::vector<pid_t>& pids) {
    Sample out;
    for (pid_t pid : pids) {
        const fs::path dir = fs::path("/proc") / std::to_string(pid);
        Stat s;
        if (!read_stat(dir / "stat", s)) continue;
        out.procs[pid] = s;
        std::error_code ec;
        for (const auto& t : fs::directory_iterator(dir / "task", ec)) {
            Stat ts;
            if (read_stat(t.path() / "stat", ts))
                out.threads[s.name + "/" + ts.name + "#" + t.path().filename().string()] +=
                    ts.ticks;
        }
    }
    return out;
}

// Per cent of one core over `seconds` for the whole program, and the breakdown printed.
double report(const char* label, const Sample& a, const Sample& b, double seconds) {
    const double hz = double(sysconf(_SC_CLK_TCK));
    auto pct = [&](uint64_t d) { return 100.0 * double(d) / hz / seconds; };
    uint64_t total = 0;
    std::printf("%s over %.1f s:\n", label, seconds);
    for (auto& [pid, s] : b.procs) {
        const auto it = a.procs.find(pid);
        const uint64_t d = s.ticks - (it != a.procs.end() ? it->second.ticks : 0);
        total += d;
        std::printf("  %-20s %6.2f %%\n", s.name.c_str(), pct(d));
    }
    // Threads by name within their process (tids dropped), busiest first.
    std::map<std::string, uint64_t> by_name;
    for (auto& [key, v] : b.threads) {
        const auto it = a.threads.find(key);
        by_name[key.substr(0, key.rfind('#'))] += v - (it != a.threads.end() ? it->second : 0);
    }
    std::vector<std::pair<uint64_t, std::string>> sorted;
    for (auto& [k, v] : by_name)
        if (v) sorted.emplace_back(v, k);
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < sorted.size() && i < 12; ++i)
        std::printf("    %-40s %6.2f %%\n", sorted[i].second.c_str(), pct(sorted[i].first));
    std::printf("  all %6.2f %%\n", pct(total));
    std::fflush(stdout);
    return pct(total);
}

void program_cpu(benchmark::State& state, support::Rendering rendering) {
    double seconds = 60;
    if (const char* s = std::getenv("BC_PROGRAM_CPU_SECONDS"))
        seconds = std::max(1.0, std::atof(s));
    support::PulseServer pulse;
    if (!bench::program_desk(state, pulse)) return;
    state.SetLabel(pulse.is_pipewire() ? "wren, pipewire" : "wren, pulseaudio");
    const std::vector<float> speech = support::spoken(
        "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore. "
        "How much wood would a woodchuck chuck if a woodchuck could chuck wood.",
        48000);
    if (speech.empty()) {
        state.SkipWithError("espeak-ng or sox is missing");
        return;
    }
    // The user's microphone, played by pacat in a process of its own (so it is not counted, and
    // the microphone delivers the server's blocks as a device's would): silence, then the
    // sentences over and over with a short pause between.
    const std::string talk = pulse.dir() + "/talk.raw";
    bench::write_talk(talk, speech, seconds + 10);
    for (auto _ : state) {
        support::ProgramWindow::Options options;
        options.rendering = rendering;
        support::ProgramWindow app(options);
        if (!bench::open_page(state, app)) return;
        if (const char* js = std::getenv("BC_PROGRAM_CPU_JS")) app.run(js);
        const std::vector<pid_t> pids = app.processes();
        auto stretch = [&](const char* label) {
            const Sample a = sample(pids);
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const Sample b = sample(pids);
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            state.counters[std::string(label) + "_pct"] = report(label, a, b, s);
        };
        // The page's start-up work ends.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        stretch("idle");
        if (!bench::pick_voice(app, "wren")) {
            state.SkipWithError("Wren was not picked");
            return;
        }
        if (!bench::switch_on(state, app)) return;
        // Settle: the voice loads, the page's start-up work ends, the idle skipper falls asleep.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        pid_t mic = bench::play_into_mouth("/dev/zero");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stretch("silent");
        bench::stop_player(mic);
        mic = bench::play_into_mouth(talk);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stretch("speaking");
        bench::stop_player(mic);
        state.counters["processes"] = double(pids.size());
    }
}
BENCHMARK_CAPTURE(program_cpu, default_path, support::Rendering::program_default)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(program_cpu, compositing_off, support::Rendering::compositing_off)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
