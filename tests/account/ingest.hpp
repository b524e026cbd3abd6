// The service's ingest endpoint on loopback, with fake machine facts, for usage-event tests.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sched.h>

#include "account/telemetry.hpp"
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
              return mode_ == Mode::Fail ? support::HttpResponse::text(500, "down")
                                         : support::HttpResponse::json(200, R"({"status":1})");
          }) {}
    ~Ingest() { release(); }
    void set_mode(Mode m) {
        std::lock_guard lk(mu_);
        mode_ = m;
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
    support::HttpServer server_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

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
