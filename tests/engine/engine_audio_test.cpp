// The engine end to end on a private PulseAudio server. The microphone is a null sink's
// monitor remapped into a source of its own ("Test Mic"), fed a 440 Hz tone by the test; the
// output is another null sink whose monitor the test records through our own device layer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <numbers>
#include <sstream>

#include "engine/engine.hpp"
#include "platform/onnx/onnx.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/pulse.hpp"

namespace {

using namespace engine;

size_t thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Amplitude at freq by a least-squares fit.
double amplitude_at(const std::vector<float>& x, double freq, uint32_t rate) {
    double s = 0, c = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        double ph = 2 * std::numbers::pi * freq * double(i) / rate;
        s += x[i] * std::sin(ph);
        c += x[i] * std::cos(ph);
    }
    return 2 * std::sqrt(s * s + c * c) / double(x.size());
}

double rms(const std::vector<float>& x) {
    double e = 0;
    for (float v : x)
        e += double(v) * v;
    return std::sqrt(e / double(x.size()));
}

// Where a stretch of 0.6 s of tone begins in the capture (waiting for it), or SIZE_MAX when
// none came within 20 s of audio.
size_t steady_tone_start(support::Capture& cap) {
    const size_t win = 2400, need = 12; // 12 windows of 50 ms
    for (size_t have = win * need; have < 20 * 48000; have += win) {
        if (!cap.wait_for(have)) return SIZE_MAX;
        auto v = cap.samples();
        size_t run = 0;
        for (size_t w = 0; (w + 1) * win <= v.size(); ++w) {
            float m = 0;
            for (size_t k = w * win; k < (w + 1) * win; ++k)
                m = std::max(m, std::fabs(v[k]));
            run = m > 0.05f ? run + 1 : 0;
            if (run == need) return (w + 1 - need) * win + win; // skip the first window
        }
    }
    return SIZE_MAX;
}

// Level and RMS of the tone as medians over ten windows of 0.1 s from `at` (waiting for
// them): a dropout under a loaded machine touches a window or two, not the median.
struct Level {
    double amplitude = 0, rms = 0;
};
Level median_level(support::Capture& cap, size_t at, double freq) {
    const size_t win = cap.rate() / 10;
    if (!cap.wait_for(at + 10 * win)) return {};
    auto all = cap.samples();
    std::vector<double> amps, rmss;
    for (size_t w = 0; w < 10; ++w) {
        std::vector<float> part(all.begin() + std::ptrdiff_t(at + w * win),
                                all.begin() + std::ptrdiff_t(at + (w + 1) * win));
        amps.push_back(amplitude_at(part, freq, cap.rate()));
        rmss.push_back(rms(part));
    }
    std::sort(amps.begin(), amps.end());
    std::sort(rmss.begin(), rmss.end());
    return {amps[5], rmss[5]};
}

struct Records {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Stats> list;
    StatsCallback callback() {
        return [this](const Stats& s) {
            std::lock_guard lk(mu);
            list.push_back(s);
            cv.notify_all();
        };
    }
    bool wait_for(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return list.size() >= n; });
    }
    size_t size() {
        std::lock_guard lk(mu);
        return list.size();
    }
};

class EngineOnServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        server.null_sink("micsink", "Mic Feed", {"rate=48000", "channels=1", "format=float32le"});
        mic_module = server.remap_source("mic", "micsink.monitor", "Test Mic");
        server.null_sink("spk", "Speakers", {"rate=48000", "channels=2", "format=float32le"});
        tone = std::make_unique<support::Player>("micsink", 48000, [ph = 0.0]() mutable {
            float v = float(0.5 * std::sin(ph));
            ph += 2 * std::numbers::pi * 440 / 48000;
            return v;
        });
        ASSERT_EQ(tone->error(), "");
    }
    StartOptions options(float gain = 1.0f) {
        StartOptions o;
        o.input = "pulseaudio:mic";
        o.output = "pulseaudio:spk";
        o.gain = gain;
        return o;
    }
    support::PulseServer server;
    uint32_t mic_module = 0;
    std::unique_ptr<support::Player> tone;
};

TEST_F(EngineOnServer, CarriesTheToneThroughAndStopsCleanly) {
    tone.reset(); // counted without the test's own player
    // The worker's speech gate loads ONNX Runtime, whose own thread lives as long as the
    // process; load it first so that only the engine's threads are counted.
    (void)platform::onnx::load();
    const size_t threads_before = thread_count();
    tone = std::make_unique<support::Player>("micsink", 48000, [ph = 0.0]() mutable {
        float v = float(0.5 * std::sin(ph));
        ph += 2 * std::numbers::pi * 440 / 48000;
        return v;
    });
    auto out = std::make_unique<support::Capture>("spk.monitor");
    ASSERT_EQ(out->error(), "");
    Records rec;
    size_t first_voiced = 0;
    {
        auto e = Engine::start(options(0.5f), rec.callback());
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->shared().out_rate.load(), 48000u);
        // A fresh null sink renders its first two seconds in one go, so the voice shows up
        // on the monitor only after that; judge half a second of steady tone.
        first_voiced = steady_tone_start(*out);
        ASSERT_NE(first_voiced, SIZE_MAX);
        ASSERT_TRUE(out->wait_for(first_voiced + 48000)); // one second more while running
        ASSERT_TRUE(rec.wait_for(5));
    }
    // The handle is gone: the final record was the last one delivered.
    std::vector<Stats> list;
    {
        std::lock_guard lk(rec.mu);
        list = rec.list;
    }
    ASSERT_GE(list.size(), 6u);
    EXPECT_FALSE(list.back().running);
    EXPECT_EQ(list.back().inputName, "");
    EXPECT_FALSE(list.back().aecErlDb);
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        EXPECT_TRUE(list[i].running);
        EXPECT_EQ(list[i].inputName, "Test Mic");
        EXPECT_EQ(list[i].outputName, "Speakers");
        EXPECT_GT(list[i].latencyMs, 0.0f);
        EXPECT_EQ(list[i].chunkMs, 13.0f);
        EXPECT_LE(list[i].inHistory.size(), 96u);
    }
    EXPECT_FALSE(list[list.size() - 2].inHistory.empty());

    // The source plays at 0.5; a gain of 0.5 gives 0.25 at 440 Hz and almost nothing else.
    Level level = median_level(*out, first_voiced, 440);
    EXPECT_NEAR(level.amplitude, 0.25, 0.01);
    EXPECT_NEAR(level.rms, 0.25 / std::sqrt(2.0), 0.01);

    out.reset();
    tone.reset();
    // No stream of ours is left on the server, and no thread of ours in the process.
    // (Clients' streams are the protocol-native ones; the remap module keeps its own.)
    EXPECT_EQ(server.pactl({"list", "short", "sink-inputs"}).find("protocol-native"),
              std::string::npos);
    EXPECT_EQ(server.pactl({"list", "short", "source-outputs"}).find("protocol-native"),
              std::string::npos);
    EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(EngineOnServer, AStopRightAfterTheStartSendsOnlyTheFinalRecord) {
    Records rec;
    {
        auto e = Engine::start(options(), rec.callback());
        ASSERT_TRUE(e) << e.error();
        // Destroyed at once: the control thread's first wait ends with the stop message.
    }
    // Whatever ran before the stop, the last record is the final one, exactly once.
    std::lock_guard lk(rec.mu);
    ASSERT_FALSE(rec.list.empty());
    EXPECT_FALSE(rec.list.back().running);
    size_t finals = 0;
    for (const auto& s : rec.list)
        finals += !s.running;
    EXPECT_EQ(finals, 1u);
}

// Standard error of the process, captured into a file while it lives.
class StderrFile {
public:
    StderrFile() {
        char path[] = "/tmp/bc-stderr-XXXXXX";
        fd_ = mkstemp(path);
        path_ = path;
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrFile() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

// Losing a device while the engine runs is one error line of its stream, and the engine
// keeps publishing; stopping it afterwards still ends with the final record.
TEST_F(EngineOnServer, LosingADeviceIsLoggedAndTheEngineRunsOn) {
    struct Case {
        bool mic;
        const char* line;
    };
    for (auto c : {Case{true, "background error in input_stream: "},
                   Case{false, "background error in output_stream: "}}) {
        support::PulseServer own;
        ASSERT_EQ(own.error(), "");
        own.null_sink("micsink", "Mic Feed", {"rate=48000", "channels=1"});
        uint32_t mic = own.remap_source("mic", "micsink.monitor", "Test Mic");
        uint32_t spk = own.null_sink("spk", "Speakers", {"rate=48000", "channels=2"});
        Records rec;
        std::string log;
        {
            StderrFile err;
            auto e = Engine::start(options(), rec.callback());
            ASSERT_TRUE(e) << e.error();
            ASSERT_TRUE(rec.wait_for(2));
            own.unload(c.mic ? mic : spk);
            // The error arrives on the stream's own thread; wait for it, bounded.
            for (int i = 0; i < 2000 && err.text().find(c.line) == std::string::npos; ++i)
                rec.wait_for(rec.size() + 1);
            EXPECT_TRUE(rec.wait_for(rec.size() + 3)); // records keep coming
            e = std::unexpected(
                StartError{StartReason::other, "stopped"}); // stop it while stderr is captured
            log = err.text();
        }
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        std::lock_guard lk(rec.mu);
        EXPECT_FALSE(rec.list.back().running);
    }
}

// While a device is away the figures say so: no input level once the microphone is gone, a
// dropout count that keeps growing for either side; a stop and a start bring the voice back
// once the device is back.
TEST_F(EngineOnServer, ALostDeviceShowsInTheFiguresAndARestartBringsTheVoiceBack) {
    for (bool mic : {true, false}) {
        SCOPED_TRACE(mic ? "microphone" : "output");
        support::PulseServer own;
        ASSERT_EQ(own.error(), "");
        const std::vector<std::string> mono = {"rate=48000", "channels=1"};
        own.null_sink("micsink", "Mic Feed", mono);
        uint32_t mic_mod = own.remap_source("mic", "micsink.monitor", "Test Mic");
        uint32_t spk_mod = own.null_sink("spk", "Speakers", {"rate=48000", "channels=2"});
        auto feed = std::make_unique<support::Player>("micsink", 48000, [ph = 0.0]() mutable {
            float v = float(0.5 * std::sin(ph));
            ph += 2 * std::numbers::pi * 440 / 48000;
            return v;
        });
        ASSERT_EQ(feed->error(), "");
        auto in_level = [](const Stats& s) {
            return s.inHistory.empty() ? 0.0f : s.inHistory.back();
        };
        auto out_level = [](const Stats& s) {
            return s.outHistory.empty() ? 0.0f : s.outHistory.back();
        };
        // Waits, for at most `records` records, until one satisfies pred; its index or -1.
        auto wait = [](Records& rec, size_t from, size_t records, auto pred) -> long {
            for (size_t n = from + 1; n <= from + records; ++n) {
                if (!rec.wait_for(n)) return -1;
                std::lock_guard lk(rec.mu);
                if (pred(rec.list[n - 1])) return long(n - 1);
            }
            return -1;
        };
        Records rec;
        std::string log;
        {
            StderrFile err;
            auto e = Engine::start(options(), rec.callback());
            ASSERT_TRUE(e) << e.error();
            // The tone reaches the engine and, for the speaker's case, is heard.
            long heard = wait(rec, 0, 300, [&](const Stats& s) {
                return in_level(s) > 0.2f && (mic || out_level(s) > 0.1f);
            });
            ASSERT_GE(heard, 0) << "the tone reaches the engine";
            const uint32_t before = rec.list[size_t(heard)].dropouts;
            own.unload(mic ? mic_mod : spk_mod);
            const size_t at = rec.size();
            if (mic) {
                // About 1 s of records: the level falls to nothing.
                EXPECT_GE(wait(rec, at, 30, [&](const Stats& s) { return in_level(s) == 0.0f; }),
                          0);
            } else {
                // The voice still reaches the engine, but nothing is heard: within about 1 s
                // the output meter falls to nothing and stays there.
                long quiet =
                    wait(rec, at, 30, [&](const Stats& s) { return out_level(s) == 0.0f; });
                ASSERT_GE(quiet, 0) << "the output meter still moves";
                for (size_t n = size_t(quiet) + 2; n <= size_t(quiet) + 11; ++n) {
                    ASSERT_TRUE(rec.wait_for(n));
                    std::lock_guard lk(rec.mu);
                    EXPECT_EQ(out_level(rec.list[n - 1]), 0.0f) << "record " << n - 1;
                    EXPECT_GT(in_level(rec.list[n - 1]), 0.2f) << "the microphone is still heard";
                }
            }
            long grown =
                wait(rec, at, 90, [&](const Stats& s) { return s.dropouts >= before + 2; });
            EXPECT_GE(grown, 0) << "the lost stream shows as a growing dropout count";
            e = std::unexpected(StartError{StartReason::other, "stopped"});
            log = err.text();
        }
        const std::string line =
            mic ? "background error in input_stream: " : "background error in output_stream: ";
        size_t lines = 0;
        for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << "one line for the failure:\n" << log;

        // The device is back: a new start carries the tone again.
        if (mic)
            own.remap_source("mic", "micsink.monitor", "Test Mic");
        else
            own.null_sink("spk", "Speakers", {"rate=48000", "channels=2"});
        support::Capture out("spk.monitor");
        ASSERT_EQ(out.error(), "");
        Records again;
        auto e = Engine::start(options(), again.callback());
        ASSERT_TRUE(e) << e.error();
        EXPECT_GE(wait(again, 0, 300, [&](const Stats& s) { return in_level(s) > 0.2f; }), 0);
        EXPECT_NE(steady_tone_start(out), SIZE_MAX) << "the voice is heard again";
    }
}

} // namespace

namespace {

// The same path over other device formats, rates and channel counts: the input's frames
// are averaged, the output's channels all carry the voice, rates are converted both ways.
struct Formats {
    const char* mic_format;
    int mic_rate, mic_channels;
    const char* spk_format;
    int spk_rate, spk_channels;
};

class EngineFormats : public ::testing::TestWithParam<Formats> {};

TEST_P(EngineFormats, CarryTheToneAtItsLevel) {
    const Formats f = GetParam();
    support::PulseServer server;
    ASSERT_EQ(server.error(), "");
    auto spec = [](const char* fmt, int rate, int ch) {
        return std::vector<std::string>{std::string("format=") + fmt,
                                        "rate=" + std::to_string(rate),
                                        "channels=" + std::to_string(ch)};
    };
    server.null_sink("micsink", "Mic Feed", spec(f.mic_format, f.mic_rate, f.mic_channels));
    auto remap = spec(f.mic_format, f.mic_rate, f.mic_channels);
    remap.insert(remap.end(), {"master=micsink.monitor", "source_name=mic",
                               "source_properties=\"device.description='Test Mic'\""});
    server.load("module-remap-source", remap);
    server.null_sink("spk", "Speakers", spec(f.spk_format, f.spk_rate, f.spk_channels));
    support::Player tone("micsink", 48000, [ph = 0.0]() mutable {
        float v = float(0.5 * std::sin(ph));
        ph += 2 * std::numbers::pi * 440 / 48000;
        return v;
    });
    ASSERT_EQ(tone.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");
    StartOptions o;
    o.input = "pulseaudio:mic";
    o.output = "pulseaudio:spk";
    o.gain = 0.5f;
    auto e = Engine::start(std::move(o), [](const Stats&) {});
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->shared().out_rate.load(), uint32_t(f.spk_rate));
    ASSERT_NE(steady_tone_start(out), SIZE_MAX);
    // On a loaded machine the first second of playing may break up while the playout margin
    // grows: measure a second in which the engine counted no dropout.
    size_t at = SIZE_MAX;
    for (int tries = 0; tries < 15 && at == SIZE_MAX; ++tries) {
        const uint32_t before = e->shared().dropouts.load();
        const size_t from = out.samples().size();
        ASSERT_TRUE(out.wait_for(from + out.rate()));
        if (e->shared().dropouts.load() == before) at = from;
    }
    ASSERT_NE(at, SIZE_MAX) << "playback never settled";
    EXPECT_NEAR(median_level(out, at, 440).amplitude, 0.25, 0.015);
}

INSTANTIATE_TEST_SUITE_P(Devices, EngineFormats,
                         ::testing::Values(Formats{"s16le", 44100, 2, "s32le", 48000, 1},
                                           Formats{"s24-32le", 48000, 1, "float32le", 48000, 2},
                                           Formats{"float32le", 48000, 1, "u8", 44100, 2},
                                           Formats{"float32le", 96000, 2, "s24le", 22050, 2}));

} // namespace
