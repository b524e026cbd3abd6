// The real page in the real program: the user turns their own voice on, moves two Mixer
// controls and hears each change in what the program plays, records a few seconds, finds the
// recording on the Recordings screen and plays it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double kTone = 440.0;

using support::peak;

// Power of one frequency over a stretch of samples (Goertzel).
double power_at(const std::vector<float>& x, size_t from, double hz, double rate) {
    const double w = 2.0 * M_PI * hz / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < x.size(); ++i) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(x.size() - from);
}

struct Spectrum {
    double level = 0;
    // The tone, its third harmonic, and the pair a 60 Hz ring splits the tone into.
    double tone = 0, third = 0, sidebands = 0;
};

// The newest quarter second of the output, after a fresh one has arrived.
Spectrum listen(support::Capture& cap) {
    Spectrum s;
    size_t n = cap.rate() / 4;
    if (!cap.wait_for(cap.samples().size() + n)) return s;
    auto x = cap.samples();
    size_t from = x.size() - n;
    double r = cap.rate();
    s.level = peak(x, from);
    s.tone = power_at(x, from, kTone, r);
    s.third = power_at(x, from, 3 * kTone, r);
    s.sidebands = power_at(x, from, kTone - 60, r) + power_at(x, from, kTone + 60, r);
    return s;
}

// Listens until `pred` holds for a quarter second of output; false after some 25 s of sound
// that never satisfies it.
template <class P> bool hear(support::Capture& cap, P pred, Spectrum* last = nullptr) {
    for (int i = 0; i < 100; ++i) {
        Spectrum s = listen(cap);
        if (last) *last = s;
        if (s.level > 0 && pred(s)) return true;
    }
    return false;
}

std::string shots() {
    fs::path dir = fs::path(BC_BINARY_DIR) / "test-results";
    fs::create_directories(dir);
    return dir.string();
}

std::string dump(const Spectrum& s) {
    char b[160];
    std::snprintf(b, sizeof b, "peak %.3f, 440 Hz %.2e, 1320 Hz %.2e, 380+500 Hz %.2e", s.level,
                  s.tone, s.third, s.sidebands);
    return b;
}

const char* const kPower = "document.querySelector('.power')";

// Sets a Mixer slider the way a drag ends.
std::string slide(const std::string& key, const std::string& value) {
    return "const s = document.querySelector('#mix-" + key + "'); s.value = '" + value +
           "'; s.dispatchEvent(new Event('input', { bubbles: true }));";
}

} // namespace

TEST(ProgramWindow, MixerChangesAreHeardAndTheRecordingPlaysBack) {
    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.speakers_and_mic();
    support::Player voice("mouth", 48000, [n = uint64_t(0)]() mutable {
        return float(0.5 * std::sin(2.0 * M_PI * kTone * double(n++ % 48000) / 48000.0));
    });
    ASSERT_EQ(voice.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");

    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=natural]')"))
        << app.output();
    // The user's own voice on the speakers, Auto-mute off (a tone is no speech), the Mixer open.
    app.run("localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('settings', JSON.stringify({ voiceId: 'natural', view: 'mixer',"
            " outputId: 'pulseaudio:spk', outputPicked: true, gate: { enabled: false } }));");
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('#mix-grit')"));

    app.click(".power");
    ASSERT_TRUE(app.wait_until(std::string(kPower) + ".getAttribute('aria-pressed') === 'true'"))
        << app.output();
    Spectrum s;
    ASSERT_TRUE(hear(
        out, [](const Spectrum& x) { return x.level > 0.1 && x.tone > 1000 * x.third; }, &s))
        << dump(s) << app.output();
    const double clean = s.third / s.tone;
    std::printf("unchanged: %s\n", dump(s).c_str());

    // Grit all the way: the drive's clipping adds the tone's odd harmonics.
    app.run(slide("grit", "1"));
    ASSERT_TRUE(app.wait_until(
        "document.querySelector('.slider[data-key=grit] output').textContent === '100%'"));
    EXPECT_TRUE(hear(
        out, [](const Spectrum& x) { return x.third > 0.01 * x.tone; }, &s))
        << dump(s);
    std::printf("grit 1: %s (third harmonic from %.1e to %.1e of the tone)\n", dump(s).c_str(),
                clean, s.third / s.tone);

    // Robot all the way: a 60 Hz ring splits the tone into 380 and 500 Hz.
    app.run(slide("robot", "1"));
    EXPECT_TRUE(hear(
        out, [](const Spectrum& x) { return x.sidebands > 5 * x.tone; }, &s))
        << dump(s);
    std::printf("robot 1: %s\n", dump(s).c_str());
    app.screenshot(shots() + "/program-mixer.png");

    // A recording of a few seconds.
    app.click(".record");
    ASSERT_TRUE(app.wait_until("document.querySelector('.elapsed')?.textContent === '0:02'"))
        << app.output();
    app.click(".record");
    ASSERT_TRUE(app.wait_until("!document.querySelector('.elapsed')"));

    // Off, and the speakers fall silent.
    app.click(".power");
    ASSERT_TRUE(app.wait_until(std::string(kPower) + ".getAttribute('aria-label') === 'Turn on'"));
    for (int i = 0; i < 40 && listen(out).level > 0.01; ++i) {
    }
    ASSERT_LT(listen(out).level, 0.01);

    app.click("[data-section=recordings]");
    ASSERT_TRUE(app.wait_until("document.querySelectorAll('.row').length === 1")) << app.output();
    std::string len =
        app.run("return document.querySelector('.row .len').textContent;").get<std::string>();
    EXPECT_TRUE(len == "0:02" || len == "0:03") << len;

    // Played in the page, it is the robot voice that was recorded.
    app.click(".row .play");
    ASSERT_TRUE(app.wait_until("document.querySelector('.row.playing')")) << app.output();
    EXPECT_TRUE(hear(
        out, [](const Spectrum& x) { return x.level > 0.05 && x.sidebands > 5 * x.tone; }, &s))
        << dump(s) << app.run("return document.querySelector('.recordings').innerText;")
        << app.output();
    std::printf("played back: %s\n", dump(s).c_str());
    app.screenshot(shots() + "/program-recordings.png");
    // It stops by itself at its end.
    EXPECT_TRUE(app.wait_until("!document.querySelector('.row.playing')"));
}
