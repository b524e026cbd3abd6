// Without an X display (a Wayland session without X11, or no desktop) hotkeys cannot be
// grabbed, and registration says so instead of failing silently.
#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/hotkeys.hpp"
#include "platform/hotkeys/hotkeys.hpp"

namespace {

TEST(HotkeysWithoutX, RegistrationFailsWithATextAndCommandsAnswerFalse) {
    unsetenv("DISPLAY");
    auto combo = platform::hotkeys::parse("Control+Alt+KeyV");
    ASSERT_TRUE(combo);
    auto r = platform::hotkeys::register_combo(*combo, [](bool) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "global hotkeys need an X11 desktop (there is no DISPLAY)");
    EXPECT_FALSE(desktop::hotkeys::set_toggle_key("Control+Alt+KeyV"));
    EXPECT_TRUE(desktop::hotkeys::set_toggle_key(std::nullopt));
}

} // namespace
