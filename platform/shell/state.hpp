// What the shell's files share: the process-wide state, the main-thread queue, the guard for
// GTK callbacks, and the functions one file offers another. Only platform/shell includes it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/recovery.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell::detail {

// Everything below is touched on the main thread only, except where a mutex says otherwise.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    guint32 press_time = GDK_CURRENT_TIME; // the last button press, for window drags
    int press_button = 1, press_x = 0, press_y = 0;
    RestartBudget restarts; // automatic reloads after the web process ended
};

struct Shell {
    Config config;
    InvokeHandler handler;
    Hooks hooks;
    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    std::map<std::string, Window> windows;
    bool started = false; // this process is the primary instance and ran setup
    int exit_status = 0;
    std::thread::id main_thread;
};
Shell& S();

// Labels of the windows that exist or are being created, and what window_visible answers;
// read from any thread.
struct WindowFacts {
    bool shown = false;
    bool iconified = false;
};
extern std::mutex facts_mu;
extern std::set<std::string> live_labels;
extern std::map<std::string, WindowFacts> facts;

// Calls a GTK callback's body; an exception never crosses into C frames.
template <class F> auto guard(F&& f, decltype(f()) fallback) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        platform::runtime::report_panic(e.what());
    } catch (...) {
        platform::runtime::report_panic("unknown exception");
    }
    return fallback;
}
template <class F> void guard_void(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        platform::runtime::report_panic(e.what());
    } catch (...) {
        platform::runtime::report_panic("unknown exception");
    }
}

// queue.cpp: work handed to the main thread, run in order.
void post(std::function<void()> fn);
gboolean drain_queue(gpointer);
bool on_main_thread();

// windows.cpp
std::string origin_of(std::string_view uri);
bool allowed_origin(std::string_view origin);
Window* window_of_view(WebKitWebView* view);
Window* window_by_label(const std::string& label);
bool view_shows_our_page(WebKitWebView* view);
WebKitWebContext* web_context();
void create_on_main(const WindowSpec& spec);
// The address every window loads: the asset table's origin or the development server.
std::string page_url();

// recovery.cpp: a reload when the web process ends, a plain page when the page cannot load.
void watch_page(WebKitWebView* view);

// scheme.cpp: the brindlecast:// scheme: page files and command calls.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer);

} // namespace platform::shell::detail
