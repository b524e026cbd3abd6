// The page's frame in the real program, as a user meets it: the welcome and the dialogs hold the
// keyboard, a failed download's line can be closed, a throw's report names the function that
// threw, a text field offers its editing menu and nothing else does, units keep their case, the
// start/stop key does what its hint says after a card click, a catalogue voice without art gets
// a face, and the page's own requests never leave the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/http_server.hpp"
#include "tests/support/page_room.hpp"
#include "tests/support/process.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"
#include "tests/support/voice_service.hpp"

namespace fs = std::filesystem;
namespace pj = platform::json;

namespace {

// Builds the screenshot folder's path under the build tree and makes it when needed. An existing
// folder is no error for create_directories, so tests can call this in any order. The string has
// no trailing slash; callers add "/name.png".
std::string shots() {
    fs::path dir = fs::path(BC_BINARY_DIR) / "test-results";
    fs::create_directories(dir);
    return dir.string();
}

// Private-use code points that the WebDriver standard assigns to keys without a printable
// character. A printable key goes to press() as itself, as the tests do with " ".
const char* const kTab = "\uE004";
const char* const kEnter = "\uE007";
const char* const kEscape = "\uE00C";

using Room = support::ToneRoom;

// The program's window on the Voices screen (the first launch's welcome over it).
#define START_PROGRAM(app, ...)                                                                    \
    support::ProgramWindow app{__VA_ARGS__};                                                       \
    ASSERT_EQ(app.error(), "");                                                                    \
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))            \
        << app.output()

// Where the focus is, for a failure's message.
std::string focused(support::ProgramWindow& app) {
    // The markup is cut to 160 characters to keep a failure's message short. Going through JSON
    // means that a page without a focused element still prints, as null.
    return pj::dump(app.run("const a = document.activeElement;"
                            "return a ? a.outerHTML.slice(0, 160) : null;"));
}

// True when the focus is on the matched element itself or on anything within it, since contains()
// counts the node it is called on. A selector that matches nothing gives false, so a closed dialog
// reads as focus outside.
bool focus_inside(support::ProgramWindow& app, const std::string& css) {
    return app.run("const d = document.querySelector(arguments[0]);"
                   "return !!d && d.contains(document.activeElement);",
                   pj::Json::array({css})) == true;
}

// A real pointer button through the X server, at the middle of the element.
void x_click(support::ProgramWindow& app, const std::string& css, int button) {
    // The rectangle is measured from the viewport's top left, and the middle is rounded because
    // the pointer takes whole pixels: left 100 and width 51 give 125.5, sent as 126. The element
    // has to exist and be in view, or the script throws or the click lands elsewhere.
    auto at =
        app.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                pj::Json::array({css}));
    // One xdotool run does it all: search puts the window on xdotool's stack, windowfocus --sync
    // waits until it has the focus, and %1 makes the coordinates relative to that window. Button 3
    // is the right button. The focus step also matters to x_key, which names no window.
    std::string cmd = "xdotool search --onlyvisible --name '^Brindlecast$' windowfocus --sync"
                      " mousemove --window %1 " +
                      std::to_string(at[0].get<int>()) + " " + std::to_string(at[1].get<int>()) +
                      " click " + std::to_string(button);
    // A fatal assertion in a helper returns from the helper alone: the failure is recorded, but
    // the calling test carries on with its next line.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

void x_key(const std::string& key) {
    // The key goes to whatever holds the X focus, so call this after x_click has focused the
    // window. An open native menu can take it before the page does, which the menu test relies on.
    // --clearmodifiers keeps a held Shift or Ctrl out of the key.
    std::string cmd = "xdotool key --clearmodifiers " + key;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Waits by the page's own clock rather than sleeping here. The start time lives on window, so the
// page must not reload meanwhile: without it the difference is NaN, which is not greater than any
// number. The wait's result is dropped, as this is a pause and not a check.
void settle(support::ProgramWindow& app, int ms) {
    app.run("window.__since = performance.now();");
    app.wait_until("performance.now() - window.__since > " + std::to_string(ms));
}

// The shell's "command -v" exits with 0 when it finds the tool; its output is discarded to keep
// the test log readable.
bool have_xdotool() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

} // namespace

// The welcome is the subject here, so this test neither uses START_PROGRAM nor gets past it. The
// room is declared before the program and so is destroyed after it, which keeps the sound side up
// for the whole run.
TEST(PageFrame, FirstLaunchWelcomeHoldsTheKeyboardAndTheMicrophoneStaysOff) {
    Room room;
    ASSERT_EQ(room.error(), "");
    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.onboarding .card[data-id]')"))
        << app.output();
    const char* welcome = ".onboarding";
    // Polled rather than read once, because the focus may move into the welcome a moment after its
    // cards appear.
    EXPECT_TRUE(app.wait_until("document.querySelector('.onboarding').contains("
                               "document.activeElement)"))
        << "focus starts in the welcome: " << focused(app);

    app.press(kTab);
    EXPECT_TRUE(focus_inside(app, welcome)) << "the first Tab: " << focused(app);
    // Escapes are counted instead of failing at the first one, so one run shows whether the focus
    // slipped once or stayed out for good.
    int outside = 0;
    for (int i = 0; i < 50; ++i) {
        app.press(kTab);
        if (!focus_inside(app, welcome)) ++outside;
    }
    EXPECT_EQ(outside, 0) << "Tabs that left the welcome; last at " << focused(app);
    // The covered "Turn on" takes no focus: Enter and Space stay with the welcome's first
    // answer and never start the microphone.
    settle(app, 1500);
    // A baseline taken after the pause: the later check asks for no new capture stream, so streams
    // that exist by now don't count against the page.
    const size_t before = room.captures();
    // The focus is first put on the welcome's answer, then the script tries to move it to the
    // power button. A refused focus() leaves it where it was, so the keys below still have a
    // target inside the welcome.
    app.run("document.querySelector('.onboarding .card[data-id]').focus();");
    EXPECT_EQ(app.run("const p = document.querySelector('.power'); p.focus();"
                      "return document.activeElement === p;"),
              false);
    // Enter and Space both activate a focused button, so each round tries both ways of starting
    // the microphone by accident.
    for (int i = 0; i < 3; ++i) {
        app.press(kEnter);
        app.press(" ");
    }
    // A stream takes time to open, so the count is read after a pause; read at once, it could miss
    // one that was on its way.
    settle(app, 1500);
    EXPECT_EQ(room.captures(), before) << "a capture stream while the welcome showed: "
                                       << room.pulse.pactl({"list", "source-outputs"});
    // Still on the first step after six key presses. Values in dataset are strings, hence "0" and
    // not a number.
    EXPECT_EQ(app.run("return document.querySelector('.onboarding .page').dataset.step;"), "0");
    EXPECT_EQ(app.run("return document.querySelector('.power').getAttribute('aria-pressed');"),
              "false");
    EXPECT_TRUE(app.run("return !!document.querySelector('.onboarding');") == true);
}

TEST(PageFrame, SettingsHoldsTabAndEscapeGivesFocusBackAsDoesTheAutoMutePopOver) {
    Room room;
    ASSERT_EQ(room.error(), "");
    // The macro declares app in this scope and its assertions return from the test on failure, so
    // it has to stand directly in a test body and not in a helper that returns a value.
    START_PROGRAM(app);
    ASSERT_TRUE(support::past_welcome(
        app, R"({"voiceId":"chipmunk","outputId":"pulseaudio:spk","outputPicked":true})"));

    const char* settings = "[role=dialog][aria-label=Settings]";
    app.click("button[aria-label^=Settings]");
    ASSERT_TRUE(app.wait_until("document.querySelector('[role=dialog][aria-label=Settings]')"));
    EXPECT_TRUE(app.wait_until("document.querySelector('[role=dialog][aria-label=Settings]')"
                               ".contains(document.activeElement)"))
        << focused(app);
    // Forward through every stop and round again: never outside, and back where it began.
    app.run("window.__seen = [];");
    // The page collects the focused elements themselves, not their text, so two buttons with the
    // same label still count as two stops.
    int outside = 0;
    for (int i = 0; i < 60; ++i) {
        app.press(kTab);
        if (!focus_inside(app, settings)) ++outside;
        app.run("window.__seen.push(document.activeElement);");
    }
    EXPECT_EQ(outside, 0) << focused(app);
    // A Set keeps one copy of each element, so it is smaller than the list as soon as one stop
    // repeats: 12 stops over 60 presses give 12 < 60. Sixty different elements would mean the
    // focus had not come round within the loop.
    EXPECT_EQ(app.run("const s = window.__seen; return new Set(s).size < s.length;"), true)
        << "Tab never came round";

    app.press(kEscape);
    ASSERT_TRUE(app.wait_until("!document.querySelector('[role=dialog][aria-label=Settings]')"));
    // The dialog carries the same label as the button that opened it, but it has left the document
    // by now, so a match here has to be another element.
    EXPECT_EQ(app.run("return document.activeElement?.getAttribute('aria-label');"), "Settings")
        << focused(app);

    // The Auto-mute pop-over: its slider had the focus; Escape gives it back to Adjust.
    app.click(".sheet button.fold");
    // The Adjust button is in the document once the sheet is unfolded, so the order is sheet,
    // button, pop-over.
    ASSERT_TRUE(app.wait_until("document.querySelector('button.adjust')"));
    app.click("button.adjust");
    ASSERT_TRUE(app.wait_until("document.querySelector('.pop input[type=range]')"));
    // The focus is placed inside the pop-over first; if it were still on Adjust, the check after
    // Escape would pass without anything being given back.
    app.run("document.querySelector('.pop input[type=range]').focus();");
    app.press(kEscape);
    ASSERT_TRUE(app.wait_until("!document.querySelector('.pop')"));
    EXPECT_EQ(app.run("return document.activeElement?.classList.contains('adjust');"), true)
        << focused(app);
}

namespace {

// One catalogue voice whose file the service does not have, under an id no art table knows.
const char* const kCatalog =
    R"({"version":3,"voices":[{"id":"zq-lost","name":"Lost Echo","description":"d",)"
    R"("color":"#6ec6ff","files":[{"name":"a.bin","size":3,"sha256":"x"}]}]})";

// Points the program at the test's voices service through its environment, which is read by a new
// process, so the service must exist before the program starts and outlive it.
support::ProgramWindow::Options with_service(support::VoiceService& svc) {
    support::ProgramWindow::Options o;
    o.env = {{"BRINDLECAST_VOICES_URL", svc.base()}};
    return o;
}

// The stage's visible text as JSON, where line breaks show as \n, so a failure's message stays on
// one line.
std::string stage_text(support::ProgramWindow& app) {
    return pj::dump(app.run("return document.querySelector('.stage').innerText;"));
}

} // namespace

TEST(PageFrame, AFailedDownloadsLineClosesAndStaysClosedAndTheVoiceHasAFace) {
    support::VoiceService svc;
    // Set before the program starts, so its first request for the catalogue already gets this one.
    svc.set_catalog(kCatalog);
    START_PROGRAM(app, with_service(svc));
    ASSERT_TRUE(support::past_welcome(app, "{}"));
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=zq-lost]')"))
        << app.output();
    // No table knows the id: a drawn face, not the name's first letter.
    EXPECT_EQ(
        app.run("const c = document.querySelector('.card[data-voice=zq-lost]');"
                "return [!!c.querySelector('svg.art ellipse'), !!c.querySelector('.initial')];"),
        pj::Json::array({true, false}));

    // Picking the voice starts the download of a.bin, which the service cannot deliver, and that
    // produces the line under test.
    app.click(".card[data-voice=zq-lost] .pick");
    ASSERT_TRUE(
        app.wait_until("/didn't download/.test(document.querySelector('.stage').innerText)"))
        << stage_text(app) << app.output();
    // Moving to a voice that works must not clear the line: the user may not have read it yet. It
    // goes away when it is dismissed.
    app.click(".card[data-voice=chipmunk] .pick");
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Chipmunk'"));
    EXPECT_TRUE(
        app.wait_until("/didn't download/.test(document.querySelector('.stage').innerText)"));

    // The button is found by its text because the line may hold others; a missing Dismiss makes
    // find() return undefined and the click throw.
    app.run("[...document.querySelectorAll('.stage .error-line button')]"
            ".find((b) => b.textContent.trim() === 'Dismiss').click();");
    ASSERT_TRUE(
        app.wait_until("!/didn't download/.test(document.querySelector('.stage').innerText)"))
        << stage_text(app);
    app.click(".card[data-voice=robot] .pick");
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Robot'"));
    // That something stays away can't be waited for as a condition, so the page gets a second in
    // which the line could return before it is looked for.
    settle(app, 1000);
    EXPECT_EQ(app.run("return /didn't download/.test(document.querySelector('.stage').innerText);"),
              false)
        << stage_text(app);
}

TEST(PageFrame, AThrowsReportNamesTheFunctionThatThrew) {
    START_PROGRAM(app);
    // This engine's stack starts at the frame that threw; the page's hook hears the error.
    app.run("function innerMostThrower() { throw new TypeError('page-frame-probe'); }"
            "function outerCaller() { innerMostThrower(); }"
            "try { outerCaller(); } catch (e) {"
            "  window.dispatchEvent(new ErrorEvent('error', { error: e, message: e.message }));"
            "}");
    std::string log;
    // The report travels from the page through the program to its output, so it arrives some time
    // after the throw. Up to 200 looks, 50 ms apart, allow about ten seconds; the assertion below
    // then fails with the whole log if it never came.
    for (int i = 0; i < 200; ++i) {
        log = app.output();
        if (log.find("page-frame-probe") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto at = log.find("TypeError: page-frame-probe");
    ASSERT_NE(at, std::string::npos) << log;
    // Only the 400 characters from the error's name onward are searched, so function names
    // elsewhere in the log cannot satisfy the checks. substr stops at the log's end if less is
    // left.
    const std::string report = log.substr(at, 400);
    EXPECT_NE(report.find("innerMostThrower"), std::string::npos) << report;
    EXPECT_NE(report.find("outerCaller"), std::string::npos) << report;
}

TEST(PageFrame, ATextFieldOffersItsEditingMenuAndNothingElseDoes) {
    // Checked before the room and the program are started, so a machine without the tool skips at
    // once.
    if (!have_xdotool()) GTEST_SKIP() << "no xdotool";
    Room room;
    ASSERT_EQ(room.error(), "");
    START_PROGRAM(app);
    const char* field = "textarea[aria-label='What the voice says']";
    ASSERT_TRUE(support::past_welcome(app, R"({"view":"speak"})",
                                      std::string("document.querySelector(\"") + field + "\")"));
    // Setting value from a script fires no event, so the input event is sent by hand to let the
    // page's own state follow the text. The focus makes the field the target of the editing
    // commands.
    app.run("const e = document.querySelector(arguments[0]); e.focus(); e.value = 'hello there';"
            "e.dispatchEvent(new Event('input', { bubbles: true }));",
            pj::Json::array({field}));

    // Select all, Cut, then Paste, each from the field's own menu by its access key.
    auto menu = [&](const std::string& key) {
        // Right click, time for the menu to open, the access key, then time for the command to
        // act. Without the first pause the key could reach the text field and be typed into it.
        x_click(app, field, 3);
        settle(app, 600);
        x_key(key);
        settle(app, 400);
    };
    const std::string value =
        std::string("return document.querySelector(\"") + field + "\").value;";
    // The three commands build on each other. An empty field after Cut shows that Select all
    // worked too, since Cut takes just the selection, and Paste can bring the text back only
    // because Cut put it on the clipboard.
    menu("a");
    menu("t");
    EXPECT_EQ(app.run(value), "") << "Cut from the menu";
    menu("p");
    EXPECT_EQ(app.run(value), "hello there") << "Paste from the menu";
    app.screenshot(shots() + "/page-frame-field-menu.png");

    // Elsewhere no menu opens: the key that follows reaches the page.
    app.run("window.__keys = []; addEventListener('keydown', (e) => __keys.push(e.key));");
    // The listener above is installed before this click, so the key is noted if it reaches the
    // page. A native menu would keep the x for itself, and the wait below would run out.
    x_click(app, ".view h1", 3);
    settle(app, 600);
    x_key("x");
    EXPECT_TRUE(app.wait_until("window.__keys.includes('x')")) << "a menu took the key";
}

TEST(PageFrame, UnitsKeepTheirCaseAndSpaceAfterACardClickTurnsTheVoiceOn) {
    Room room;
    ASSERT_EQ(room.error(), "");
    START_PROGRAM(app);
    ASSERT_TRUE(support::past_welcome(
        app, R"({"voiceId":"chipmunk","outputId":"pulseaudio:spk","outputPicked":true,)"
             R"("gate":{"enabled":true,"holdMs":100}})"));

    app.click(".sheet button.fold");
    ASSERT_TRUE(app.wait_until("document.querySelector('button.adjust')"));
    app.click("button.adjust");
    ASSERT_TRUE(app.wait_until("document.querySelector('.pop')"));
    // innerText gives the text as CSS renders it, upper-casing included, where textContent would
    // give the source. That is what lets the check tell "ms" from "MS". When no label matches,
    // null fails the is_string() check with a clear message.
    auto label = app.run("return [...document.querySelectorAll('.pop .lab')]"
                         ".map((l) => l.innerText).find((t) => /KEEP TALKING/.test(t)) ?? null;");
    ASSERT_TRUE(label.is_string()) << pj::dump(label);
    // The 100 comes from holdMs in the settings given above.
    EXPECT_EQ(label.get<std::string>(), "KEEP TALKING FOR 100 ms");
    app.press(kEscape);
    ASSERT_TRUE(app.wait_until("!document.querySelector('.pop')"));

    // The pick keeps the focus on the card; Space is the start/stop key its hint names.
    app.click(".card[data-voice=chipmunk] .pick");
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Chipmunk'"));
    // A second pick, of the voice that is already chosen, must leave the focus on the card as
    // well; the assertion makes sure that Space really starts from there.
    app.click(".card[data-voice=chipmunk] .pick");
    ASSERT_EQ(app.run("return document.activeElement?.classList.contains('pick');"), true);
    // A browser's default for Space on a focused button is to click it, which here would just pick
    // the card again. The power button turning on shows that the page uses the key as start/stop
    // instead.
    app.press(" ");
    EXPECT_TRUE(app.wait_until("document.querySelector('.power').getAttribute('aria-pressed')"
                               " === 'true'"))
        << stage_text(app) << app.output();
    EXPECT_TRUE(app.run("return document.querySelector('.power').title;")
                    .get<std::string>()
                    .find("(Space)") != std::string::npos);
    // The same key from the same focus turns the voice off again, so it toggles and does not just
    // start.
    app.press(" ");
    EXPECT_TRUE(app.wait_until("document.querySelector('.power').getAttribute('aria-pressed')"
                               " === 'false'"));
}

TEST(PageFrame, ThePagesOwnRequestsNeverLeaveTheMachine) {
    // Atomic because the server's handler may run on another thread than the test. It is declared
    // before the server that refers to it, so it is destroyed later.
    std::atomic<int> asked{0};
    support::HttpServer outside([&](const support::HttpRequest&) {
        ++asked;
        return support::HttpResponse::text(200, "here");
    });
    START_PROGRAM(app);
    // A fetch, a picture and a style sheet aimed elsewhere: each is refused before it is sent.
    app.run("window.__refused = []; addEventListener('securitypolicyviolation',"
            " (e) => __refused.push(e.effectiveDirective));"
            "const u = arguments[0];"
            "window.__fetched = fetch(u + '/f').then(() => 'sent', () => 'refused');"
            "const i = new Image(); i.src = u + '/i.png'; document.body.append(i);"
            "const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = u + '/s.css';"
            "document.head.append(l);",
            pj::Json::array({outside.url()}));
    // One violation for each of the three attempts. Waiting for them proves that the page's policy
    // did the refusing; a count of zero at the server alone could also mean a request that was
    // still on its way.
    ASSERT_TRUE(app.wait_until("window.__refused.length >= 3"))
        << pj::dump(app.run("return window.__refused;"));
    // The fetch's promise settles to "sent" or "refused", so a rejected request becomes a value to
    // compare instead of an error in the script.
    EXPECT_EQ(app.run("return window.__fetched;"), "refused");
    // Time for a request that slipped through to reach the server before the counter is read.
    settle(app, 500);
    EXPECT_EQ(asked.load(), 0);
    // The page's own road still works: the voices came through it.
    EXPECT_EQ(app.run("return document.querySelectorAll('.card[data-voice]').length > 10;"), true);
}

TEST(PageFrame, EveryTextReadsInEveryTheme) {
    std::string audit;
    {
        // A file that cannot be opened leaves the string empty rather than throwing, so the
        // assertion after the block is what catches a wrong path.
        std::ifstream in(fs::path(BC_SOURCE_DIR) / "tests/fixtures/page/contrast_audit.js");
        audit.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(audit.empty());
    Room room;
    ASSERT_EQ(room.error(), "");
    START_PROGRAM(app);
    ASSERT_TRUE(support::past_welcome(
        app, R"({"voiceId":"chipmunk","outputId":"pulseaudio:spk","outputPicked":true})"));
    // The Voices screen with the voice on (its live readout), the sheet and Auto-mute's pop-over.
    app.run("document.querySelector('.power').click();");
    // The live readout appears with the voice on, and its text belongs to what is audited.
    ASSERT_TRUE(app.wait_until("document.querySelector('.live-tag')")) << app.output();
    for (const char* theme : {"midnight", "lagoon", "ember", "cobalt", "grape", "paper"}) {
        // The theme is stored and the page reloaded so that it starts with it. The voice is not
        // switched on again: the wait for the live tag expects the program to have kept it running
        // across the reload.
        app.run("localStorage.setItem('theme-v2', arguments[0]);", pj::Json::array({theme}));
        app.reload();
        ASSERT_TRUE(app.wait_until("document.querySelector('.live-tag') &&"
                                   " document.documentElement.dataset.theme === '" +
                                   std::string(theme) + "'"));
        // Clicked only if the sheet is still folded: the same button may fold it, so a blind click
        // could close what the page reopened by itself. The pop-over below is handled the same
        // way.
        app.run("if (!document.querySelector('button.adjust'))"
                " document.querySelector('.sheet button.fold').click();");
        ASSERT_TRUE(app.wait_until("document.querySelector('button.adjust')"));
        app.run("if (!document.querySelector('.pop')) "
                "document.querySelector('button.adjust').click();");
        ASSERT_TRUE(app.wait_until("document.querySelector('.pop')"));
        settle(app, 400); // the pop-over's and the sheet's entrances
        // The audit returns a list of its findings, and an empty one passes. Comparing the dumped
        // text prints the findings on failure, and EXPECT lets the screenshot and the remaining
        // themes go ahead.
        auto low = app.run(audit, pj::Json::array({4.5}));
        EXPECT_EQ(pj::dump(low), "[]") << theme;
        app.screenshot(shots() + "/page-frame-" + theme + ".png");
    }
}

namespace {

// The resident memory of the program's web process, in MB; negative when none is found.
double web_process_mb(support::ProgramWindow& app) {
    (void)app;
    // Stays at -1 when no process matches, which the caller tells from a real size. If several
    // match, the largest counts.
    double best = -1;
    for (const auto& e : fs::directory_iterator("/proc")) {
        // /proc holds more than processes; a name with anything but digits in it is no process id
        // and is skipped.
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmd(e.path() / "cmdline");
        std::string line;
        // Arguments in cmdline are separated by NUL bytes, so reading up to the first one gives
        // the executable's name without its arguments.
        std::getline(cmd, line, '\0');
        if (line.find("WebKitWebProcess") == std::string::npos) continue;
        // Only the program's own: its environment names the test's user folder.
        std::ifstream env(e.path() / "environ");
        std::string all((std::istreambuf_iterator<char>(env)), {});
        if (all.find(app.root().string()) == std::string::npos) continue;
        // The kernel gives VmRSS in kB. substr(6) drops the label, and stod skips the blanks and
        // stops at the unit: "VmRSS:  204800 kB" becomes 204800 / 1024 = 200 MB.
        std::ifstream st(e.path() / "status");
        for (std::string l; std::getline(st, l);)
            if (l.rfind("VmRSS:", 0) == 0) best = std::max(best, std::stod(l.substr(6)) / 1024.0);
    }
    return best;
}

} // namespace

TEST(PageFrame, VoicePicksLeaveTheWebProcessItsSize) {
    // BC_PICKS=300 measures the longer run.
    const char* n_env = std::getenv("BC_PICKS");
    const int picks = n_env ? std::atoi(n_env) : 150;
    Room room;
    ASSERT_EQ(room.error(), "");
    START_PROGRAM(app);
    ASSERT_TRUE(support::past_welcome(app, R"({"outputId":"pulseaudio:spk","outputPicked":true})"));
    // Lets the start-up work finish first, so that its memory is part of the baseline and not
    // counted as growth from the picks.
    settle(app, 3000);
    const double start = web_process_mb(app);
    ASSERT_GT(start, 0) << "no web process found";
    // Five picks a second, the voice off, through the cards as the mouse picks them.
    const char* ids[] = {"chipmunk", "robot", "ghost", "giant", "alien", "helium"};
    // Raised at the readings below, one every 25 picks, so a short rise between two readings is
    // not seen. It is printed and not checked.
    double peak = start;
    for (int i = 0; i < picks; ++i) {
        app.run("document.querySelector(arguments[0]).click();",
                pj::Json::array({std::string(".card[data-voice=") + ids[i % 6] + "] .pick"}));
        settle(app, 200);
        // True after picks 25, 50, 75 and so on, as i counts from 0: the default 150 picks give
        // six readings.
        if (i % 25 == 24) {
            peak = std::max(peak, web_process_mb(app));
            std::printf("  %d picks: %.0f MB\n", i + 1, web_process_mb(app));
        }
    }
    // The same pause as before the first reading, so both ends are measured at rest.
    settle(app, 3000);
    const double end = web_process_mb(app);
    std::printf("web process: %.0f MB at the start, %.0f MB after %d picks (highest %.0f MB)\n",
                start, end, picks, peak);
    // The limit is on the growth between the two resting sizes, not on the size itself, which
    // differs from machine to machine.
    EXPECT_LT(end - start, 50.0);
    // Shows that the page kept up with the picks and was not left behind by them. After 150, the
    // last index is 149 % 6 = 5, so the stage must name helium's card. Both names are read from
    // the page, and a missing card gives an empty text that doesn't match.
    EXPECT_EQ(app.run("return document.querySelector('.voice-name').textContent;"),
              app.run("return document.querySelector('.card[data-voice=" +
                      std::string(ids[(picks - 1) % 6]) + "] .name')?.textContent ?? '';"));
}
