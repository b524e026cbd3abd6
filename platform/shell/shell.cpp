#include "platform/shell/shell.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/paths/paths.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/bridge_script.hpp"

namespace platform::shell {

namespace {

// --- Process-wide state -------------------------------------------------------------------------

// Everything below is touched on the main thread only, except where a mutex says otherwise.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    guint32 press_time = GDK_CURRENT_TIME; // the last button press, for window drags
    int press_button = 1, press_x = 0, press_y = 0;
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
Shell& S() {
    static Shell s;
    return s;
}

// Labels of the windows that exist or are being created, and what window_visible answers;
// read from any thread.
struct WindowFacts {
    bool shown = false;
    bool iconified = false;
};
std::mutex facts_mu;
std::set<std::string> live_labels;
std::map<std::string, WindowFacts> facts;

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

// --- The main-thread queue --------------------------------------------------------------------

std::mutex queue_mu;
std::deque<std::function<void()>> queue;
bool drain_scheduled = false;

gboolean drain_queue(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lk(queue_mu);
        batch.swap(queue);
        drain_scheduled = false;
    }
    for (auto& fn : batch)
        guard_void(fn);
    return G_SOURCE_REMOVE;
}

void post(std::function<void()> fn) {
    std::lock_guard lk(queue_mu);
    queue.push_back(std::move(fn));
    if (!drain_scheduled) {
        drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
    }
}

bool on_main_thread() { return S().app && std::this_thread::get_id() == S().main_thread; }

// --- Origins ----------------------------------------------------------------------------------

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when it has none.
std::string origin_of(std::string_view uri) {
    auto colon = uri.find("://");
    if (colon == std::string_view::npos) return {};
    auto end = uri.find_first_of("/?#", colon + 3);
    std::string o(uri.substr(0, end == std::string_view::npos ? uri.size() : end));
    std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
    return o;
}

bool allowed_origin(std::string_view origin) {
    if (origin == kOrigin) return true;
    const auto& dev = S().config.dev_url;
    return !dev.empty() && origin == origin_of(dev);
}

std::string page_url() {
    const auto& dev = S().config.dev_url;
    return dev.empty() ? std::string(kOrigin) + "/" : dev;
}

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
    const char* uri = webkit_web_view_get_uri(view);
    return uri && allowed_origin(origin_of(uri));
}

// Opens an address in the user's browser: an argument vector, never a shell.
void open_outside(const std::string& uri) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                       nullptr, nullptr, &err)) {
        std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), err ? err->message : "?");
        if (err) g_error_free(err);
    }
}

// --- Answers ----------------------------------------------------------------------------------

void finish(WebKitURISchemeRequest* request, int status, const char* type, Bytes bytes,
            const std::string& cors_origin) {
    GBytes* gb = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, gint64(bytes.size()));
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (!cors_origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", cors_origin.c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
        soup_message_headers_append(headers, "Vary", "Origin");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gb);
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

void finish_answer(WebKitURISchemeRequest* request, const Answer& a, const std::string& cors) {
    if (a.ok && std::holds_alternative<Bytes>(a.value)) {
        finish(request, 200, "application/octet-stream", std::get<Bytes>(a.value), cors);
        return;
    }
    const Json& v = std::holds_alternative<Json>(a.value) ? std::get<Json>(a.value) : Json();
    finish(request, a.ok ? 200 : 400, "application/json", text_bytes(platform::json::dump(v)),
           cors);
}

// One pending call: answered exactly once; a call whose responder is dropped unanswered still
// gets an answer, so no promise of the page waits for ever.
struct Pending {
    WebKitURISchemeRequest* request;
    std::string name;
    std::string cors;
    std::atomic<bool> answered{false};

    Pending(WebKitURISchemeRequest* r, std::string n, std::string c)
        : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), name(std::move(n)),
          cors(std::move(c)) {}
    ~Pending() {
        WebKitURISchemeRequest* r = request;
        if (!answered.exchange(true)) {
            std::string text = "Command " + name + " did not answer";
            std::string cors_copy = cors;
            post([r, text, cors_copy] {
                finish_answer(r, Answer::error(text), cors_copy);
                g_object_unref(r);
            });
        } else {
            post([r] { g_object_unref(r); });
        }
    }
    bool answer(Answer a) {
        if (answered.exchange(true)) return false;
        WebKitURISchemeRequest* r = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        std::string cors_copy = cors;
        auto shared = std::make_shared<Answer>(std::move(a));
        post([r, shared, cors_copy] {
            finish_answer(r, *shared, cors_copy);
            g_object_unref(r);
        });
        return true;
    }
};

// --- Shell calls --------------------------------------------------------------------------------

void start_drag(Window& w) {
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), w.press_button, w.press_x, w.press_y,
                               w.press_time);
}

Answer shell_call(const std::string& name, const std::optional<Json>& args, Window& caller) {
    if (name == "plugin:app|version") return Answer::json(S().config.version);
    if (name == "plugin:window|start_dragging") {
        start_drag(caller);
        return Answer::null();
    }
    if (name == "plugin:event|emit") {
        if (!args || !args->is_object() || !args->contains("event") ||
            !(*args)["event"].is_string())
            return Answer::error("invalid args `event` for command `emit`: expected a string");
        Json payload = args->contains("payload") ? (*args)["payload"] : Json(nullptr);
        emit((*args)["event"].get<std::string>(), payload);
        return Answer::null();
    }
    return Answer::error("not allowed");
}

// --- The scheme handler -------------------------------------------------------------------------

std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request) {
    std::map<std::string, std::string> out;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    if (!h) return out;
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
            auto& m = *static_cast<std::map<std::string, std::string>*>(data);
            std::string n(name);
            std::transform(n.begin(), n.end(), n.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            m[n] = value ? value : "";
        },
        &out);
    return out;
}

Bytes request_body(WebKitURISchemeRequest* request) {
    Bytes out;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return out;
    uint8_t buf[65536];
    for (;;) {
        gsize got = 0;
        GError* err = nullptr;
        if (!g_input_stream_read_all(in, buf, sizeof buf, &got, nullptr, &err)) {
            if (err) g_error_free(err);
            break;
        }
        out.insert(out.end(), buf, buf + got);
        if (got < sizeof buf) break;
    }
    g_object_unref(in);
    return out;
}

void fail_request(WebKitURISchemeRequest* request, const char* why) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

void handle_ipc(WebKitURISchemeRequest* request, std::string_view encoded_name) {
    auto headers = request_headers(request);
    std::string method = webkit_uri_scheme_request_get_http_method(request)
                             ? webkit_uri_scheme_request_get_http_method(request)
                             : "GET";
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Window* caller = view ? window_of_view(view) : nullptr;

    // Only the application's own pages may call: the page in the calling view and the
    // request's own Origin (a sandboxed or foreign frame sends another) must both be ours.
    auto origin_it = headers.find("origin");
    bool ok = caller && view_shows_our_page(view) &&
              (origin_it == headers.end() || allowed_origin(origin_it->second));
    // A development page on another origin reads the answers through CORS.
    std::string cors;
    if (ok && origin_it != headers.end() && origin_it->second != kOrigin) cors = origin_it->second;
    if (!ok) {
        finish(request, 403, "application/json", text_bytes("\"not allowed\""), "");
        return;
    }
    if (method == "OPTIONS") {
        finish(request, 204, "text/plain", {}, cors);
        return;
    }
    if (method != "POST") {
        finish(request, 405, "application/json", text_bytes("\"expected POST\""), cors);
        return;
    }

    gchar* decoded = g_uri_unescape_string(std::string(encoded_name).c_str(), nullptr);
    if (!decoded) {
        finish(request, 400, "application/json", text_bytes("\"bad command name\""), cors);
        return;
    }
    std::string name = decoded;
    g_free(decoded);

    Request req;
    req.name = name;
    req.window = caller->label;
    Bytes body = request_body(request);
    std::string type = headers.count("content-type") ? headers["content-type"] : "";
    if (type.rfind("application/octet-stream", 0) == 0) {
        req.body = std::move(body);
    } else {
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        if (text.empty()) {
            req.args = Json::object();
        } else {
            auto parsed = platform::json::parse(text);
            if (!parsed) {
                finish_answer(request, Answer::error("invalid JSON arguments: " + parsed.error()),
                              cors);
                return;
            }
            req.args = std::move(*parsed);
        }
    }
    req.headers = std::move(headers);

    if (name.rfind("plugin:", 0) == 0) {
        finish_answer(request, shell_call(name, req.args, *caller), cors);
        return;
    }

    auto pending = std::make_shared<Pending>(request, name, cors);
    Responder respond = [pending](Answer a) { pending->answer(std::move(a)); };
    bool known = false;
    try {
        known = S().handler ? S().handler(std::move(req), respond) : false;
    } catch (const std::exception& e) {
        platform::runtime::report_panic(e.what());
        pending->answer(Answer::error(e.what()));
        return;
    }
    if (!known) pending->answer(Answer::error("Command " + name + " not found"));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    // A request that throws before it is answered still ends, as a failed load.
    bool done = false;
    guard_void([&] {
        struct Mark {
            bool& done;
            ~Mark() { done = !std::uncaught_exceptions(); }
        } mark{done};
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        if (origin_of(uri) != kOrigin) {
            fail_request(request, "unknown host");
            return;
        }
        std::string_view rest(uri);
        rest.remove_prefix(std::string_view(kOrigin).size());
        auto cut = rest.find_first_of("?#");
        if (cut != std::string_view::npos) rest = rest.substr(0, cut);
        if (rest.rfind("/ipc/", 0) == 0) {
            handle_ipc(request, rest.substr(5));
            return;
        }
        auto page = S().config.serve_page ? S().config.serve_page(rest) : std::nullopt;
        if (!page) {
            fail_request(request, "not found");
            return;
        }
        finish(request, 200, page->content_type.c_str(), std::move(page->bytes), "");
    });
    if (!done) fail_request(request, "internal error");
}

// --- Navigation ---------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    return guard(
        [&]() -> gboolean {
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
            webkit_policy_decision_ignore(decision);
            // Only an address the user asked for (a click) opens in the browser. A foreign
            // frame, a script's redirect or a window opened by a script is refused silently.
            if (!webkit_navigation_action_is_user_gesture(action)) return TRUE;
            std::string scheme = uri.substr(0, uri.find(':'));
            std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (scheme == "http" || scheme == "https" || scheme == "mailto") open_outside(uri);
            return TRUE;
        },
        FALSE);
}

// --- Windows ------------------------------------------------------------------------------------

void set_facts(const std::string& label, std::optional<bool> shown, std::optional<bool> iconified) {
    std::lock_guard lk(facts_mu);
    auto& f = facts[label];
    if (shown) f.shown = *shown;
    if (iconified) f.iconified = *iconified;
}

// WebKitGTK's WebDriver may drive the main window only when the tests ask for it.
bool automation_wanted() {
    const char* v = std::getenv("BRINDLECAST_AUTOMATION");
    return v && std::string(v) == "1";
}

void create_on_main(const WindowSpec& spec);

// The driver's session works on the main window the program already shows.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
    return guard(
        []() -> WebKitWebView* {
            auto& s = S();
            const WindowSpec& main = s.config.main_window;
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
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
    });
}

WebKitWebContext* web_context() {
    auto& s = S();
    if (s.context) return s.context;
    WebKitWebsiteDataManager* data = nullptr;
    auto data_folder = platform::paths::data_dir();
    auto cache_folder = platform::paths::cache_dir();
    if (data_folder && cache_folder) {
        std::string d = *data_folder + "/webview", c = *cache_folder + "/webview";
        data = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", d.c_str(),
                         "base-cache-directory", c.c_str(), nullptr));
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    s.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(s.context, kScheme, on_scheme_request, nullptr, nullptr);
    if (automation_wanted()) {
        webkit_web_context_set_automation_allowed(s.context, TRUE);
        g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started),
                         nullptr);
    }
    return s.context;
}

void create_on_main(const WindowSpec& spec) {
    auto& s = S();
    if (s.windows.count(spec.label)) return;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = detail::bridge_script(spec.label, kOrigin);
    std::string own = std::string(kOrigin) + "/*";
    std::string dev = s.config.dev_url.empty() ? "" : origin_of(s.config.dev_url) + "/*";
    const gchar* allow[] = {own.c_str(), dev.empty() ? nullptr : dev.c_str(), nullptr};
    WebKitUserScript* user =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);

    gboolean driven = automation_wanted() && spec.label == s.config.main_window.label;
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "user-content-manager", content,
                                              "is-controlled-by-automation", driven, nullptr));
    g_object_unref(content);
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
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
    gtk_container_add(GTK_CONTAINER(window), view);

    Window w;
    w.label = spec.label;
    w.window = window;
    w.view = WEBKIT_WEB_VIEW(view);
    s.windows[spec.label] = w;

    auto* label_copy = g_strdup(spec.label.c_str());
    g_object_set_data_full(G_OBJECT(window), "bc-label", label_copy, g_free);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // No browser menu: its Back, Forward, Stop and Reload would take the page away from the
    // engine it drives. The mouse and the keyboard's menu key both end here.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* v, GdkEventButton* ev, gpointer) -> gboolean {
                         guard_void([&] {
                             if (Window* w = window_of_view(WEBKIT_WEB_VIEW(v))) {
                                 w->press_time = ev->time;
                                 w->press_button = int(ev->button);
                                 w->press_x = int(ev->x_root);
                                 w->press_y = int(ev->y_root);
                             }
                         });
                         return FALSE;
                     }),
                     nullptr);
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
                             std::string label = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(win), "bc-label"));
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

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_url().c_str());
    gtk_widget_show(view);
    if (spec.visible) gtk_widget_show(window);
}

// --- The application ----------------------------------------------------------------------------

gboolean on_signal(gpointer) {
    guard_void([] { quit(); });
    return G_SOURCE_CONTINUE;
}

void start_primary() {
    auto& s = S();
    s.started = true;
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    if (s.config.icon_rgba.size() == 32 * 32 * 4) {
        GBytes* b = g_bytes_new(s.config.icon_rgba.data(), s.config.icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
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
        s.exit_status = 101;
        g_application_quit(G_APPLICATION(s.app));
    }
    g_application_release(G_APPLICATION(s.app));
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
    return guard(
        [&]() -> int {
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

// --- Public interface
// -----------------------------------------------------------------------------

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
    post([] {
        if (S().app) g_application_quit(G_APPLICATION(S().app));
    });
}

void invoke_on_main(std::function<void()> fn) { post(std::move(fn)); }

bool create_window(const WindowSpec& spec) {
    {
        std::lock_guard lk(facts_mu);
        if (!live_labels.insert(spec.label).second) return false;
    }
    if (on_main_thread())
        create_on_main(spec);
    else
        post([spec] { create_on_main(spec); });
    return true;
}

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
            gtk_window_deiconify(GTK_WINDOW(w->window));
            gtk_widget_show(w->window);
            gtk_window_present(GTK_WINDOW(w->window));
        }
    });
}

bool window_visible(const std::string& label) {
    std::lock_guard lk(facts_mu);
    auto it = facts.find(label);
    return it != facts.end() && it->second.shown && !it->second.iconified;
}

namespace {
void deliver(const std::optional<std::string>& label, const std::string& event,
             const Json& payload) {
    // The text is made on the sender's thread; the main thread only hands it to the pages.
    auto script = std::make_shared<std::string>(
        detail::dispatch_script(event, label, platform::json::dump(payload)));
    post([label, script] {
        for (auto& [l, w] : S().windows) {
            if (label && l != *label) continue;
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

} // namespace platform::shell
