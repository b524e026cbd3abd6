/*
 * Finds the user's sound server, connects to it and offers blocking calls to list devices, load
 * and unload modules, read or set the defaults and wait for device changes. libpulse is
 * asynchronous, so each request goes out with a callback that fills a local record, and Impl::wait
 * turns the main loop until the request ends or a time limit passes. The loop only runs inside
 * these calls; no thread of its own drives it. follow_devices must come before next_change, and
 * the changed flag it feeds can be set while any other request is being waited for.
 */
#include "desktop/pulse_client.hpp"

#include <pulse/pulseaudio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace desktop::virtual_mic {

namespace {

// Applies to each run_until call, not to a whole method: connecting and a later listing get 5 s
// each.
constexpr auto STEP_LIMIT = std::chrono::seconds(5);
const char* const NO_SERVER =
    "No PulseAudio/PipeWire sound server found (is pipewire-pulse running?)";

// A variable set to nothing counts as unset, so an empty PULSE_SERVER still leads to the runtime
// directories.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Connects once ourselves, so that a refused or vanished socket is told with the system's
// own reason before libpulse is asked to do the same.
std::optional<std::string> probe(const std::string& path) {
    // Answers nothing on success and the reason on failure. The connection is closed either way;
    // libpulse opens its own.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string(std::strerror(errno));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte, which the memcpy below copies along, so a
    // path exactly as long as sun_path is already too long.
    if (path.size() >= sizeof a.sun_path) {
        ::close(fd);
        return std::string(std::strerror(ENAMETOOLONG));
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::string(std::strerror(err));
    return std::nullopt;
}

} // namespace

Result<ServerPlace> find_server() {
    if (auto s = env("PULSE_SERVER")) {
        // The first entry of the list is the one we talk to.
        std::string first = s->substr(0, s->find_first_of(" \t"));
        // For "unix:/run/a tcp:host" the path is /run/a. An entry that is neither unix: nor an
        // absolute path, such as tcp:host, is handed on untouched with an empty socket path, which
        // makes connect skip its probe.
        std::string path;
        if (first.starts_with("unix:"))
            path = first.substr(5);
        else if (first.starts_with("/"))
            path = first;
        else
            return ServerPlace{first, ""};
        // A named socket that isn't there is an error; the search doesn't go on to the runtime
        // directories.
        if (!is_socket(path)) return std::unexpected(Error{NO_SERVER, {}});
        return ServerPlace{"unix:" + path, path};
    }
    // PULSE_RUNTIME_PATH wins whenever it is set, even if it holds no socket: with /tmp/p only
    // /tmp/p/native is tried, and XDG_RUNTIME_DIR is not looked at.
    std::optional<std::string> path;
    if (auto r = env("PULSE_RUNTIME_PATH"))
        path = *r + "/native";
    else if (auto x = env("XDG_RUNTIME_DIR"))
        path = *x + "/pulse/native";
    if (!path || !is_socket(*path)) return std::unexpected(Error{NO_SERVER, {}});
    return ServerPlace{"unix:" + *path, *path};
}

// A libpulse context on a main loop that this thread iterates itself, each wait bounded.
struct Pulse::Impl {
    pa_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;
    bool changed = false; // a followed sink or source came or went

    // The context was made on the loop's API, so it must go before the loop. Either may still be
    // null when connect gives up halfway.
    ~Impl() {
        if (ctx) {
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (ml) pa_mainloop_free(ml);
    }

    std::string error_text() const { return pa_strerror(pa_context_errno(ctx)); }

    // Runs the loop until done() holds, the context fails or 5 s pass.
    template <class F> Result<void> run_until(F&& done) {
        // Fixed once, so a steady stream of unrelated events can't stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
        // done() is asked before the context's state, so a request that has finished counts even
        // if the connection failed in the same round.
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)))
                return std::unexpected(Error{error_text(), {}});
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(Error{pa_strerror(PA_ERR_TIMEOUT), {}});
            if (pa_mainloop_prepare(ml, int(left.count())) < 0 || pa_mainloop_poll(ml) < 0 ||
                pa_mainloop_dispatch(ml) < 0)
                return std::unexpected(Error{"the sound server's main loop stopped", {}});
        }
        return {};
    }

    // Waits for one request to finish.
    Result<void> wait(pa_operation* op) {
        // libpulse gives no operation when it couldn't send the request; the context then holds
        // the reason.
        if (!op) return std::unexpected(Error{error_text(), {}});
        auto r = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (r && pa_operation_get_state(op) == PA_OPERATION_CANCELLED)
            r = std::unexpected(Error{error_text(), {}});
        // After a cancel the callback no longer runs. Callers pass pointers to their own locals,
        // so without this a late answer would write into a stack frame that is gone.
        if (!r) pa_operation_cancel(op);
        pa_operation_unref(op);
        return r;
    }

    struct Listing {
        std::vector<ServerDevice> items;
        bool done = false;
        bool failed = false;
    };

    // libpulse calls this once per device with eol 0, then once more with a positive eol at the
    // end or a negative one on failure. That last call carries no device, so i must not be read
    // then.
    template <class Info> static void add(Listing& l, const Info* i, int eol) {
        if (eol < 0) l.failed = true;
        if (eol != 0) {
            l.done = true;
            return;
        }
        // The info and its strings are only valid during the callback, hence the copies. A device
        // that no module owns keeps owner_module empty.
        ServerDevice d;
        d.name = i->name ? i->name : "";
        if (i->description) d.description = std::string(i->description);
        if (i->owner_module != PA_INVALID_INDEX) d.owner_module = i->owner_module;
        l.items.push_back(std::move(d));
    }

    Result<std::vector<ServerDevice>> list(bool sinks) {
        Listing l;
        pa_operation* op = sinks ? pa_context_get_sink_info_list(
                                       ctx,
                                       [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                                           add(*static_cast<Listing*>(u), i, eol);
                                       },
                                       &l)
                                 : pa_context_get_source_info_list(
                                       ctx,
                                       [](pa_context*, const pa_source_info* i, int eol, void* u) {
                                           add(*static_cast<Listing*>(u), i, eol);
                                       },
                                       &l);
        if (auto r = wait(op); !r) return std::unexpected(r.error());
        // A finished operation may still have failed, so the end mark and the failure flag decide,
        // not wait alone.
        if (l.failed || !l.done) return std::unexpected(Error{error_text(), {}});
        return std::move(l.items);
    }
};

Pulse::Pulse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to destroy it. A move leaves the
// Impl at its address, so the pointer follow_devices gave to libpulse stays good.
Pulse::Pulse(Pulse&&) noexcept = default;
Pulse& Pulse::operator=(Pulse&&) noexcept = default;
Pulse::~Pulse() = default;

Result<Pulse> Pulse::connect() {
    auto place = find_server();
    if (!place) return std::unexpected(place.error());
    const char* const CONNECT = "Couldn't connect to the sound server";
    if (!place->socket_path.empty())
        if (auto why = probe(place->socket_path)) return std::unexpected(Error{CONNECT, {*why}});

    // From here on an early return frees whatever has been created so far through Impl's
    // destructor.
    auto impl = std::make_unique<Impl>();
    impl->ml = pa_mainloop_new();
    if (!impl->ml) return std::unexpected(Error{CONNECT, {"can't create a main loop"}});
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(CLIENT_NAME).c_str());
    impl->ctx = pa_context_new_with_proplist(pa_mainloop_get_api(impl->ml),
                                             std::string(CLIENT_NAME).c_str(), props);
    pa_proplist_free(props);
    if (!impl->ctx) return std::unexpected(Error{CONNECT, {"can't create a context"}});

    // The furthest state reached tells which step failed: the socket, the authentication or
    // the client name.
    pa_context_state_t reached = PA_CONTEXT_UNCONNECTED;
    // The states are numbered in the order they are passed, but the failed state is numbered above
    // ready. Only good states may therefore raise the mark: a failure during authentication leaves
    // it at PA_CONTEXT_AUTHORIZING.
    pa_context_set_state_callback(
        impl->ctx,
        [](pa_context* c, void* u) {
            auto st = pa_context_get_state(c);
            auto* r = static_cast<pa_context_state_t*>(u);
            if (PA_CONTEXT_IS_GOOD(st) && st > *r) *r = st;
        },
        &reached);
    // Never start a server of our own: a missing server is reported, not papered over.
    if (pa_context_connect(impl->ctx, place->server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(Error{CONNECT, {impl->error_text()}});
    auto r = impl->run_until([&] { return pa_context_get_state(impl->ctx) == PA_CONTEXT_READY; });
    // The callback writes to the local variable reached, while the context lives on in the
    // returned Pulse, so it must be removed before returning.
    pa_context_set_state_callback(impl->ctx, nullptr, nullptr);
    if (!r) {
        std::string why = r.error().text;
        if (reached < PA_CONTEXT_AUTHORIZING) return std::unexpected(Error{CONNECT, {why}});
        if (reached == PA_CONTEXT_AUTHORIZING)
            return std::unexpected(Error{"The sound server refused the connection", {why}});
        // Past authentication the server's own reason becomes the headline, with no detail beneath
        // it.
        return std::unexpected(Error{why, {}});
    }
    return Pulse(std::move(impl));
}

// The callback is set before subscribing, so that no early event is missed. It only raises a flag;
// next_change reports it.
Result<void> Pulse::follow_devices() {
    pa_context_set_subscribe_callback(
        impl_->ctx,
        [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* u) {
            // A device's volume or state changing says nothing about whether it exists.
            if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
                static_cast<Impl*>(u)->changed = true;
        },
        impl_.get());
    auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    return impl_->wait(pa_context_subscribe(impl_->ctx, mask, nullptr, nullptr));
}

// True means a device came or went; false means the limit passed or wake was called. The time left
// is passed on as microseconds in an int, so limit must stay under about 2147 s.
Result<bool> Pulse::next_change(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(impl_->ctx)))
            return std::unexpected(Error{impl_->error_text(), {}});
        // The flag may already have been raised during an earlier request, in which case this
        // answers without waiting.
        if (impl_->changed) {
            // What else is already on its way belongs to the same change.
            while (pa_mainloop_iterate(impl_->ml, 0, nullptr) > 0) {
            }
            // Cleared only after the draining above, which can raise it again; ten devices
            // appearing together then give one true.
            impl_->changed = false;
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(impl_->ml, int(left.count())) < 0 ||
            pa_mainloop_poll(impl_->ml) < 0)
            return std::unexpected(Error{"the sound server's main loop stopped", {}});
        // Events that don't concern a device's existence give a count above zero and leave the
        // flag down, so the loop goes on with the time that is left.
        int dispatched = pa_mainloop_dispatch(impl_->ml);
        if (dispatched < 0)
            return std::unexpected(Error{"the sound server's main loop stopped", {}});
        // Nothing but a wake-up (or the time is up): the caller decides what next.
        if (dispatched == 0 && !impl_->changed) return false;
    }
}

// Interrupts the poll, so it is meant for another thread while next_change waits. During run_until
// it merely starts another round, since done() still doesn't hold.
void Pulse::wake() { pa_mainloop_wakeup(impl_->ml); }

Result<std::vector<ServerDevice>> Pulse::sinks() { return impl_->list(true); }
Result<std::vector<ServerDevice>> Pulse::sources() { return impl_->list(false); }

Result<uint32_t> Pulse::load(const std::string& module, const std::string& argument) {
    struct Got {
        uint32_t index = PA_INVALID_INDEX;
    } got;
    pa_operation* op = pa_context_load_module(
        impl_->ctx, module.c_str(), argument.c_str(),
        [](pa_context*, uint32_t idx, void* u) { static_cast<Got*>(u)->index = idx; }, &got);
    if (auto r = impl_->wait(op); !r) return std::unexpected(r.error());
    // The index keeps its invalid start value, or is given that value, when the server couldn't
    // load the module.
    if (got.index == PA_INVALID_INDEX) return std::unexpected(Error{impl_->error_text(), {}});
    return got.index;
}

Result<void> Pulse::unload(uint32_t index) {
    struct Got {
        bool ok = false;
    } got;
    pa_operation* op = pa_context_unload_module(
        impl_->ctx, index, [](pa_context*, int ok, void* u) { static_cast<Got*>(u)->ok = ok; },
        &got);
    if (auto r = impl_->wait(op); !r) return r;
    if (!got.ok) return std::unexpected(Error{impl_->error_text(), {}});
    return {};
}

// The sink's name comes first, the source's second; a name the server doesn't give stays empty.
Result<std::pair<std::string, std::string>> Pulse::defaults() {
    struct Got {
        std::pair<std::string, std::string> names;
        bool done = false;
    } got;
    pa_operation* op = pa_context_get_server_info(
        impl_->ctx,
        [](pa_context*, const pa_server_info* i, void* u) {
            auto* g = static_cast<Got*>(u);
            g->done = true;
            if (!i) return;
            if (i->default_sink_name) g->names.first = i->default_sink_name;
            if (i->default_source_name) g->names.second = i->default_source_name;
        },
        &got);
    if (auto r = impl_->wait(op); !r) return std::unexpected(r.error());
    if (!got.done) return std::unexpected(Error{impl_->error_text(), {}});
    return got.names;
}

// An error comes back when the request can't be sent, is cancelled or isn't finished within the
// step limit.
Result<void> Pulse::set_default(bool sink, const std::string& name) {
    auto done = [](pa_context*, int, void*) {};
    pa_operation* op = sink
                           ? pa_context_set_default_sink(impl_->ctx, name.c_str(), done, nullptr)
                           : pa_context_set_default_source(impl_->ctx, name.c_str(), done, nullptr);
    return impl_->wait(op);
}

} // namespace desktop::virtual_mic
