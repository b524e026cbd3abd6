// The ALSA back end on a null PCM declared in a private ~/.asoundrc (no sound card needed).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/audio/audio.hpp"

namespace {

namespace audio = platform::audio;

// Each test gets a fresh directory as HOME, so the ALSA library finds the bctest definition
// written there. One test goes from listing and lookup to a playback and a capture stream, whose
// callbacks add up sample counts under one mutex while the test thread waits. The other asks for a
// sample format the back end refuses and checks the error text.
class Alsa : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bc-alsa-XXXXXX";
        // mkdtemp fills in the X characters in place, so tmpl must be a writable array and is
        // copied to dir only afterwards.
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // HOME points to it.
        std::ofstream(dir + "/.asoundrc")
            << "pcm.bctest { type null\n hint { show on\n description \"Test Null\" } }\n";
        setenv("HOME", dir.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(Alsa, ListsThePcmAndPlaysAndRecordsThroughIt) {
    auto host = audio::alsa_host();
    EXPECT_EQ(host->name(), "alsa");
    auto list = host->devices();
    ASSERT_TRUE(list) << list.error();
    std::optional<audio::Device> dev;
    for (auto& d : *list)
        if (d.id.text() == "alsa:bctest") dev = d;
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->description.value_or(""), "Test Null");
    EXPECT_TRUE(dev->can_play && dev->can_capture);
    EXPECT_EQ(host->find(audio::DeviceId{"alsa", "bctest"})->id.key, "bctest");
    EXPECT_FALSE(host->find(audio::DeviceId{"pulseaudio", "bctest"}));

    auto cfg = host->default_config(*dev, audio::Direction::Output);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_NE(cfg->format, audio::SampleFormat::Other);
    EXPECT_GT(cfg->rate, 0u);

    // Declared before the streams and so destroyed after them: the callbacks hold references to
    // these.
    std::mutex mu;
    std::condition_variable cv;
    size_t played = 0, recorded = 0;
    audio::StreamSpec spec{2, 48000, audio::SampleFormat::I16, 256};
    auto out = audio::build_output<int16_t>(
        *host, *dev, spec,
        [&](std::span<int16_t> b) {
            std::lock_guard lk(mu);
            played += b.size();
            cv.notify_all();
        },
        [](const std::string&) {});
    ASSERT_TRUE(out) << out.error();
    auto in = audio::build_input<float>(
        *host, *dev, audio::StreamSpec{1, 48000, audio::SampleFormat::F32, 256},
        [&](std::span<const float> b) {
            std::lock_guard lk(mu);
            recorded += b.size();
            cv.notify_all();
        },
        [](const std::string&) {});
    ASSERT_TRUE(in) << in.error();
    ASSERT_TRUE((*out)->play());
    ASSERT_TRUE((*in)->play());
    std::unique_lock lk(mu);
    // Sizes count samples, not frames: 256 stereo frames are 512 samples, so this asks for 2048
    // played and 1024 recorded.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20),
                            [&] { return played >= 4 * 512 && recorded >= 4 * 256; }));
    // The callbacks lock mu too, so holding it here could block a reset that waits for a running
    // callback.
    lk.unlock();
    out->reset();
    in->reset();
}

TEST_F(Alsa, AFormatAlsaCannotCarryIsRefused) {
    auto host = audio::alsa_host();
    auto dev = host->find(audio::DeviceId{"alsa", "bctest"});
    ASSERT_TRUE(dev);
    auto s = host->open_output(
        *dev, {2, 48000, audio::SampleFormat::I64, 256}, [](void*, size_t) {}, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "sample format i64 isn't available on ALSA");
}

} // namespace
