// Our thin webview application shell over GTK 3 and WebKitGTK 4.1: windows, the custom
// scheme that serves the asset table and carries command calls, and events to the page.
//
// The page-side bridge contract is documented in ARCHITECTURE.md ("The bridge").
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"

namespace platform::shell {

using Json = platform::json::Json;
using Bytes = platform::ipc::Bytes;
using Request = platform::ipc::Request;
using Answer = platform::ipc::Answer;
using Responder = platform::ipc::Responder;

// The dispatcher: answers whether the name was recognised. When it was not, the shell answers
// "Command <name> not found".
using InvokeHandler = std::function<bool(Request req, Responder respond)>;

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool decorations = true;
    bool resizable = true;
    bool visible = true;
    bool skip_taskbar = false;
    bool always_on_top = false;
};

// --- Start-up and the event loop (main thread) -----------------------------------------------

// One file of the page, answered on the application's origin.
struct PageFile {
    Bytes bytes;
    std::string content_type;
};
// Answers a request path (still percent-encoded, no query); nullopt fails the request.
using PageServer = std::function<std::optional<PageFile>(std::string_view path)>;

struct Config {
    std::string app_id;       // reverse-domain application id
    std::string product_name; // "Brindlecast"
    std::string version;      // "0.1.56"
    WindowSpec main_window;   // label "main"
    PageServer serve_page;    // the asset table, at brindlecast://localhost/
    // When set (a development build), windows load the page from this address instead of the
    // asset table, and pages of its origin may call commands too.
    std::string dev_url;
    // The default icon of every window: 32 x 32 RGBA, row by row (4,096 bytes); empty for none.
    std::span<const uint8_t> icon_rgba;
};

// The application's own origin and the address its windows load.
inline constexpr const char* kScheme = "brindlecast";
inline constexpr const char* kOrigin = "brindlecast://localhost";

// Runs the application: setup runs once on the main thread before the first window loads,
// on_exit after the main loop ends (closing the main window, SIGINT, SIGTERM, quit()).
// on_second_instance gets a later launch's arguments (argv[0] included) on the main thread.
// Returns the process exit status.
//
// One instance per session: the first process owns the application id on the D-Bus session
// bus; a later launch forwards its command line there and returns 0 without running setup.
// Without a session bus every launch runs alone.
struct Hooks {
    std::function<void()> setup;
    std::function<void()> on_exit;
    std::function<void(std::vector<std::string> argv)> on_second_instance;
};
int run(const Config& config, InvokeHandler handler, Hooks hooks, int argc, char** argv);
void quit();

// Runs fn on the main thread (queued; never waits).
void invoke_on_main(std::function<void()> fn);

// --- Windows ----------------------------------------------------------------------------------

// Creates a window that loads the page; false when it exists already.
bool create_window(const WindowSpec& spec);
void show_window(const std::string& label);
void hide_window(const std::string& label);
void present_window(const std::string& label);
// Whether the window exists, shows and is not minimised.
bool window_visible(const std::string& label);

// --- Events (any thread; never blocks; delivered in the order sent) ---------------------------

void emit(const std::string& event, const Json& payload);
void emit_to(const std::string& label, const std::string& event, const Json& payload);
// Sends the event to one window's page and waits, at most `wait`, until the page took it:
// true when a listener of the page received it; false when the window is missing, its page
// is loading (a reload, say) or nothing on it listens to that event, so a caller that needs an
// answer can say so at once. Not on the main thread, which does the delivering (there it
// delivers without waiting and answers true).
bool emit_to_listener(const std::string& label, const std::string& event, const Json& payload,
                      std::chrono::milliseconds wait);
// Called on the main thread whenever a window's page starts loading (its first load, a
// reload): whatever the old page was sent and had not answered yet is lost with it.
void on_page_loading(std::function<void(const std::string& label)> fn);

} // namespace platform::shell
