// Download throughput of the library's verified fetch (SHA-256 included) beside the curl program
// fetching the same file from the same loopback server into the same folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "library/library.hpp"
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
    fs::path dir;
    std::unique_ptr<library::Library> lib;

    Fixture()
        : bytes(make_bytes()), digest(sha(bytes)),
          server([this](const support::HttpRequest&) {
              support::HttpResponse r;
              r.body = bytes;
              return r;
          }),
          dir(fs::temp_directory_path() / ("bc-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
        lib = std::make_unique<library::Library>(dir, dir, server.url(), "bench");
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static std::string make_bytes() {
        std::string s(SIZE, '\0');
        uint32_t x = 0x9E3779B9;
        for (auto& c : s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return s;
    }
    static std::string sha(const std::string& b) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
        return library::hex(md, n);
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
