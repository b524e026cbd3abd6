// The real page in the real program against the real back end: the user picks a shipped effect
// voice, turns it on with the start/stop key, hears it higher, turns the volume down, reloads
// the window and finds it still on, and turns it off; drawn as users get it.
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

using support::peak;

constexpr double kTone = 440.0;

// The newest 100 ms's peak, once `pred` holds for it; a negative value when the sound server
// stalls or a few seconds of sound never satisfy it.
template <class P> float level_when(support::Capture& cap, P pred) {
    size_t window = cap.rate() / 10;
    size_t have = cap.samples().size();
    for (size_t want = have + window; want < have + 100 * window; want += window) {
        if (!cap.wait_for(want)) return -1;
        auto s = cap.samples();
        float p = peak(s, s.size() - window, s.size());
        if (pred(p)) return p;
    }
    return -1;
}

double frequency(support::Capture& cap) { return support::frequency(cap, 0.5); }

size_t sink_inputs(support::PulseServer& pulse) {
    std::string list = pulse.pactl({"list", "short", "sink-inputs"});
    return size_t(std::count(list.begin(), list.end(), '\n'));
}

std::string shots() {
    fs::path dir = fs::path(BC_BINARY_DIR) / "test-results";
    fs::create_directories(dir);
    return dir.string();
}

const char* const kPower = "document.querySelector('.power')";

// What the stage says, for a failure's message.
std::string stage(support::ProgramWindow& app) {
    return platform::json::dump(app.run("return document.querySelector('.stage').innerText;"));
}

} // namespace

TEST(ProgramWindow, EffectVoiceOnByKeyHeardThroughGainAndReloadThenOff) {
    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.speakers_and_mic();
    // The user: a steady tone at half scale.
    support::Player voice("mouth", 48000, [n = uint64_t(0)]() mutable {
        return float(0.5 * std::sin(2.0 * M_PI * kTone * double(n++ % 48000) / 48000.0));
    });
    ASSERT_EQ(voice.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");
    const size_t before = sink_inputs(pulse);

    // The window draws on the path the program picks for this machine, as a user's does: the
    // one road that guards it, while the other window tests keep compositing off for speed.
    support::ProgramWindow::Options options;
    options.rendering = support::Rendering::program_default;
    support::ProgramWindow app(options);
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    // The virtual microphone's first-start offer is another screen's test, and so is its
    // output, which the page would pick while the user picked none; a steady tone is no speech:
    // Auto-mute would silence it.
    app.run("localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('settings', JSON.stringify({ outputId: 'pulseaudio:spk',"
            " outputPicked: true, gate: { enabled: false } }));");
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"));

    app.click(".card[data-voice=chipmunk] .pick");
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Chipmunk'"));
    // Space on a focused button presses the button: the user clicks away from the card first.
    app.click(".voice-name");
    ASSERT_EQ(app.run("return document.activeElement === document.body;"), true);
    app.press(" ");
    ASSERT_TRUE(app.wait_until(std::string(kPower) + ".getAttribute('aria-pressed') === 'true'"))
        << app.output() << stage(app);

    // Nine semitones up: 740 Hz from the 440 Hz tone.
    float loud = level_when(out, [](float p) { return p > 0.1f; });
    ASSERT_GT(loud, 0) << app.output();
    double hz = frequency(out);
    EXPECT_NEAR(hz, kTone * std::pow(2.0, 9.0 / 12.0), 25.0);
    loud = level_when(out, [](float p) { return p > 0.1f; });
    app.screenshot(shots() + "/program-on.png");

    // Half the volume: the level follows.
    app.run("const v = [...document.querySelectorAll('input[type=range]')]"
            ".find((e) => e.max === '200');"
            "v.value = '50'; v.dispatchEvent(new Event('input', { bubbles: true }));");
    float soft = level_when(out, [&](float p) { return p > 0.35f * loud && p < 0.65f * loud; });
    EXPECT_GT(soft, 0) << "from " << loud;
    std::printf("heard %.1f Hz at peak %.3f, at half volume %.3f\n", hz, loud, soft);

    // A reload finds the engine running and says so.
    app.reload();
    ASSERT_TRUE(app.wait_until(std::string(kPower) + ".getAttribute('aria-pressed') === 'true'"));
    EXPECT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Chipmunk'"));
    EXPECT_GT(level_when(out, [&](float p) { return p > 0.35f * loud && p < 0.65f * loud; }), 0);
    app.screenshot(shots() + "/program-after-reload.png");

    // The same key turns it off, and the engine's output is gone.
    app.press(" ");
    ASSERT_TRUE(app.wait_until(std::string(kPower) + ".getAttribute('aria-label') === 'Turn on'"));
    EXPECT_EQ(sink_inputs(pulse), before);
}
