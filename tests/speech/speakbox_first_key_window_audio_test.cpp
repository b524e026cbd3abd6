// The first speak box of a fresh start, in the real program under Xvfb: the user presses the
// speak-box hotkey and types at once, the way people do, without waiting for the box to
// appear. Every word typed reaches the line that is said.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "speech/say.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace fs = std::filesystem;

namespace {

// A short WAV: a tenth of a second of a steady level at 16 kHz.
std::string short_wav() {
    auto bytes = speech::say::wav_bytes(std::vector<float>(1600, 0.25f), 16000);
    return std::string(bytes->begin(), bytes->end());
}

TEST(SpeakBoxFirstOpen, ALineTypedStraightAfterTheHotkeyIsWhole) {
    if (support::run_program({"sh", "-c", "command -v xdotool >/dev/null"}) != 0)
        GTEST_SKIP() << "no xdotool";
    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.null_sink("phones", "Phones");
    pulse.pactl({"set-default-sink", "phones"});

    // The speech program keeps the text it is handed and answers with a short WAV.
    support::TempDir stubs("bc-first-key");
    support::write_file(stubs / "short.wav", short_wav());
    const fs::path said = stubs / "said.txt";
    support::write_file(stubs / "espeak-ng", "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n"
                                             "  [ \"$1\" = -w ] && cp " +
                                                 (stubs / "short.wav").string() +
                                                 " \"$2\"\n"
                                                 "  [ \"$1\" = -f ] && cp \"$2\" " +
                                                 said.string() + ".part && mv " + said.string() +
                                                 ".part " + said.string() + "\n  shift\ndone\n");
    ::chmod((stubs / "espeak-ng").c_str(), 0755);
    support::ProgramWindow::Options options;
    const char* path = std::getenv("PATH");
    options.env["PATH"] = stubs.path.string() + ":" + (path ? path : "");
    support::ProgramWindow app(options);
    ASSERT_EQ(app.error(), "");

    // An effect voice for the box, which the main window hands over through the storage.
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    app.run("localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('settings', JSON.stringify({voiceId: 'chipmunk'}));");
    app.reload();
    ASSERT_TRUE(app.wait_until("(JSON.parse(localStorage.getItem('speakBoxVoice')) || {}).id"
                               " === 'chipmunk'"));
    // The key is the page's default; asking for it again answers once it is registered.
    ASSERT_EQ(
        platform::json::dump(app.run(
            "return window.__BRINDLECAST__.invoke('speak_box_key', {key: 'Control+Alt+KeyV'});")),
        "true");

    // The hotkey and the typing in one go, with no wait for the box in between.
    ASSERT_EQ(support::run_program({"sh", "-c",
                                    "xdotool key ctrl+alt+v && "
                                    "xdotool type --delay 12 'alpha bravo charlie'"}),
              0);
    const std::string find =
        "timeout 60 xdotool search --sync --onlyvisible --name 'Say it in a voice'";
    ASSERT_EQ(support::run_program({"sh", "-c", find + " >/dev/null"}), 0) << app.output();
    ASSERT_EQ(support::run_program({"sh", "-c", find + " windowfocus --sync key Return"}), 0);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(said) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(said)) << "the line was never said\n" << app.output();
    EXPECT_EQ(support::read_file(said), "alpha bravo charlie");
}

} // namespace
