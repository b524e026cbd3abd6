/*
 * Holds the install identity with its usage switch, and builds and posts usage events. An event
 * passes gate on the caller's thread, then make_body adds the system and machine facts, and send
 * posts it; track does the last two on a detached thread, track_blocking on the caller's.
 * TELEMETRY must be set before events count, and the facts and the endpoint are read once and kept
 * for the process. A shared counter of running track threads lets wait_idle block until they are
 * done. Delivery is tried once: a failure is printed, not retried.
 */
#include "account/telemetry.hpp"
#include "platform/text/text.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <sys/random.h>

#include "account/account.hpp"
#include "account/text.hpp"
#include "platform/http/http.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"

namespace account {

// --- The telemetry state ---------------------------------------------------------------------

Telemetry::Telemetry(std::string p, std::string id, bool first, bool on)
    : path(std::move(p)), install_id(std::move(id)), first_launch(first), enabled(on) {}

// Written by hand because std::atomic cannot be moved; without it load could not return its local
// by value.
Telemetry::Telemetry(Telemetry&& o) noexcept
    : path(std::move(o.path)), install_id(std::move(o.install_id)), first_launch(o.first_launch),
      enabled(o.enabled.load(std::memory_order_relaxed)) {}

namespace telemetry {

std::string new_uuid() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        // getrandom may return fewer bytes than asked, or fail when a signal interrupts it; the
        // loop then asks again for the part still missing.
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
    // variant, binary 10. For example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

} // namespace telemetry

Telemetry Telemetry::load(std::string folder) {
    std::string path = (std::filesystem::path(folder) / "settings.json").string();
    std::optional<std::pair<std::string, bool>> read;
    if (auto text = platform::json::read_file(path)) read = telemetry::read_settings(*text);
    std::error_code ec;
    // Looked up before save below creates the file. symlink_status does not follow links, so a
    // dangling link counts as present and leads to the switch being off, not to a first launch.
    bool there = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    Telemetry t = read    ? Telemetry(path, std::move(read->first), false, read->second)
                  : there ? Telemetry(path, telemetry::new_uuid(), false, false)
                          : Telemetry(path, telemetry::new_uuid(), true, true);
    // A failed save is only logged: the state still works for this run, but a new identity that
    // was not written is made afresh at the next start.
    if (auto saved = t.save(); !saved)
        platform::report::log_error("background", "settings_save", saved.error());
    return t;
}

std::expected<void, std::string> Telemetry::save() const {
    make_data_folder(std::filesystem::path(path).parent_path());
    // Whole through a temporary file and a rename: a crash mid-write leaves the old file.
    return platform::json::write_file_atomic(
        path, telemetry::settings_text(install_id, enabled.load(std::memory_order_relaxed)));
}

bool telemetry_on() {
    const Telemetry* t = TELEMETRY.get();
    return t && t->enabled.load(std::memory_order_relaxed);
}

// --- Machine facts ---------------------------------------------------------------------------

namespace telemetry {

namespace {

std::optional<std::string> read_text(const std::string& path) {
    auto r = platform::json::read_file(path);
    // Text that is not UTF-8 counts as unreadable, so it cannot end up in the JSON body.
    if (!r || !text::valid_utf8(*r)) return std::nullopt;
    return std::move(*r);
}

// Lines as a reader of text files sees them: split at "\n", a trailing "\r" dropped.
std::vector<std::string_view> lines(std::string_view s) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b", with no empty line after the final newline.
    std::vector<std::string_view> out;
    while (!s.empty()) {
        size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && platform::text::is_space(s[i]))
            ++i;
        size_t b = i;
        while (i < s.size() && !platform::text::is_space(s[i]))
            ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit of 5
        // gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::string> cpu_model(const std::string& root) {
    auto text = read_text(root + "/proc/cpuinfo");
    if (!text) return std::nullopt;
    for (auto line : lines(*text)) {
        if (!line.starts_with("model name")) continue;
        size_t c = line.find(':');
        if (c == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(c + 1);
        // Keeps what lies between the first and second colon; without a second one find returns
        // npos and the whole rest stays.
        rest = rest.substr(0, rest.find(':'));
        return std::string(platform::text::trim(rest));
    }
    return std::nullopt;
}

std::optional<uint64_t> mem_total(const std::string& root) {
    auto text = read_text(root + "/proc/meminfo");
    if (!text) return std::nullopt;
    for (auto line : lines(*text)) {
        if (!line.starts_with("MemTotal:")) continue;
        auto w = words(line);
        if (w.size() < 2) return std::nullopt;
        auto kib = parse_u64(w[1]);
        if (!kib) return std::nullopt;
        // The figure is taken as KiB and turned into bytes, stopping at UINT64_MAX instead of
        // wrapping round.
        return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
    }
    return std::nullopt;
}

std::optional<std::string> gpu_vendor(const std::string& root) {
    auto text = read_text(root + "/sys/class/drm/card0/device/vendor");
    // The second card is tried only when the first one's file cannot be read; a first card with an
    // unlisted id gives "other".
    if (!text) text = read_text(root + "/sys/class/drm/card1/device/vendor");
    if (!text) return std::nullopt;
    std::string_view id = platform::text::trim(*text);
    if (id == "0x10de") return "nvidia";
    if (id == "0x1002") return "amd";
    if (id == "0x8086") return "intel";
    return "other";
}

std::optional<unsigned> processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this thread may run on, not those installed: a process pinned to 2 of
    // 8 reports 2. On failure the cpu_cores key is left out.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    int n = CPU_COUNT(&set);
    if (n <= 0) return std::nullopt;
    return static_cast<unsigned>(n);
}

std::mutex& root_mu() {
    static auto* m = new std::mutex;
    return *m;
}
std::string& fact_root() {
    static auto* r = new std::string;
    return *r;
}
std::string current_root() {
    std::lock_guard lk(root_mu());
    return fact_root();
}

} // namespace

std::optional<std::string> read_os_version(const std::string& root) {
    // Inside a sandbox such as Flatpak this path describes the host system, so it is preferred to
    // the sandbox's own /etc/os-release.
    auto text = read_text(root + "/run/host/os-release");
    if (!text) text = read_text(root + "/etc/os-release");
    if (!text) return std::nullopt;
    for (auto line : lines(*text)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=". The loops below then strip the quotes, so
        // PRETTY_NAME="Debian 12" gives Debian 12.
        std::string_view v = line.substr(12);
        while (v.starts_with('"'))
            v.remove_prefix(1);
        while (v.ends_with('"'))
            v.remove_suffix(1);
        return std::string(v);
    }
    return std::nullopt;
}

HardwareFacts read_hardware(const std::string& root) {
    return HardwareFacts{cpu_model(root), mem_total(root), gpu_vendor(root)};
}

// A fact that could not be read leaves its key out, so the object may be empty.
Json hardware_object(const HardwareFacts& f, std::optional<unsigned> cores) {
    Json o = Json::object();
    if (cores) o["cpu_cores"] = *cores;
    if (f.cpu && !f.cpu->empty()) {
        std::string joined;
        for (auto w : words(*f.cpu)) {
            if (!joined.empty()) joined += ' ';
            joined.append(w);
        }
        o["cpu"] = joined;
    }
    if (f.mem_bytes && *f.mem_bytes > 0) {
        // Rounded to the nearest whole GiB: a MemTotal of 16314420 kB is about 15.56 GiB and is
        // sent as 16. Less than half a GiB is sent as 0.
        double gib = std::round(static_cast<double>(*f.mem_bytes) / 1073741824.0);
        uint64_t whole = gib <= 0                        ? 0
                         : gib >= 18446744073709551616.0 ? UINT64_MAX
                                                         : static_cast<uint64_t>(gib);
        o["ram_gb"] = whole;
    }
    if (f.gpu) o["gpu"] = *f.gpu;
    return o;
}

void set_fact_root(std::string root) {
    std::lock_guard lk(root_mu());
    fact_root() = std::move(root);
}

const std::string& os_version() {
    // Leaked so that event threads still running at exit find it.
    static const std::string* v = new std::string(read_os_version(current_root()).value_or(""));
    return *v;
}

const Json& hardware() {
    static const Json* h = new Json(hardware_object(read_hardware(current_root()), processors()));
    return *h;
}

const Endpoint& endpoint() {
    static const Endpoint* e = [] {
        ServiceConfig c = ServiceConfig::load();
        return new Endpoint{c.webBase, c.telemetryKey};
    }();
    return *e;
}

// --- The body and its delivery ---------------------------------------------------------------

namespace {

// Every object with its keys in byte order.
Json sorted(const Json& v) {
    if (v.is_object()) {
        std::vector<std::pair<std::string, const Json*>> items;
        for (auto it = v.begin(); it != v.end(); ++it)
            items.emplace_back(it.key(), &it.value());
        // Sorted explicitly so that the result does not depend on the order in which the source
        // object yields its keys.
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        Json o = Json::object();
        for (const auto& [k, p] : items)
            o[k] = sorted(*p);
        return o;
    }
    if (v.is_array()) {
        Json a = Json::array();
        for (const auto& e : v)
            a.push_back(sorted(e));
        return a;
    }
    return v;
}

struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
};
Flight& flight() {
    static auto* f = new Flight;
    return *f;
}
void flight_add(long d) {
    auto& f = flight();
    std::lock_guard lk(f.mu);
    f.count = static_cast<size_t>(static_cast<long>(f.count) + d);
    // Waiters need waking only at zero, the one state wait_idle looks for.
    if (f.count == 0) f.cv.notify_all();
}

// The gate, on the caller's thread: telemetry on and an ingest to send to.
const Telemetry* gate() {
    const Telemetry* t = TELEMETRY.get();
    // The switch is tested before endpoint() is called, so while it is off an event does not cause
    // the service configuration to be loaded.
    if (!t || !t->enabled.load(std::memory_order_relaxed)) return nullptr;
    const auto& e = endpoint();
    if (e.web_base.empty() || e.key.empty()) return nullptr;
    return t;
}

} // namespace

Json make_body(std::string install_id, std::string event, Json props) {
    // Props that are not an object are dropped, and the event goes out with the fixed facts alone.
    // Those are written over the caller's props, so a caller's own "arch" or "app" does not
    // survive.
    Json p = props.is_object() ? std::move(props) : Json::object();
    p["app"] = "brindlecast-desktop";
    p["app_version"] = APP_VERSION;
    p["$lib"] = "brindlecast-desktop";
    p["$os"] = "Linux";
    p["arch"] = "x86_64";
    p["os_version"] = os_version();
    Json set = Json::object();
    // The caller's "$set" is lifted out, extended with the system and machine facts and put back
    // below. One that is not an object is discarded, as the facts could not be added to it.
    if (auto it = p.find("$set"); it != p.end()) {
        if (it->is_object()) set = std::move(*it);
        p.erase("$set");
    }
    set["os_version"] = os_version();
    set["arch"] = "x86_64";
    for (auto it = hardware().begin(); it != hardware().end(); ++it) {
        p[it.key()] = it.value();
        set[it.key()] = it.value();
    }
    p["$set"] = std::move(set);
    Json body = Json::object();
    body["api_key"] = endpoint().key;
    body["event"] = std::move(event);
    body["distinct_id"] = std::move(install_id);
    body["properties"] = std::move(p);
    return sorted(body);
}

std::expected<void, std::string> post(const Json& body, std::chrono::milliseconds limit) {
    platform::http::Request req;
    req.method = "POST";
    req.url = endpoint().web_base + "/ingest/i/v0/e/";
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    // Sorted here as well, because post also accepts bodies that make_body did not build.
    req.body = platform::json::dump(sorted(body), 2);
    req.total_timeout = limit;
    // Each phase gets the whole limit, which leaves the total as the bound that decides.
    req.connect_timeout = req.total_timeout;
    req.head_timeout = req.total_timeout;
    req.read_timeout = req.total_timeout;
    // Only the status counts: the reply's body is left unread, however long.
    req.max_body = 0;
    req.drop_over_cap = true;
    auto r = platform::http::send(req);
    if (!r) return std::unexpected(r.error().message);
    // A status below 400, a redirect included, counts as delivered; 404 gives "HTTP status 404
    // from the ingest".
    if (r->status >= 400)
        return std::unexpected("HTTP status " + std::to_string(r->status) + " from the ingest");
    return {};
}

void send(const Json& body) {
    auto r = post(body, std::chrono::milliseconds(3000));
    if (r) return;
    // Joined into one string so that a single fputs writes it and lines from several event threads
    // do not mix.
    std::string line = "telemetry: " + r.error() + "\n";
    std::fputs(line.c_str(), stderr);
}

size_t in_flight() {
    auto& f = flight();
    std::lock_guard lk(f.mu);
    return f.count;
}

void wait_idle() {
    auto& f = flight();
    std::unique_lock lk(f.mu);
    // Waits without a time limit of its own, and events tracked meanwhile prolong it. The
    // predicate also covers spurious wake-ups and a count that is already zero.
    f.cv.wait(lk, [&] { return f.count == 0; });
}

} // namespace telemetry

void track(std::string_view event, Json props) {
    const Telemetry* t = telemetry::gate();
    if (!t) return;
    // Counted before the thread starts; otherwise a wait_idle right after track could find zero
    // and return too early. If no thread starts, Done is never built, so the count is taken back
    // at the end, or wait_idle would block for good.
    telemetry::flight_add(1);
    bool started =
        platform::runtime::spawn_detached("unnamed", [id = t->install_id, name = std::string(event),
                                                      props = std::move(props)]() mutable {
            // Lowers the count when the lambda ends, after send has returned, so wait_idle covers
            // the delivery and not just the building of the body.
            struct Done {
                ~Done() { telemetry::flight_add(-1); }
            } done;
            telemetry::send(telemetry::make_body(std::move(id), std::move(name), std::move(props)));
        });
    // No thread for it: the event is dropped, as a failed delivery would be.
    if (!started) telemetry::flight_add(-1);
}

void track_blocking(std::string_view event, Json props) {
    const Telemetry* t = telemetry::gate();
    if (!t) return;
    // Not counted as in flight: wait_idle knows nothing of this event, and the caller itself waits
    // for it here.
    telemetry::send(telemetry::make_body(t->install_id, std::string(event), std::move(props)));
}

} // namespace account
