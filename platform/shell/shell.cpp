// The application: the process-wide state, the single instance on the session bus, start-up of
// the primary instance, the exit paths, and the shell's public entry points.
#include <csignal>
#include <cstdio>
#include <exception>

#include <glib-unix.h>

#include "platform/paths/paths.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/gobject.hpp"
#include "platform/shell/state.hpp"

namespace platform::shell {

namespace detail {

// The static is built on first use, so no other file's static initialisation can reach it too
// early.
Shell& S() {
    static Shell s;
    return s;
}

} // namespace detail

using namespace detail;

namespace {

// GLib calls this from the main loop, not inside the signal handler itself, so taking locks and
// queueing work is permitted. G_SOURCE_CONTINUE keeps the source for a further signal.
gboolean on_signal(gpointer) {
    guard_void([] { quit(); });
    return G_SOURCE_CONTINUE;
}

void start_primary() {
    auto& s = S();
    // Set before setup runs, so run() calls on_exit and returns exit_status even when setup fails.
    s.started = true;
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    // Only a full 32 x 32 x 4 = 4,096 byte icon is used; an empty span or another size leaves
    // GTK's default.
    if (s.config.icon_rgba.size() == 32 * 32 * 4) {
        // g_bytes_new copies the pixels and the pixbuf takes its own reference, so b can be
        // dropped at the end of the block.
        GBytes* b = g_bytes_new(s.config.icon_rgba.data(), s.config.icon_rgba.size());
        GRef<GdkPixbuf> icon(
            gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
        gtk_window_set_default_icon(icon.get());
        g_bytes_unref(b);
    }
    web_context();
    // The application lives as long as the main window; hold it through setup.
    g_application_hold(G_APPLICATION(s.app));
    bool setup_ok = true;
    if (s.hooks.setup) {
        try {
            s.hooks.setup();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error while running Brindlecast: %s\n", e.what());
            platform::runtime::report_panic(e.what());
            setup_ok = false;
        } catch (...) {
            platform::runtime::report_panic("unknown exception in setup");
            setup_ok = false;
        }
    }
    if (setup_ok) {
        create_window(s.config.main_window);
    } else {
        // run() returns this value in place of the status from g_application_run.
        s.exit_status = 101;
        g_application_quit(G_APPLICATION(s.app));
    }
    // Released only now, when either the main window keeps the application alive or a quit has
    // been asked for.
    g_application_release(G_APPLICATION(s.app));
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
    return guard(
        [&]() -> int {
            // The primary gets this signal for its own launch and for forwarded ones. A forwarded
            // launch only hands its arguments to the hook and never starts anything.
            if (g_application_command_line_get_is_remote(cmdline)) {
                gchar** args = g_application_command_line_get_arguments(cmdline, nullptr);
                std::vector<std::string> argv;
                for (gchar** a = args; a && *a; ++a)
                    argv.emplace_back(*a);
                g_strfreev(args);
                if (S().hooks.on_second_instance) S().hooks.on_second_instance(std::move(argv));
                return 0;
            }
            if (!S().started) start_primary();
            return 0;
        },
        0);
}

} // namespace

int run(const Config& config, InvokeHandler handler, Hooks hooks, int argc, char** argv) {
    auto& s = S();
    if (s.app) {
        std::fputs("error while starting Brindlecast: the shell runs already\n", stderr);
        return 101;
    }
    s.config = config;
    s.handler = std::move(handler);
    s.hooks = std::move(hooks);
    s.main_thread = std::this_thread::get_id();
    s.exit_status = 0;
    platform::paths::set_app_id(config.app_id);
    platform::runtime::set_thread_name("main");

    // The display is checked before s.app is set, so a failure here leaves s.app null and there is
    // nothing to clean up.
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("error while starting Brindlecast: cannot open the display\n", stderr);
        return 101;
    }
    if (!g_application_id_is_valid(config.app_id.c_str())) {
        std::fprintf(stderr, "error while starting Brindlecast: invalid application id %s\n",
                     config.app_id.c_str());
        return 101;
    }
    s.app = gtk_application_new(config.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(s.app, "command-line", G_CALLBACK(on_command_line), nullptr);
    // Blocks until the application quits. In a later launch it forwards the command line and
    // returns the primary's answer; started stays false there, so the hooks and exit_status are
    // left out.
    int status = g_application_run(G_APPLICATION(s.app), argc, argv);
    if (s.started) {
        if (s.hooks.on_exit) guard_void(s.hooks.on_exit);
        status = s.exit_status;
    }
    // The shell's own clean-up: windows, then the pending queue.
    while (!s.windows.empty())
        gtk_widget_destroy(s.windows.begin()->second.window);
    drain_queue(nullptr);
    g_object_unref(s.app);
    s.app = nullptr;
    return status;
}

void quit() {
    // Queued, so any thread may call it. The application is looked up when the task runs, as it is
    // null before and after run().
    post([] {
        if (S().app) g_application_quit(G_APPLICATION(S().app));
    });
}

} // namespace platform::shell
