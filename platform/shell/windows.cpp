// Windows: origins, navigation policy, the web context (with the driver's automation when the
// tests ask for it), creating and showing windows, and events pushed to their pages.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "platform/paths/paths.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/gobject.hpp"
#include "platform/shell/rendering.hpp"
#include "platform/shell/state.hpp"

namespace platform::shell {

namespace detail {

// Guards live_labels and facts, which other threads read; S().windows has no lock and stays on the
// main thread. A label enters live_labels before its window is built, and facts only at the
// window's first event.
std::mutex facts_mu;
std::set<std::string> live_labels;
std::map<std::string, WindowFacts> facts;

// Guards page_loading alone, since the handler may be set from a thread other than the one that
// calls it.
std::mutex page_loading_mu;
std::function<void(const std::string& label)> page_loading;

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when it has none.
std::string origin_of(std::string_view uri) {
    auto colon = uri.find("://");
    if (colon == std::string_view::npos) return {};
    auto end = uri.find_first_of("/?#", colon + 3);
    std::string o(uri.substr(0, end == std::string_view::npos ? uri.size() : end));
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
    return o;
}

// Expects the output of origin_of, already lower-cased, and compares it whole, so a longer host or
// port that merely begins the same does not match.
bool allowed_origin(std::string_view origin) {
    if (origin == kOrigin) return true;
    const auto& dev = S().config.dev_url;
    // The emptiness test comes first because origin_of("") is empty too: without it an address
    // that has no origin would match whenever no development address is set.
    return !dev.empty() && origin == origin_of(dev);
}

std::string page_url() {
    const auto& dev = S().config.dev_url;
    return dev.empty() ? std::string(kOrigin) + "/" : dev;
}

// The pointer leads into the std::map entry and stays valid while other windows come and go, until
// this window's own "destroy" handler erases it.
Window* window_of_view(WebKitWebView* view) {
    for (auto& [label, w] : S().windows)
        if (w.view == view) return &w;
    return nullptr;
}

Window* window_by_label(const std::string& label) {
    auto it = S().windows.find(label);
    return it == S().windows.end() ? nullptr : &it->second;
}

bool view_shows_our_page(WebKitWebView* view) {
    // The address is null until the view has been given something to load, which counts as not
    // ours.
    const char* uri = webkit_web_view_get_uri(view);
    return uri && allowed_origin(origin_of(uri));
}

namespace {
// Opens an address in the user's browser: an argument vector, never a shell.
void open_outside(const std::string& uri) {
    // The address is one element of the vector, so spaces, quotes or & in it reach xdg-open
    // unchanged and nothing expands them.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
    GError* err = nullptr;
    // Returns once the child is started, without waiting for it; err is filled only when starting
    // it failed.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                       nullptr, nullptr, &err)) {
        std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), err ? err->message : "?");
        if (err) g_error_free(err);
    }
}

// Decides where a page may go. TRUE tells WebKit that the decision was made here, FALSE leaves it
// to WebKit's default. The application's own origins load in place, while other addresses are
// refused and at most handed to the browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    return guard(
        [&]() -> gboolean {
            // Response decisions, such as whether a content type can be shown, stay with WebKit.
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* req = webkit_navigation_action_get_request(action);
            std::string uri =
                webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
            std::string origin = origin_of(uri);
            // Only navigation inside the view is let through. A request for a new window is
            // refused even for our own origin, as windows are made by create_on_main alone.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed_origin(origin)) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            // Frames that inherit the page's origin (about:blank, about:srcdoc) stay.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                (uri == "about:blank" || uri == "about:srcdoc")) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            // The load is refused before the browser is considered, so whatever happens below, the
            // view stays on its page.
            webkit_policy_decision_ignore(decision);
            // Only an address the user asked for (a click) opens in the browser. A foreign
            // frame, a script's redirect or a window opened by a script is refused silently.
            if (!webkit_navigation_action_is_user_gesture(action)) return TRUE;
            // origin_of cannot serve here, because a mailto address has no "://". "MAILTO:a" gives
            // "mailto"; an empty address gives an empty scheme and matches nothing.
            std::string scheme = uri.substr(0, uri.find(':'));
            std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (scheme == "http" || scheme == "https" || scheme == "mailto") open_outside(uri);
            return TRUE;
        },
        FALSE);
}

// An empty optional leaves its field alone, since the map events know only whether the window
// shows and the state event only whether it is iconified. The first call for a label makes an
// entry with both false.
void set_facts(const std::string& label, std::optional<bool> shown, std::optional<bool> iconified) {
    std::lock_guard lk(facts_mu);
    auto& f = facts[label];
    if (shown) f.shown = *shown;
    if (iconified) f.iconified = *iconified;
}

// WebKitGTK's WebDriver may drive the main window only when the tests ask for it.
bool automation_wanted() {
    // Only the exact value "1" switches automation on; unset or any other text leaves it off.
    const char* v = std::getenv("BRINDLECAST_AUTOMATION");
    return v && std::string(v) == "1";
}

// The driver's session works on the main window the program already shows.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
    return guard(
        []() -> WebKitWebView* {
            auto& s = S();
            const WindowSpec& main = s.config.main_window;
            // Builds the main window when the driver asks before it exists. This path does not
            // claim the label in live_labels, so a later create_window gets past its own test and
            // is stopped by the look-up in create_on_main.
            if (!window_by_label(main.label)) create_on_main(main);
            Window* w = window_by_label(main.label);
            return w ? w->view : nullptr;
        },
        static_cast<WebKitWebView*>(nullptr));
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    guard_void([&] {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Brindlecast");
        webkit_automation_session_set_application_info(session, info);
        // The session holds its own reference to the info, so ours is given up here.
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
    });
}

} // namespace

// Makes the one context that the views share, on first use, and answers the same one afterwards.
// The scheme is registered before the context is handed out, so no view can ask for a page before
// there is a handler for it.
WebKitWebContext* web_context() {
    auto& s = S();
    if (s.context) return s.context;
    GRef<WebKitWebsiteDataManager> data;
    auto data_folder = platform::paths::data_dir();
    auto cache_folder = platform::paths::cache_dir();
    // Both folders are needed. If either is missing the data manager is ephemeral, so cookies,
    // storage and cache live in memory and end with the process.
    if (data_folder && cache_folder) {
        std::string d = *data_folder + "/webview", c = *cache_folder + "/webview";
        data = GRef<WebKitWebsiteDataManager>(WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", d.c_str(),
                         "base-cache-directory", c.c_str(), nullptr)));
    } else {
        data = GRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    }
    s.context = webkit_web_context_new_with_website_data_manager(data.get());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
    // Counting the scheme as secure keeps web features that demand a secure context open to the
    // page. Enabling CORS lets a page of another origin, such as the development server's, send
    // requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(s.context, kScheme, on_scheme_request, nullptr, nullptr);
    // The driver can open a session only on a context that allows automation, so the handler is
    // connected in that case alone.
    if (automation_wanted()) {
        webkit_web_context_set_automation_allowed(s.context, TRUE);
        g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started),
                         nullptr);
    }
    return s.context;
}

// Builds the window in a fixed order: the view with its script, the GTK window, the entry in
// s.windows, the label tag, the handlers, and the load last. The handlers find their window
// through the entry or the tag, so both must be in place before an event can arrive.
void create_on_main(const WindowSpec& spec) {
    auto& s = S();
    // Makes a second request for the same label harmless, whichever path it came by.
    if (s.windows.count(spec.label)) return;
    GRef<WebKitUserContentManager> owned_content(webkit_user_content_manager_new());
    WebKitUserContentManager* content = owned_content.get();
    std::string script = detail::bridge_script(spec.label, kOrigin);
    std::string own = std::string(kOrigin) + "/*";
    std::string dev = s.config.dev_url.empty() ? "" : origin_of(s.config.dev_url) + "/*";
    // The list ends at its first null, so without a development address only the application's own
    // pattern counts.
    const gchar* allow[] = {own.c_str(), dev.empty() ? nullptr : dev.c_str(), nullptr};
    // Injected at document start, so the bridge is there before the page's own scripts run, and
    // into the top frame only, so embedded frames do not get it.
    WebKitUserScript* user =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);

    gboolean driven = automation_wanted() && spec.label == s.config.main_window.label;
    // These properties can be set only while the view is being constructed, hence g_object_new
    // with all of them rather than setters afterwards.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "user-content-manager", content,
                                              "is-controlled-by-automation", driven, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    switch (rendering_choice().mode) {
    case Compositing::off:
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        break;
    case Compositing::on:
        webkit_settings_set_hardware_acceleration_policy(
            settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        break;
    // Leaves the policy as WebKit set it.
    case Compositing::webkit_default:
        break;
    }
    // An application window is tied to s.app and keeps its main loop running while it is open; a
    // plain toplevel stands in when there is no application.
    GtkWidget* window =
        s.app ? gtk_application_window_new(s.app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry g{};
        g.min_width = spec.min_width;
        g.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (spec.resizable) {
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    } else {
        // GTK sizes a window it may not resize to at least its content's natural size, and a
        // web view asks for 200 x 200 whatever its page: the window is held to its size by
        // hints instead, so the user still cannot resize it.
        GdkGeometry g{};
        g.min_width = g.max_width = spec.width;
        g.min_height = g.max_height = spec.height;
        // Replaces the hints set above, so a fixed window keeps spec.width x spec.height even when
        // a minimum size was given too. Equal minimum and maximum leave the window manager no
        // other size to offer.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g,
                                      GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
    // The window takes over the view's floating reference; from here the view lives and dies with
    // it, and the pointers in Window are borrowed.
    gtk_container_add(GTK_CONTAINER(window), view);

    Window w;
    w.label = spec.label;
    w.window = window;
    w.view = WEBKIT_WEB_VIEW(view);
    s.windows[spec.label] = w;

    auto* label_copy = g_strdup(spec.label.c_str());
    // The window owns this copy and frees it when it is finalized, which is after "destroy", so
    // the handlers below can still read it. The label look-up in screen.cpp depends on this key as
    // well.
    g_object_set_data_full(G_OBJECT(window), "bc-label", label_copy, g_free);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    watch_page(WEBKIT_WEB_VIEW(view));
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         // The later stages of a load are ignored, so the hook is called once at
                         // the start of a load, before the new page can ask for anything.
                         if (event != WEBKIT_LOAD_STARTED) return;
                         guard_void([&] {
                             std::function<void(const std::string&)> fn;
                             {
                                 // The hook is copied under the lock and called outside it; were
                                 // the lock held, a hook that calls on_page_loading would
                                 // deadlock.
                                 std::lock_guard lk(page_loading_mu);
                                 fn = page_loading;
                             }
                             if (Window* w = window_of_view(v); w && fn) fn(w->label);
                         });
                     }),
                     nullptr);
    // No browser menu: its Back, Forward, Stop and Reload would take the page away from the
    // engine it drives. A text field keeps its editing items, so Paste stays one click away.
    // The mouse and the keyboard's menu key both end here.
    g_signal_connect(
        view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                       gpointer) -> gboolean {
            // TRUE suppresses the menu altogether, also when there is no hit test to judge by.
            if (!hit || !webkit_hit_test_result_context_is_editable(hit)) return TRUE;
            // WebKit's proposed items are dropped and the menu is rebuilt from four editing
            // actions; returning FALSE below then lets WebKit show the changed menu.
            webkit_context_menu_remove_all(menu);
            for (auto action :
                 {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                  WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL})
                webkit_context_menu_append(menu,
                                           webkit_context_menu_item_new_from_stock_action(action));
            return FALSE;
        }),
        nullptr);
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* v, GdkEventButton* ev, gpointer) -> gboolean {
                         guard_void([&] {
                             if (Window* w = window_of_view(WEBKIT_WEB_VIEW(v))) {
                                 // Kept for a window drag that the page asks for later, when the
                                 // GTK event is gone: the window manager wants the button, the
                                 // time and the position on the desktop, hence the root
                                 // coordinates.
                                 w->press_time = ev->time;
                                 w->press_button = int(ev->button);
                                 w->press_x = int(ev->x_root);
                                 w->press_y = int(ev->y_root);
                             }
                         });
                         // The right button reaches the page for a text field's menu; the
                         // menu handler above refuses every other place.
                         return FALSE;
                     }),
                     nullptr);
    // The facts follow the map and unmap events, not the calls to show or hide, so window_visible
    // tells what has happened to the window rather than what was asked for.
    g_signal_connect(
        window, "map-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer) -> gboolean {
            guard_void([&] {
                set_facts(static_cast<const char*>(g_object_get_data(G_OBJECT(win), "bc-label")),
                          true, std::nullopt);
            });
            return FALSE;
        }),
        nullptr);
    g_signal_connect(
        window, "unmap-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer) -> gboolean {
            guard_void([&] {
                set_facts(static_cast<const char*>(g_object_get_data(G_OBJECT(win), "bc-label")),
                          false, std::nullopt);
            });
            return FALSE;
        }),
        nullptr);
    // Comes for any state change and stores the current iconified bit, so an unrelated change
    // simply writes the same value again.
    g_signal_connect(
        window, "window-state-event",
        G_CALLBACK(+[](GtkWidget* win, GdkEventWindowState* ev, gpointer) -> gboolean {
            guard_void([&] {
                set_facts(static_cast<const char*>(g_object_get_data(G_OBJECT(win), "bc-label")),
                          std::nullopt, (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
            });
            return FALSE;
        }),
        nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* win, gpointer) {
                         guard_void([&] {
                             // Copied into a string of its own, because the label is still needed
                             // after the window's entry has been erased.
                             std::string label = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(win), "bc-label"));
                             // Erasing the entry makes queued tasks for this label find nothing,
                             // and run() counts on it to end its clean-up loop. Erasing the label
                             // below lets create_window use the name again.
                             S().windows.erase(label);
                             {
                                 std::lock_guard lk(facts_mu);
                                 live_labels.erase(label);
                                 facts.erase(label);
                             }
                             // Closing the main window ends the application.
                             if (label == S().config.main_window.label && S().app)
                                 g_application_quit(G_APPLICATION(S().app));
                         });
                     }),
                     nullptr);

    // Started after the handlers are connected, so the first load is announced through
    // "load-changed" like any reload.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_url().c_str());
    // Showing a window does not show its child, so the view is shown by itself. A window with
    // visible = false still loads its page and only needs show_window later.
    gtk_widget_show(view);
    if (spec.visible) gtk_widget_show(window);
}

} // namespace detail

using namespace detail;

// Claims the label first and builds afterwards. When two threads ask for the same label, the
// insert succeeds for one and the other gets false, even though no window exists yet. Off the main
// thread, true means that the window is queued, not that it is there.
bool create_window(const WindowSpec& spec) {
    {
        // The lock ends with this block, since the handlers of the window about to be built take
        // facts_mu themselves and the mutex is not recursive.
        std::lock_guard lk(facts_mu);
        if (!live_labels.insert(spec.label).second) return false;
    }
    if (on_main_thread())
        create_on_main(spec);
    else
        post([spec] { create_on_main(spec); });
    return true;
}

// The label is looked up when the task runs, not when it is queued, so a window closed in between
// is skipped without an error. The same holds for hiding and presenting.
void show_window(const std::string& label) {
    post([label] {
        if (Window* w = window_by_label(label)) gtk_widget_show(w->window);
    });
}

void hide_window(const std::string& label) {
    post([label] {
        if (Window* w = window_by_label(label)) gtk_widget_hide(w->window);
    });
}

void present_window(const std::string& label) {
    post([label] {
        if (Window* w = window_by_label(label)) {
            // A minimised window is restored and a hidden one shown first, so that there is
            // something on the screen to raise and focus.
            gtk_window_deiconify(GTK_WINDOW(w->window));
            gtk_widget_show(w->window);
            gtk_window_present(GTK_WINDOW(w->window));
        }
    });
}

bool window_visible(const std::string& label) {
    // Answers from the recorded facts, without touching GTK, so any thread may ask. A window that
    // is mapped but iconified gives false, as does one with no entry yet.
    std::lock_guard lk(facts_mu);
    auto it = facts.find(label);
    return it != facts.end() && it->second.shown && !it->second.iconified;
}

namespace {
// Without a label the event goes to every window, otherwise to the one that matches. The sender
// gets no word of whether a page took it.
void deliver(const std::optional<std::string>& label, const std::string& event,
             const Json& payload) {
    // The text is made on the sender's thread; the main thread only hands it to the pages.
    auto script = std::make_shared<std::string>(
        detail::dispatch_script(event, label, platform::json::dump(payload)));
    post([label, script] {
        for (auto& [l, w] : S().windows) {
            if (label && l != *label) continue;
            // A view that has no page yet or shows a foreign address is passed over, and the event
            // is not kept for it.
            if (!view_shows_our_page(w.view)) continue;
            webkit_web_view_evaluate_javascript(w.view, script->c_str(), gssize(script->size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
}
} // namespace

void emit(const std::string& event, const Json& payload) { deliver(std::nullopt, event, payload); }

void emit_to(const std::string& label, const std::string& event, const Json& payload) {
    deliver(label, event, payload);
}

// There is a single hook: a later call replaces the earlier one, and an empty function removes it.
void on_page_loading(std::function<void(const std::string& label)> fn) {
    std::lock_guard lk(page_loading_mu);
    page_loading = std::move(fn);
}

bool emit_to_listener(const std::string& label, const std::string& event, const Json& payload,
                      std::chrono::milliseconds wait) {
    // Waiting here would block the very loop that has to run the task, so the wait could only end
    // by running out.
    if (on_main_thread()) {
        deliver(label, event, payload);
        return true;
    }
    auto script = std::make_shared<std::string>(
        detail::dispatch_script(event, label, platform::json::dump(payload)));
    // Shared between the caller and the task, because the caller may give up waiting first; the
    // late answer then still has a promise to write to.
    auto taken = std::make_shared<std::promise<bool>>();
    auto answer = taken->get_future();
    post([label, script, taken] {
        Window* w = window_by_label(label);
        // A page that is still loading may not have its listeners yet, so it is answered with
        // false at once instead of using up the caller's wait.
        if (!w || !view_shows_our_page(w->view) || webkit_web_view_is_loading(w->view)) {
            taken->set_value(false);
            return;
        }
        // The script's value is the number of listeners that took the event.
        webkit_web_view_evaluate_javascript(
            w->view, script->c_str(), gssize(script->size()), nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                // Takes over the heap-allocated shared_ptr passed as user data and frees it on
                // every way out of this callback.
                std::unique_ptr<std::shared_ptr<std::promise<bool>>> p(
                    static_cast<std::shared_ptr<std::promise<bool>>*>(data));
                GError* err = nullptr;
                JSCValue* v =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err);
                // A script that failed gives no value and counts as not taken. A result of 2 means
                // two listeners and gives true; 0 gives false.
                bool ok = v && jsc_value_is_number(v) && jsc_value_to_int32(v) > 0;
                if (v) g_object_unref(v);
                if (err) g_error_free(err);
                (*p)->set_value(ok);
            },
            new std::shared_ptr<std::promise<bool>>(taken));
    });
    // The readiness test comes first because get() alone would block without limit. False after a
    // timeout means only that no answer came in time: the event is not withdrawn, and the page may
    // still take it.
    return answer.wait_for(wait) == std::future_status::ready && answer.get();
}

} // namespace platform::shell
