// The real program's Settings › Connections drives its control server: "Allow other apps"
// starts it, and "Use voices on their own audio" opens and closes the audio socket, as a local
// program sees it on the wire.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/desktop/control_fixture.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace {

using namespace control_fixture;
namespace pj = platform::json;

// The status line a client gets when it asks to upgrade to the audio socket; an accepted
// upgrade keeps the connection, so only the head is read.
std::string audio_upgrade(uint16_t port, const std::string& token) {
    int fd = connect_to(port);
    if (fd < 0) return "no connection";
    // A server that neither answers nor closes makes recv fail after 10 s, so the test fails on
    // its status check instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The key can be fixed because the accept value is not checked here. No voice is named: a
    // missing voice is reported only after the 101, so it doesn't affect the status line.
    send_all(fd, "GET /v1/audio HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char buf[4096];
    // The whole text is searched each time, since the blank line may be split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed, a negative value an error or the time-out; what has
        // arrived so far is returned, possibly nothing.
        if (n <= 0) break;
        head.append(buf, size_t(n));
    }
    ::close(fd);
    return head;
}

TEST(ControlSettings, TheOwnAudioSwitchOpensAndClosesTheAudioSocket) {
    // Declared before the program's window, so it is destroyed after it and the sound server
    // outlasts the program.
    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.speakers_and_mic();
    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    // These flags are stored first and the page reloaded, so that it starts with them set; the
    // wait below also demands that no onboarding is on screen.
    app.run("localStorage.setItem('onboarded', '1'); localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('feedbackAsked', '1');");
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('button[aria-label^=Settings]') &&"
                               " !document.querySelector('.onboarding')"))
        << app.output();
    app.click("button[aria-label^=Settings]");
    ASSERT_TRUE(app.wait_until("document.querySelector('[role=dialog][aria-label=Settings]')"));
    app.run("[...document.querySelectorAll('[aria-label=Settings] .tab')]"
            ".find((t) => t.textContent.trim() === 'Connections').click();");
    const std::string allow = "input[aria-label='Allow other apps']";
    const std::string own = "input[aria-label='Use voices on their own audio']";
    ASSERT_TRUE(app.wait_until("document.querySelector(\"" + allow + "\")")) << app.output();
    // Off, the row is not offered.
    EXPECT_EQ(app.run("return !!document.querySelector(\"" + own + "\");"), false);
    app.click(".apps .head .switch");
    // While the input is missing, the optional access yields undefined and the wait goes on
    // instead of throwing.
    ASSERT_TRUE(app.wait_until("document.querySelector(\"" + allow +
                               "\")?.checked &&"
                               " document.querySelector('.apps .token')"))
        << app.output();

    // Port and token are taken from the settings file, not from the page.
    const auto file = app.root() / "data" / "app.brindlecast.desktop" / "control.json";
    control::Config cfg = control::parse_config(read_text(file));
    ASSERT_TRUE(cfg.enabled);
    ASSERT_NE(cfg.port, 0);
    EXPECT_FALSE(cfg.audio);
    EXPECT_EQ(app.run("return document.querySelector(\"" + own + "\").checked;"), false);
    // The token is the valid one, so the refusal comes from the audio switch and not from a failed
    // authorization.
    std::string refused = audio_upgrade(cfg.port, cfg.token);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden") << refused;
    EXPECT_NE(refused.find("audio_disabled"), std::string::npos) << refused;

    app.click(".apps .audio .switch");
    ASSERT_TRUE(app.wait_until("document.querySelector(\"" + own + "\").checked"));
    // The port and token read earlier are used again: flipping the audio switch must change
    // neither.
    EXPECT_EQ(status_line(audio_upgrade(cfg.port, cfg.token)), "HTTP/1.1 101 Switching Protocols");
    // The file is read again because cfg still holds the values from before the click; enabled
    // must have stayed on while audio changed.
    cfg = control::parse_config(read_text(file));
    EXPECT_TRUE(cfg.enabled);
    EXPECT_TRUE(cfg.audio);

    app.click(".apps .audio .switch");
    ASSERT_TRUE(app.wait_until("!document.querySelector(\"" + own + "\").checked"));
    // A 403 rather than "no connection" shows that the server still listens and only the audio
    // socket is closed.
    refused = audio_upgrade(cfg.port, cfg.token);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden") << refused;
    EXPECT_NE(refused.find("audio_disabled"), std::string::npos) << refused;
    EXPECT_FALSE(control::parse_config(read_text(file)).audio);
}

} // namespace
