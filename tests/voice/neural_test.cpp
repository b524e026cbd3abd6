// The AI voice path with the designed networks: hop sizes, the pitch move, reset, the threaded
// decoder, the streaming model, offline rendering and the envelope a low voice keeps.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "tests/voice/measure.hpp"
#include "tests/voice/nets.hpp"
#include "voice/load.hpp"
#include "voice/model_file.hpp"

using namespace voice;

namespace {

std::vector<float> sine(double hz, double seconds, uint32_t rate = 16000, float amp = 0.3f) {
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = amp * static_cast<float>(std::sin(2 * M_PI * hz * double(i) / rate));
    return x;
}

// A voice-like tone: a band-limited sawtooth, every harmonic below 4 kHz.
std::vector<float> buzz(double hz, double seconds, uint32_t rate = 16000, float amp = 0.3f) {
    std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
    for (int h = 1; h * hz < 4000; ++h)
        for (size_t i = 0; i < x.size(); ++i)
            x[i] +=
                amp / float(h) * static_cast<float>(std::sin(2 * M_PI * h * hz * double(i) / rate));
    return x;
}

// The networks of the test voice as a NeuralVoice with the given thread budget.
std::unique_ptr<NeuralVoice> make_voice(unsigned threads) {
    auto vf = nets::voice_file();
    const auto& n = vf.raw["neural"];
    const auto& s = n["spec"];
    NeuralSpec spec;
    spec.phone_dim = s["phone_dim"];
    spec.pitch_bins = s["pitch_bins"];
    spec.pitch_bins_per_octave = s["pitch_bins_per_octave"];
    spec.bands = s["bands"];
    spec.phone_window = s["phone_window"];
    spec.pitch_window = s["pitch_window"];
    auto load = [&](const char* key, NetTensors t) {
        auto bytes = read_model(nets::dir().string(), n[key].get<std::string>());
        return std::move(*load_network(*bytes, t.inputs, t.outputs));
    };
    NeuralVoice::Networks nw{load("phone", phone_tensors(spec)), load("pitch", pitch_tensors(spec)),
                             load("decoder", decoder_tensors(spec))};
    return std::move(*NeuralVoice::create(std::move(nw), spec, 440.0f, false, threads));
}

std::vector<float> run(NeuralVoice& v, const std::vector<float>& x) {
    std::vector<float> y;
    for (size_t at = 0; at + 160 <= x.size(); at += 160) {
        auto r = v.process(std::span(x).subspan(at, 160));
        EXPECT_TRUE(r) << r.error();
        y.insert(y.end(), v.out.begin(), v.out.end());
    }
    return y;
}

class Neural : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onnx_available()) GTEST_SKIP() << "ONNX Runtime isn't available";
        ASSERT_FALSE(nets::dir().empty()) << "the network tool failed";
    }
};

TEST_F(Neural, WholeHopsOnly) {
    auto v = make_voice(1);
    std::vector<float> x(480, 0.1f);
    struct Case {
        size_t in;
        bool ok;
        size_t out;
    } cases[] = {
        {160, true, 240}, {320, true, 480}, {480, true, 720}, {100, false, 0}, {0, true, 0}};
    for (auto c : cases) {
        auto r = v->process(std::span(x).first(c.in));
        EXPECT_EQ(r.has_value(), c.ok) << c.in;
        if (c.ok)
            EXPECT_EQ(v->out.size(), c.out) << c.in;
        else
            EXPECT_EQ(r.error(), "expected a multiple of 160 samples, got 100");
    }
}

TEST_F(Neural, MovesThePitchToTheTarget) {
    auto v = make_voice(1);
    auto y = run(*v, buzz(220, 1.5));
    ASSERT_EQ(y.size(), 1.5 * 24000);
    std::vector<float> tail(y.end() - 12000, y.end());
    double f0 = measure::median(measure::pitches(tail, 24000, 100, 900));
    EXPECT_NEAR(f0, 440.0, 440.0 * 0.01);
    ASSERT_TRUE(v->speaker().log2);
    EXPECT_NEAR(std::exp2(*v->speaker().log2), 220.0, 220.0 * 0.015);
}

TEST_F(Neural, ResetGivesTheSameOutputAgain) {
    auto v = make_voice(1);
    auto x = sine(180, 0.4);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] *= float(i % 3000) / 3000.0f; // something that changes
    auto first = run(*v, x);
    v->reset();
    EXPECT_TRUE(v->pitch_track.empty());
    auto second = run(*v, x);
    EXPECT_EQ(first, second);
}

TEST_F(Neural, VoicingStartsAndStopsWithTheEnvelope) {
    // Silence, a vowel-like buzz, a hiss like an "s", silence. The rendered output is shifted
    // back by the delay the voice reports, so if that delay left out the wait for the pitch,
    // or the pitch came later than the envelope, voicing would start late and buzz into the
    // hiss.
    std::vector<float> x(static_cast<size_t>(0.3 * 16000), 0.0f);
    auto vowel = buzz(150, 0.4);
    x.insert(x.end(), vowel.begin(), vowel.end());
    uint32_t seed = 1;
    for (int i = 0; i < 0.25 * 16000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        x.push_back(0.1f * (float(seed >> 8) / float(1u << 24) - 0.5f));
    }
    x.resize(x.size() + 0.3 * 16000, 0.0f);
    auto vf = nets::voice_file();
    for (unsigned threads : {1u, 2u}) {
        auto c = std::move(*load_voice(vf, nets::dir(), 1, {}, false)->converter);
        if (threads == 2) {
            setenv("BRINDLECAST_THREADS", "2", 1);
            c = std::move(*load_voice(vf, nets::dir(), 1, {}, true)->converter);
            unsetenv("BRINDLECAST_THREADS");
            ASSERT_TRUE(c.neural()->threaded());
        }
        auto y = converter::render_offline(c, x, 16000);
        ASSERT_TRUE(y) << y.error();
        auto voiced = [](const std::vector<float>& s, double rate) {
            std::vector<int> v;
            size_t n = static_cast<size_t>(rate * 0.03), step = static_cast<size_t>(rate * 0.01);
            for (size_t at = 0; at + n <= s.size(); at += step)
                v.push_back(measure::frame_pitch(s.data() + at, n, rate, 100, 900) ? 1 : 0);
            return v;
        };
        auto a = voiced(x, 16000), b = voiced(*y, 24000);
        auto first = [](const std::vector<int>& v) {
            return long(std::find(v.begin(), v.end(), 1) - v.begin());
        };
        auto last = [](const std::vector<int>& v) {
            return long(v.rend() - std::find(v.rbegin(), v.rend(), 1));
        };
        EXPECT_NEAR(first(b), first(a), 1) << threads << " threads: voicing starts (10 ms frames)";
        // The envelope's own 25 ms window spreads the vowel's last loud frame by about a frame;
        // a pitch that lagged the envelope would buzz two to five frames further into the hiss.
        EXPECT_GE(last(b), last(a) - 1) << threads << " threads: voicing stops (10 ms frames)";
        EXPECT_LE(last(b), last(a) + 2) << threads << " threads: voicing stops (10 ms frames)";
    }
}

TEST_F(Neural, ResynthesisKeepsTheValleyAfterALowVoicesFirstResonance) {
    // A low 125 Hz voice through two narrow resonances (625 and 1625 Hz): two harmonics above
    // the first, its harmonics are 16 dB down, and a recogniser hears the vowel by that
    // shape. An envelope taken on bands much wider than the harmonics' spacing fills the
    // valley from the resonance (bands twice as wide kept only 10 of the 16 dB).
    const double rate = 16000;
    std::vector<float> x(static_cast<size_t>(rate), 0.0f);
    for (size_t i = 0; i < x.size(); i += 128)
        x[i] = 1.0f;
    for (auto [hz, bw] : {std::pair{625.0, 80.0}, std::pair{1625.0, 120.0}}) {
        double r = std::exp(-M_PI * bw / rate), a1 = 2 * r * std::cos(2 * M_PI * hz / rate),
               a2 = -r * r, y1 = 0, y2 = 0;
        for (float& v : x) {
            double y0 = (1 - r) * v + a1 * y1 + a2 * y2;
            y2 = y1, y1 = y0, v = static_cast<float>(y0);
        }
    }
    float top = 0;
    for (float v : x)
        top = std::max(top, std::fabs(v));
    for (float& v : x)
        v *= 0.3f / top;

    auto c = std::move(*load_voice(nets::voice_file(), nets::dir(), 1, {}, false)->converter);
    c.neural()->target_f0 = 0; // the pitch stays: only what resynthesis does is measured
    auto y = converter::render_offline(c, x, 16000);
    ASSERT_TRUE(y) << y.error();

    // Level in dB of harmonic h over the middle half second: the strongest Hann-windowed
    // probe within 2 % of h times 125 Hz, since the output's pitch is the nearest pitch bin.
    auto level = [](const std::vector<float>& s, double fs, int h) {
        size_t from = static_cast<size_t>(0.25 * fs), n = static_cast<size_t>(0.5 * fs);
        double best = 0;
        for (double hz = 122.5 * h; hz <= 127.5 * h; hz += 0.5) {
            double w = 2 * M_PI * hz / fs, cw = 2 * std::cos(w), s1 = 0, s2 = 0;
            for (size_t i = 0; i < n; ++i) {
                double win = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
                double s0 = win * s[from + i] + cw * s1 - s2;
                s2 = s1, s1 = s0;
            }
            best = std::max(best, s1 * s1 + s2 * s2 - cw * s1 * s2);
        }
        return 10 * std::log10(best / (fs * fs) + 1e-20);
    };
    double in_depth = level(x, rate, 5) - level(x, rate, 7);
    double out_depth = level(*y, 24000, 5) - level(*y, 24000, 7);
    EXPECT_GT(out_depth, in_depth - 4)
        << "the valley after the first resonance is filled: " << in_depth << " dB in, " << out_depth
        << " dB out";
}

TEST_F(Neural, ThreadedIsInlineOneHopLater) {
    auto x = sine(150, 0.5);
    auto inline_out = run(*make_voice(1), x);
    for (unsigned threads : {2u, 3u}) {
        auto v = make_voice(threads);
        ASSERT_TRUE(v->threaded());
        auto y = run(*v, x);
        ASSERT_EQ(y.size(), inline_out.size());
        for (size_t i = 0; i < 240; ++i)
            ASSERT_EQ(y[i], 0.0f);
        std::vector<float> shifted(y.begin() + 240, y.end()),
            head(inline_out.begin(), inline_out.end() - 240);
        EXPECT_EQ(shifted, head) << threads << " threads";
        // And after a reset mid-stream, the stale result of the last job is dropped.
        v->reset();
        auto again = run(*v, x);
        EXPECT_EQ(again, y) << threads << " threads";
    }
}

TEST_F(Neural, StoppedThreadIsAnError) {
    auto v = make_voice(2);
    std::vector<float> x(160, 0.0f);
    ASSERT_TRUE(v->process(x));
    // The decoder belongs to the thread: decoding inline beside it is refused, not raced.
    DecJob job;
    job.phone.assign(32, -6.0f);
    auto d = v->decode(job);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "the decoder runs on the voice's thread");
    v->worker->close();
    auto r = v->process(x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the network's thread has stopped");
}

TEST_F(Neural, VocodeFrameGlidesAlongTheTrack) {
    // The say pipeline's use: reset, fill the track, decode inline, vocode.
    auto v = make_voice(1);
    v->reset();
    v->pitch_track = {200.0f, 200.0f, 300.0f};
    DecJob job;
    job.phone.assign(32, -6.0f);
    job.bin = 1;
    job.side = {-1.0f, 1.0f, -2.0f, 0.3f};
    auto r = v->decode(job);
    ASSERT_TRUE(r && *r);
    v->vocode_frame(**r);
    v->vocode_frame(**r);
    ASSERT_EQ(v->out.size(), 480u);
    std::vector<float> second(v->out.begin() + 240, v->out.end());
    // The second frame glides 200 -> 300 Hz: more zero crossings in its second half.
    auto crossings = [&](size_t a, size_t b) {
        int n = 0;
        for (size_t i = a + 1; i < b; ++i)
            n += (second[i - 1] < 0) != (second[i] < 0);
        return n;
    };
    EXPECT_GT(crossings(120, 240), crossings(0, 120));
}

TEST_F(Neural, LiveVoicePublishesWhatItLearnt) {
    neural::publish(Speaker{});
    auto vf = nets::voice_file();
    {
        auto offline = load_voice(vf, nets::dir(), 1, {}, false);
        ASSERT_TRUE(offline) << offline.error();
        auto& c = *offline->converter;
        auto x = buzz(200, 1.0);
        for (size_t at = 0; at < x.size(); at += 160)
            ASSERT_TRUE(c.process(std::span(x).subspan(at, 160)));
    }
    EXPECT_FALSE(neural::speaker().log2);
    {
        auto live = load_voice(vf, nets::dir(), 1, {}, true);
        ASSERT_TRUE(live) << live.error();
        auto& c = *live->converter;
        auto x = buzz(200, 1.0);
        for (size_t at = 0; at < x.size(); at += 160)
            ASSERT_TRUE(c.process(std::span(x).subspan(at, 160)));
    }
    auto s = neural::speaker();
    ASSERT_TRUE(s.log2);
    EXPECT_NEAR(std::exp2(*s.log2), 200.0, 200.0 * 0.015); // within a bin
    EXPECT_GT(s.voiced, 50);
    neural::publish(Speaker{});
}

TEST_F(Neural, StreamingModel) {
    auto bytes = read_model(nets::dir().string(), "stream_q1.onnx");
    auto m = make_model(*bytes, 320, 320, 48000, 0, {1});
    ASSERT_TRUE(m) << m.error();
    std::vector<float> x(640);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i) / 1024.0f;
    ASSERT_TRUE(m->process(std::span(x).first(320)));
    ASSERT_EQ(m->output().size(), 960u);
    EXPECT_EQ(m->output()[3 * 5 + 1], x[5]);
    ASSERT_TRUE(m->process(std::span(x).subspan(320, 320)));
    EXPECT_EQ(m->output()[0], x[320] + 1.0f); // the state counted one step
    ASSERT_TRUE(m->process(x));               // two hops at once
    EXPECT_EQ(m->output().size(), 1920u);
    m->reset();
    ASSERT_TRUE(m->process(std::span(x).first(320)));
    EXPECT_EQ(m->output()[0], x[0]);
    auto bad = m->process(std::span(x).first(100));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "expected a multiple of 320 samples, got 100");
}

TEST_F(Neural, RenderOfflineLengths) {
    auto vf = nets::voice_file();
    auto neural = std::move(*load_voice(vf, nets::dir(), 1, {}, false)->converter);
    auto stream = std::move(
        *make_model(*read_model(nets::dir().string(), "stream_q1.onnx"), 320, 320, 48000, 0, {1}));
    Converter effects(Converter::Effects{fx::FxChain::create(fx::FxList{})});
    struct Case {
        Converter* c;
        size_t in;
        uint32_t rate;
        size_t out;
    } cases[] = {
        {&neural, 22050, 22050, 24000}, {&neural, 16000, 16000, 24000},
        {&neural, 1000, 44100, 544},    {&effects, 22050, 22050, 48000},
        {&effects, 7, 48000, 7},        {&stream, 22050, 22050, 48000},
        {&neural, 0, 16000, 0},
    };
    for (auto& c : cases) {
        auto x = sine(200, double(c.in) / c.rate, c.rate);
        x.resize(c.in);
        auto y = converter::render_offline(*c.c, x, c.rate);
        ASSERT_TRUE(y) << y.error();
        EXPECT_EQ(y->size(), c.out) << c.in << " at " << c.rate;
        auto again = converter::render_offline(*c.c, x, c.rate);
        EXPECT_EQ(*y, *again) << "a render starts from a reset";
    }
}

} // namespace
