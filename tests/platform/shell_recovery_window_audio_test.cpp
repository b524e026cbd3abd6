// The real program, drawing as users get it, while a voice plays into the virtual microphone:
// its web process is killed. The page comes back on its own and finds the voice on, the voice
// never stops, and each end is one line of the error log. A page that keeps ending gets a plain
// page with a Reload button instead of a loop.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace pj = platform::json;

namespace {

const char* const kOn =
    "document.querySelector('.power')?.getAttribute('aria-pressed') === 'true' &&"
    " document.querySelector('.voice-name')?.textContent === 'Chipmunk'";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The main page's web process: the program's largest. The speak box, kept ready from start-up,
// has a small page in a process of its own.
pid_t main_web_process(support::ProgramWindow& app) {
    pid_t best = -1;
    long most = -1;
    for (pid_t pid : app.processes("WebKitWebProces")) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string l; std::getline(status, l);)
            if (l.rfind("VmRSS:", 0) == 0 && std::stol(l.substr(6)) > most) {
                most = std::stol(l.substr(6));
                best = pid;
            }
    }
    return best;
}

// Kills the main page's web process and answers its pid.
pid_t kill_web_process(support::ProgramWindow& app) {
    const pid_t pid = main_web_process(app);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    return pid;
}

// Waits until the expression holds in the page, through loads of the page: a check that
// started in a page that then unloads ends with it and starts again in the next.
bool after_loads(support::ProgramWindow& app, const std::string& expression) {
    for (int loads = 0; loads < 5; ++loads) {
        try {
            return app.wait_until(expression);
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).rfind("no such frame", 0) != 0) throw;
        }
    }
    return false;
}

// The same once the web process died. WebKit's driver ends its session when it sees the page
// crash: the test then drives the same program through a new session.
bool back_and(support::ProgramWindow& app, const std::string& expression) {
    try {
        return after_loads(app, expression);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what.rfind("invalid session id", 0) != 0 && what.rfind("unknown error", 0) != 0) throw;
    }
    if (!app.reattach()) {
        ADD_FAILURE() << app.error();
        return false;
    }
    return after_loads(app, expression);
}

// Whether every 100 ms of the capture from sample `from` on carries the voice.
std::string gaps_since(support::Capture& cap, size_t from) {
    const auto s = cap.samples();
    const size_t block = cap.rate() / 10;
    std::string gaps;
    for (size_t at = from; at + block <= s.size(); at += block)
        if (support::peak(s, at, at + block) < 0.05f)
            gaps += std::to_string(double(at) / cap.rate()) + " s ";
    return gaps;
}

} // namespace

TEST(ShellRecovery, KilledWebProcessReloadsThePageWhileTheVoiceGoesOn) {
    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.speakers_and_mic();
    support::Player voice("mouth", 48000, [n = uint64_t(0)]() mutable {
        return float(0.5 * std::sin(2.0 * M_PI * 300.0 * double(n++ % 48000) / 48000.0));
    });
    ASSERT_EQ(voice.error(), "");

    support::ProgramWindow::Options options;
    options.rendering = support::Rendering::program_default;
    support::ProgramWindow app(options);
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    // Past the first launch's offers; no output picked, so the voice goes to the virtual mic. A
    // steady tone is no speech: Auto-mute would silence it.
    app.run("localStorage.setItem('onboarded', '1'); localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('feedbackAsked', '1');"
            "localStorage.setItem('settings', arguments[0]);",
            pj::Json::array({R"({"voiceId":"chipmunk","gate":{"enabled":false}})"}));
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]') &&"
                               " !document.querySelector('.onboarding')"));
    ASSERT_NE(pulse.pactl({"list", "short", "sources"}).find("brindlecast_mic"), std::string::npos);
    support::Capture heard("brindlecast_mic");
    ASSERT_EQ(heard.error(), "");
    app.click(".power");
    ASSERT_TRUE(app.wait_until(kOn)) << app.output();
    // The voice reaches the virtual mic before anything is killed.
    size_t from = 0;
    for (int tries = 0; tries < 100 && !from; ++tries) {
        ASSERT_TRUE(heard.wait_for(heard.samples().size() + heard.rate() / 10));
        const auto s = heard.samples();
        if (support::peak(s, s.size() - heard.rate() / 10) > 0.1f) from = s.size();
    }
    ASSERT_GT(from, 0u) << "the voice never reached the virtual mic";

    const pid_t first = kill_web_process(app);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(back_and(app, kOn)) << app.output();
    const pid_t again = main_web_process(app);
    ASSERT_GT(again, 0);
    EXPECT_NE(again, first);
    // A second of voice after the page came back, and none missing since the kill.
    ASSERT_TRUE(heard.wait_for(heard.samples().size() + heard.rate()));
    EXPECT_EQ(gaps_since(heard, from), "");
    const std::string line = "background error in window: the main window's page ended";
    EXPECT_EQ(count(app.output(), line), 1u) << app.output();

    // Three more ends within the minute: two reloads, then the plain page that says why.
    for (int i = 0; i < 2; ++i) {
        ASSERT_GT(kill_web_process(app), 0);
        ASSERT_TRUE(back_and(app, kOn)) << app.output();
    }
    ASSERT_GT(kill_web_process(app), 0);
    ASSERT_TRUE(back_and(app, "document.querySelector('.bc-error-page .reason')")) << app.output();
    EXPECT_NE(app.run("return document.querySelector('.bc-error-page').innerText;")
                  .get<std::string>()
                  .find("several times within a minute"),
              std::string::npos);
    EXPECT_EQ(count(app.output(), line), 4u) << app.output();
    EXPECT_EQ(count(app.output(), "it ended too often"), 1u);

    // Its Reload brings the page back, still on, and the page's commands answer: it turns the
    // voice off.
    app.click(".bc-error-page .reload");
    ASSERT_TRUE(after_loads(app, kOn)) << app.output();
    ASSERT_TRUE(heard.wait_for(heard.samples().size() + heard.rate() / 2));
    EXPECT_EQ(gaps_since(heard, from), "");
    app.click(".power");
    ASSERT_TRUE(app.wait_until(
        "document.querySelector('.power').getAttribute('aria-label') === 'Turn on'"));
}
