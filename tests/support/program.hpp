// The real program in its real window, driven the way a user drives it: under a private X
// server and session bus, with a fresh user folder, started by WebKitGTK's WebDriver
// (WebKitWebDriver from webkit2gtk-driver), which the program lets in only when
// BRINDLECAST_AUTOMATION=1 asks for it. The sound server is the test's: construct a
// PulseServer first, so the program inherits PULSE_SERVER.
//
// Every service address points at a closed loopback port unless the test gives its own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/xvfb.hpp"

namespace support {

class ProgramWindow {
public:
    struct Options {
        // Added to (or replacing) the program's environment.
        std::map<std::string, std::string> env;
        int screen_width = 1280, screen_height = 800;
        Rendering rendering = Rendering::compositing_off;
    };

    explicit ProgramWindow(Options options);
    ProgramWindow() : ProgramWindow(Options{}) {}
    ~ProgramWindow();
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;

    // Empty once the page is driven; else what failed, with the program's output.
    const std::string& error() const { return error_; }
    // The user's folder: home, XDG data, config, cache and runtime folders below it.
    const std::filesystem::path& root() const { return root_; }
    // What the program and the driver wrote.
    std::string output() const;

    // Runs a function body in the page with `arguments` and answers its return value; throws
    // std::runtime_error when the script fails.
    platform::json::Json run(const std::string& body,
                             const platform::json::Json& args = platform::json::Json::array());
    // Waits until the JavaScript expression is truthy in the page, checking once per frame;
    // false when it is not within the script time-out (60 s).
    bool wait_until(const std::string& expression);
    // Clicks the first element the CSS selector finds, as the pointer would.
    void click(const std::string& css);
    // Presses and releases one key as the keyboard would ("\uE00C" is Escape, " " Space).
    void press(const std::string& key);
    // Reloads the page, as the browser's Reload did.
    void reload();
    // Saves the window as PNG.
    bool screenshot(const std::filesystem::path& path);
    // The processes below the driver (the program and everything it started), or only those
    // named `name` as /proc shows it ("WebKitWebProces").
    std::vector<pid_t> processes(const std::string& name = "") const;

    // Drives the same program again through a new driver session, after WebKit's driver ended
    // the old one (it does when the page's web process dies); false with error() on failure.
    bool reattach();

private:
    void start_session(const std::string& target, const platform::json::Json& browser_options);
    platform::json::Json call(const std::string& method, const std::string& path,
                              const platform::json::Json& body = nullptr);
    void fail(const std::string& why);

    std::unique_ptr<Xvfb> x_;
    std::filesystem::path root_;
    std::string base_, session_, error_;
    std::vector<std::string> env_text_;
    pid_t driver_ = -1;
    std::vector<pid_t> later_drivers_;
};

} // namespace support
