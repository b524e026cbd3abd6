// An hour of use, as a soak: the real program (GTK shell and page in WebKit under Xvfb, on the
// private sound server) with an AI voice on, speech at the microphone all along, the other AI
// voice picked every 30 s and a sound played on the soundboard every minute. Every minute it
// prints, for the program's own process and for its web process, the resident memory, the open
// descriptors and the threads; at the end the least-squares slope of each per minute and the
// growth from the first minute to the last. Goal: both processes flat within 20 MB over the hour.
//
// BC_SOAK_MINUTES shortens the run (60 minutes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/program_desk.hpp"
#include "tests/support/speech.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A process's name and parent from /proc/<pid>/stat.
bool name_and_parent(int pid, std::string& name, int& ppid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> ppid;
    return true;
}

// The program (below the WebDriver this process started) and its web process.
struct Pids {
    int program = -1, web = -1;
};

Pids find_pids() {
    std::map<int, std::pair<std::string, int>> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
        std::string name;
        int ppid = 0;
        if (name_and_parent(std::stoi(n), name, ppid)) all[std::stoi(n)] = {name, ppid};
    }
    std::set<int> below;
    for (auto& [pid, p] : all)
        if (p.second == getpid() && p.first.starts_with("WebKitWebDriv")) below.insert(pid);
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& [pid, p] : all)
            if (below.count(p.second) && !below.count(pid)) grew = below.insert(pid).second;
    }
    // The program names its main thread, so it is found as the web process's parent.
    Pids out;
    for (int pid : below)
        if (all[pid].first.starts_with("WebKitWebProces")) {
            out.web = pid;
            out.program = all[pid].second;
            break;
        }
    return out;
}

struct Reading {
    double rss_mb = 0;
    double fds = 0;
    double threads = 0;
};

Reading read_process(int pid) {
    Reading r;
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::ifstream status(dir / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) r.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
        if (line.starts_with("Threads:")) r.threads = std::atof(line.c_str() + 8);
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir / "fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        r.fds += 1;
    return r;
}

// Least-squares slope of ys over xs.
double slope(const std::vector<double>& xs, const std::vector<double>& ys) {
    const double n = double(xs.size());
    if (xs.size() < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
        sx += xs[i];
        sy += ys[i];
        sxx += xs[i] * xs[i];
        sxy += xs[i] * ys[i];
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// A one-second chirp as the soundboard's raw clip (32-bit floats, little-endian), loaded and
// toggled on through the page's bridge as the soundboard's buttons do.
const char* kPlaySound = R"JS(
const shell = window.__BRINDLECAST__;
const n = 48000;
const clip = new Float32Array(n);
for (let i = 0; i < n; ++i) clip[i] = 0.3 * Math.sin(2 * Math.PI * (300 + 500 * i / n) * i / 48000);
await shell.invoke("sound_load", new Uint8Array(clip.buffer), { headers: { "Sound-Id": "soak" } });
return await shell.invoke("sound_toggle", { id: "soak" });
)JS";

void program_soak(benchmark::State& state) {
    double minutes = 60;
    if (const char* s = std::getenv("BC_SOAK_MINUTES")) minutes = std::max(1.0, std::atof(s));
    support::PulseServer pulse;
    if (!bench::program_desk(state, pulse)) return;
    state.SetLabel(pulse.is_pipewire() ? "pipewire" : "pulseaudio");
    const std::vector<float> speech = support::spoken(
        "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore.",
        48000);
    if (speech.empty()) {
        state.SkipWithError("espeak-ng or sox is missing");
        return;
    }
    // Speech with a short pause, over and over for the whole run.
    const std::string talk = pulse.dir() + "/talk.raw";
    bench::write_talk(talk, speech, minutes * 60 + 60);

    for (auto _ : state) {
        support::ProgramWindow app;
        if (!bench::open_page(state, app)) return;
        auto pick = [&](const std::string& id) { return bench::pick_voice(app, id); };
        if (!pick("wren")) {
            state.SkipWithError("Wren was not picked");
            return;
        }
        if (!bench::switch_on(state, app)) return;
        Pids pids = find_pids();
        for (int tries = 0; tries < 50 && (pids.program < 0 || pids.web < 0); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pids = find_pids();
        }
        if (pids.program < 0 || pids.web < 0) {
            std::printf("program %d, web process %d\n", pids.program, pids.web);
            state.SkipWithError("the program's processes were not found");
            return;
        }
        const pid_t mic = bench::play_into_mouth(talk);

        std::vector<double> at;
        std::map<std::string, std::vector<double>> series;
        std::printf("%6s %10s %6s %8s %10s %6s %8s\n", "minute", "prog MB", "fds", "threads",
                    "web MB", "fds", "threads");
        const auto t0 = Clock::now();
        const char* voices[] = {"sparrow", "wren"};
        int picks = 0, sounds = 0, failed_picks = 0, failed_sounds = 0;
        for (int minute = 0; minute <= int(minutes); ++minute) {
            if (minute > 0) {
                // Two picks and a sound within the minute, on the half-minute marks.
                for (int half = 1; half <= 2; ++half) {
                    std::this_thread::sleep_until(
                        t0 + std::chrono::seconds(60 * (minute - 1) + 30 * half));
                    if (!pick(voices[picks++ % 2])) ++failed_picks;
                }
                try {
                    app.run(kPlaySound);
                    ++sounds;
                } catch (const std::exception&) {
                    ++failed_sounds;
                }
            } else {
                std::this_thread::sleep_for(std::chrono::seconds(5)); // the voice settles
            }
            const Reading p = read_process(pids.program), w = read_process(pids.web);
            at.push_back(minute);
            series["program_mb"].push_back(p.rss_mb);
            series["program_fds"].push_back(p.fds);
            series["program_threads"].push_back(p.threads);
            series["web_mb"].push_back(w.rss_mb);
            series["web_fds"].push_back(w.fds);
            series["web_threads"].push_back(w.threads);
            std::printf("%6d %10.1f %6.0f %8.0f %10.1f %6.0f %8.0f\n", minute, p.rss_mb, p.fds,
                        p.threads, w.rss_mb, w.fds, w.threads);
            std::fflush(stdout);
        }
        bench::stop_player(mic);
        std::printf("picks %d (%d not shown), sounds %d (%d failed)\n", picks, failed_picks, sounds,
                    failed_sounds);
        for (auto& [name, ys] : series) {
            state.counters[name + "_per_min"] = slope(at, ys);
            state.counters[name + "_growth"] = ys.back() - ys.front();
            std::printf("%-16s first %8.1f last %8.1f slope %+8.3f /min\n", name.c_str(),
                        ys.front(), ys.back(), slope(at, ys));
        }
        state.counters["failed_picks"] = failed_picks;
        state.counters["failed_sounds"] = failed_sounds;
    }
}
BENCHMARK(program_soak)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
