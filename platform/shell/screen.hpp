// The desktop around the shell's windows: the pointer, the monitors and where a window sits.
// Every call runs on the main thread (inside a task queued with invoke_on_main) and counts in
// logical pixels, as GTK does; a monitor's scale factor says how many device pixels one is.
#pragma once

#include <optional>
#include <string>

namespace platform::shell {

struct Point {
    int x = 0, y = 0;
};

// A monitor's whole area (not its work area).
struct MonitorArea {
    int x = 0, y = 0;
    int width = 0, height = 0;
    int scale = 1;
};

// The mouse pointer on the desktop; none without a pointer device.
std::optional<Point> pointer_position();
// The monitor whose area holds the point; none when no monitor does.
std::optional<MonitorArea> monitor_at(Point p);
// The monitor a window lies on; none when the window does not exist.
std::optional<MonitorArea> window_monitor(const std::string& label);

bool window_exists(const std::string& label);
// The window's outer top-left corner on the desktop.
std::optional<Point> window_position(const std::string& label);
// Moves the window's outer top-left corner; false when the window does not exist.
bool move_window(const std::string& label, Point to);
bool center_window(const std::string& label);
// Keeps the window on every workspace and out of the pager, and never minimised (a floating
// tool window).
bool float_window(const std::string& label);

} // namespace platform::shell
