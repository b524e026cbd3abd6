#include "platform/shell/shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform::shell {

namespace {
std::string g_app_id = "app.brindlecast.desktop";

std::optional<std::string> xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return std::string(v) + "/" + g_app_id;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::string(home) + "/" + fallback + "/" + g_app_id;
}
} // namespace

void set_app_id(const std::string& app_id) { g_app_id = app_id; }
std::optional<std::string> data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::string resource_dir() { return BC_RESOURCE_DIR; }

Managed& managed() {
    static Managed m;
    return m;
}

// The window shell proper replaces these.
int run(const Config&, InvokeHandler, Hooks, int, char**) {
    std::fputs("error while starting Brindlecast: no window shell\n", stderr);
    return 101;
}
void quit() {}
void invoke_on_main(std::function<void()> fn) { fn(); }
bool create_window(const WindowSpec&) { return false; }
void show_window(const std::string&) {}
void hide_window(const std::string&) {}
void present_window(const std::string&) {}
bool window_visible(const std::string&) { return false; }
void emit(const std::string&, const Json&) {}
void emit_to(const std::string&, const std::string&, const Json&) {}

} // namespace platform::shell
