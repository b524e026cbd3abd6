// The speak box window in the real shell under Xvfb: it opens placed on the pointer's monitor,
// hides, and a second launch of the program with "--speak-box" shows it again, placed anew;
// its page is the speak box view.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/lib.hpp"
#include "app/services.hpp"
#include "frontend/config.hpp"
#include "platform/shell/screen.hpp"
#include "platform/shell/shell.hpp"
#include "speech/speakbox.hpp"
#include "tests/support/files.hpp"
#include "tests/support/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

GtkWidget* speakbox_window() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "bc-label"));
        if (label && std::string(label) == "speakbox") found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
}

// Where the window really is on the X screen, from the server.
shell::Point origin_of(GtkWidget* w) {
    shell::Point p;
    gdk_window_get_origin(gtk_widget_get_window(w), &p.x, &p.y);
    return p;
}

struct Scenario {
    fs::path root;
    long wm_flags = -1, wm_functions = -1; // what the window manager is told it may do
    std::vector<shell::Point> shown_at;
    bool hidden_once = false;
    std::string page;
    pid_t second = -1;
    int asks = 0;
};
Scenario* R = nullptr;

class SpeakBoxWindow : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bc-speakbox-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        support::set_env(support::user_folders(root_));
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        support::webkit_test_environment();
        // Wide enough for the placement to show which monitor part the pointer is on.
        x_ = std::make_unique<support::Xvfb>(true, 2048, 768);
        ASSERT_TRUE(x_->ok()) << x_->error();
    }
    void TearDown() override {
        x_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    std::unique_ptr<support::Xvfb> x_;
};

// Moves the pointer as the X server sees it (the program reads it back from the server).
void move_pointer(int x, int y) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_device_warp(gdk_seat_get_pointer(seat), gdk_screen_get_default(), x, y);
    gdk_display_sync(gdk_display_get_default());
}

void ask_page(GtkWidget* view);

// The flags and functions of the window's _MOTIF_WM_HINTS, as the X server holds them.
std::pair<long, long> wm_hints(GtkWidget* w) {
    GdkAtom type;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gtk_widget_get_window(w), gdk_atom_intern("_MOTIF_WM_HINTS", FALSE),
                          GDK_NONE, 0, 5, FALSE, &type, &format, &length, &data))
        return {-1, -1};
    std::pair<long, long> out{-1, -1};
    if (format == 32 && length >= int(2 * sizeof(long))) {
        const long* v = reinterpret_cast<const long*>(data);
        out = {v[0], v[1]};
    }
    g_free(data);
    return out;
}

void on_map(GtkWidget* w) {
    R->shown_at.push_back(origin_of(w));
    if (R->shown_at.size() == 1) {
        std::tie(R->wm_flags, R->wm_functions) = wm_hints(w);
        speech::speakbox::hide();
        return;
    }
    // Shown again by the second launch: read what the page shows, then end.
    ask_page(gtk_bin_get_child(GTK_BIN(w)));
}

// The page may still be loading its view: a call that a new document cut off is asked again.
void ask_page(GtkWidget* view) {
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view),
        "for (let i = 0; i < 400 && !document.querySelector('.box'); i++)"
        "  await new Promise((r) => setTimeout(r, 25));"
        "return window.__BRINDLECAST__.metadata.currentWindow.label + ' ' +"
        "  (document.querySelector('.box') ? 'box' : 'no box');",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* v, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(v), res, &err);
            if (!value && ++R->asks < 20) {
                g_clear_error(&err);
                ask_page(GTK_WIDGET(v));
                return;
            }
            if (value) {
                char* s = jsc_value_to_string(value);
                R->page = s;
                g_free(s);
                g_object_unref(value);
            } else {
                R->page = err ? err->message : "?";
                g_clear_error(&err);
            }
            shell::quit();
        },
        nullptr);
}

TEST_F(SpeakBoxWindow, OpensUnderThePointerHidesAndASecondLaunchShowsItAgain) {
    Scenario run;
    run.root = root_;
    R = &run;
    shell::Hooks hooks;
    hooks.setup = [] {
        // A guard against a hang, not a measurement.
        g_timeout_add_seconds(
            120,
            [](gpointer) -> gboolean {
                ADD_FAILURE() << "the scenario did not finish";
                shell::quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
        EXPECT_FALSE(shell::window_exists("speakbox"));
        speech::speakbox::hide(); // before any show: builds nothing
        move_pointer(1500, 300);
        speech::speakbox::show();
        shell::invoke_on_main([] {
            GtkWidget* w = speakbox_window();
            ASSERT_NE(w, nullptr) << "the hide before the show must not matter";
            EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(w)));
            EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(w)));
            g_signal_connect(w, "map-event",
                             G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                                 on_map(w);
                                 return FALSE;
                             }),
                             nullptr);
            g_signal_connect(
                w, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                    if (R->hidden_once) return FALSE;
                    R->hidden_once = true;
                    move_pointer(100, 500);
                    // The later launch talks to this process: never wait for it here.
                    R->second = spawn({BC_PROGRAM, "--speak-box"}, R->root / "second.log");
                    return FALSE;
                }),
                nullptr);
        });
    };
    hooks.on_second_instance = [](std::vector<std::string> argv) {
        app::on_second_instance(argv, app::default_services());
    };
    char arg0[] = "brindlecast";
    char* argv[] = {arg0, nullptr};
    int status = shell::run(
        frontend::app_config(), [](auto, auto) { return false; }, hooks, 1, argv);
    EXPECT_EQ(status, 0);
    if (run.second > 0) {
        int st = -1;
        ::waitpid(run.second, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the second launch failed";
    }

    // Centred across the monitor ((2048 - 560) / 2), its top at 22 % of 768 (169), each time.
    ASSERT_EQ(run.shown_at.size(), 2u);
    EXPECT_TRUE(run.hidden_once);
    for (auto p : run.shown_at) {
        EXPECT_EQ(p.x, 744);
        EXPECT_EQ(p.y, 169);
    }
    EXPECT_EQ(run.page, "speakbox box");
    // Functions are announced (flag 1), and among them no minimise (8), maximise (16) or
    // resize (2): only move (4) and close (32).
    EXPECT_EQ(run.wm_flags & 1, 1);
    EXPECT_EQ(run.wm_functions, 4 | 32);
}

} // namespace
