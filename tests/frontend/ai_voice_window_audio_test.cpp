// The real page in the real program: the AI voices group lists both shipped AI voices, the user
// picks the learnt one, Sparrow, turns it on and speaks, and what comes out is voiced at her
// pitch, well above the man's voice that went in.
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
#include "tests/support/speech.hpp"

namespace fs = std::filesystem;

namespace {

// The median pitch over the voiced 40 ms windows of `x` at 48 kHz: normalised autocorrelation
// between 70 and 400 Hz, windows below `floor` or without a clear period left out.
double median_pitch(const std::vector<float>& x, float floor) {
    constexpr size_t W = 1920, LO = 48000 / 400, HI = 48000 / 70;
    std::vector<double> found;
    for (size_t at = 0; at + W + HI < x.size(); at += W / 2) {
        if (support::peak(x, at, at + W) < floor) continue;
        double best = 0;
        size_t lag = 0;
        for (size_t l = LO; l <= HI; ++l) {
            double xy = 0, xx = 0, yy = 0;
            for (size_t i = 0; i < W; ++i) {
                xy += double(x[at + i]) * x[at + i + l];
                xx += double(x[at + i]) * x[at + i];
                yy += double(x[at + i + l]) * x[at + i + l];
            }
            double r = xy / std::sqrt(xx * yy + 1e-12);
            if (r > best) best = r, lag = l;
        }
        if (best > 0.6) found.push_back(48000.0 / double(lag));
    }
    if (found.size() < 5) return 0;
    std::nth_element(found.begin(), found.begin() + long(found.size() / 2), found.end());
    return found[found.size() / 2];
}

std::string shots() {
    fs::path dir = fs::path(BC_BINARY_DIR) / "test-results";
    fs::create_directories(dir);
    return dir.string();
}

} // namespace

TEST(AiVoiceWindow, SparrowIsListedBesideWrenAndSpeaksAtHerPitch) {
    const std::vector<float> said =
        support::spoken("The quick brown fox jumps over the lazy dog, then rests a while.", 48000);
    ASSERT_FALSE(said.empty()) << "espeak-ng and sox are needed";
    const double in_hz = median_pitch(said, 0.05f);
    ASSERT_GT(in_hz, 70.0);

    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.speakers_and_mic();
    // The user says the sentence again and again, with a short breath between.
    support::Player voice("mouth", 48000, [&, n = size_t(0)]() mutable {
        const size_t period = said.size() + 48000 / 4;
        const size_t i = n++ % period;
        return i < said.size() ? said[i] : 0.0f;
    });
    ASSERT_EQ(voice.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");

    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.chip[data-group=AI]')")) << app.output();
    app.run("localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('onboarded', '1');"
            "localStorage.setItem('settings', JSON.stringify({ outputId: 'pulseaudio:spk',"
            " outputPicked: true }));");
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('.chip[data-group=AI]')"));

    app.click(".chip[data-group=AI]");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=sparrow]')"));
    EXPECT_EQ(app.run("return [...document.querySelectorAll('.card[data-voice]')]"
                      ".map((c) => c.dataset.voice).sort().join(' ');"),
              std::string("natural sparrow wren")); // the unchanged voice heads every group
    app.click(".card[data-voice=sparrow] .pick");
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Sparrow'"));
    app.click(".power");
    ASSERT_TRUE(app.wait_until("document.querySelector('.power').getAttribute('aria-pressed')"
                               " === 'true'"))
        << app.output();

    // Four seconds of her once the voice is heard.
    size_t from = 0;
    for (int i = 0; i < 100 && !from; ++i) {
        ASSERT_TRUE(out.wait_for(out.samples().size() + 4800)) << app.output();
        auto s = out.samples();
        if (support::peak(s, s.size() - 4800, s.size()) > 0.05f) from = s.size();
    }
    ASSERT_GT(from, 0u) << "nothing came out\n" << app.output();
    ASSERT_TRUE(out.wait_for(from + 4 * 48000));
    app.screenshot(shots() + "/ai-voice-sparrow.png");
    auto s = out.samples();
    const double out_hz = median_pitch(
        std::vector<float>(s.begin() + long(from), s.begin() + long(from + 4 * 48000)), 0.05f);
    std::printf("pitch in %.0f Hz, out %.0f Hz\n", in_hz, out_hz);
    // Her target is 172 Hz; the man who speaks sits far below it.
    EXPECT_NEAR(out_hz, 172.0, 30.0);
    EXPECT_GT(out_hz, in_hz * 1.25);

    app.click(".power");
    EXPECT_TRUE(app.wait_until("document.querySelector('.power').getAttribute('aria-label')"
                               " === 'Turn on'"));
}
