// The delay from microphone to speaker after dropouts: the worker and the playout buffer run
// offline on a simulated device clock (256-frame blocks at 48 kHz), a click every 100 ms goes
// in, the worker is stalled to force dropouts, and each click's delay is read at the output.
// A dropout may raise the playout target for a while, but neither the backlog it caused nor the
// raised target may stay: five seconds after the last dropout the delay is back where it
// started (seven after a burst, whose margin comes down 4 ms a second).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/streams.hpp"
#include "tests/engine/worker_support.hpp"

namespace {

using namespace worker_test;

constexpr uint32_t RATE = 48000;
constexpr size_t BLOCK = 256;
constexpr size_t CLICK_EVERY = RATE / 10;

struct Line {
    Rig rig{Rig::Options{.in_rate = RATE, .out_rate = RATE}};
    std::optional<Playout> playout;
    size_t in_at = 0;       // samples of microphone input so far
    std::vector<float> out; // everything the device played
    Line() { playout.emplace(std::move(rig.speaker), rig.shared, RATE); }

    // One device period: the microphone block, the worker's passes (unless it is stalled),
    // then the device's pull.
    void period(bool stalled) {
        std::vector<float> mic(BLOCK, 0.0f);
        for (size_t k = 0; k < BLOCK; ++k)
            if ((in_at + k) % CLICK_EVERY < 48) mic[k] = 0.9f; // a 1 ms click
        in_at += BLOCK;
        rig.say(mic);
        if (!stalled) rig.run();
        playout->pull(BLOCK, [&](size_t, float v) { out.push_back(v); });
    }
    void run_ms(double ms, bool stalled = false) {
        for (double t = 0; t < ms; t += 1000.0 * BLOCK / RATE)
            period(stalled);
    }
    // The delay of each click, in ms, in output order: where the output first rises to half
    // the click's level in the window that follows it.
    std::vector<std::pair<double, double>> delays() const {
        std::vector<std::pair<double, double>> d; // (click time, delay), ms
        for (size_t c = 0; c * CLICK_EVERY < in_at; ++c) {
            const size_t from = c * CLICK_EVERY;
            size_t best = 0;
            for (size_t i = from; i < std::min(out.size(), from + CLICK_EVERY - 1); ++i)
                if (std::fabs(out[i]) > 0.45f) {
                    best = i;
                    break;
                }
            if (best)
                d.emplace_back(1000.0 * double(from) / RATE, 1000.0 * double(best - from) / RATE);
        }
        return d;
    }
};

TEST(PlayoutDelay, ComesBackWithinThreeMillisecondsAfterDropouts) {
    struct Case {
        const char* name;
        std::vector<double> stalls_ms; // the worker stops for this long
        double gap_ms;                 // from the end of one stall to the next
        double back_ms = 5000;         // from the last dropout until the delay is back
    };
    // Farther apart than the margin takes to come back, or within the calm wait.
    constexpr double APART_MS = 8000;
    const Case cases[] = {
        {"one short stall", {20}, APART_MS},
        {"one long stall", {80}, APART_MS},
        {"five stalls", {15, 30, 45, 60, 25}, APART_MS},
        {"a burst of eight stalls", {60, 60, 60, 60, 60, 60, 60, 60}, 150, 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.run_ms(2000);
        ASSERT_FALSE(line.delays().empty());
        const double base_ms = line.delays().back().second;
        ASSERT_GT(base_ms, 5.0);
        ASSERT_LT(base_ms, 40.0);
        const size_t target0 = line.playout->target();
        size_t top = target0;
        double last_dropout_ms = 0;
        for (double s : c.stalls_ms) {
            line.run_ms(s, true);
            last_dropout_ms = 1000.0 * double(line.in_at) / RATE;
            top = std::max(top, line.playout->target());
            line.run_ms(c.gap_ms);
        }
        // Five seconds after the last dropout; from then on the queue is left alone, since a
        // drop is an audible skip.
        line.run_ms(std::max(0.0, c.back_ms - c.gap_ms));
        const size_t trims = line.playout->trims();
        line.run_ms(1000);
        EXPECT_EQ(line.playout->trims(), trims) << "no drop in the steady state";

        const uint32_t dropouts = line.rig.sh().dropouts.load();
        EXPECT_EQ(dropouts, c.stalls_ms.size());
        // The margin dropouts added is gone, but for what the queue could not spare at its low
        // point (the phase of the chunks after a stall): at most one dropout's 2 ms.
        EXPECT_LE(line.playout->target(), target0 + 2 * RATE / 1000);
        // Stalls closer than the calm wait raise it step by step; farther apart, one at a time.
        const size_t raised = c.gap_ms < double(Playout::HOLD_MS) ? c.stalls_ms.size() : 1;
        ASSERT_TRUE(c.gap_ms < double(Playout::HOLD_MS) || c.gap_ms >= c.back_ms);
        EXPECT_GE(top, target0 + raised * 2 * RATE / 1000);
        EXPECT_LE(top, target0 + (raised + 1) * 2 * RATE / 1000);
        size_t seen = 0;
        for (auto [at, d] : line.delays()) {
            if (at < last_dropout_ms + c.back_ms) continue;
            ++seen;
            EXPECT_GE(d, base_ms - 3.0) << "click at " << at << " ms";
            EXPECT_LE(d, base_ms + 3.0) << "click at " << at << " ms";
        }
        EXPECT_GE(seen, 9u);
        // The reported queue is what the buffer really holds: within a chunk and a block of L.
        const uint32_t q = line.rig.sh().out_queue.load();
        EXPECT_LE(q, line.playout->start_level() + 624 + BLOCK);
    }
}

} // namespace
