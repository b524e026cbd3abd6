// A library over the loopback voices service with short time limits and a virtual clock for the
// retry waits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/library.hpp"
#include "tests/library/fixture.hpp"
#include "tests/support/voice_service.hpp"

namespace testlib {

struct FileSpec {
    std::string name;
    std::string bytes;
};

// A catalogue record whose files carry the digests of their bytes.
inline std::string voice_record(const std::string& id, const std::vector<FileSpec>& files,
                                const std::string& more = "") {
    std::string s = R"({"id":")" + id + R"(","name":"Voice )" + id +
                    R"(","description":"d","color":"#123456","files":[)";
    for (size_t i = 0; i < files.size(); ++i) {
        s += (i ? "," : "") + std::string(R"({"name":")") + files[i].name + R"(","size":)" +
             std::to_string(files[i].bytes.size()) + R"(,"sha256":")" +
             support::sha256_hex(files[i].bytes) + R"("})";
    }
    return s + "]" + more + "}";
}

inline std::string pattern(size_t n, unsigned seed = 1) {
    return support::xorshift_bytes(n, seed * 2654435761u + 1);
}

struct Net : ::testing::Test {
    TempDir dir;
    support::VoiceService svc;
    Recorder rec;
    std::mutex sleep_mu;
    std::vector<long> sleeps;       // every wait step, in ms of virtual time
    std::atomic<long> slept{0};     // virtual ms waited
    std::function<void()> on_sleep; // runs at every wait step

    void SetUp() override { rec.install(); }

    library::Options options() {
        library::Options o;
        o.connect_timeout = std::chrono::milliseconds(2000);
        o.head_timeout = std::chrono::milliseconds(3000);
        o.read_timeout = std::chrono::milliseconds(3000);
        o.sleep = [this](std::chrono::milliseconds d) {
            {
                std::lock_guard lk(sleep_mu);
                sleeps.push_back(static_cast<long>(d.count()));
            }
            slept += static_cast<long>(d.count());
            if (on_sleep) on_sleep();
        };
        return o;
    }
    std::filesystem::path voices() { return dir / "data" / "voices"; }
    // A library whose catalogue holds these records.
    std::shared_ptr<library::Library> make(const std::vector<std::string>& records,
                                           library::Options o) {
        std::string cat = R"({"version":1,"voices":[)";
        for (size_t i = 0; i < records.size(); ++i)
            cat += (i ? "," : "") + records[i];
        write_file(voices() / "catalog.json", cat + "]}");
        return std::make_shared<library::Library>(dir / "data", dir / "cache", svc.base(), "iid",
                                                  std::move(o));
    }
    std::shared_ptr<library::Library> make(const std::vector<std::string>& records) {
        return make(records, options());
    }
    // Serves each file at its public path.
    void serve_public(const std::string& id, const std::vector<FileSpec>& files) {
        for (auto& f : files)
            svc.put_file("/v/" + id + "/" + f.name, f.bytes);
    }
};

} // namespace testlib
