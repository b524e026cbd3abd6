// The worker in a live engine on the private sound server: spoken words with low noise
// between them as the microphone, an effect chain as the converter, the echo canceller and the
// speech gate on the real detector. The output sink's monitor must carry the words and be
// silent between them; with the gate switched off the noise comes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sndfile.h>
#include <unistd.h>

#include "app/error_log.hpp"
#include "app/lib.hpp"
#include "dsp/resample.hpp"
#include "engine/converter_slot.hpp"
#include "engine/engine.hpp"
#include "fx/fx.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/pulse.hpp"
#include "voice/engine_converter.hpp"

namespace {

using namespace engine;
constexpr uint32_t RATE = 48000;

// A short phrase spoken by espeak-ng, at 48 kHz with its peak at 0.5; empty when the tools fail.
std::vector<float> phrase() {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("bc_worker_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path wav = dir / "phrase.wav";
    std::vector<float> x;
    uint32_t rate = 0;
    if (support::run({"espeak-ng", "-w", wav.string(), "Hello there, this is a test."}).status ==
        0) {
        SF_INFO info{};
        if (SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info)) {
            x.resize(size_t(info.frames) * size_t(info.channels));
            sf_readf_float(f, x.data(), info.frames);
            sf_close(f);
            rate = uint32_t(info.samplerate);
        }
    }
    fs::remove_all(dir);
    if (x.empty()) return x;
    std::vector<float> y;
    dsp::Resampler rs(rate, RATE);
    rs.process(x, y);
    // espeak pads with silence: keep only the voiced part.
    auto loud = [](float v) { return std::fabs(v) > 0.01f; };
    auto b = std::find_if(y.begin(), y.end(), loud);
    auto e = std::find_if(y.rbegin(), y.rend(), loud).base();
    std::vector<float> v(b, e);
    float peak = 0;
    for (float s : v)
        peak = std::max(peak, std::fabs(s));
    for (float& s : v)
        s *= 0.5f / peak;
    return v;
}

// The microphone's script: noise, the phrase, two seconds of noise, the phrase, noise forever.
class Script {
public:
    Script(std::vector<float> words, double lead_s, double gap_s)
        : words_(std::move(words)), lead_(size_t(lead_s * RATE)), gap_(size_t(gap_s * RATE)) {}
    size_t first() const { return lead_; }
    size_t second() const { return lead_ + words_.size() + gap_; }
    size_t end() const { return second() + words_.size(); }
    size_t words() const { return words_.size(); }
    float next() {
        size_t i = at_++;
        float v = noise();
        if (i >= first() && i < first() + words_.size()) v += words_[i - first()];
        if (i >= second() && i < end()) v += words_[i - second()];
        return v;
    }

private:
    float noise() { // uniform in +-0.004
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return (float(s_) / 4294967296.0f - 0.5f) * 0.008f;
    }
    std::vector<float> words_;
    size_t lead_, gap_, at_ = 0;
    uint32_t s_ = 2463534242u;
};

// Peak of each 20 ms window.
std::vector<float> window_peaks(const std::vector<float>& x) {
    const size_t w = RATE / 50;
    std::vector<float> p;
    for (size_t at = 0; at + w <= x.size(); at += w) {
        float m = 0;
        for (size_t k = at; k < at + w; ++k)
            m = std::max(m, std::fabs(x[k]));
        p.push_back(m);
    }
    return p;
}

struct Span {
    size_t begin, end; // window indices
};
// Runs of loud windows (peak above `loud`), merging pauses shorter than `merge` windows.
std::vector<Span> loud_runs(const std::vector<float>& peaks, float loud, size_t merge) {
    std::vector<Span> runs;
    for (size_t i = 0; i < peaks.size(); ++i) {
        if (peaks[i] <= loud) continue;
        if (!runs.empty() && i - runs.back().end <= merge)
            runs.back().end = i + 1;
        else
            runs.push_back({i, i + 1});
    }
    return runs;
}

TEST(WorkerOnServer, GateSilencesTheNoiseBetweenWordsWithEchoCancellingAndEffects) {
    auto words = phrase();
    ASSERT_GT(words.size(), RATE / 2) << "espeak-ng gave no speech";

    support::PulseServer server;
    ASSERT_EQ(server.error(), "");
    server.null_sink("micsink", "Mic Feed", {"rate=48000", "channels=1", "format=float32le"});
    server.remap_source("mic", "micsink.monitor", "Test Mic");
    server.null_sink("spk", "Speakers", {"rate=48000", "channels=1", "format=float32le"});

    // A fresh null sink hands its first two seconds over at once; the lead covers that.
    auto script = std::make_shared<Script>(words, 3.0, 2.0);
    support::Player player("micsink", RATE, [script] { return script->next(); });
    ASSERT_EQ(player.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");
    ASSERT_EQ(out.rate(), RATE);

    std::mutex mu;
    std::vector<Stats> records;
    StartOptions o;
    o.input = "pulseaudio:mic";
    o.output = "pulseaudio:spk";
    o.echo = true;
    o.gain = 1.0f;
    o.converter =
        voice::effects_converter(fx::FxChain::create(fx::FxList{fx::FxSpec::Gain{-6.0f}}));
    auto e = Engine::start(std::move(o), [&](const Stats& s) {
        std::lock_guard lk(mu);
        records.push_back(s);
    });
    ASSERT_TRUE(e) << e.error();

    // The whole script and a second more, then the gate goes off for two seconds of noise.
    const size_t scripted = script->end() + RATE;
    ASSERT_TRUE(out.wait_for(scripted));
    e->shared().set_gate(GateSettings{false, 0.5f, 100});
    ASSERT_TRUE(out.wait_for(scripted + 2 * RATE));
    auto y = out.samples();
    {
        std::lock_guard lk(mu);
        ASSERT_FALSE(records.empty());
        const Stats& last = records.back();
        EXPECT_TRUE(last.aecOn);
        EXPECT_EQ(last.chunkMs, 85.0f / 16000.0f * 1000.0f);
        EXPECT_GT(last.gateOpenMs, 0u);
        EXPECT_GT(last.latencyMs, last.chunkMs);
    }
    EXPECT_TRUE(e->shared().aec_used.load());

    // Where the voice came out: two runs of speech as long as the phrase (pauses between
    // syllables up to 300 ms merged), apart by the gap less the gate's hold and fade.
    auto peaks = window_peaks(std::vector<float>(y.begin(), y.begin() + std::ptrdiff_t(scripted)));
    auto runs = loud_runs(peaks, 0.02f, 15);
    ASSERT_EQ(runs.size(), 2u) << "expected the phrase twice";
    const double phrase_windows = double(script->words()) / (RATE / 50);
    for (const Span& r : runs)
        EXPECT_NEAR(double(r.end - r.begin), phrase_windows, 25)
            << "a phrase of " << phrase_windows << " windows";

    // Between the phrases, after the hold and fade, the noise (at the converter's gain a peak
    // of about 0.002) is gone.
    size_t quiet = 0, longest = 0;
    for (size_t i = runs[0].end; i < runs[1].begin; ++i) {
        quiet = peaks[i] < 0.0005f ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
    }
    EXPECT_GE(longest, 60u) << "at least 1.2 s of the 2 s gap silenced";

    // With the gate off, the same noise is heard.
    auto tail = window_peaks(std::vector<float>(y.end() - std::ptrdiff_t(RATE), y.end()));
    size_t noisy =
        size_t(std::count_if(tail.begin(), tail.end(), [](float p) { return p > 0.001f; }));
    EXPECT_GT(noisy, tail.size() * 9 / 10);
}

// A voice that fails on every chunk.
class Broken final : public Converter {
public:
    Kind kind() const noexcept override { return Kind::neural; }
    size_t chunk() const noexcept override { return 160; }
    uint32_t output_rate() const noexcept override { return 24000; }
    std::expected<void, std::string> process(std::span<const float>) override {
        return std::unexpected(std::string("the voice broke"));
    }
    void reset() override {}
    std::span<const float> output() const noexcept override { return {}; }
};

TEST(WorkerOnServer, FailingVoiceIsReportedOnceAndTheMicrophoneIsHeard) {
    app::install_reporting();
    app::reset_error_log();
    std::mutex mu;
    std::condition_variable cv;
    int reports = 0;
    app::ErrorLogSeams seams;
    seams.start_thread = [&](std::function<void()>) {
        std::lock_guard lk(mu);
        ++reports;
        cv.notify_all();
        return true;
    };
    app::set_error_log_seams(seams);

    support::PulseServer server;
    ASSERT_EQ(server.error(), "");
    server.null_sink("micsink", "Mic Feed", {"rate=48000", "channels=1", "format=float32le"});
    server.remap_source("mic", "micsink.monitor", "Test Mic");
    server.null_sink("spk", "Speakers", {"rate=48000", "channels=1", "format=float32le"});
    support::Player player("micsink", RATE, [ph = 0.0]() mutable {
        float v = float(0.4 * std::sin(ph));
        ph += 2 * 3.14159265358979 * 300 / RATE;
        return v;
    });
    ASSERT_EQ(player.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");

    StartOptions o;
    o.input = "pulseaudio:mic";
    o.output = "pulseaudio:spk";
    o.converter = std::make_unique<Broken>();
    auto e = Engine::start(std::move(o), [](const Stats&) {});
    ASSERT_TRUE(e) << e.error();
    // The first second of the capture is the sink's start-up burst; the tone follows.
    ASSERT_TRUE(out.wait_for(4 * RATE));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return reports > 0; }));
    }
    auto y = out.samples();
    auto peaks = window_peaks(std::vector<float>(y.end() - std::ptrdiff_t(RATE), y.end()));
    size_t heard =
        size_t(std::count_if(peaks.begin(), peaks.end(), [](float p) { return p > 0.3f; }));
    EXPECT_GT(heard, peaks.size() * 9 / 10) << "the unconverted microphone comes through";
    EXPECT_EQ(e->shared().chunks.load(), 0u);
    e = std::unexpected(StartError{StartReason::other, "stopped"}); // stops the engine
    std::lock_guard lk(mu);
    EXPECT_EQ(reports, 1) << "the error log sends one report for the repeated failure";
    app::set_error_log_seams({});
    app::reset_error_log();
}

} // namespace
