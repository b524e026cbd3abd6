// The take recorder over a scripted device layer: the mix-down, the conversions, the 60 s
// bound, the level, the WAV, restarts, and microphones that fail or never start.
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "community/take.hpp"
#include "platform/report/report.hpp"

namespace {

namespace audio = platform::audio;

// One scripted microphone; the test delivers its buffers and sees its stream close.
struct Mic {
    // Guards the callbacks, spec and the counters, which the recorder may touch from another
    // thread. The staged fields (cfg, present, the error strings, gate) are read without it, so
    // set them before the start that should see them.
    std::mutex mu;
    std::condition_variable cv;
    // At 1000 Hz mono a sample is one millisecond, so buffer sizes in the tests read as durations:
    // 499 samples are 0.499 s.
    audio::StreamConfig cfg{1, 1000, audio::SampleFormat::F32, "", std::nullopt};
    bool present = true;
    std::string open_error, play_error;
    std::shared_future<void> gate; // play waits for it when valid
    audio::StreamSpec spec;
    // Set while a stream is open and cleared when it is destroyed, so an empty callback means
    // there is no open stream.
    audio::InputData data;
    audio::ErrorFn error;
    // Equal counts mean that no stream was left open.
    int opened = 0, closed = 0;
    int hosts_gone = 0;

    // T must match cfg.format, which is what the recorder goes by. The size counts samples over
    // all channels, so 24000 stereo frames are 48000. Holding the lock during the callback keeps
    // the stream from closing halfway through.
    template <class T> void deliver(const std::vector<T>& v) {
        std::lock_guard lk(mu);
        ASSERT_TRUE(data) << "no open stream";
        data(v.data(), v.size());
    }
    // Needed where a stream closes on another thread after record_start has answered. The long
    // limit only matters when the test is failing anyway.
    bool wait_closed(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return closed >= n; });
    }
};

struct FakeStream : audio::Stream {
    // Shared ownership, because a stream that starts late may outlive the test that made the
    // microphone.
    std::shared_ptr<Mic> mic;
    explicit FakeStream(std::shared_ptr<Mic> m) : mic(std::move(m)) {}
    std::expected<void, std::string> play() override {
        // The wait takes no lock, so a start held here doesn't block the test from using the
        // microphone's state.
        if (mic->gate.valid()) mic->gate.wait();
        if (!mic->play_error.empty()) return std::unexpected(mic->play_error);
        return {};
    }
    ~FakeStream() override {
        std::lock_guard lk(mic->mu);
        // From here on deliver fails its assertion instead of calling into a take that has ended.
        mic->data = nullptr;
        ++mic->closed;
        mic->cv.notify_all();
    }
};

struct FakeHost : audio::Host {
    std::shared_ptr<Mic> mic;
    explicit FakeHost(std::shared_ptr<Mic> m) : mic(std::move(m)) {}
    ~FakeHost() override {
        std::lock_guard lk(mic->mu);
        ++mic->hosts_gone;
        mic->cv.notify_all();
    }
    audio::Device dev() const { return {{"fake", "mic"}, "Desk microphone", true, false}; }
    std::string_view name() const override { return "fake"; }
    std::expected<std::vector<audio::Device>, std::string> devices() override {
        // Only this list heeds present; default_input and find still name the device. "No
        // microphone found" must therefore come from an empty list.
        if (!mic->present) return std::vector<audio::Device>{};
        return std::vector<audio::Device>{dev()};
    }
    std::optional<audio::Device> default_input() override { return dev(); }
    std::optional<audio::Device> default_output() override { return std::nullopt; }
    std::optional<audio::Device> find(const audio::DeviceId&) override { return dev(); }
    std::expected<audio::StreamConfig, std::string> default_config(const audio::Device&,
                                                                   audio::Direction) override {
        return mic->cfg;
    }
    std::expected<std::unique_ptr<audio::Stream>, std::string>
    open_input(const audio::Device&, const audio::StreamSpec& spec, audio::InputData data,
               audio::ErrorFn error) override {
        // Refused before the counter rises, so a failed open doesn't upset the balance of opened
        // and closed.
        if (!mic->open_error.empty()) return std::unexpected(mic->open_error);
        std::lock_guard lk(mic->mu);
        mic->spec = spec;
        mic->data = std::move(data);
        mic->error = std::move(error);
        ++mic->opened;
        return std::make_unique<FakeStream>(mic);
    }
    std::expected<std::unique_ptr<audio::Stream>, std::string>
    open_output(const audio::Device&, const audio::StreamSpec&, audio::OutputData,
                audio::ErrorFn) override {
        return std::unexpected(std::string("no output"));
    }
};

struct Recorder : ::testing::Test {
    std::shared_ptr<Mic> mic = std::make_shared<Mic>();

    void SetUp() override {
        community::RecorderHooks h;
        // The factory holds the microphone by value, so it stays alive for a host that is built
        // after the start gave up.
        h.host = [m = mic] { return std::make_unique<FakeHost>(m); };
        h.start_wait = std::chrono::milliseconds(2000);
        community::set_recorder_hooks(h);
    }
    void TearDown() override {
        // The running take ends first, while the scripted layer is still installed; then the
        // default hooks return.
        community::record_drop();
        community::set_recorder_hooks({});
    }
};

uint32_t u32_at(const community::Bytes& b, size_t at) {
    uint32_t v;
    // The bytes are copied because a header field needn't be aligned for its type. WAV fields are
    // little-endian, so these helpers expect a little-endian machine.
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16_at(const community::Bytes& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
// Samples follow a 44-byte header at two bytes each, so sample 1 starts at byte 46.
int16_t sample_at(const community::Bytes& b, size_t i) { return int16_t(u16_at(b, 44 + 2 * i)); }

TEST(TakeConversion, EveryFormatMapsOntoMinusOneToOne) {
    using community::to_f32;
    // Unsigned formats are centred on half their range: 255 gives (255 - 128) / 128 = 0.9921875,
    // and the 16-bit 49152 gives 16384 / 32768 = 0.5.
    EXPECT_EQ(to_f32(uint8_t(128)), 0.0f);
    EXPECT_EQ(to_f32(uint8_t(0)), -1.0f);
    EXPECT_EQ(to_f32(uint8_t(255)), 0.9921875f);
    EXPECT_EQ(to_f32(int8_t(-128)), -1.0f);
    EXPECT_EQ(to_f32(int16_t(-32768)), -1.0f);
    EXPECT_EQ(to_f32(int16_t(16384)), 0.5f);
    EXPECT_EQ(to_f32(uint16_t(0)), -1.0f);
    EXPECT_EQ(to_f32(uint16_t(49152)), 0.5f);
    EXPECT_EQ(to_f32(audio::I24{-8388608}), -1.0f);
    EXPECT_EQ(to_f32(audio::U24{8388608 + 4194304}), 0.5f);
    EXPECT_EQ(to_f32(audio::U24{0}), -1.0f);
    EXPECT_EQ(to_f32(int32_t(1073741824)), 0.5f);
    EXPECT_EQ(to_f32(uint32_t(0)), -1.0f);
    EXPECT_EQ(to_f32(uint32_t(3221225472u)), 0.5f);
    EXPECT_EQ(to_f32(std::numeric_limits<int64_t>::min()), -1.0f);
    EXPECT_EQ(to_f32(uint64_t(0)), -1.0f);
    EXPECT_EQ(to_f32(uint64_t(1) << 63), 0.0f);
    // Values beyond 1 pass through unchanged here; the clamp comes when the WAV is written.
    EXPECT_EQ(to_f32(1.5), 1.5f);
}

TEST(TakeWav, SamplesAreClampedAndRoundedAwayFromZero) {
    const std::vector<float> in = {
        1.5f, -1.5f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f, -1.0f};
    // After the clamp the scale is 32767 on both sides, so -1 gives -32767 and -32768 doesn't
    // occur. 0.5 gives 16383.5, which rounds away from zero to 16384. NaN becomes silence.
    const std::vector<int16_t> want = {32767, -32767, 16384, -16384, 0, 0, 32767, -32767};
    auto wav = community::take_wav(22050, in);
    ASSERT_EQ(wav.size(), 44 + 2 * in.size());
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    EXPECT_EQ(u32_at(wav, 4), 36 + 2 * in.size());
    EXPECT_EQ(u32_at(wav, 40), 2 * in.size());
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(sample_at(wav, i), want[i]) << i;
}

TEST_F(Recorder, StereoIsMixedToMonoAtTheDeviceRate) {
    // At this rate the 480 frames expected below are 10 ms of sound.
    mic->cfg = {2, 48000, audio::SampleFormat::I16, "", std::nullopt};
    ASSERT_TRUE(community::record_start(std::nullopt));
    // A short buffer keeps the level meter live.
    EXPECT_EQ(mic->spec.buffer_frames, 480u);
    EXPECT_EQ(mic->spec.channels, 2);
    // Exactly half a second: the shortest take that counts.
    std::vector<int16_t> frames;
    // The channels differ and the right one alternates, so dropping a channel or misreading the
    // interleaving would change the samples checked below.
    for (int i = 0; i < 24000; ++i) {
        frames.push_back(16384);
        frames.push_back(i % 2 ? -8192 : 0);
    }
    mic->deliver(frames);
    auto wav = community::record_stop();
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(u16_at(*wav, 22), 1);          // channels
    EXPECT_EQ(u32_at(*wav, 24), 48000u);     // rate
    EXPECT_EQ(u32_at(*wav, 28), 96000u);     // bytes per second
    EXPECT_EQ(u32_at(*wav, 40), 2u * 24000); // data
    // The mean is scaled by 32767 and rounded: 0.25 gives 8191.75, hence 8192, and 0.125 gives
    // 4095.875, hence 4096.
    EXPECT_EQ(sample_at(*wav, 0), 8192);     // (0.5 + 0) / 2
    EXPECT_EQ(sample_at(*wav, 1), 4096);     // (0.5 - 0.25) / 2
    // Read without waiting: the stream has closed by the time record_stop returns.
    EXPECT_EQ(mic->closed, 1);
    EXPECT_EQ(community::record_stop().error(), "Nothing is recording.");
}

TEST_F(Recorder, ATooShortTakeIsGone) {
    EXPECT_EQ(community::record_stop().error(), "Nothing is recording.");
    EXPECT_FALSE(community::record_level());
    ASSERT_TRUE(community::record_start(std::nullopt));
    // One sample short of the half second that a take needs.
    mic->deliver(std::vector<float>(499, 0.1f));
    EXPECT_EQ(community::record_stop().error(), "The recording is too short.");
    // The refused stop has used up the take, so a second stop finds nothing.
    EXPECT_EQ(community::record_stop().error(), "Nothing is recording.");
}

TEST_F(Recorder, TheTakeStopsGrowingAtSixtySecondsButTheLevelGoesOn) {
    ASSERT_TRUE(community::record_start(std::nullopt));
    // It all comes in one buffer, so the bound has to cut inside a buffer: the first 60000 samples
    // stay and 10000 are dropped.
    mic->deliver(std::vector<float>(70000, 0.25f)); // 70 s at 1000 Hz
    auto level = community::record_level();
    ASSERT_TRUE(level);
    EXPECT_EQ(level->first, 0.25f);
    EXPECT_EQ(level->second, 60.0f);
    // Only the peak since the last reading counts.
    EXPECT_EQ(community::record_level()->first, 0.0f);
    // The peak goes by absolute value and is capped at 1, so 3.0 reads as 1.0, and the NaN after
    // it doesn't spoil the reading.
    mic->deliver(std::vector<float>{-0.5f, 3.0f, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(community::record_level()->first, 1.0f);
    mic->deliver(std::vector<float>(100, 0.0f));
    EXPECT_EQ(community::record_level()->first, 0.0f);

    auto wav = community::record_stop();
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(u32_at(*wav, 40), 2u * 60000);
    // The last sample held is still 0.25 from the first buffer; what came after the bound moved
    // the meter but not the take.
    EXPECT_EQ(sample_at(*wav, 59999), 8192);
}

// A stream may run for a while before its first buffer (a monitor source waking up): the time
// shown is the audio held, so a take the page lets through is as long as it was told.
TEST_F(Recorder, TheTimeIsTheAudioTheTakeHolds) {
    ASSERT_TRUE(community::record_start(std::nullopt));
    // Longer than the half-second minimum, so a time taken from the clock would already show a
    // take long enough to keep.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(community::record_level()->second, 0.0f) << "nothing arrived yet";
    mic->deliver(std::vector<float>(1500, 0.1f));
    EXPECT_EQ(community::record_level()->second, 1.5f);
    auto wav = community::record_stop();
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(u32_at(*wav, 40), 2u * 1500);
}

TEST_F(Recorder, ARestartDiscardsTheRunningTake) {
    ASSERT_TRUE(community::record_start(std::nullopt));
    mic->deliver(std::vector<float>(1000, 0.5f));
    // Started without a stop in between: the old stream closes, a new one opens, and the first
    // 1000 samples are gone.
    ASSERT_TRUE(community::record_start(std::nullopt));
    EXPECT_EQ(mic->opened, 2);
    EXPECT_EQ(mic->closed, 1);
    mic->deliver(std::vector<float>(600, -0.25f));
    auto wav = community::record_stop();
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(u32_at(*wav, 40), 2u * 600);
    EXPECT_EQ(sample_at(*wav, 0), -8192);
}

TEST_F(Recorder, FailedStartsLeaveTheRecorderIdle) {
    struct Case {
        std::function<void(Mic&)> stage;
        std::string want;
    };
    // The rows follow the steps of a start: finding a device, reading its format, opening the
    // stream, and starting it.
    const std::vector<Case> cases = {
        {[](Mic& m) { m.present = false; }, "No microphone found"},
        {[](Mic& m) { m.cfg.format = audio::SampleFormat::Other, m.cfg.format_label = "dsd_u8"; },
         "Couldn't open the microphone: unsupported sample format dsd_u8"},
        {[](Mic& m) { m.open_error = "Device or resource busy"; },
         "Couldn't open the microphone: Device or resource busy"},
        {[](Mic& m) { m.play_error = "cork failed: Access denied"; },
         "Couldn't open the microphone: cork failed: Access denied"},
    };
    for (const auto& c : cases) {
        // A failed start also ends the take that ran before it.
        ASSERT_TRUE(community::record_start(std::nullopt));
        // Staged after the good start, so the failure hits the restart while a take is running.
        c.stage(*mic);
        EXPECT_EQ(community::record_start(std::nullopt).error(), c.want);
        EXPECT_FALSE(community::record_level()) << c.want;
        EXPECT_EQ(community::record_stop().error(), "Nothing is recording.");
        // In the last case the stream had opened before play failed, so equal counts show that it
        // was closed again.
        EXPECT_EQ(mic->opened, mic->closed) << c.want;
        // Everything staged is undone, or the good start of the next case would fail.
        mic->present = true;
        mic->cfg = Mic().cfg;
        mic->open_error.clear();
        mic->play_error.clear();
    }
}

// The user is told the microphone didn't start; a stream that starts after that must close
// at once instead of capturing with nobody to stop it.
TEST_F(Recorder, AMicrophoneThatStartsTooLateIsClosed) {
    community::RecorderHooks h;
    h.host = [m = mic] { return std::make_unique<FakeHost>(m); };
    h.start_wait = std::chrono::milliseconds(50);
    community::set_recorder_hooks(h);
    std::promise<void> release;
    // The gate holds play, which comes after opening, so the stream already exists when the start
    // gives up.
    mic->gate = release.get_future().share();

    EXPECT_EQ(community::record_start(std::nullopt).error(), "The microphone didn't start.");
    EXPECT_FALSE(community::record_level());
    release.set_value();
    // The close happens after record_start has answered, so the test has to wait for it.
    EXPECT_TRUE(mic->wait_closed(1));
    EXPECT_FALSE(community::record_level());
}

// Reaching the sound server is part of the start: a device layer that hangs there gets the
// user the answer within the start's wait, and when it comes back the microphone stays shut.
TEST_F(Recorder, ADeviceLayerThatHangsIsAnsweredWithinTheWait) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    community::RecorderHooks h;
    // The hang is in building the host, before any device is looked up or opened, unlike the gate
    // in play.
    h.host = [m = mic, gate] {
        gate.wait();
        return std::make_unique<FakeHost>(m);
    };
    h.start_wait = std::chrono::milliseconds(50);
    community::set_recorder_hooks(h);

    // The layer comes back when the start has answered, or after 3 s if it never does.
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    // The 3 s fallback keeps a regression from hanging the test: if record_start waited for the
    // layer, it would still return in the end and fail the checks below.
    std::thread releaser([&] {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(3), [&] { return answered; });
        release.set_value();
    });
    auto r = community::record_start(std::nullopt);
    {
        // Set under the lock, so the wake-up can't slip in between the releaser's test of the flag
        // and its sleep.
        std::lock_guard lk(mu);
        answered = true;
    }
    cv.notify_all();
    // Joined before the first ASSERT, since an early return would destroy a running thread and end
    // the process.
    releaser.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The microphone didn't start.");
    EXPECT_FALSE(community::record_level());

    std::unique_lock lk(mic->mu);
    // Once the host is gone the late start is over, so the count below is final. Checked sooner,
    // it could be zero just because the open was still to come.
    ASSERT_TRUE(mic->cv.wait_for(lk, std::chrono::seconds(20), [&] { return mic->hosts_gone; }));
    EXPECT_EQ(mic->opened, 0) << "the microphone was opened after the start gave up";
}

TEST_F(Recorder, StreamErrorsAreLoggedAndTheTakeGoesOn) {
    std::vector<std::string> logged;
    platform::report::set_log_error(
        [&](std::string_view k, std::string_view a, std::string_view m) {
            logged.push_back(std::string(k) + "/" + std::string(a) + "/" + std::string(m));
        });
    ASSERT_TRUE(community::record_start(std::nullopt));
    // Reported on an open stream, and the stream stays open: the delivery that follows still
    // reaches the take.
    mic->error("the device went away");
    // 500 samples are exactly the shortest take that counts, and silence is accepted like any
    // other sound.
    mic->deliver(std::vector<float>(500, 0.0f));
    EXPECT_TRUE(community::record_stop());
    // The logger refers to the local vector, so it must be removed before the test returns.
    platform::report::set_log_error({});
    EXPECT_EQ(logged, std::vector<std::string>{"background/record/the device went away"});
}

} // namespace
