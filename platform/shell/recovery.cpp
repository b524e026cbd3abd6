// A window whose page went away: the web process ended, or the page could not load.
#include "platform/shell/recovery.hpp"

#include "platform/report/report.hpp"
#include "platform/shell/state.hpp"

namespace platform::shell::detail {

// Decides what a window shows after its page is lost, and logs the reason. watch_page connects two
// signals of a view. When the web process ends, the window's RestartBudget is asked whether to
// load the page again or to show a plain error page, and the load is queued for after the signal.
// When a load of our own page fails, the error page comes at once, without using the budget. Its
// Reload button leads back to the page's address.
bool RestartBudget::take(Clock::time_point now) {
    // Ends are stored in time order, so dropping from the front until one is young enough removes
    // all the expired ones. An end exactly one window old is already expired.
    while (!ends_.empty() && now - ends_.front() >= window_)
        ends_.pop_front();
    // Refused ends are stored too, so a page that keeps ending stays refused until it has been
    // quiet long enough.
    ends_.push_back(now);
    // With 3 tries in 60 seconds, ends at 0, 10 and 20 s may reload and one at 30 s is the fourth,
    // so it may not. At 65 s only the first has expired, which again makes four; at 85 s just the
    // one from 30 s is left, the count is two and reloading resumes.
    return int(ends_.size()) <= tries_;
}

namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b&c
// becomes a&lt;b&amp;c. Both kinds of quote are covered because error_page also puts its result
// inside an attribute.
std::string escape_html(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

// The address travels in a data attribute and the button's handler reads it from there, so it
// needs HTML escaping only and never becomes part of the script text.
std::string error_page(std::string_view headline, std::string_view reason, std::string_view page) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escape_html(headline) +
           "</title><style>"
           "html{color-scheme:dark light}"
           "body{margin:0;height:100vh;display:grid;place-items:center;font:15px/1.5 sans-serif}"
           "main{max-width:34em;padding:24px}h1{font-size:20px;margin:0 0 8px}"
           "p{margin:0 0 16px;opacity:.8}button{font:inherit;padding:6px 18px}"
           "</style></head><body><main class=\"bc-error-page\"><h1>" +
           escape_html(headline) + "</h1><p class=\"reason\">" + escape_html(reason) +
           "</p><button type=\"button\" class=\"reload\" data-page=\"" + escape_html(page) +
           "\" "
           "onclick=\"location.replace(this.dataset.page)\">Reload</button></main></body></html>";
}

namespace {

// The final return covers a reason that WebKit may report beyond the three named here.
const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "its web process crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "its web process went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "its web process was ended by the program";
    }
    return "its web process ended";
}

void show_error_page(WebKitWebView* view, std::string_view headline, std::string_view reason) {
    // The button loads the address anew: reloading the plain page would bring back only itself.
    const std::string html = error_page(headline, reason, page_url());
    // On a blank origin of its own: the bridge and the events are only for the page itself.
    webkit_web_view_load_html(view, html.c_str(), nullptr);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
    guard_void([&] {
        // A view that no longer belongs to a window has nothing to restore.
        Window* w = window_of_view(view);
        if (!w) return;
        const std::string why = termination_text(reason);
        // Called once per end, because the call itself records the end.
        const bool reload = w->restarts.take(RestartBudget::Clock::now());
        platform::report::log_error(
            "background", "window",
            "the " + w->label + " window's page ended: " + why +
                (reload ? "; loading it again" : "; it ended too often, so it was not reloaded"));
        // Once this signal returns, the view takes a new load: the page starts a new process.
        const std::string label = w->label;
        // The closure carries the label and not the Window pointer: the window may close before
        // the queue gets to it, so it is looked up again by label.
        post([label, reload, why] {
            Window* w = window_by_label(label);
            if (!w) return;
            if (reload)
                webkit_web_view_load_uri(w->view, page_url().c_str());
            else
                show_error_page(w->view, "This window stopped working",
                                "The page ended several times within a minute: " + why +
                                    ". Anything that was running, such as the voice, goes on.");
        });
    });
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    return guard(
        [&]() -> gboolean {
            // A load that another load replaced, or that the navigation policy refused, is no
            // failure of the page.
            if (!error ||
                g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(error, WEBKIT_POLICY_ERROR,
                                WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                return FALSE;
            // Only a failed load from one of our own origins is handled here; for others WebKit's
            // default handling goes on.
            if (!uri || !allowed_origin(origin_of(uri))) return FALSE;
            Window* w = window_of_view(view);
            const std::string label = w ? w->label : "a";
            platform::report::log_error(
                "background", "window",
                "the " + label + " window's page did not load: " + std::string(error->message));
            show_error_page(view, "The window's page did not load",
                            std::string(uri) + ": " + error->message);
            // TRUE tells WebKit that the failure is dealt with, so its own error page does not
            // replace the one just loaded.
            return TRUE;
        },
        FALSE);
}

} // namespace

void watch_page(WebKitWebView* view) {
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
}

} // namespace platform::shell::detail
