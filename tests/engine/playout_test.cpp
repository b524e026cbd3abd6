// The output callback's playout buffer: priming, dropouts, growth, the backlog cut, taps and
// the device write.
#include <gtest/gtest.h>

#include <vector>

#include "engine/streams.hpp"
#include "speech/board.hpp"

namespace {

using namespace engine;

struct Fixture {
    std::shared_ptr<Shared> shared =
        std::make_shared<Shared>(StartOptions{.mixer = speech::board_mixer()});
    Producer feed;
    std::optional<Playout> playout;
    explicit Fixture(uint32_t rate, size_t start_block = 0) {
        auto [p, c] = make_ring(rate);
        feed = std::move(p);
        playout.emplace(std::move(c), shared, rate, Playout::SCRATCH, start_block);
    }
    void put(size_t n, float v = 0.5f) {
        std::vector<float> x(n, v);
        feed.push(x);
    }
    std::vector<float> pull(size_t n) {
        std::vector<float> out(n, -9.0f);
        playout->pull(n, [&](size_t k, float v) { out[k] = v; });
        return out;
    }
};

size_t count_of(const std::vector<float>& v, float x) {
    return size_t(std::count(v.begin(), v.end(), x));
}

TEST(Playout, TargetStartsAtTwoMillisecondsAndStopsAtForty) {
    struct Case {
        uint32_t rate;
        size_t start, top;
    };
    for (auto c : {Case{48000, 96, 1920}, Case{44100, 88, 1760}}) {
        Fixture f(c.rate);
        EXPECT_EQ(f.playout->target(), c.start);
        // 25 dropouts in a row: prime, then run dry.
        for (int i = 0; i < 25; ++i) {
            size_t level = 208 * c.rate / 16000 + f.playout->target();
            f.put(level);
            f.pull(level + 1);
        }
        EXPECT_EQ(f.playout->target(), c.top) << c.rate;
        EXPECT_EQ(f.shared->dropouts.load(), 25u);
    }
}

// The margin dropouts add comes back, slowly and only as far as the queue had to spare: after
// two seconds of calm playing, every second by the least the queue kept beyond 1 ms (at most
// 4 ms), down to the start; a dropout within three seconds of a step down doubles the
// wait, a later one does not.
TEST(Playout, TargetComesBackOnceCalm) {
    Fixture f(48000);
    auto dropout = [&] { // primed or priming, then one sample more than the ring holds
        f.put(f.playout->start_level());
        f.pull(48000 - f.feed.room() + 1);
    };
    for (int i = 0; i < 3; ++i)
        dropout();
    ASSERT_EQ(f.playout->target(), 384u);
    f.put(f.playout->start_level()); // primes at the next pull
    // 10 ms callbacks, each refilled first: calm playing. The queue keeps 9 ms after a pull
    // once trimmed (block + target + 1 ms before it), so the first step takes the most, 4 ms;
    // the next takes what is left down to the start.
    auto calm = [&](int calls) {
        for (int i = 0; i < calls; ++i) {
            f.put(480);
            f.pull(480);
        }
    };
    struct Step {
        int calls;
        size_t target;
    };
    const Step steps[] = {{299, 384}, {1, 192}, {99, 192}, {1, 96}};
    int at = 0;
    for (const Step& s : steps) {
        calm(s.calls);
        at += s.calls;
        EXPECT_EQ(f.playout->target(), s.target) << "after " << at << " calm callbacks";
    }
    // A dropout 10 ms after a step down: 96 -> 192, and the next wait is twice as long.
    dropout();
    EXPECT_EQ(f.playout->target(), 192u);
    f.put(f.playout->start_level());
    calm(499);
    EXPECT_EQ(f.playout->target(), 192u);
    calm(1);
    EXPECT_EQ(f.playout->target(), 96u);
    calm(400); // 4 s calm at the start level
    EXPECT_EQ(f.playout->target(), 96u) << "never below the start";
    // A dropout long after the last step waits the first two seconds again.
    dropout();
    f.put(f.playout->start_level());
    calm(299);
    EXPECT_EQ(f.playout->target(), 192u);
    calm(1);
    EXPECT_EQ(f.playout->target(), 96u);
    EXPECT_EQ(f.shared->dropouts.load(), 5u);
}

// The margin comes down only as far as the queue's spare allows: with a worker whose every
// seventh chunk comes late (a busy machine) playing goes on without a dropout, keeping what
// covers the lateness beyond the queue's own spare; a punctual one gets back to the start.
TEST(Playout, TargetKeepsWhatALateWorkerNeeds) {
    struct Case {
        size_t late_ms;     // every seventh 13 ms chunk comes this much later
        size_t least, most; // the target after 20 s, in samples
    };
    for (const Case c : {Case{0, 96, 96}, Case{6, 96, 576}, Case{9, 432, 576}}) {
        SCOPED_TRACE(c.late_ms);
        Fixture f(48000);
        auto dropout = [&] {
            f.put(f.playout->start_level());
            f.pull(48000 - f.feed.room() + 1);
        };
        for (int i = 0; i < 5; ++i)
            dropout();
        ASSERT_EQ(f.playout->target(), 576u);
        f.pull(48000 - f.feed.room()); // empty again
        const uint32_t before = f.shared->dropouts.load();
        // 1 ms ticks: chunk k of 624 samples is due at 13 k ms (late ones later), and the device
        // takes 480 samples every 10 ms.
        size_t next = 0;
        for (size_t t = 0; t < 20000; ++t) {
            const size_t due = 13 * next + (next % 7 == 6 ? c.late_ms : 0);
            if (t >= due) {
                f.put(624);
                ++next;
            }
            if (t % 10 == 0) f.pull(480);
        }
        EXPECT_EQ(f.shared->dropouts.load(), before) << "no dropout once playing";
        EXPECT_GE(f.playout->target(), c.least);
        EXPECT_LE(f.playout->target(), c.most);
    }
}

// A fresh stream's first chunks come unevenly (here the third 13 ms chunk comes 3 ms late)
// while the device pulls 256-frame blocks like a clock. Opened with its block, the buffer
// starts one block deeper and plays through without a dropout; the start margin then
// comes back down to 2 ms once playing is calm. Started only 2 ms deep, the same start runs
// dry and ends later.
TEST(Playout, AStartOneBlockDeeperPlaysThroughUnevenFirstChunks) {
    struct Case {
        size_t start_block;
        uint32_t dropouts;
        size_t target_after; // samples, 8 s on
    };
    // The dry start's dropout adds 2 ms that stays: the chunks' phase leaves no spare for it.
    for (const Case c : {Case{256, 0, 96}, Case{0, 1, 192}}) {
        SCOPED_TRACE(c.start_block);
        Fixture f(48000, c.start_block);
        EXPECT_EQ(f.playout->target(), 96 + c.start_block);
        constexpr size_t CHUNK = 624, BLOCK = 256, LATE = 150;
        size_t next = CHUNK, k = 0; // the next chunk's arrival, in samples of the device clock
        for (size_t t = 1; t <= 8 * 48000; ++t) {
            if (t == next + (k == 2 ? LATE : 0)) {
                f.put(CHUNK);
                next += CHUNK;
                ++k;
            }
            if (t % BLOCK == 0) f.pull(BLOCK);
        }
        EXPECT_EQ(f.shared->dropouts.load(), c.dropouts);
        EXPECT_EQ(f.playout->target(), c.target_after);
    }
}

// A sequence of (samples pushed, frames pulled) with what each callback must do.
TEST(Playout, PullSequences) {
    struct Step {
        size_t push, pull;
        size_t voiced;      // samples of the block taken from the ring
        uint32_t dropouts;  // total so far
        size_t level;       // L after this callback
        size_t target;      // after it
        size_t queue_after; // samples left in the ring
    };
    struct Seq {
        const char* name;
        std::vector<Step> steps;
    };
    // At 48 kHz with 208-sample chunks: L = 624 + target (720 at first).
    std::vector<Seq> seqs = {
        {"silent until the ring holds L",
         {{719, 256, 0, 0, 720, 96, 719},
          {1, 256, 256, 0, 720, 96, 464},
          {0, 256, 256, 0, 720, 96, 208}}},
        {"a dry ring is one dropout and grows the target by 2 ms",
         {{720, 256, 256, 0, 720, 96, 464},
          {0, 256, 256, 0, 720, 96, 208},
          {0, 256, 208, 1, 816, 192, 0},
          // now L = 816: 800 is not enough, 816 is
          {800, 256, 0, 1, 816, 192, 800},
          {16, 256, 256, 1, 816, 192, 560}}},
        // A dropout must not leave the voice later than before: priming drops what came in
        // above L, and a backlog beyond L + one chunk (624) + the block is cut back to L.
        {"priming keeps no more than L", {{900, 256, 256, 0, 720, 96, 464}}},
        {"a backlog above L + chunk + n is cut to L",
         {{720, 256, 256, 0, 720, 96, 464},
          {1136, 256, 256, 0, 720, 96, 1344}, // exactly 1600: no cut
          {257, 256, 256, 0, 720, 96, 464}}}, // 1601: cut to 720
        {"zero frames still prime", {{720, 0, 0, 0, 720, 96, 720}, {0, 100, 100, 0, 720, 96, 620}}},
    };
    for (const auto& seq : seqs) {
        Fixture f(48000);
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            const Step& s = seq.steps[i];
            f.put(s.push);
            auto out = f.pull(s.pull);
            SCOPED_TRACE(std::string(seq.name) + ", step " + std::to_string(i));
            EXPECT_EQ(count_of(out, 0.5f), s.voiced);
            EXPECT_EQ(count_of(out, 0.0f), s.pull - s.voiced);
            EXPECT_EQ(f.shared->dropouts.load(), s.dropouts);
            EXPECT_EQ(f.playout->target(), s.target);
            EXPECT_EQ(f.shared->out_block.load(), s.pull);
            EXPECT_EQ(f.playout->start_level(), s.level);
            EXPECT_EQ(48000 - f.feed.room(), s.queue_after);
            EXPECT_EQ(f.shared->out_queue.load(), s.queue_after) << "the real queue is reported";
        }
    }
}

TEST(Playout, BlockOfOneHundredThenDropout) {
    Fixture f(48000);
    f.put(720);
    f.pull(620); // primed, 100 left
    auto out = f.pull(256);
    EXPECT_EQ(count_of(out, 0.5f), 100u);
    EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(f.shared->dropouts.load(), 1u);
    EXPECT_EQ(f.playout->target(), 192u);
    EXPECT_FALSE(f.playout->primed());
}

TEST(Playout, TapsTakeTheBlockAndFollowTheirSlots) {
    Fixture f(48000);
    auto [rec_p, rec_c] = make_ring(100);
    f.shared->set_recorder(std::move(rec_p));
    f.put(720);
    f.pull(256);
    EXPECT_EQ(rec_c.available(), 100u); // the first 100 of the block

    // A tap set and cleared before the next callback is never installed.
    auto [mon_p, mon_c] = make_ring(1000);
    f.shared->set_monitor(std::move(mon_p));
    f.shared->set_monitor(std::nullopt);
    EXPECT_TRUE(mon_c.writer_gone());
    f.pull(256);
    EXPECT_FALSE(SharedTestAccess::monitor_dirty(*f.shared));

    // A busy slot leaves the tap and the flag as they are; the next callback picks it up.
    auto [m2_p, m2_c] = make_ring(1000);
    f.shared->set_monitor(std::move(m2_p));
    {
        std::lock_guard hold(SharedTestAccess::monitor_lock(*f.shared));
        f.pull(10);
        EXPECT_TRUE(SharedTestAccess::monitor_dirty(*f.shared));
    }
    EXPECT_EQ(m2_c.available(), 0u);
    f.pull(10);
    EXPECT_EQ(m2_c.available(), 10u);

    // Removing the recorder retires its writing end on the device thread; the control side
    // releases it.
    f.shared->set_recorder(std::nullopt);
    f.pull(1);
    EXPECT_FALSE(rec_c.writer_gone()) << "never released on the device thread";
    EXPECT_EQ(f.shared->collect(), 1u);
    EXPECT_TRUE(rec_c.writer_gone());
}

TEST(Playout, SoundboardIsHeardAndRecordedOverTheUnprimedSilence) {
    Fixture f(48000);
    auto [rec_p, rec_c] = make_ring(1000);
    f.shared->set_recorder(std::move(rec_p));
    speech::BOARD().load("beep", std::vector<float>(1000, 0.25f));
    ASSERT_EQ(speech::BOARD().toggle("beep").value(), true);
    auto out = f.pull(64);
    speech::BOARD().stop_all();
    for (float v : out)
        EXPECT_FLOAT_EQ(v, 0.25f * 0.8f);
    std::vector<float> rec(64);
    rec_c.pop(rec);
    EXPECT_EQ(rec, out);
}

TEST(OutputCallback, WritesEveryChannelAndLeavesAPartialFrame) {
    auto shared = std::make_shared<Shared>(StartOptions{});
    auto [p, c] = make_ring(48000);
    std::vector<float> voice(720, 1.0f);
    p.push(voice);
    OutputCallback cb(Playout(std::move(c), shared, 48000), 2);
    std::vector<int16_t> buf(7, 111);
    cb(std::span<int16_t>(buf));
    EXPECT_EQ(buf, (std::vector<int16_t>{32767, 32767, 32767, 32767, 32767, 32767, 111}));
    std::vector<uint8_t> u8(4, 7);
    cb(std::span<uint8_t>(u8));
    EXPECT_EQ(u8, (std::vector<uint8_t>{255, 255, 255, 255}));
}

} // namespace
