// The brindlecast:// scheme: the page's files from the asset table, and command calls (POST
// /ipc/<name> with JSON or raw bytes), each answered exactly once.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

#include <libsoup/soup.h>

#include "platform/shell/gobject.hpp"
#include "platform/shell/state.hpp"

namespace platform::shell::detail {

namespace {

// Answers the requests a page makes on the application's own scheme. on_scheme_request serves
// files through the configured serve_page and sends /ipc/ paths to handle_ipc, which checks the
// caller, builds a Request and either answers a plugin: call on the spot or gives the
// application's handler a Responder. That Responder may be used later and from another thread:
// Pending lets one answer through and posts it to the main queue, since WebKit's objects belong to
// that thread. Answers leave through finish; failed loads leave through fail_request.
void finish(WebKitURISchemeRequest* request, int status, const char* type, Bytes bytes,
            const std::string& cors_origin) {
    // g_bytes_new copies the data. WebKit may read the stream after this function has returned,
    // when the bytes parameter is gone.
    GBytes* gb = g_bytes_new(bytes.data(), bytes.size());
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(gb));
    g_bytes_unref(gb);
    GRef<WebKitURISchemeResponse> owned(
        webkit_uri_scheme_response_new(stream.get(), gint64(bytes.size())));
    WebKitURISchemeResponse* response = owned.get();
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // Without an origin the answer carries no CORS headers, so a page on another origin cannot
    // read it. Vary tells caches that the answer depends on who asked.
    if (!cors_origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", cors_origin.c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
        soup_message_headers_append(headers, "Vary", "Origin");
    }
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Maps an Answer to what the bridge's post function expects: successful bytes become an octet
// stream, which it returns as an ArrayBuffer, and all else becomes JSON. Status 400 makes it throw
// the value instead of returning it.
void finish_answer(WebKitURISchemeRequest* request, const Answer& a, const std::string& cors) {
    if (a.ok && std::holds_alternative<Bytes>(a.value)) {
        finish(request, 200, "application/octet-stream", std::get<Bytes>(a.value), cors);
        return;
    }
    // The conditional yields a temporary Json, which the const reference keeps alive to the end of
    // the function. An error that holds bytes is sent as a default Json.
    const Json& v = std::holds_alternative<Json>(a.value) ? std::get<Json>(a.value) : Json();
    finish(request, a.ok ? 200 : 400, "application/json", text_bytes(platform::json::dump(v)),
           cors);
}

// One pending call: answered exactly once; a call whose responder is dropped unanswered still
// gets an answer, so no promise of the page waits for ever.
struct Pending {
    // An owned reference, taken in the constructor. It keeps the request alive while the handler
    // works, and the destructor releases it on the main thread.
    WebKitURISchemeRequest* request;
    std::string name;
    std::string cors;
    // Whoever exchanges this to true first gives the answer; atomic, because responders may run on
    // several threads at once.
    std::atomic<bool> answered{false};

    Pending(WebKitURISchemeRequest* r, std::string n, std::string c)
        : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), name(std::move(n)),
          cors(std::move(c)) {}
    ~Pending() {
        // Copied to locals because the closures below run after this object is gone. They take
        // over its reference to the request and drop it when done.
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
        // A second answer is discarded and reported with false; the first one stands.
        if (answered.exchange(true)) return false;
        // The closure holds a reference of its own, so the Pending may be destroyed before the
        // queue gets to this answer.
        WebKitURISchemeRequest* r = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        std::string cors_copy = cors;
        // std::function may copy its callable; sharing the Answer keeps a large body from being
        // copied along with it.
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
    // GTK needs the button, position and time of the press that began the drag. The request brings
    // none of these, so they come from the window's stored press.
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), w.press_button, w.press_x, w.press_y,
                               w.press_time);
}

// Handles the commands under the plugin: prefix. A name not listed here is refused and does not go
// on to the application's handler. The bridge answers listen and unlisten inside the page, so of
// the event commands only emit is found here.
Answer shell_call(const std::string& name, const std::optional<Json>& args, Window& caller) {
    if (name == "plugin:app|version") return Answer::json(S().config.version);
    if (name == "plugin:window|start_dragging") {
        start_drag(caller);
        return Answer::null();
    }
    if (name == "plugin:event|emit") {
        // The arguments are absent when the body came as raw bytes, and may be any JSON value
        // otherwise, so each step is tested before the next one relies on it.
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
            // Header names are case-insensitive, so they are stored in lower case and callers look
            // them up that way. If a name occurs twice, the later value replaces the earlier.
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
    GRef<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
    GInputStream* in = body.get();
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
        // read_all fills the whole buffer unless the stream ends, so a short read means the end. A
        // body of 100000 bytes takes two rounds, 65536 and then 34464; one of exactly 65536 needs
        // a second round that reads nothing.
        if (got < sizeof buf) break;
    }
    return out;
}

// Ends the request as a load error, with no HTTP status: a fetch in the page rejects instead of
// getting a response.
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
    // A request without an Origin header is judged by its view alone. The test precedes every
    // other step, so a refused caller gets neither its body read nor a command run.
    bool ok = caller && view_shows_our_page(view) &&
              (origin_it == headers.end() || allowed_origin(origin_it->second));
    // A development page on another origin reads the answers through CORS.
    std::string cors;
    // Set only for an accepted caller from a different origin. Calls from the scheme's own origin
    // need no CORS headers.
    if (ok && origin_it != headers.end() && origin_it->second != kOrigin) cors = origin_it->second;
    if (!ok) {
        finish(request, 403, "application/json", text_bytes("\"not allowed\""), "");
        return;
    }
    // The browser's CORS preflight, sent before the real POST; it is answered without running the
    // command.
    if (method == "OPTIONS") {
        finish(request, 204, "text/plain", {}, cors);
        return;
    }
    if (method != "POST") {
        finish(request, 405, "application/json", text_bytes("\"expected POST\""), cors);
        return;
    }

    // Undoes the bridge's encodeURIComponent: plugin%3Aevent%7Cemit becomes plugin:event|emit. The
    // result is null for a malformed escape. The view is copied to a string first because GLib
    // needs a terminating zero.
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
    // Compares the beginning only, so parameters after the media type do not matter. Raw bytes go
    // to the body untouched and leave args unset.
    if (type.rfind("application/octet-stream", 0) == 0) {
        req.body = std::move(body);
    } else {
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        // No body counts as no arguments and becomes an empty object, the same as the {} the
        // bridge sends for undefined.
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
    // Moved last, after the origin and content type have been read from it.
    req.headers = std::move(headers);

    if (name.rfind("plugin:", 0) == 0) {
        // Answered before this function returns, so the caller's Window can be passed by reference
        // and no Pending is needed.
        finish_answer(request, shell_call(name, req.args, *caller), cors);
        return;
    }

    // Every copy of the Responder shares this one Pending. When the last copy goes without an
    // answer, its destructor sends the "did not answer" error.
    auto pending = std::make_shared<Pending>(request, name, cors);
    Responder respond = [pending](Answer a) { pending->answer(std::move(a)); };
    bool known = false;
    try {
        // Without a configured handler, each command counts as unknown.
        known = S().handler ? S().handler(std::move(req), respond) : false;
    } catch (const std::exception& e) {
        platform::runtime::report_panic(e.what());
        // If the handler had already answered before it threw, this call changes nothing.
        pending->answer(Answer::error(e.what()));
        return;
    }
    // False means the handler does not know the name. The page then gets an error at once.
    if (!known) pending->answer(Answer::error("Command " + name + " not found"));
}

} // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    // A request that throws before it is answered still ends, as a failed load.
    bool done = false;
    guard_void([&] {
        struct Mark {
            bool& done;
            // Runs on every way out of the lambda. An ordinary return, early ones included, sets
            // done to true; while an exception is unwinding it stays false, and the request is
            // failed below.
            ~Mark() { done = !std::uncaught_exceptions(); }
        } mark{done};
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        // The scheme alone is not enough: the host has to match too before the prefix can be cut
        // off by its length.
        if (origin_of(uri) != kOrigin) {
            fail_request(request, "unknown host");
            return;
        }
        std::string_view rest(uri);
        rest.remove_prefix(std::string_view(kOrigin).size());
        // Query and fragment play no part in finding a file or command: /ipc/save?x=1 is cut to
        // /ipc/save, and removing the five characters of /ipc/ leaves save.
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

} // namespace platform::shell::detail
