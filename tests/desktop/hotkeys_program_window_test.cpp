// Global hotkeys of the real program in its real window, pressed with xdotool while another
// window has the focus: however long a key is held it sends its event once, and every tap
// sends one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/desktop/other_window.hpp"
#include "tests/support/process.hpp"
#include "tests/support/program.hpp"

namespace {

using platform::json::Json;

TEST(HotkeysProgram, AHeldKeySendsOneEventAndEachTapOne) {
    if (support::run_program({"sh", "-c", "command -v xdotool >/dev/null"}) != 0)
        GTEST_SKIP() << "xdotool is missing";
    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice]')")) << app.output();
    // The page's events counted beside its own listeners; the start/stop key and a sound key
    // as the marker that every earlier press was delivered.
    app.run(R"JS(
      const s = window.__BRINDLECAST__;
      window.__keys = { toggles: 0, markers: 0, ready: null };
      const on = (event, fn) =>
        s.invoke("plugin:event|listen", { event, handler: s.transformCallback(fn) });
      Promise.all([
        on("toggle_hotkey", () => window.__keys.toggles++),
        on("sound_hotkey", () => window.__keys.markers++),
      ])
        .then(() => s.invoke("toggle_hotkey", { key: "Control+Alt+KeyJ" }))
        .then((ok) => s.invoke("sound_hotkeys", { keys: [["Shift+F7", "marker"]] })
          .then((refused) => (window.__keys.ready = [ok, refused])));
    )JS");
    ASSERT_TRUE(app.wait_until("window.__keys.ready !== null"));
    ASSERT_EQ(app.run("return window.__keys.ready;"), Json::parse(R"([true, []])"));

    OtherWindow other;
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> steps;
        int toggles;
    } cases[] = {
        {"a 2 s hold", {{"keydown", "ctrl+alt+j"}, {"sleep", "2"}, {"keyup", "ctrl+alt+j"}}, 1},
        {"a tap", {{"key", "ctrl+alt+j"}}, 1},
        {"two taps", {{"key", "ctrl+alt+j"}, {"key", "ctrl+alt+j"}}, 2},
    };
    int toggles = 0, markers = 0;
    for (const auto& c : cases) {
        for (const auto& step : c.steps) {
            std::vector<std::string> argv{"xdotool"};
            argv.insert(argv.end(), step.begin(), step.end());
            ASSERT_EQ(support::run_program(argv), 0) << c.what;
        }
        ASSERT_EQ(support::run_program({"xdotool", "key", "shift+F7"}), 0);
        ASSERT_TRUE(app.wait_until("window.__keys.markers === " + std::to_string(++markers)))
            << c.what;
        toggles += c.toggles;
        EXPECT_EQ(app.run("return window.__keys.toggles;"), Json(toggles)) << c.what;
        toggles = app.run("return window.__keys.toggles;").get<int>();
    }
}

} // namespace
