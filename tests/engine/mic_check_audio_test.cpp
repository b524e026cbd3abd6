// The mic check on a private PulseAudio server: its levels follow the microphone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/mic_check.hpp"
#include "tests/support/pulse.hpp"
#include "tests/support/tone.hpp"

namespace {

namespace pj = platform::json;

// The meter's events. The state is shared with the emit function, because the meter thread
// may send one more level after stop, when a test's Meter may already be gone.
class Meter {
public:
    engine::miccheck::Emit emit() {
        return [s = s_](const std::string& e, const pj::Json& p) {
            std::lock_guard lk(s->mu);
            s->events.emplace_back(e, p);
            s->cv.notify_all();
        };
    }
    // Waits (for real audio, at most 20 s) for an event after `from` that satisfies pred;
    // answers its index or -1.
    template <class P> long wait(size_t from, P pred) {
        std::unique_lock lk(s_->mu);
        long found = -1;
        s_->cv.wait_for(lk, std::chrono::seconds(20), [&] {
            for (size_t i = from; i < s_->events.size(); ++i)
                if (pred(s_->events[i].first, s_->events[i].second)) {
                    found = long(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<std::pair<std::string, pj::Json>> events() {
        std::lock_guard lk(s_->mu);
        return s_->events;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<std::string, pj::Json>> events;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

bool level_above(const std::string& e, const pj::Json& p, double v) {
    return e == "mic_level" && p.get<double>() > v;
}

class MicCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        server.null_sink("feed", "Feed");
        server.remap_source("mic", "feed.monitor", "Test microphone");
        server.pactl({"set-default-source", "mic"});
        // A real microphone's source runs at half a second of latency or more unless its
        // reader asks for less: the feed plays in 500 ms blocks, so a meter that takes the
        // server's default fragment gets its samples in lumps and empty readings between.
        tone.emplace("feed", 440.0f, 0.5f, 48000, 500);
        ASSERT_EQ(tone->error(), "");
    }
    void TearDown() override { tone.reset(); }
    support::PulseServer server;
    std::optional<support::Tone> tone;
};

TEST_F(MicCheck, LevelsFollowTheSourcesVolume) {
    Meter m;
    engine::miccheck::start(m.emit(), "");
    long loud = m.wait(0, [](auto& e, auto& p) { return level_above(e, p, 0.05); });
    ASSERT_GE(loud, 0) << "the sine source is heard on the default microphone";
    double full = m.events()[size_t(loud)].second.get<double>();
    EXPECT_LE(full, 1.0);
    server.pactl({"set-source-volume", "mic", "30%"});
    long quiet = m.wait(size_t(loud) + 1, [&](auto& e, auto& p) {
        double v = p.template get<double>();
        return e == "mic_level" && v > 0.0 && v < full / 4;
    });
    ASSERT_GE(quiet, 0) << "a lower volume gives lower levels";
    server.pactl({"set-source-mute", "mic", "1"});
    ASSERT_GE(m.wait(size_t(quiet) + 1,
                     [](auto& e, auto& p) {
                         return e == "mic_level" && p.template get<double>() == 0.0;
                     }),
              0)
        << "muted, the level is 0";
    server.pactl({"set-source-mute", "mic", "0"});
    server.pactl({"set-source-volume", "mic", "100%"});
    ASSERT_GE(
        m.wait(m.events().size(), [&](auto& e, auto& p) { return level_above(e, p, full / 2); }),
        0);
    engine::miccheck::stop();
    for (const auto& [e, p] : m.events())
        EXPECT_EQ(e, "mic_level");
}

TEST_F(MicCheck, EveryReadingOfASteadyToneShowsIt) {
    Meter m;
    engine::miccheck::start(m.emit(), "pulseaudio:mic");
    long first = m.wait(0, [](auto& e, auto& p) { return level_above(e, p, 0.05); });
    ASSERT_GE(first, 0);
    // The next 25 readings (1.5 s): each one holds the tone, none is empty or stale.
    ASSERT_GE(m.wait(size_t(first) + 25, [](auto&, auto&) { return true; }), 0);
    engine::miccheck::stop();
    auto ev = m.events();
    const double full = ev[size_t(first)].second.get<double>();
    for (size_t i = size_t(first) + 1; i <= size_t(first) + 25; ++i) {
        ASSERT_EQ(ev[i].first, "mic_level");
        EXPECT_NEAR(ev[i].second.get<double>(), full, full * 0.2) << "reading " << i;
    }
}

TEST_F(MicCheck, ASecondStartEndsTheFirstMeter) {
    Meter first, second;
    engine::miccheck::start(first.emit(), "pulseaudio:mic");
    ASSERT_GE(first.wait(0, [](auto& e, auto&) { return e == "mic_level"; }), 0);
    engine::miccheck::start(second.emit(), std::nullopt);
    ASSERT_GE(second.wait(0, [](auto& e, auto&) { return e == "mic_level"; }), 0);
    // The first meter sees the new generation within one period and sends at most one more.
    size_t seen = first.events().size();
    ASSERT_GE(second.wait(4, [](auto& e, auto&) { return e == "mic_level"; }), 0);
    EXPECT_LE(first.events().size(), seen + 1);
    engine::miccheck::stop();
}

TEST_F(MicCheck, NoMicrophoneIsReportedAsAnEvent) {
    support::PulseServer bare; // points this process at a server with no source at all
    ASSERT_EQ(bare.error(), "");
    Meter m;
    engine::miccheck::start(m.emit(), std::nullopt);
    ASSERT_GE(m.wait(0, [](auto& e, auto&) { return e == "mic_level_error"; }), 0);
    auto ev = m.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second, pj::Json("No microphone found"));
}

} // namespace
