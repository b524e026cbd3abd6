// The Soundboard, the Speak page and the speak box in the real program on the private sound
// server: an own sound with a name outside ASCII plays into the running voice, a typed line is
// said by espeak-ng through an effect voice and heard on this computer, and a line typed into
// the speak box that a second launch with "--speak-box" opened is heard too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using support::peak;

constexpr double kBell = 1000.0;

std::string shots() {
    fs::path dir = fs::path(BC_BINARY_DIR) / "test-results";
    fs::create_directories(dir);
    return dir.string();
}

// A 16-bit mono WAV file of a steady tone at half scale.
std::string tone_wav(double hz, double seconds, uint32_t rate = 48000) {
    uint32_t n = uint32_t(seconds * rate);
    std::string out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(char((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(char(v & 0xff));
        out.push_back(char(v >> 8));
    };
    out += "RIFF";
    u32(36 + 2 * n);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(2 * n);
    for (uint32_t i = 0; i < n; ++i)
        u16(uint16_t(int16_t(std::lround(16384.0 * std::sin(2.0 * M_PI * hz * i / rate)))));
    return out;
}

std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out.push_back(t[(v >> k) & 63]);
    }
    if (i < in.size()) {
        uint32_t v = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
        out.push_back(t[(v >> 18) & 63]);
        out.push_back(t[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? t[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The newest 100 ms's peak once it is above `level`; negative when some seconds never get there.
float heard(support::Capture& cap, float level, int tenths = 200) {
    size_t window = cap.rate() / 10;
    size_t have = cap.samples().size();
    for (int k = 1; k <= tenths; ++k) {
        if (!cap.wait_for(have + size_t(k) * window)) return -1;
        auto s = cap.samples();
        float p = peak(s, s.size() - window, s.size());
        if (p > level) return p;
    }
    return -1;
}

double frequency(support::Capture& cap) { return support::frequency(cap, 0.2); }

// The private server: the voice plays on "spk", lines and sounds played on this computer go to
// the default output "phones", and the microphone hears a sink nobody plays into.
struct Sound {
    support::PulseServer pulse;
    Sound() {
        pulse.null_sink("spk", "Speakers");
        pulse.null_sink("phones", "Phones");
        pulse.null_sink("mouth", "Mouth");
        pulse.remap_source("mic", "mouth.monitor", "Microphone");
        pulse.pactl({"set-default-sink", "phones"});
        pulse.pactl({"set-default-source", "mic"});
    }
};

// The page's stored choices before the screens under test open.
void prepare(support::ProgramWindow& app, const std::string& settings) {
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    app.run("localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('settings', arguments[0]);",
            platform::json::Json::array({settings}));
    app.reload();
}

std::string page_text(support::ProgramWindow& app, const std::string& css) {
    return platform::json::dump(
        app.run("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;",
                platform::json::Json::array({css})));
}

std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

bool have_espeak() { return std::system("command -v espeak-ng >/dev/null 2>&1") == 0; }

// The Soundboard shown, its sounds going to the speakers, and the voice on, without the gate.
void board_with_the_voice_on(support::ProgramWindow& app) {
    prepare(app, R"({"view":"sounds","outputId":"pulseaudio:spk","outputPicked":true,)"
                 R"("gate":{"enabled":false}})");
    ASSERT_TRUE(app.wait_until("document.querySelector('.board .controls .solid')"));
    app.click(".power");
    ASSERT_TRUE(app.wait_until("document.querySelector('.power').getAttribute('aria-pressed')"
                               " === 'true'"))
        << app.output();
}

// Picks a file in the Add a sound dialog's file tab, as the file chooser hands it over.
void pick_file(support::ProgramWindow& app, const std::string& bytes, const std::string& name,
               const std::string& type) {
    app.click(".board .controls .solid");
    ASSERT_TRUE(app.wait_until("document.querySelector('[role=dialog] [role=tab]')"));
    app.run("[...document.querySelectorAll('[role=dialog] [role=tab]')]"
            ".find((t) => t.textContent.trim() === 'Upload a file').click();");
    ASSERT_TRUE(app.wait_until("document.querySelector('[role=dialog] input[type=file]')"));
    app.run("const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));"
            "const dt = new DataTransfer();"
            "dt.items.add(new File([bytes], arguments[1], { type: arguments[2] }));"
            "const input = document.querySelector('[role=dialog] input[type=file]');"
            "input.files = dt.files;"
            "input.dispatchEvent(new Event('change', { bubbles: true }));",
            platform::json::Json::array({base64(bytes), name, type}));
}

} // namespace

TEST(SoundboardWindow, OwnSoundWithAnUnusualNamePlaysIntoTheRunningVoice) {
    Sound sound;
    ASSERT_EQ(sound.pulse.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");

    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    board_with_the_voice_on(app);
    if (HasFatalFailure()) return;

    // The user picks "Grüße – Glocke.wav" in the Add a sound dialog's file tab.
    pick_file(app, tone_wav(kBell, 2.0), "Grüße – Glocke.wav", "audio/wav");
    ASSERT_TRUE(app.wait_until("document.querySelector('.tile.mine') &&"
                               " !document.querySelector('[role=dialog]')"))
        << page_text(app, "[role=dialog]") << page_text(app, ".note") << app.output();
    EXPECT_EQ(page_text(app, ".tile.mine .name"), "\"Grüße – Glocke\"");

    // The bytes were kept as they came, under the sound's own name.
    std::vector<fs::path> saved;
    for (auto& e : fs::recursive_directory_iterator(app.root() / "data"))
        if (e.path().parent_path().filename() == "sounds") saved.push_back(e.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].extension(), ".wav");
    EXPECT_EQ(fs::file_size(saved[0]), tone_wav(kBell, 2.0).size());

    // After a reload the sound comes back from the sounds folder and plays into the voice.
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('.tile.mine .face-btn') &&"
                               " document.querySelector('.power').getAttribute('aria-pressed')"
                               " === 'true'"));
    app.click(".tile.mine .face-btn");
    float level = heard(out, 0.2f);
    ASSERT_GT(level, 0) << page_text(app, ".note") << app.output();
    double hz = frequency(out);
    EXPECT_NEAR(hz, kBell, 30.0);
    EXPECT_TRUE(app.wait_until("document.querySelector('.tile.mine.playing')"));
    app.screenshot(shots() + "/program-soundboard.png");
    std::printf("own sound heard in the voice at peak %.3f, %.1f Hz\n", level, hz);
}

// An AAC .m4a, as phones record them, is read by the window's own decoder and plays.
TEST(SoundboardWindow, AnM4aFileIsAddedAndPlaysIntoTheRunningVoice) {
    Sound sound;
    ASSERT_EQ(sound.pulse.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");
    std::ifstream f(fs::path(BC_SOURCE_DIR) / "tests/fixtures/audio/tone-660.m4a",
                    std::ios::binary);
    std::string m4a((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(m4a.size(), 1000u);

    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    board_with_the_voice_on(app);
    if (HasFatalFailure()) return;
    pick_file(app, m4a, "Voice memo.m4a", "audio/mp4");
    ASSERT_TRUE(app.wait_until("document.querySelector('.tile.mine') &&"
                               " !document.querySelector('[role=dialog]')"))
        << page_text(app, "[role=dialog]") << page_text(app, ".note") << app.output();
    EXPECT_EQ(page_text(app, ".tile.mine .name"), "\"Voice memo\"");
    app.click(".tile.mine .face-btn");
    ASSERT_GT(heard(out, 0.2f), 0) << page_text(app, ".note") << app.output();
    EXPECT_NEAR(frequency(out), 660.0, 30.0);
}

TEST(SpeakWindow, TypedLineSaidThroughAnEffectVoiceIsHeardHere) {
    if (!have_espeak()) GTEST_SKIP() << "no espeak-ng";
    Sound sound;
    ASSERT_EQ(sound.pulse.error(), "");
    support::Capture here("phones.monitor");
    ASSERT_EQ(here.error(), "");

    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    prepare(app, R"({"view":"speak","voiceId":"chipmunk","outputId":"pulseaudio:spk",)"
                 R"("outputPicked":true})");
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice[data-voice=chipmunk]"
                               "[aria-pressed=true]')"))
        << app.output();
    app.run("const box = document.querySelector('.say textarea');"
            "box.value = 'Hello from the speak page';"
            "box.dispatchEvent(new Event('input', { bubbles: true }));");
    app.click(".say .submit");
    ASSERT_TRUE(app.wait_until("document.querySelector('.line .text')"))
        << page_text(app, ".speak") << app.output();
    EXPECT_EQ(page_text(app, ".line .who"), "\"Chipmunk\"");
    EXPECT_EQ(page_text(app, ".speak .error"), "null");
    float level = heard(here, 0.02f);
    EXPECT_GT(level, 0) << "the page's own playback was not heard\n" << app.output();
    app.screenshot(shots() + "/program-speak.png");
    std::printf("spoken line heard here at peak %.3f\n", level);
}

TEST(SpeakBoxWindow, SecondLaunchOpensTheBoxAndALineIsHeard) {
    if (!have_espeak()) GTEST_SKIP() << "no espeak-ng";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    Sound sound;
    ASSERT_EQ(sound.pulse.error(), "");
    support::Capture here("phones.monitor");
    ASSERT_EQ(here.error(), "");

    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    prepare(app, R"({"voiceId":"chipmunk"})");
    // The main window hands the speak box its voice through the shared storage.
    ASSERT_TRUE(app.wait_until("(JSON.parse(localStorage.getItem('speakBoxVoice')) || {}).id"
                               " === 'chipmunk'"));

    // A second launch with the same user folders forwards "--speak-box" to the running program.
    const fs::path root = app.root();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        env_text.push_back(*e);
    for (auto [k, d] : {std::pair{"HOME", "home"},
                        {"XDG_DATA_HOME", "data"},
                        {"XDG_CONFIG_HOME", "config"},
                        {"XDG_CACHE_HOME", "cache"},
                        {"XDG_RUNTIME_DIR", "run"}})
        env_text.push_back(std::string(k) + "=" + (root / d).string());
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string log = (root / "second.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char prog[] = BC_PROGRAM;
    char flag[] = "--speak-box";
    char* argv[] = {prog, flag, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, prog, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    int st = -1;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the second launch failed";

    // The box is shown under its title; the user types a line and presses Enter.
    const std::string find =
        "timeout 60 xdotool search --sync --onlyvisible --name 'Say it in a voice'";
    ASSERT_EQ(std::system((find + " >/dev/null").c_str()), 0) << app.output();
    std::string shot = shots() + "/program-speakbox.png";
    ASSERT_EQ(
        std::system((find + " windowfocus --sync type --delay 20 'Hello from the box'").c_str()),
        0);
    ASSERT_EQ(std::system((find + " windowfocus --sync key Return").c_str()), 0);

    // The voice is off: the line plays here, and the box comes back with its note.
    float level = heard(here, 0.02f, 300);
    EXPECT_GT(level, 0) << app.output();
    ASSERT_EQ(std::system((find + " >/dev/null").c_str()), 0) << "the box did not come back";
    std::system(("import -window \"$(" + find + " | head -n1)\" '" + shot + "'").c_str());
    // The page is laid out for the window's own size, which its content does not stretch.
    EXPECT_EQ(command_output(find + " getwindowgeometry --shell | grep -E '^(WIDTH|HEIGHT)='"),
              "WIDTH=560\nHEIGHT=150\n");
    std::printf("speak box line heard here at peak %.3f\n", level);
}
