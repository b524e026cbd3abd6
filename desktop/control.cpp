/*
 * Keeps the one process-wide Control record and answers HTTP requests on a loopback port. init
 * loads the settings, publishes the record, starts the event thread and, when enabled, the
 * listener; calls made earlier find no record. route checks a parsed request and then answers it,
 * hands the connection to the audio session, adds it to the event subscribers, or relays a command
 * to the page. A relayed command waits in a slot under its id until reply, page_gone or the
 * time-out ends it. event and level put finished frames in the outbox, which events_loop writes to
 * the subscribers. Settings, clients, pending commands and outbox have a mutex each.
 */
#include "desktop/control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/control_server.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"

namespace control {

namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;

// Both ends count, so ten ports are tried. The failure text in start_listening spells the two
// numbers out and has to change along with them.
constexpr uint16_t kFirstPort = 59129;
constexpr uint16_t kLastPort = 59138;

// Stored with release order once config, host and loader are filled in, and loaded with acquire,
// so a thread that sees the pointer also sees those fields.
std::atomic<Control*> CONTROL{nullptr};
// Keeps the record alive for the rest of the run once init has set it.
std::shared_ptr<Control> HOLDER;

// Splits the wait into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A failed
// setsockopt is ignored and leaves the socket's previous time-out.
void set_timeout(int fd, int option, std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000; // 0 would mean "no time-out"
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Two digits for each byte, the high half first: 0x4F gives "4f".
std::string hex(const uint8_t* b, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

// getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop goes on
// from the bytes already filled. After false the buffer may be partly filled and must not be used.
bool random_bytes(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

// Gathers the fields under one lock after another, never two together, so no lock order arises.
// The values may therefore stem from slightly different moments. save_error stays empty here; set
// and reset_token fill it in.
Settings snapshot(Control& c) {
    Settings s;
    {
        std::lock_guard lk(c.config_mu);
        s.enabled = c.config.enabled;
        s.audio = c.config.audio;
        s.port = c.config.port;
        s.token = c.config.token;
    }
    s.listening = c.listening.load();
    {
        std::lock_guard lk(c.error_mu);
        s.error = c.listen_error;
    }
    s.file = lossy_utf8(c.config_file);
    return s;
}

std::string level_frame(float x) {
    // NaN and infinity would print as words that JSON doesn't allow, and clamp can't be relied on
    // to remove NaN. Finite values are cut to the range: 1.7 is sent as 1.000, so the longest
    // frame is 36 characters and fits the buffer.
    if (!std::isfinite(x)) x = 0;
    x = std::clamp(x, 0.0f, 1.0f);
    char buf[64];
    std::snprintf(buf, sizeof buf, "event: level\ndata: {\"level\":%.3f}\n\n", double(x));
    return buf;
}

} // namespace

// Throws when the random source fails rather than returning a token that could be guessed. Each
// round gives 32 digits.
std::string make_token() {
    std::string out;
    for (int k = 0; k < 2; ++k) {
        uint8_t b[16];
        if (!random_bytes(b, sizeof b))
            throw std::runtime_error("the system's random source failed");
        // These two lines set the UUID version and variant bits and keep the rest random: in byte
        // 6 0xAB becomes 0x4B, in byte 8 0xFF becomes 0xBF. Six bits are fixed per round, so the
        // whole token carries 244 random bits.
        b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
        b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
        out += hex(b, sizeof b);
    }
    return out;
}

Json Settings::to_json() const {
    Json j = Json::object();
    j["enabled"] = enabled;
    j["audio"] = audio;
    j["port"] = port;
    j["token"] = token;
    j["listening"] = listening;
    // The key is present in either case; null means that no listening failure is recorded.
    j["error"] = error ? Json(*error) : Json(nullptr);
    j["file"] = file;
    return j;
}

// --- The record ------------------------------------------------------------------------------

std::shared_ptr<Control> instance() {
    // The raw pointer is turned into a shared one, which works because init creates the record
    // with make_shared. The caller then holds a share of its own while it works.
    Control* c = CONTROL.load(std::memory_order_acquire);
    return c ? c->shared_from_this() : nullptr;
}

// send may take just part of the bytes, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a peer that has gone into an error instead of a SIGPIPE that would end the process. False
// can come after part of the data went out, also when a send time-out set on the socket runs out.
bool write_all(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += size_t(n);
    }
    return true;
}

// A failed write is dropped, since the caller has nobody left to tell. Closing the descriptor
// stays the caller's job.
void respond(int fd, unsigned status, const Json& body) {
    (void)write_all(fd, response_bytes(status, body));
}

void send_error(int fd, unsigned status, std::string_view code, std::string_view message) {
    respond(fd, status, error_object(code, message));
}

void init(Host host, const std::string& data_dir, ConverterLoader loader) {
    // A later call changes nothing: the first host, loader and settings stay.
    if (CONTROL.load()) return;
    auto c = std::make_shared<Control>();
    c->config_file = (fs::path(data_dir) / "control.json").string();
    {
        std::ifstream in(c->config_file, std::ios::binary);
        // Without a readable file the Config defaults stand: switched off, no audio, port 0 and an
        // empty token.
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            c->config = parse_config(ss.str());
        }
    }
    c->host = std::move(host);
    c->converter_loader = std::move(loader);
    c->last_level = Clock::now();
    // The owner is set before the pointer is published; the other way round, another thread could
    // reach a record that nothing is keeping yet.
    HOLDER = c;
    CONTROL.store(c.get(), std::memory_order_release);

    (void)platform::runtime::spawn_detached("api-events", [c] { c->events_loop(); });

    // Read under the lock because the record is already public and set may be changing it. The
    // lock is released before start_listening, which takes config_mu itself.
    bool enabled;
    {
        std::lock_guard lk(c->config_mu);
        enabled = c->config.enabled;
    }
    if (enabled) c->start_listening();
}

// The exchange on the flag lets one caller through and sends the others back, so enabling twice
// doesn't open a second socket.
void Control::start_listening() {
    if (listening.exchange(true)) return;
    uint16_t preferred;
    {
        std::lock_guard lk(config_mu);
        preferred = config.port ? config.port : kFirstPort;
    }
    // The port used last comes first, then the rest of the range without repeating it. A saved
    // 59131 gives 59131, 59129, 59130, 59132 and so on; port 0 means none was saved and starts at
    // the first.
    std::vector<uint16_t> candidates{preferred};
    for (uint16_t p = kFirstPort; p <= kLastPort; ++p)
        if (p != preferred) candidates.push_back(p);

    for (uint16_t port : candidates) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket that can't be created counts like a taken port: the next candidate is tried.
        if (fd < 0) continue;
        int one = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // Bound to the loopback address, so other machines can't connect to the port.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Callers beyond what the server holds at once wait in the backlog: a long one.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            continue;
        }
        uint16_t bound = kFirstPort;
        sockaddr_in got{};
        socklen_t len = sizeof got;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0)
            bound = ntohs(got.sin_port);
        {
            // The port is kept so that the next run tries it first. The token is made before the
            // accepting thread starts, so requests aren't compared with an empty one.
            std::lock_guard lk(config_mu);
            config.port = bound;
            if (config.token.empty()) config.token = make_token();
        }
        {
            std::lock_guard lk(error_mu);
            listen_error.reset();
        }
        // A failed save is logged and the server starts all the same, with the settings held in
        // memory.
        if (auto saved = save(); !saved)
            platform::report::log_error("background", "api_save", saved.error());
        // The thread's closure shares ownership of the record, and serve takes over the listening
        // socket. If no thread can be started, the socket is closed here.
        auto self = shared_from_this();
        if (!platform::runtime::spawn_detached("api-listen", [self, fd] { serve(self, fd); }))
            ::close(fd);
        return;
    }
    // Reached when no candidate could be bound. Clearing the flag lets a later start try all ports
    // again.
    listening.store(false, std::memory_order_release);
    {
        std::lock_guard lk(error_mu);
        listen_error = "Ports 59129\u201359138 are all in use";
    }
    platform::report::log_error("background", "api_listen", "no free port");
}

// Copies the settings first, so that config_mu isn't held during the disk write and requests can
// go on reading them.
std::expected<void, std::string> Control::save() {
    Config copy;
    {
        std::lock_guard lk(config_mu);
        copy = config;
    }
    fs::path path(config_file);
    std::error_code ec;
    // An error here is not looked at: if the folder is missing, the write below fails and its text
    // is what the caller gets.
    fs::create_directories(path.parent_path(), ec);
    // A private temporary (0600) renamed over the file: the token never sits in a wider file,
    // and a crash leaves the old settings whole.
    return pj::write_file_atomic(config_file, config_text(copy), true);
}

// write_all_sse holds the same lock while it writes, so a descriptor isn't closed in the middle of
// a frame. The call may therefore wait for a slow subscriber.
void Control::drop_clients() {
    std::lock_guard lk(clients_mu);
    for (auto& s : clients)
        ::close(s.fd);
    clients.clear();
}

// Shuts the sockets down but leaves closing to the audio thread that owns them. The shutdown ends
// that thread's blocked read; a close here would free the number for a new connection while the
// session still uses it.
void Control::end_audio_sessions() {
    std::lock_guard lk(audio_mu);
    for (int fd : audio_fds)
        ::shutdown(fd, SHUT_RDWR);
}

std::optional<Settings> settings() {
    auto c = instance();
    if (!c) return std::nullopt;
    return snapshot(*c);
}

std::optional<Settings> set(bool enabled, bool audio) {
    auto c = instance();
    if (!c) return std::nullopt;
    {
        // The new values are in place before any stream is closed, so a client that reconnects at
        // once already meets them in route.
        std::lock_guard lk(c->config_mu);
        c->config.enabled = enabled;
        c->config.audio = audio;
        if (c->config.token.empty()) c->config.token = make_token();
    }
    auto saved = c->save();
    if (enabled)
        c->start_listening();
    else
        c->drop_clients();
    // With enabled true and audio false, event streams stay open and audio sessions end; with
    // enabled false both end.
    if (!enabled || !audio) c->end_audio_sessions();
    Json props = Json::object();
    props["audio"] = audio;
    props["enabled"] = enabled;
    platform::report::track("api_settings", std::move(props));
    // Taken after start_listening, so the answer shows the port really bound, or the reason why
    // listening failed. A failed save doesn't undo the change; it is passed along in save_error.
    Settings now = snapshot(*c);
    if (!saved) now.save_error = saved.error();
    return now;
}

std::optional<Settings> reset_token() {
    auto c = instance();
    if (!c) return std::nullopt;
    // Made before the lock is taken and before anything changes: if the random source fails, the
    // exception leaves the old token in force.
    std::string token = make_token();
    {
        std::lock_guard lk(c->config_mu);
        c->config.token = std::move(token);
    }
    auto saved = c->save();
    // Dropped after the new token is stored, so a client that comes straight back with the old one
    // is answered 401.
    c->drop_clients();
    c->end_audio_sessions();
    Settings now = snapshot(*c);
    if (!saved) now.save_error = saved.error();
    return now;
}

// --- Requests --------------------------------------------------------------------------------

void Control::track_once(const std::string& name, const std::string& client) {
    bool fresh;
    {
        std::lock_guard lk(seen_mu);
        // insert tells whether the pair was new, so each command and client pair is reported once
        // per run. The lock is released before the report is made.
        fresh = seen.insert(name + "|" + client).second;
    }
    if (!fresh) return;
    Json props = Json::object();
    props["client"] = client;
    props["name"] = name;
    platform::report::track("api_command", std::move(props));
}

// A relayed answer of any JSON type goes out with 200; an error gets the HTTP status that belongs
// to its code.
void Control::answer(int fd, const RelayResult& r) {
    if (const Json* v = std::get_if<Json>(&r)) {
        respond(fd, 200, *v);
        return;
    }
    const auto& e = std::get<RelayError>(r);
    send_error(fd, status_of_code(e.code), e.code, e.message);
}

// Takes over the descriptor. The checks run from cheap to specific: web origin, host name, the
// open information endpoint, the main switch, the token, and then the endpoint itself.
void Control::route(int fd, Request request) {
    // The connection is closed on every way out, except where a route keeps it.
    bool keep = false;
    struct Closer {
        int fd;
        bool& keep;
        ~Closer() {
            if (!keep) ::close(fd);
        }
    } closer{fd, keep};

    const Timing& t = host.timing;
    const Request* req = &request;
    // The mere presence of the header is enough, whatever its value: browsers add it to requests
    // that a page's script sends to another origin. It comes first so that pages can't read the
    // information endpoint either.
    if (req->header("origin")) {
        send_error(fd, 403, "forbidden", "Requests from web pages aren't allowed");
        return;
    }
    // A web page that points its own name at 127.0.0.1 (DNS rebinding) sends that name here.
    if (auto h = req->header("host"); h && !loopback_host(*h)) {
        send_error(fd, 403, "bad_host", "Requests must be addressed to 127.0.0.1 or localhost");
        return;
    }
    std::string_view path = req->path();
    // Answered ahead of the switch and the token, so a program can find out whether control is on
    // before it has a token. Neither the token nor the file's path is given out here.
    if (path == "/v1" || path == "/v1/") {
        Json info = Json::object();
        {
            std::lock_guard lk(config_mu);
            info["audio"] = config.audio;
            info["enabled"] = config.enabled;
        }
        info["app"] = "Brindlecast";
        info["version"] = host.version;
        respond(fd, 200, info);
        return;
    }
    // The rest of the request works on one copy, so the switch, token and audio setting belong
    // together, and no lock is held while a relay waits for the page.
    Config cfg;
    {
        std::lock_guard lk(config_mu);
        cfg = config;
    }
    if (!cfg.enabled) {
        send_error(fd, 503, "disabled", "Control from other apps is off in Brindlecast Settings");
        return;
    }
    auto query = parse_query(req->query());
    auto offered = offered_token(*req, query);
    if (!offered || !token_matches(cfg.token, *offered)) {
        send_error(fd, 401, "unauthorized",
                   "Wrong or missing token (see control.json or Brindlecast Settings)");
        return;
    }
    std::string client = client_name(*req);

    if (req->method == "GET" && path == "/v1/audio") {
        if (!cfg.audio) {
            send_error(fd, 403, "audio_disabled",
                       "Using voices from other apps is off in Brindlecast Settings");
            return;
        }
        track_once("audio", client);
        // audio closes the descriptor itself. Without this the guard would close it a second time,
        // by when the number may belong to another connection.
        keep = true;
        audio(fd, *req, query);
        return;
    }
    if (req->method == "GET" && path == "/v1/state") {
        track_once("state", client);
        answer(fd, relay("state", Json::object()));
        return;
    }
    if (req->method == "GET" && path == "/v1/events") {
        // Limits how long a blocked send to this subscriber may last, 2 s by default.
        // write_all_sse sends while holding clients_mu, so one client that stops reading would
        // otherwise hold up all the others.
        set_timeout(fd, SO_SNDTIMEO, t.event_write);
        static constexpr std::string_view head = "HTTP/1.1 200 OK\r\n"
                                                 "Content-Type: text/event-stream\r\n"
                                                 "Cache-Control: no-cache\r\n"
                                                 "Connection: keep-alive\r\n\r\n"
                                                 ": connected\n\n";
        auto lv = query.find("level");
        bool levels = lv != query.end() && is_on(lv->second);
        {
            // Each subscriber holds its connection for as long as it listens, so they are
            // counted; the place is taken under the same lock as the count. The head goes to
            // a fresh connection and does not wait.
            std::unique_lock lk(clients_mu);
            // With the default limit of 32, the 33rd stream is refused. The lock is released
            // first, so that writing the refusal doesn't hold up the event thread.
            if (clients.size() >= host.limits.max_subscribers) {
                lk.unlock();
                send_error(fd, 503, "busy",
                           "Too many event streams at once (" +
                               std::to_string(host.limits.max_subscribers) + "); close one first");
                return;
            }
            // Sent before the connection joins the list and under the lock the event thread needs,
            // so no event can go out ahead of the HTTP head.
            if (!write_all(fd, head)) return;
            keep = true;
            clients.push_back(Sse{fd, levels});
        }
        track_once("events", client);
        return;
    }
    if (req->method == "POST" && path.starts_with("/v1/")) {
        // "/v1/voice.list" gives "voice.list". The name can't be empty, because "/v1/" itself was
        // answered above.
        std::string name(path.substr(4));
        if (!std::all_of(name.begin(), name.end(), is_command_char)) {
            send_error(fd, 404, "not_found", "No such command");
            return;
        }
        // An empty body counts as an object without arguments; an array, a number or broken JSON
        // is answered 400.
        Json args = Json::object();
        if (!req->body.empty()) {
            auto parsed = pj::parse(req->body);
            if (!parsed || !parsed->is_object()) {
                send_error(fd, 400, "bad_args", "The body must be a JSON object");
                return;
            }
            args = std::move(*parsed);
        }
        track_once(name, client);
        answer(fd, relay(name, args));
        return;
    }
    // A wrong method ends here too: GET on a command's path is answered 404.
    send_error(fd, 404, "not_found", "No such endpoint");
}

// --- Relay and event stream ------------------------------------------------------------------

RelayResult Control::relay(const std::string& name, const Json& args) {
    uint64_t id = next_id.fetch_add(1);
    // Shared between this thread and the one that answers: reply may still be filling the slot
    // after the wait here has ended.
    auto slot = std::make_shared<ReplySlot>();
    {
        // Registered before the command is sent, because the page may answer before emit_command
        // returns, and reply drops an id it doesn't find.
        std::lock_guard lk(pending_mu);
        pending.emplace(id, slot);
    }
    Json payload = Json::object();
    payload["args"] = args;
    payload["id"] = id;
    payload["name"] = name;
    // A host without an emit function counts as a page that can't be reached.
    bool sent = host.emit_command && host.emit_command("api_command", payload);
    if (!sent) {
        std::lock_guard lk(pending_mu);
        pending.erase(id);
        return RelayError{"unavailable", "The app window isn't ready"};
    }
    {
        std::unique_lock lk(slot->mu);
        // The condition is tested before the first sleep, so an answer that came in already is
        // returned at once, and a wake-up without a result goes back to waiting.
        if (slot->cv.wait_for(lk, host.timing.relay_wait, [&] { return slot->result.has_value(); }))
            return *slot->result;
    }
    {
        // Removes the entry so that abandoned commands don't pile up and a late answer finds
        // nothing. If reply has just taken it, the erase does nothing.
        std::lock_guard lk(pending_mu);
        pending.erase(id);
    }
    return RelayError{"timeout", "The app didn't answer in time"};
}

void reply(uint64_t id, bool ok, const Json& data) {
    auto c = instance();
    if (!c) return;
    std::shared_ptr<ReplySlot> slot;
    {
        // Finding and removing the entry under one lock means the first answer to an id wins; a
        // second one, or one after the time-out, is ignored.
        std::lock_guard lk(c->pending_mu);
        auto it = c->pending.find(id);
        if (it == c->pending.end()) return;
        slot = std::move(it->second);
        c->pending.erase(it);
    }
    RelayResult r;
    if (ok) {
        r = data;
    } else {
        RelayError e;
        // Stands unless the page gives a code of its own as a string: {"code": 5} still ends as
        // "failed".
        e.code = "failed";
        if (data.is_object()) {
            if (auto it = data.find("code"); it != data.end() && it->is_string())
                e.code = it->get<std::string>();
            if (auto it = data.find("message"); it != data.end() && it->is_string())
                e.message = it->get<std::string>();
        }
        r = std::move(e);
    }
    {
        // The result is set under the slot's lock, so the waiting thread can't miss it between
        // testing the condition and going to sleep.
        std::lock_guard lk(slot->mu);
        slot->result = std::move(r);
    }
    slot->cv.notify_all();
}

void page_gone() {
    auto c = instance();
    if (!c) return;
    std::map<uint64_t, std::shared_ptr<ReplySlot>> lost;
    {
        std::lock_guard lk(c->pending_mu);
        // The whole map is taken out in one step, so the waiting threads are woken without holding
        // pending_mu, and commands registered from now on aren't touched.
        lost.swap(c->pending);
    }
    for (auto& [id, slot] : lost) {
        {
            std::lock_guard lk(slot->mu);
            slot->result = RelayError{"unavailable", "The app window reloaded before it answered"};
        }
        slot->cv.notify_all();
    }
}

// Passes a finished frame to the event thread, so producers don't write to sockets themselves.
// Frames go out in the order they were queued; level_only limits one to subscribers that asked for
// levels.
void Control::queue(std::string frame, bool level_only) {
    {
        std::lock_guard lk(out_mu);
        outbox.emplace_back(std::move(frame), level_only);
    }
    out_cv.notify_one();
}

bool event(const std::string& name, const Json& data) {
    if (name.find_first_of("\r\n") != std::string::npos) return false;
    auto c = instance();
    // Having no server or no subscribers still counts as success; false is kept for a bad name.
    if (!c) return true;
    {
        std::lock_guard lk(c->clients_mu);
        if (c->clients.empty()) return true;
    }
    // The empty line at the end closes the frame; without it a client would go on collecting
    // lines.
    c->queue("event: " + name + "\ndata: " + sorted_dump(data) + "\n\n", false);
    return true;
}

void level(float x) {
    Control* c = CONTROL.load(std::memory_order_acquire);
    if (!c) return;
    {
        // The statistics thread must not wait while a slow subscriber is being written to
        // under this lock; a level skipped then is followed by the next one 33 ms later.
        std::unique_lock lk(c->clients_mu, std::try_to_lock);
        if (!lk || std::none_of(c->clients.begin(), c->clients.end(),
                                [](const Sse& s) { return s.levels; }))
            return;
    }
    // At most one level passes per interval. With one every 33 ms and a 50 ms minimum, after a
    // frame at 0 the one at 33 is dropped and the one at 66 goes out, so every second one is sent.
    // A dropped level doesn't move last_level.
    std::lock_guard lk(c->level_mu);
    auto now = Clock::now();
    if (now - c->last_level < c->host.timing.level_every) return;
    c->last_level = now;
    c->queue(level_frame(x), true);
}

// Writes and tidies up in one pass: a subscriber whose write fails is closed and removed, since a
// frame cut short can't be continued. One that didn't ask for levels is passed over and kept.
void Control::write_all_sse(const std::string& frame, bool level_only) {
    std::lock_guard lk(clients_mu);
    std::erase_if(clients, [&](const Sse& s) {
        if (level_only && !s.levels) return false;
        if (write_all(s.fd, frame)) return false;
        ::close(s.fd);
        return true;
    });
}

// Runs for the rest of the process as the one reader of the outbox.
void Control::events_loop() {
    for (;;) {
        std::pair<std::string, bool> msg;
        {
            std::unique_lock lk(out_mu);
            // After ping_after without a frame, 15 s by default, a comment line goes out, which
            // event-stream clients ignore. It keeps quiet connections in use and uncovers
            // subscribers that have gone.
            if (!out_cv.wait_for(lk, host.timing.ping_after, [&] { return !outbox.empty(); })) {
                lk.unlock();
                write_all_sse(": ping\n\n", false);
                continue;
            }
            // Frames are taken one at a time, so out_mu is free during the socket writes and
            // producers can go on queuing.
            msg = std::move(outbox.front());
            outbox.pop_front();
        }
        write_all_sse(msg.first, msg.second);
    }
}

// --- Commands --------------------------------------------------------------------------------

void register_commands(platform::ipc::Commands& table) {
    using platform::ipc::Answer;
    using platform::ipc::Args;
    using platform::ipc::Run;
    // Shared by the three settings commands. A change that couldn't be saved is reported as an
    // error although it is in force; null means that init hasn't run.
    auto settings_answer = [](const std::optional<Settings>& s) {
        if (s && s->save_error)
            return Answer::error("The change holds until Brindlecast quits, but couldn't be "
                                 "saved: " +
                                 *s->save_error);
        return s ? Answer::json(s->to_json()) : Answer::null();
    };
    table.add({"api_settings", Run::Now, [settings_answer](const platform::ipc::Request&) {
                   return settings_answer(settings());
               }});
    // Both may wait on a slow event-stream subscriber (at most its write time-out).
    table.add({"api_set", Run::Task, [settings_answer](const platform::ipc::Request& req) {
                   Args a(req);
                   bool enabled = a.need("enabled", pj::as_bool);
                   bool audio = a.need("audio", pj::as_bool);
                   return settings_answer(set(enabled, audio));
               }});
    table.add({"api_reset_token", Run::Task, [settings_answer](const platform::ipc::Request&) {
                   return settings_answer(reset_token());
               }});
    table.add({"api_reply", Run::Now, [](const platform::ipc::Request& req) {
                   Args a(req);
                   uint64_t id = a.need("id", pj::as_u64);
                   bool ok = a.need("ok", pj::as_bool);
                   // Passed on unchanged, whatever its JSON type; reply looks inside it just for
                   // failures.
                   Json data = a.need("data", [](const Json& v) { return v; });
                   reply(id, ok, data);
                   return Answer::null();
               }});
    table.add({"api_event", Run::Now, [](const platform::ipc::Request& req) {
                   Args a(req);
                   std::string name = a.need("name", pj::as_string);
                   Json data = a.need("data", [](const Json& v) { return v; });
                   if (!event(name, data))
                       return Answer::error("Event names can't hold line breaks");
                   return Answer::null();
               }});
}

} // namespace control
