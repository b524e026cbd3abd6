// A private X server (Xvfb) on a free display and, when asked, a private D-Bus session bus.
// While it lives, this process and its children see DISPLAY (and DBUS_SESSION_BUS_ADDRESS);
// the environment is restored when it ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/process.hpp"

namespace support {

class Xvfb {
public:
    explicit Xvfb(bool session_bus = true, int width = 1280, int height = 1024);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; } // ":7"
    const std::string& bus_address() const { return bus_; }

    // Saves the whole screen as an image file (ImageMagick's import); false on failure.
    bool screenshot(const std::string& path) const;

private:
    pid_t xvfb_ = -1, dbus_ = -1;
    std::string display_, bus_, error_;
    std::string old_display_, old_bus_;
    bool had_display_ = false, had_bus_ = false;
};

// How a test's windows draw: with compositing forced off (quick, and what most suites use), or
// on the path the program chooses for the machine, as users get it.
enum class Rendering { compositing_off, program_default };

// The environment WebKitGTK needs to draw under Xvfb in a container: software GL and no
// compositing unless the program's own choice is asked for, and, only for root (whose user
// namespaces the sandbox cannot use), no sandbox.
void webkit_test_environment(Rendering rendering = Rendering::compositing_off);

} // namespace support
