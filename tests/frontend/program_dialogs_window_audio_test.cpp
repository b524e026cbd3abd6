// The real page in the real program for the first launch's welcome, the virtual microphone
// guide and sign-in: on a private sound server whose microphone plays a steady tone, with the
// identity service on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/page_room.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace fs = std::filesystem;
namespace pj = platform::json;

namespace {

// Creates the folder on first use; create_directories accepts one that already exists, so every
// test may call this. The path has no trailing slash, which is why callers append "/name.png".
std::string shots() {
    fs::path dir = fs::path(BC_BINARY_DIR) / "test-results";
    fs::create_directories(dir);
    return dir.string();
}

using Room = support::ToneRoom;

std::string text_of(support::ProgramWindow& app, const std::string& css) {
    auto t =
        app.run("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;",
                pj::Json::array({css}));
    return t.is_string() ? t.get<std::string>() : std::string("<none>");
}

// Types into a field the way the browser reports typing to the page.
void type(support::ProgramWindow& app, const std::string& css, const std::string& value) {
    // Assigning value from a script fires no event of its own, so without the dispatched input
    // event the page's listeners would not learn of the new text. It bubbles so that a listener on
    // an ancestor gets it too.
    app.run("const e = document.querySelector(arguments[0]); e.focus(); e.value = arguments[1];"
            "e.dispatchEvent(new Event('input', { bubbles: true }));",
            pj::Json::array({css, value}));
}

// The welcome ignores a second step within 450 ms; a user is never that quick.
void pause_for_a_step(support::ProgramWindow& app) {
    // The start time is kept on window so that the separately run wait can read it, and both
    // readings come from the page's own clock. 500 leaves 50 ms to spare over the 450 ms limit.
    app.run("window.__since = performance.now();");
    ASSERT_TRUE(app.wait_until("performance.now() - window.__since > 500"));
}

// The attribute value is in single quotes, so scripts that embed this selector must wrap it in
// double quotes.
const char* const kGuide = "[role=dialog][aria-label='Get other apps to hear you']";

} // namespace

TEST(ProgramDialogs, FirstLaunchWelcomeHearsTheMicrophoneAndKeepsTheAnswers) {
    // Declared before the program window: the sound server is up when the program starts and, as
    // locals are destroyed in reverse order, outlives it.
    Room room;
    ASSERT_EQ(room.error(), "");
    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.onboarding [data-step=\"0\"]')"))
        << app.output();
    app.screenshot(shots() + "/program-welcome.png");

    app.click(".onboarding .card[data-id=streaming]");
    app.click(".onboarding .next");
    ASSERT_TRUE(app.wait_until("document.querySelector('.onboarding [data-step=\"1\"]')"));
    // Without this, the next click on .next could fall inside the 450 ms after the first step and
    // be dropped, and the wait for step 2 would then time out.
    pause_for_a_step(app);
    app.click(".onboarding .card[data-id=robot]");
    app.click(".onboarding .next");
    ASSERT_TRUE(app.wait_until("document.querySelector('.onboarding [data-step=\"2\"]')"));

    // The real microphone check on the sound server's microphone, and the virtual mic that
    // start-up made there.
    EXPECT_TRUE(app.wait_until("document.querySelector('.onboarding .mic h2')?.textContent"
                               " === 'We can hear you'"))
        << text_of(app, ".onboarding .mic");
    EXPECT_TRUE(app.wait_until("document.querySelector('.onboarding .connect h2')?.textContent"
                               " === 'Brindlecast mic added'"))
        << text_of(app, ".onboarding .connect");
    EXPECT_EQ(app.run("return document.querySelector('.onboarding .fake-select')"
                      "?.firstChild.textContent;"),
              "Brindlecast Microphone")
        << text_of(app, ".onboarding .apps");
    app.screenshot(shots() + "/program-welcome-mic.png");

    // A microphone plugged in while the step shows joins its list without a touch.
    room.pulse.null_sink("usb", "USB Headset");
    // Must follow the sink's creation, since the new microphone takes its sound from that sink's
    // monitor, usb.monitor.
    room.pulse.remap_source("usbmic", "usb.monitor", "USB Headset Microphone");
    EXPECT_TRUE(app.wait_until("[...document.querySelectorAll('.onboarding .mic option')]"
                               ".some((o) => o.textContent === 'USB Headset Microphone')"))
        << text_of(app, ".onboarding .mic select");

    app.click(".onboarding .next");
    ASSERT_TRUE(app.wait_until("!document.querySelector('.onboarding')"));
    EXPECT_EQ(app.run("return localStorage.getItem('onboarded');"), "1");
    // Compared as exact text, so key order and spacing count. "streaming" was picked on step 0 and
    // "robot" on step 1.
    EXPECT_EQ(app.run("return localStorage.getItem('interests');"),
              R"({"reasons":["streaming"],"wanted":["robot"]})");
    app.reload();
    // Wait for the voice cards before looking for the welcome: on a page still loading, its
    // absence would prove nothing.
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"));
    EXPECT_EQ(app.run("return !!document.querySelector('.onboarding');"), false);
}

TEST(ProgramDialogs, GuideHearsTheVoiceThroughTheVirtualMicAndSilenceWithout) {
    Room room;
    ASSERT_EQ(room.error(), "");
    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    // A steady tone is no speech: Auto-mute would silence it. No output is picked, so the
    // voice goes to the virtual mic.
    ASSERT_TRUE(support::past_welcome(app, R"({"voiceId":"chipmunk","gate":{"enabled":false}})"));

    app.click("button[aria-label='Send feedback']");
    app.click("[data-choice=apps_cant_hear]");
    app.click(".tip .link");
    ASSERT_TRUE(app.wait_until(std::string("document.querySelector(\"") + kGuide + "\")"));
    // Left open on purpose: each use adds the step's number and closes the quote and bracket. For
    // example, step + "3'] button" selects the button inside the guide's [data-step='3'].
    const std::string step = std::string(kGuide) + " [data-step='";
    EXPECT_TRUE(app.wait_until("document.querySelector(\"" + step +
                               "1'] .text\").innerText === 'PipeWire is on this computer.'"))
        << text_of(app, step + "1']");

    // Nothing plays into the virtual mic while the voice is off.
    app.click(step + "3'] button");
    // Ends on any verdict, not just the expected one, so a wrong result shows as a text mismatch
    // below rather than as a timeout.
    ASSERT_TRUE(app.wait_until("document.querySelector(\"" + step +
                               "3'] [data-test]\").dataset.test !== 'listening'"));
    EXPECT_EQ(text_of(app, step + "3'] [data-test]"),
              "Nothing came through. Check that your real mic is picked under Microphone and "
              "that you talked during the test.");

    // Step 2's button starts the voice, and its tick must show before the test in step 3 is run
    // again; that order is what separates this result from the silent one above.
    app.click(step + "2'] button");
    ASSERT_TRUE(app.wait_until("document.querySelector(\"" + step +
                               "2'] .mark\").textContent.trim() === '✓'"))
        << text_of(app, ".stage") << app.output();
    app.click(step + "3'] button");
    ASSERT_TRUE(app.wait_until("document.querySelector(\"" + step +
                               "3'] [data-test]\").dataset.test !== 'listening'"));
    EXPECT_EQ(text_of(app, step + "3'] [data-test]"),
              "Heard you through “Brindlecast Microphone”. Brindlecast's side works.");
    app.screenshot(shots() + "/program-guide-heard.png");

    app.click(std::string(kGuide) + " footer .done");
    ASSERT_TRUE(app.wait_until(std::string("!document.querySelector(\"") + kGuide + "\")"));
    // The button toggles, so ending at "Turn on" also shows that the voice was running until this
    // click.
    app.click(".power");
    ASSERT_TRUE(app.wait_until(
        "document.querySelector('.power').getAttribute('aria-label') === 'Turn on'"));
}

TEST(ProgramDialogs, SignInAgainstTheIdentityService) {
    // Both are captured by reference in the server's handler, so they are declared before the
    // server and destroyed after it.
    std::mutex mu;
    std::vector<std::string> ops;
    support::HttpServer identity([&](const support::HttpRequest& r) {
        {
            std::lock_guard lk(mu);
            // Recorded before any path is matched, so a request answered with 404 also lands in
            // the list compared at the end.
            ops.push_back(r.path);
        }
        if (r.path == "/acct/v1/accounts:signUp")
            return support::HttpResponse::json(
                400, R"({"error":{"code":400,"message":"EMAIL_EXISTS"}})");
        // Answers only when the body holds the quoted address, so signing in succeeds only if what
        // was typed into the form reached the service.
        if (r.path == "/acct/v1/accounts:signInWithPassword" &&
            r.body.find("\"ada@example.com\"") != std::string::npos)
            return support::HttpResponse::json(
                200, R"({"idToken":"id-1","refreshToken":"r-1","localId":"u-1",)"
                     R"("email":"ada@example.com","expiresIn":"3600"})");
        return support::HttpResponse::text(404, "");
    });
    Room room;
    ASSERT_EQ(room.error(), "");
    // One loopback server stands for both hosts: each host name becomes the first part of the
    // path, as in "/acct/v1/accounts:signUp".
    support::ProgramWindow app({.env = {{"BRINDLECAST_FIREBASE_API_KEY", "test-key"},
                                        {"BRINDLECAST_AUTH_HOST", identity.url() + "/"},
                                        {"BRINDLECAST_IDENTITY_ACCOUNT_HOST", "acct"},
                                        {"BRINDLECAST_IDENTITY_TOKEN_HOST", "tok"}}});
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"));
    ASSERT_TRUE(support::past_welcome(app, "{}"));
    ASSERT_TRUE(
        app.wait_until("document.querySelector('.top .pill')?.textContent.trim() === 'Sign in'"))
        << app.output();

    app.click(".top .pill");
    ASSERT_TRUE(app.wait_until("document.querySelector('[role=dialog] form')"));
    type(app, "[role=dialog] input[type=email]", "ada@example.com");
    type(app, "[role=dialog] input[type=password]", "secret1");
    // The form opens for a new account, so this first submit goes to signUp, which the handler
    // always refuses with EMAIL_EXISTS.
    app.click("[role=dialog] button[type=submit]");
    EXPECT_TRUE(
        app.wait_until("document.querySelector('[role=dialog] [role=alert]')?.textContent"
                       " === \"There's already an account with that email. Sign in instead.\""))
        << text_of(app, "[role=dialog]");

    app.run("[...document.querySelectorAll('[role=dialog] .switch .link')]"
            ".find((b) => b.textContent.trim() === 'Sign in').click();");
    ASSERT_TRUE(app.wait_until("document.querySelector('[role=dialog] button[type=submit]')"
                               ".textContent.trim() === 'Sign in'"));
    // Neither field is typed again after the switch; the second submit relies on the address
    // having been kept.
    EXPECT_EQ(app.run("return document.querySelector('[role=dialog] input[type=email]').value;"),
              "ada@example.com");
    app.screenshot(shots() + "/program-signin.png");
    app.click("[role=dialog] button[type=submit]");
    ASSERT_TRUE(app.wait_until("document.querySelector('.top .pill')?.textContent.trim()"
                               " === 'ada@example.com'"))
        << text_of(app, "[role=dialog]") << app.output();
    EXPECT_TRUE(app.wait_until("document.querySelector('[role=dialog]')?.innerText"
                               ".includes(\"You're signed in as\")"));

    // The account lasts: a reload asks the back end again and it still knows the address.
    app.reload();
    EXPECT_TRUE(app.wait_until("document.querySelector('.top .pill')?.textContent.trim()"
                               " === 'ada@example.com'"));
    // Taken only now, because holding it during the steps above would block the handler. Being the
    // last local, it is released before the server is destroyed.
    std::lock_guard lk(mu);
    // Exactly one request of each kind, in this order: the reload has added no further call to the
    // service.
    EXPECT_EQ(ops, (std::vector<std::string>{"/acct/v1/accounts:signUp",
                                             "/acct/v1/accounts:signInWithPassword"}));
}
