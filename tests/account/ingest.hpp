// The service's ingest endpoint on loopback, with fake machine facts, for usage-event tests.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sched.h>

#include <gtest/gtest.h>

#include "account/telemetry.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"

namespace ingest {

inline const std::string KEY = "key_" + std::string(44, 'K');

// Answers 200, 500 or not at all until released.
class Ingest {
public:
    enum class Mode { Ok, Fail, Stall };
    Ingest()
        : server_([this](const support::HttpRequest&) {
              std::unique_lock lk(mu_);
              if (mode_ == Mode::Stall) cv_.wait(lk, [&] { return released_; });
              auto r = mode_ == Mode::Fail ? support::HttpResponse::text(500, "down")
                                           : support::HttpResponse::json(200, R"({"status":1})");
              r.filler = filler_;
              return r;
          }) {}
    ~Ingest() { release(); }
    void set_mode(Mode m) {
        std::lock_guard lk(mu_);
        mode_ = m;
    }
    // Every answer's body goes on for this many more bytes.
    void set_filler(uint64_t bytes) {
        std::lock_guard lk(mu_);
        filler_ = bytes;
    }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }
    support::HttpServer& server() { return server_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    Mode mode_ = Mode::Ok;
    bool released_ = false;
    uint64_t filler_ = 0;
    support::HttpServer server_;
};

using support::write_file;

// For the whole test program: a fresh folder, and an ingest server that usage events go to (the
// web base is the server's address followed by `web_base_suffix`).
class Environment : public ::testing::Environment {
public:
    explicit Environment(std::string web_base_suffix = "") : suffix_(std::move(web_base_suffix)) {}
    void SetUp() override {
        root_ = std::make_unique<support::TempDir>("bc_ingest");
        ingest_ = std::make_unique<Ingest>();
        ::setenv("BRINDLECAST_WEB_BASE", (ingest_->server().url() + suffix_).c_str(), 1);
        ::setenv("BRINDLECAST_TELEMETRY_KEY", KEY.c_str(), 1);
    }
    void TearDown() override {
        account::telemetry::wait_idle();
        ingest_.reset();
        root_.reset();
    }
    Ingest& ingest() { return *ingest_; }
    const std::filesystem::path& root() const { return root_->path; }

private:
    std::string suffix_;
    std::unique_ptr<support::TempDir> root_;
    std::unique_ptr<Ingest> ingest_;
};

// A machine of known facts under root.
inline void make_machine(const std::filesystem::path& root) {
    write_file(root / "proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\n"
                                      "model name\t: Test  CPU   9000 @ 3.00GHz\nflags\t: fpu\n"
                                      "model name\t: Second\n");
    write_file(root / "proc/meminfo", "MemTotal:       16316200 kB\nMemFree: 1 kB\n");
    write_file(root / "sys/class/drm/card0/device/vendor", "0x8086\n");
    write_file(root / "etc/os-release",
               "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
}

inline unsigned cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return static_cast<unsigned>(CPU_COUNT(&set));
}

} // namespace ingest
