// Global hotkeys on a private X server: which accelerators may be registered, how equal texts
// resolve, and real key presses from xdotool reaching the page's events while another window
// has the focus; a combination that another program holds is refused.
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/hotkeys.hpp"
#include "platform/hotkeys/hotkeys.hpp"
#include "platform/ipc/ipc.hpp"
#include "tests/desktop/other_window.hpp"
#include "tests/support/xvfb.hpp"

namespace pj = platform::json;
using namespace desktop::hotkeys;

namespace {

TEST(HotkeyRules, WhichAcceleratorsMayBeRegistered) {
    struct Case {
        const char* key;
        bool ok;
    } cases[] = {
        {"Control+Alt+KeyV", true},
        {"Ctrl+KeyV", false},
        {"Space", false},
        {"KeyV", false},
        {"F5", true},
        {"F24", true},
        {"F05", true},
        {"F0", false},
        {"F25", false},
        {"F100", false},
        {"Shift+F25", true},
        {"Numpad1", true},
        {"NumpadEnter", true},
        {"Numpa", false},
        {"Control", false},
        {"Super+KeyQ", true},
        {"alt+KeyQ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acceptable(c.key), c.ok) << c.key;
}

TEST(HotkeyRules, TheParser) {
    using platform::hotkeys::parse;
    EXPECT_TRUE(parse("Control+Alt+KeyV"));
    EXPECT_TRUE(parse("Shift+F12"));
    EXPECT_TRUE(parse("NumpadEnter"));
    EXPECT_TRUE(parse("Super+Digit4"));
    EXPECT_EQ(parse("Control+Alt+KeyV")->modifiers, parse("Alt+Control+KeyV")->modifiers);
    for (const char* bad :
         {"Ctrl+Alt+KeyV", "Shift+F25", "Control+", "Hyper+KeyA", "Control+KeyAB", ""})
        EXPECT_FALSE(parse(bad)) << bad;
}

// The page's events, as the hotkeys send them.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, pj::Json>> got;
    Events() {
        platform::ipc::set_emitter([this](const std::string& e, const pj::Json& p) {
            std::lock_guard lk(mu);
            got.emplace_back(e, p);
            cv.notify_all();
        });
    }
    ~Events() { platform::ipc::set_emitter({}); }
    bool wait_for(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
    size_t count() {
        std::lock_guard lk(mu);
        return got.size();
    }
    // Waits until n events of that name came.
    bool wait_for_named(const std::string& name, size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] {
            return size_t(std::count_if(got.begin(), got.end(),
                                        [&](const auto& e) { return e.first == name; })) >= n;
        });
    }
};

class Keys : public ::testing::Test {
protected:
    static inline support::Xvfb* x = nullptr;
    static void SetUpTestSuite() { x = new support::Xvfb(false); }
    static void TearDownTestSuite() {
        set_toggle_key(std::nullopt);
        set_speak_key(std::nullopt);
        set_sound_keys({});
        delete x;
    }
    void SetUp() override {
        ASSERT_TRUE(x->ok()) << x->error();
        if (support::run_program({"sh", "-c", "command -v xdotool >/dev/null"}) != 0)
            GTEST_SKIP() << "xdotool is missing";
        set_toggle_key(std::nullopt);
        set_speak_key(std::nullopt);
        set_sound_keys({});
    }
    static void press(const std::string& keys) {
        ASSERT_EQ(support::run_program({"xdotool", "key", keys}), 0) << keys;
    }
};

TEST_F(Keys, PressesReachThePageWhileAnotherWindowHasTheFocus) {
    OtherWindow other;
    Events ev;
    EXPECT_FALSE(set_toggle_key("Ctrl+Alt+KeyV")) << "passes the rule, not the parser";
    ASSERT_TRUE(set_toggle_key("Control+Alt+KeyV"));
    auto refused = set_sound_keys({{"Shift+F7", "horn"}, {"KeyZ", "plain"}});
    EXPECT_EQ(refused, std::vector<std::string>{"KeyZ"}) << "a bare letter is never grabbed";

    press("ctrl+alt+v");
    ASSERT_TRUE(ev.wait_for(1));
    press("shift+F7");
    ASSERT_TRUE(ev.wait_for(2));
    {
        std::lock_guard lk(ev.mu);
        EXPECT_EQ(ev.got[0].first, "toggle_hotkey");
        EXPECT_TRUE(ev.got[0].second.is_null());
        EXPECT_EQ(ev.got[1].first, "sound_hotkey");
        EXPECT_EQ(ev.got[1].second, "horn");
    }
    // An unregistered combination does nothing; nor does a cleared key.
    press("ctrl+alt+x");
    ASSERT_TRUE(set_toggle_key(std::nullopt));
    press("ctrl+alt+v");
    press("shift+F7"); // still registered: its event is the marker that the others came first
    ASSERT_TRUE(ev.wait_for(3));
    std::lock_guard lk(ev.mu);
    ASSERT_EQ(ev.got.size(), 3u);
    EXPECT_EQ(ev.got[2].first, "sound_hotkey");
}

// A held key repeats on the server; however long it is held, it acts once.
TEST_F(Keys, AHeldKeyActsOnce) {
    OtherWindow other;
    Events ev;
    ASSERT_TRUE(set_toggle_key("Control+Alt+KeyV"));
    ASSERT_TRUE(set_sound_keys({{"Shift+F7", "marker"}}).empty());
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> xdotool;
        size_t toggles;
    } cases[] = {
        {"a 2 s hold", {{"keydown", "ctrl+alt+v"}, {"sleep", "2"}, {"keyup", "ctrl+alt+v"}}, 1},
        {"a tap", {{"key", "ctrl+alt+v"}}, 1},
        {"two taps", {{"key", "ctrl+alt+v"}, {"key", "ctrl+alt+v"}}, 2},
        {"a hold released modifiers first",
         {{"keydown", "ctrl+alt+v"},
          {"sleep", "1"},
          {"keyup", "ctrl+alt"},
          {"keyup", "v"},
          {"key", "ctrl+alt+v"}},
         2},
    };
    size_t seen = 0, markers = 0;
    for (const auto& c : cases) {
        for (const auto& step : c.xdotool) {
            std::vector<std::string> argv{"xdotool"};
            argv.insert(argv.end(), step.begin(), step.end());
            ASSERT_EQ(support::run_program(argv), 0) << c.what;
        }
        press("shift+F7"); // its event is the marker that every toggle came before it
        ASSERT_TRUE(ev.wait_for_named("sound_hotkey", ++markers)) << c.what;
        std::lock_guard lk(ev.mu);
        size_t toggles = 0;
        for (size_t i = seen; i < ev.got.size(); ++i)
            if (ev.got[i].first == "toggle_hotkey") ++toggles;
        EXPECT_EQ(toggles, c.toggles) << c.what;
        EXPECT_EQ(ev.got.back().first, "sound_hotkey") << c.what;
        seen = ev.got.size();
    }
}

TEST_F(Keys, NoKeyActsWhileACaptureHoldsThemOff) {
    OtherWindow other;
    Events ev;
    ASSERT_TRUE(set_toggle_key("Control+Shift+KeyS"));
    pause(true);
    press("ctrl+shift+s");
    // A key set during the capture answers as it would, and is not grabbed either.
    EXPECT_TRUE(set_sound_keys({{"Shift+F7", "horn"}}).empty());
    press("shift+F7");
    pause(false);
    press("ctrl+shift+s");
    ASSERT_TRUE(ev.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lk(ev.mu);
    ASSERT_EQ(ev.got.size(), 1u);
    EXPECT_EQ(ev.got[0].first, "toggle_hotkey");
}

TEST_F(Keys, EqualTextsAndTakenCombinations) {
    Events ev;
    std::atomic<int> opened = 0;
    set_speak_box_opener([&] { ++opened; });
    // The start/stop key wins over the speak-box key of the same text, and the speak-box key
    // answers that it lost, whichever of the two was set last.
    ASSERT_TRUE(set_speak_key("Control+Shift+KeyS"));
    ASSERT_TRUE(set_toggle_key("Control+Shift+KeyS"));
    EXPECT_FALSE(set_speak_key("Control+Shift+KeyS"));
    press("ctrl+shift+s");
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(opened, 0);
    // A sound key of the start/stop key's text is refused too; once apart, both hold.
    ASSERT_TRUE(set_speak_key(std::nullopt));
    EXPECT_EQ(set_sound_keys({{"Control+Shift+KeyS", "horn"}}),
              std::vector<std::string>{"Control+Shift+KeyS"});
    ASSERT_TRUE(set_toggle_key("Control+Shift+KeyT"));
    EXPECT_TRUE(set_speak_key("Control+Shift+KeyS"));
    EXPECT_EQ(set_sound_keys({{"Control+Shift+KeyS", "horn"}}),
              std::vector<std::string>{"Control+Shift+KeyS"});
    set_sound_keys({});
    EXPECT_TRUE(set_speak_key("Control+Shift+KeyS"));
    press("ctrl+shift+s");
    for (int i = 0; i < 100 && opened == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(opened, 1);
    ASSERT_TRUE(set_toggle_key(std::nullopt));
    // Two sound keys of one text: the second is refused by the grab.
    auto refused = set_sound_keys({{"Alt+KeyH", "a"}, {"Alt+KeyH", "b"}});
    EXPECT_EQ(refused, std::vector<std::string>{"Alt+KeyH"});

    // A combination another program already grabbed.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
    auto combo = platform::hotkeys::parse("Control+Shift+KeyG");
    ASSERT_TRUE(combo);
    // KeyG's code on this server, from the same mapping the program reads.
    auto map = xcb_get_keyboard_mapping_reply(
        other,
        xcb_get_keyboard_mapping(
            other, xcb_get_setup(other)->min_keycode,
            uint8_t(xcb_get_setup(other)->max_keycode - xcb_get_setup(other)->min_keycode + 1)),
        nullptr);
    ASSERT_NE(map, nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t g = 0;
    for (int code = xcb_get_setup(other)->min_keycode;
         code <= xcb_get_setup(other)->max_keycode && !g; ++code)
        for (int k = 0; k < map->keysyms_per_keycode; ++k)
            if (syms[(code - xcb_get_setup(other)->min_keycode) * map->keysyms_per_keycode + k] ==
                combo->keysym)
                g = xcb_keycode_t(code);
    std::free(map);
    ASSERT_NE(g, 0);
    xcb_grab_key(other, 1, s->root, uint16_t(combo->modifiers), g, XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    EXPECT_FALSE(set_speak_key("Control+Shift+KeyG"));
    xcb_disconnect(other);
    set_speak_box_opener({});
}

} // namespace
