// The application runner: start-up, the setup sequence, a second launch, the window facts and
// the exit handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "app/state.hpp"
#include "platform/shell/shell.hpp"

namespace app {

// What the runner builds on: the application context builder (run::inner, the compiled
// configuration and asset table) and the calls into other folders.
struct Runner {
    std::function<platform::shell::Config()> build_context;
    Services services;
};
Runner default_runner();

// Fills the reporting and event slots of platform/report and platform/ipc with the error log,
// telemetry, the failure report and the shell's emit. run() does it first.
void install_reporting();

// Registers every folder's commands in the program's table and fills the command slots that
// reach the application state (the speech voices). run() does it before the window opens.
void register_all_commands();

// Records the start instant, registers the managed states, the plug-ins and the commands,
// builds the context on an 8 MiB-stack thread and runs the shell's event loop. Answers the
// process exit status: 101 when the context or the application cannot be built.
int run(int argc, char** argv);
int run(int argc, char** argv, Runner runner);

// The setup sequence, run once on the main thread before the page can use the services. Fails
// with the path error when the data or cache folder cannot be resolved where a step needs it;
// the steps already done stay done.
std::expected<void, std::string> on_setup(const Services& s, const App& app,
                                          const std::vector<std::string>& args);

// True when an argument is exactly "--speak-box".
bool has_speak_box_flag(const std::vector<std::string>& args);

// A later launch's arguments, on the running instance: the speak box for "--speak-box",
// otherwise the main window comes to the front.
void on_second_instance(const std::vector<std::string>& args, const Services& s);

// The exit handler, before the shell cleans up: under the application-state lock, ends the
// session with blocking usage events, stops the engine and finishes the recording. The monitor
// and the hear-myself settings are left as they are.
void on_exit();

// The one app_window_ready usage event of a run.
void window_ready(bool first_launch);
// Whole milliseconds from `from` to `to`, truncated; 0 when `to` is not later.
uint64_t startup_ms(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to);
// Whether the main window is shown and not minimised.
bool window_shown();

} // namespace app
