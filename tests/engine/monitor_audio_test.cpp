// Hear-myself on a private PulseAudio server: the monitor plays what its ring receives on the
// chosen device, at the chosen volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "engine/monitor.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/pulse.hpp"

namespace {

using engine::Monitor;

float peak(const std::vector<float>& v, size_t last) {
    float p = 0;
    // The size test keeps the unsigned subtraction from wrapping when fewer than last samples
    // exist; then all of them are searched, and an empty vector gives 0.
    for (size_t i = v.size() > last ? v.size() - last : 0; i < v.size(); ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

// Waits for real audio until the peak of the newest 100 ms satisfies pred.
template <class P> bool heard(support::Capture& cap, P pred) {
    size_t window = cap.rate() / 10;
    // Makes at most 39 tries, each asking for one more 100 ms window, so a level that never
    // arrives ends in false instead of a hang.
    for (size_t want = window; want < 40 * window; want += window) {
        if (!cap.wait_for(want)) return false;
        if (pred(peak(cap.samples(), window))) return true;
    }
    return false;
}

// Plays the engine's part: a 440 Hz tone of amplitude 0.8 into the ring, paced like the
// output callback.
class Feeder {
public:
    // The thread owns the ring's producer end. Since n runs on across blocks, the sine has no
    // phase jump at a block edge; 480 samples are 10 ms at 48000, which matches the sleep.
    explicit Feeder(dsp::Producer p)
        : t_([this, p = std::move(p)]() mutable {
              std::vector<float> block(480);
              size_t n = 0;
              while (!stop_) {
                  for (auto& s : block)
                      s = 0.8f * std::sin(2.0f * float(M_PI) * 440.0f * float(n++) / 48000.0f);
                  p.push(block);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    // The flag must be set before the join, or the loop would never end; the wait is about one
    // block.
    ~Feeder() {
        stop_ = true;
        t_.join();
    }

private:
    // Declared before t_ so that it is initialised before the thread starts to read it.
    std::atomic<bool> stop_{false};
    std::thread t_;
};

class HearMyself : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        server.null_sink("spk", "Speakers");
        server.null_sink("phones", "Headphones");
        server.pactl({"set-default-sink", "spk"});
    }
    // The short listing has one line for each playback stream, so counting newlines counts
    // streams.
    size_t playing() {
        auto out = server.pactl({"list", "short", "sink-inputs"});
        return size_t(std::count(out.begin(), out.end(), '\n'));
    }
    support::PulseServer server;
};

TEST_F(HearMyself, PlaysTheRingOnTheChosenDeviceAtItsVolume) {
    support::Capture cap("phones.monitor");
    ASSERT_EQ(cap.error(), "");
    auto started = Monitor::start("pulseaudio:phones", 48000, 0.5f);
    ASSERT_TRUE(started.has_value()) << started.error();
    auto [monitor, ring] = std::move(*started);
    EXPECT_EQ(monitor.device, "Headphones");
    {
        Feeder feed(std::move(ring));
        // Amplitude 0.8 at volume 0.5 peaks near 0.4; the upper bound of 0.42 rules out the tone
        // at full volume.
        EXPECT_TRUE(heard(cap, [](float p) { return p > 0.3f && p < 0.42f; }))
            << "the tone at half volume";
        monitor.set_volume(0.0f);
        EXPECT_TRUE(heard(cap, [](float p) { return p < 0.001f; })) << "silenced by the volume";
        // Volume 0 silences the stream but must leave it open.
        EXPECT_EQ(playing(), 1u);
    }
    { Monitor gone = std::move(monitor); }
    EXPECT_EQ(playing(), 0u) << "dropping the monitor closes its stream";
}

// A well-formed id whose device is absent falls back to the default sink, while an id without a
// colon is an error.
TEST_F(HearMyself, AMissingDeviceFallsBackToTheDefaultAndABadIdFails) {
    auto fallback = Monitor::start("pulseaudio:gone", 48000, 1.0f);
    ASSERT_TRUE(fallback.has_value()) << fallback.error();
    EXPECT_EQ(fallback->first.device, "Speakers");
    auto bad = Monitor::start("nocolon", 48000, 1.0f);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("bad device id nocolon")) << bad.error();
}

} // namespace
