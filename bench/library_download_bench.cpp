// Download throughput of the library's verified fetch (SHA-256 included) beside the curl program
// fetching the same file from the same loopback server into the same folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

#include "library/library.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.cpp" // the loopback server, compiled into this program
#include "tests/support/http_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t SIZE = 64u << 20;

struct Fixture {
    std::string bytes;
    std::string digest;
    support::HttpServer server;
    support::TempDir dir{"bc-bench"};
    std::unique_ptr<library::Library> lib;

    Fixture()
        : bytes(support::xorshift_bytes(SIZE, 0x9E3779B9)), digest(support::sha256_hex(bytes)),
          server([this](const support::HttpRequest&) {
              support::HttpResponse r;
              r.body = bytes;
              return r;
          }) {
        lib = std::make_unique<library::Library>(dir.path, dir.path, server.url(), "bench");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_LibraryFetch(benchmark::State& state) {
    auto& f = fixture();
    library::RemoteFile file{"big.bin", f.bytes.size(), f.digest};
    fs::path dest = f.dir / "fetch.bin";
    std::atomic<bool> never{false};
    for (auto _ : state) {
        fs::remove(dest);
        auto r = f.lib->fetch(f.server.url() + "/big.bin", file, dest, never, {});
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

void BM_CurlProgram(benchmark::State& state) {
    auto& f = fixture();
    std::string url = f.server.url() + "/big.bin";
    std::string dest = (f.dir / "curl.bin").string();
    for (auto _ : state) {
        fs::remove(dest);
        const char* argv[] = {"curl", "-s", "-o", dest.c_str(), url.c_str(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("curl is not installed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

} // namespace

BENCHMARK(BM_LibraryFetch)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
