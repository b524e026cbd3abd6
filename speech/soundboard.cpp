/*
 * Fetches sound files and their catalogue over HTTP and keeps copies on disk, so a repeated
 * request is answered from the folder the caller passes in. Both catalog and clip look at the disk
 * first and go through get on a miss, but their copies age differently: a cached catalogue is
 * answered and then replaced in the background, while a cached clip is used as it stands. A clip's
 * name passes safe_name before it becomes part of a path or a URL.
 */
#include "speech/soundboard.hpp"

#include <thread>

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/paths/paths.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace speech::soundboard {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace pj = platform::json;

namespace {

// Any HTTP status counts as a success here, so callers check the status themselves; an error means
// no origin or a failed transfer. The name goes into the URL unescaped, so it must be a fixed one
// or one that safe_name accepted.
std::expected<http::Response, std::string> get(const std::string& name, uint64_t max_body) {
    std::string base = origin();
    if (base.empty()) return std::unexpected(std::string("no sound service is configured"));
    http::Request req;
    req.url = base + "/downloads/sounds/" + name;
    req.connect_timeout = std::chrono::seconds(10);
    req.read_timeout = std::chrono::seconds(30);
    // The whole answer, not only each pause in it: a body that trickles in still ends here.
    req.total_timeout = DOWNLOAD_LIMIT;
    req.max_body = max_body;
    auto resp = http::send(req);
    if (!resp) return std::unexpected(resp.error().message);
    return std::move(*resp);
}

bool is_json(std::string_view text) {
    return platform::text::valid_utf8(text) && pj::parse(text).has_value();
}

} // namespace

std::string origin() {
    if (auto env = platform::text::env_utf8("BRINDLECAST_SOUNDS_URL")) return *env;
    return BC_SOUNDS_ORIGIN;
}

// The same name becomes a path component and the end of a URL, so separators, spaces and percent
// signs are refused rather than escaped. "drum-1.wav" passes; ".wav" fails on its first character,
// "a.b.wav" on its second dot.
std::expected<std::string, std::string> safe_name(std::string_view name) {
    const std::string bad = "bad sound file name";
    if (name.empty() || name.size() >= 80 || name.front() == '.') return std::unexpected(bad);
    size_t dots = 0;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
        if (!ok) return std::unexpected(bad);
        if (c == '.' && ++dots > 1) return std::unexpected(bad);
    }
    return std::string(name);
}

std::expected<fs::path, std::string> sounds_cache() {
    auto cache = platform::paths::cache_dir();
    if (!cache) return std::unexpected(platform::paths::unresolved("cache"));
    return fs::path(*cache) / "soundboard";
}

std::expected<fs::path, std::string> user_sounds() {
    auto data = platform::paths::data_dir();
    if (!data) return std::unexpected(platform::paths::unresolved("data"));
    return fs::path(*data) / "sounds";
}

std::expected<std::string, std::string> fetch_catalog(const fs::path& path) {
    auto resp = get("catalog.json", kMaxCatalog);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200) return std::unexpected("HTTP " + http::status_text(resp->status));
    // The text is checked before the write, so a broken answer leaves the cached catalogue as it
    // was.
    if (!platform::text::valid_utf8(resp->body))
        return std::unexpected(std::string("the catalogue is not UTF-8 text"));
    if (auto parsed = pj::parse(resp->body); !parsed) return std::unexpected(parsed.error());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // A catalogue that cannot be stored is still served; the next call downloads it again.
    (void)pj::write_file_atomic(path.string(), resp->body);
    return std::move(resp->body);
}

std::expected<std::string, std::string> catalog(const fs::path& folder) {
    const fs::path path = folder / "catalog.json";
    // A cached copy that no longer parses counts as a miss and is downloaded again. The background
    // task holds its own copy of path because it can outlive this call, and its failure is
    // dropped, which leaves the present copy in place.
    if (auto cached = pj::read_file(path.string()); cached && is_json(*cached)) {
        // The refreshed file serves the next call; this one answers at once.
        platform::runtime::spawn_detached("unnamed", [path] { (void)fetch_catalog(path); });
        return std::move(*cached);
    }
    auto fetched = fetch_catalog(path);
    if (!fetched)
        return std::unexpected("Couldn't load the sounds. Check your internet connection. (" +
                               fetched.error() + ")");
    return fetched;
}

std::expected<Bytes, std::string> clip(const fs::path& folder, std::string_view name) {
    auto safe = safe_name(name);
    if (!safe) return std::unexpected(safe.error());
    const fs::path path = folder / *safe;
    if (auto cached = pj::read_file(path.string())) return Bytes(cached->begin(), cached->end());
    auto resp = get(*safe, kMaxSound);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200)
        return std::unexpected("Couldn't download the sound (HTTP " +
                               http::status_text(resp->status) + ")");
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Unlike the catalogue, a clip that can't be stored is an error, even though its bytes have
    // arrived.
    if (ec) return std::unexpected(ec.message());
    if (auto w = pj::write_file_atomic(path.string(), resp->body); !w)
        return std::unexpected(w.error());
    return Bytes(resp->body.begin(), resp->body.end());
}

} // namespace speech::soundboard
