// Download throughput of the library's verified fetch (SHA-256 included) beside the curl program
// fetching the same file from the same loopback server into the same folder. The server runs
// in a process of its own, so it never takes processor time from the fetch it serves, and the
// two clients take turns, run by run, so a drift of the machine's speed falls on both alike:
// the figure to quote is the median of the ratios of each pair.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "library/library.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.cpp" // the loopback server, compiled into this program
#include "tests/support/http_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t SIZE = 64u << 20;

struct Fixture {
    std::string digest;
    std::string url;
    pid_t server = -1;
    support::TempDir dir{"bc-bench"};
    std::unique_ptr<library::Library> lib;

    Fixture() {
        const std::string bytes = support::xorshift_bytes(SIZE, 0x9E3779B9);
        digest = support::sha256_hex(bytes);
        int fds[2];
        if (pipe(fds) != 0) return;
        const pid_t parent = getpid();
        server = fork();
        if (server == 0) {
            // The server's own process: it ends with the bench.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(0);
            close(fds[0]);
            support::HttpServer s([&bytes](const support::HttpRequest&) {
                support::HttpResponse r;
                r.body = bytes;
                return r;
            });
            const int port = s.port();
            if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
            close(fds[1]);
            for (;;)
                pause();
        }
        close(fds[1]);
        int port = 0;
        if (server > 0 && read(fds[0], &port, sizeof port) == sizeof port)
            url = "http://127.0.0.1:" + std::to_string(port);
        close(fds[0]);
        lib = std::make_unique<library::Library>(dir.path, dir.path, url, "bench");
    }
    ~Fixture() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Seconds for one verified fetch by the library, or a negative value with the error set.
double library_fetch(Fixture& f, benchmark::State& state) {
    library::RemoteFile file{"big.bin", SIZE, f.digest};
    const fs::path dest = f.dir / "fetch.bin";
    fs::remove(dest);
    std::atomic<bool> never{false};
    const auto t0 = Clock::now();
    auto r = f.lib->fetch(f.url + "/big.bin", file, dest, never, {});
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
        state.SkipWithError(r.error().message.c_str());
        return -1;
    }
    return s;
}

// Seconds for the curl program to fetch the same file into the same folder.
double curl_fetch(Fixture& f, benchmark::State& state) {
    const std::string url = f.url + "/big.bin";
    const std::string dest = (f.dir / "curl.bin").string();
    fs::remove(dest);
    const char* argv[] = {"curl", "-s", "-o", dest.c_str(), url.c_str(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        state.SkipWithError("curl is not installed");
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("curl failed");
        return -1;
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One iteration is a pair, the library's fetch then curl's (the order swapped every other
// pair); ratio is the median of the pairs' throughput ratios, library over curl.
void BM_FetchBesideCurl(benchmark::State& state) {
    auto& f = fixture();
    if (f.url.empty()) {
        state.SkipWithError("the server did not start");
        return;
    }
    std::vector<double> ratios, ours, theirs;
    bool swap = false;
    for (auto _ : state) {
        double a, b;
        if (swap) {
            b = curl_fetch(f, state);
            a = library_fetch(f, state);
        } else {
            a = library_fetch(f, state);
            b = curl_fetch(f, state);
        }
        swap = !swap;
        if (a <= 0 || b <= 0) return;
        ours.push_back(double(SIZE) / a / 1e6);
        theirs.push_back(double(SIZE) / b / 1e6);
        ratios.push_back(b / a);
    }
    state.counters["library_MBps"] = median(ours);
    state.counters["curl_MBps"] = median(theirs);
    state.counters["ratio"] = median(ratios);
}

} // namespace

BENCHMARK(BM_FetchBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
