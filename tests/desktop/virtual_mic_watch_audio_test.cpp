// The watch over the virtual microphone's devices on a real sound server (PulseAudio, or
// PipeWire with BC_TEST_SOUND_SERVER=pipewire): the sink or the source unloaded by hand and
// loaded again, and the server gone, each told as what there is now.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop/virtual_mic.hpp"
#include "desktop/virtual_mic_watch.hpp"
#include "tests/support/pulse.hpp"

namespace {

namespace vm = desktop::virtual_mic;
using vm::Presence;

std::string text(const Presence& p) {
    return std::string(p.reachable ? "reachable" : "unreachable") + (p.sink ? " sink" : "") +
           (p.source ? " source" : "");
}

// What the watch told, in order.
struct Told {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Presence> seen;
    void add(const Presence& p) {
        std::lock_guard lk(mu);
        seen.push_back(p);
        cv.notify_all();
    }
    // Waits until the latest presence told is `want`; false when it is not within 20 s.
    bool now_is(const Presence& want) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20),
                           [&] { return !seen.empty() && seen.back() == want; });
    }
    std::string all() {
        std::lock_guard lk(mu);
        std::string out;
        for (const auto& p : seen)
            out += "[" + text(p) + "] ";
        return out;
    }
};

TEST(VirtualMicWatch, DevicesThatLeaveAndComeBackAreTold) {
    auto server = std::make_unique<support::PulseServer>();
    ASSERT_EQ(server->error(), "");
    auto load_sink = [&] { return server->load("module-null-sink", {vm::linux::sink_args(true)}); };
    auto load_source = [&] {
        return server->load("module-remap-source", {vm::linux::source_args(true)});
    };
    uint32_t sink = load_sink(), source = load_source();

    Told told;
    {
        vm::Watch watch([&](const Presence& p) { told.add(p); }, std::chrono::milliseconds(100));
        const Presence both{true, true, true}, sink_only{true, true, false};
        ASSERT_TRUE(told.now_is(both)) << told.all();

        struct Step {
            const char* what;
            std::function<void()> act;
            Presence then;
        } steps[] = {
            {"the source unloaded", [&] { server->unload(source); }, sink_only},
            {"the source back", [&] { source = load_source(); }, both},
            {"both unloaded",
             [&] {
                 server->unload(source);
                 server->unload(sink);
             },
             Presence{true, false, false}},
            {"the sink back", [&] { sink = load_sink(); }, sink_only},
            {"the source back again", [&] { source = load_source(); }, both},
            {"the server gone", [&] { server.reset(); }, Presence{}},
        };
        for (const auto& s : steps) {
            s.act();
            EXPECT_TRUE(told.now_is(s.then)) << s.what << ": " << told.all();
        }
    } // the watch ends while it retries a server that is gone

    // Only changes are told: never the same presence twice in a row.
    std::lock_guard lk(told.mu);
    for (size_t i = 1; i < told.seen.size(); ++i)
        EXPECT_FALSE(told.seen[i] == told.seen[i - 1]) << told.all();
}

} // namespace
