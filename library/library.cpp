/*
 * Keeps three voice lists, the catalogue, the account's own voices and community voices, in memory
 * and as JSON files in the voices folder. The constructor loads them from disk; refresh and
 * refresh_mine replace the first two from the server, and add_community extends the third. Each
 * list has its own mutex, and no method here holds two of them at once. Lookups go through the
 * lists in the order catalogue, mine, community, so the earlier list wins for a shared id.
 * LibrarySlot holds the one instance that the rest of the program uses.
 */
#include "library/library.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

#ifndef BC_VOICES_BASE
#define BC_VOICES_BASE ""
#endif

namespace library {

namespace fs = std::filesystem;
namespace pj = platform::json;
namespace http = platform::http;

namespace {

// The bracket is left open on purpose of the callers: each appends the detail and the closing ")".
const char* NET_FAILED = "Couldn't download the voice. Check your internet connection. (";

// The host of a base ("https://a.example/x" gives "a.example").
std::string host_of(std::string_view base) {
    auto p = base.find("://");
    if (p == std::string_view::npos) return std::string(base);
    auto rest = base.substr(p + 3);
    auto end = rest.find_first_of("/:?#");
    return std::string(rest.substr(0, end));
}

// A list file that is absent or can't be parsed counts as an empty list, so it never stops the
// library from starting.
std::vector<CatalogVoice> read_list_file(const fs::path& path) {
    auto text = pj::read_file(path.string());
    if (!text) return {};
    auto list = read_voice_list(*text);
    if (!list) return {};
    return std::move(*list);
}

} // namespace

std::string_view build_default_base() { return BC_VOICES_BASE; }

std::optional<std::string> voices_url_from_env() {
    return platform::text::env_utf8("BRINDLECAST_VOICES_URL");
}

// Reads only local files and takes no locks, since no other thread can know the object yet.
Library::Library(const fs::path& data_dir, const fs::path& cache_dir,
                 std::optional<std::string> base_override, std::string install_id, Options options)
    : voices_(data_dir / "voices"), samples_(cache_dir / "samples"),
      install_id_(std::move(install_id)), options_(std::move(options)) {
    if (!options_.sleep)
        options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!options_.unix_now)
        options_.unix_now = [] {
            auto s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
            // A clock set before 1970 would give a negative count, which is raised to 0.
            return s < 0 ? int64_t{0} : static_cast<int64_t>(s);
        };
    if (!options_.steady_now) options_.steady_now = [] { return std::chrono::steady_clock::now(); };

    // The stored catalogue is used only if it both reads and parses. Otherwise the built-in one
    // takes its place.
    bool stored = false;
    if (auto text = pj::read_file((voices_ / "catalog.json").string())) {
        if (auto c = read_catalog(*text)) {
            catalog_ = std::move(*c);
            stored = true;
        }
    }
    if (!stored) {
        if (auto c = read_catalog(BUILTIN_CATALOG)) catalog_ = std::move(*c);
    }
    mine_ = read_list_file(voices_ / "mine.json");
    community_ = read_list_file(voices_ / "community.json");

    // An explicit override comes first, then the option, then the build's default. An override
    // that is present but empty still wins over the other two.
    base_ = base_override ? std::move(*base_override)
                          : std::string(options_.default_base ? *options_.default_base
                                                              : build_default_base());
    while (!base_.empty() && base_.back() == '/')
        base_.pop_back();
    domain_ = !options_.domain.empty() ? options_.domain : host_of(base_);
    // The domain is put into sentences for the user, which would have a gap without a name.
    if (domain_.empty()) domain_ = "the voice server";
}

http::Request Library::request(std::string method, std::string url) const {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.connect_timeout = options_.connect_timeout;
    r.head_timeout = options_.head_timeout;
    r.read_timeout = options_.read_timeout;
    return r;
}

// Each list is copied under its own lock, one after the other. The result is the caller's own
// copy, but a refresh may fall between two of the copies.
std::vector<CatalogVoice> Library::catalog() const {
    std::vector<CatalogVoice> out;
    {
        std::lock_guard lk(catalog_mu_);
        out = catalog_.voices;
    }
    {
        std::lock_guard lk(mine_mu_);
        out.insert(out.end(), mine_.begin(), mine_.end());
    }
    std::vector<CatalogVoice> community;
    {
        std::lock_guard lk(community_mu_);
        community = community_;
    }
    // Only community voices are checked for duplicates: one whose id is already in the catalogue
    // or the account's list is left out.
    for (auto& c : community) {
        bool known = false;
        for (const auto& v : out)
            if (v.id == c.id) {
                known = true;
                break;
            }
        if (!known) out.push_back(std::move(c));
    }
    return out;
}

uint32_t Library::catalog_version() const {
    std::lock_guard lk(catalog_mu_);
    return catalog_.version;
}

std::optional<CatalogVoice> Library::find(std::string_view id) const {
    // The list is passed by reference and read only after its mutex is locked. The match is
    // returned as a copy, so it stays valid when a refresh replaces the list.
    auto in = [&](std::mutex& mu,
                  const std::vector<CatalogVoice>& list) -> std::optional<CatalogVoice> {
        std::lock_guard lk(mu);
        for (const auto& v : list)
            if (v.id == id) return v;
        return std::nullopt;
    };
    if (auto v = in(catalog_mu_, catalog_.voices)) return v;
    if (auto v = in(mine_mu_, mine_)) return v;
    return in(community_mu_, community_);
}

// Searches in the same order as find, so the name returned belongs to the list that find takes the
// voice from.
std::optional<std::string> Library::source(std::string_view id) const {
    auto in = [&](std::mutex& mu, const std::vector<CatalogVoice>& list) {
        std::lock_guard lk(mu);
        for (const auto& v : list)
            if (v.id == id) return true;
        return false;
    };
    if (in(catalog_mu_, catalog_.voices)) return "catalog";
    if (in(mine_mu_, mine_)) return "mine";
    if (in(community_mu_, community_)) return "community";
    return std::nullopt;
}

// Accepts ASCII letters, digits, "-" and "_" only. Ids become folder names, so "../x" or "a.b"
// fails on its first other character, and an empty id, which would name the voices folder itself,
// fails too.
std::expected<void, std::string> Library::safe(std::string_view id) {
    if (id.empty()) return std::unexpected(std::string("bad voice id"));
    for (unsigned char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return std::unexpected(std::string("bad voice id"));
    }
    return {};
}

// The provider is fetched under the lock but called after it is released, so a slow provider
// doesn't hold up set_auth and may even call it.
std::optional<std::string> Library::token() const {
    std::shared_ptr<const TokenProvider> p;
    {
        std::lock_guard lk(auth_mu_);
        p = auth_;
    }
    // No provider and an empty one both mean there is no token.
    if (!p || !*p) return std::nullopt;
    return (*p)();
}

void Library::set_auth(TokenProvider provider) {
    auto p = std::make_shared<const TokenProvider>(std::move(provider));
    std::lock_guard lk(auth_mu_);
    auth_ = std::move(p);
}

std::expected<void, std::string> Library::remove(std::string_view id) const {
    // This check must come before the path is built, because everything under the resulting path
    // is deleted.
    if (auto s = safe(id); !s) return s;
    fs::path dir = voices_ / std::string(id);
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and can be removed.
    std::error_code ec;
    // A voice that was never downloaded has no folder: that is the system's "not found".
    if (!fs::exists(fs::symlink_status(dir, ec)))
        return std::unexpected(std::string(std::strerror(ENOENT)));
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// Callers hold the mutex of the list they pass, which keeps the file's writes in the same order as
// the changes. A failed write is not reported, and the list in memory still counts for this run.
void Library::write_list(const char* file, const std::vector<CatalogVoice>& list) const {
    std::error_code ec;
    fs::create_directories(voices_, ec);
    (void)pj::write_file_atomic((voices_ / file).string(), write_voice_list(list));
}

std::expected<bool, std::string> Library::refresh() {
    if (base_.empty())
        return std::unexpected(
            std::string("No voice service is set up, so the voice catalogue can't be refreshed."));
    auto req = request("GET", base_ + "/catalog-v2.json");
    req.max_body = MAX_LIST_BODY;
    // Transfer, checks and parsing all happen before the lock, so readers of the catalogue never
    // wait for the network and a bad response leaves the current one in place.
    auto resp = http::send(req);
    if (!resp) return std::unexpected(NET_FAILED + resp.error().message + ")");
    if (resp->status != 200)
        return std::unexpected("catalog: HTTP " + platform::http::status_text(resp->status));
    if (!platform::text::valid_utf8(resp->body))
        return std::unexpected(std::string(NET_FAILED) + "the response is not valid UTF-8)");
    auto cat = read_catalog(resp->body);
    if (!cat) return std::unexpected("catalog: " + cat.error());
    // File and memory change under one lock, so two refreshes at once can't leave the file with
    // one catalogue and the memory with the other.
    std::lock_guard lk(catalog_mu_);
    // Stored first: a catalogue that could not be kept is not used either, so this run and the
    // next start see the same voices.
    std::error_code ec;
    fs::create_directories(voices_, ec);
    if (auto w = pj::write_file_atomic((voices_ / "catalog.json").string(), resp->body); !w)
        return std::unexpected("Couldn't keep the voice catalogue: " + w.error());
    // Must be worked out before the move below. Only the voices count: a catalogue that differs
    // just in its version is stored and used, but the result is false.
    bool changed = !same_voices(catalog_.voices, cat->voices);
    catalog_ = std::move(*cat);
    return changed;
}

std::expected<bool, std::string> Library::refresh_mine() {
    std::vector<CatalogVoice> list;
    // Without a token the new list stays empty, so a refresh after sign-out clears the account's
    // voices from memory and from mine.json.
    if (auto tok = token()) {
        if (base_.empty())
            return std::unexpected(
                std::string("No voice service is set up, so your voices can't be refreshed."));
        auto req = request("GET", base_ + "/my/voices");
        req.headers.emplace_back("Authorization", "Bearer " + *tok);
        // The token never follows a redirect.
        req.follow_redirects = false;
        req.max_body = MAX_LIST_BODY;
        auto resp = http::send(req);
        if (!resp) return std::unexpected(NET_FAILED + resp.error().message + ")");
        // These statuses return early with no change, so the list already held is kept, not
        // emptied.
        if (resp->status == 404 || resp->status == 405) return false;
        if (resp->status != 200)
            return std::unexpected("my voices: HTTP " + std::to_string(resp->status));
        auto body = pj::parse(resp->body);
        if (!body) return std::unexpected(NET_FAILED + body.error() + ")");
        try {
            // A body without "voices" is treated as null, so it meets the array check below and
            // doesn't pass for an account with no voices.
            static const Json null_value;
            const Json* voices =
                body->is_object() && body->contains("voices") ? &(*body)["voices"] : &null_value;
            if (!voices->is_array()) pj::invalid_type(*voices, "a sequence");
            // The entries go into a local list, so one that can't be decoded fails the whole
            // refresh and leaves mine_ as it was.
            for (const auto& v : *voices)
                list.push_back(CatalogVoice::read(v));
        } catch (const pj::DecodeError& e) {
            return std::unexpected("my voices: " + std::string(e.what()));
        }
    }
    std::lock_guard lk(mine_mu_);
    bool changed = !same_voices(mine_, list);
    mine_ = std::move(list);
    write_list("mine.json", mine_);
    return changed;
}

// Works in two steps: replace an entry that is already in the community list, else append one
// whose id no list has. The result is true only when the community list changed.
bool Library::add_community(CatalogVoice voice) {
    if (!voice.id.starts_with("my-")) return false;
    // Set before the comparison below, so that adding the same voice again compares equal to the
    // stored record and returns false.
    voice.extra["private"] = false;
    {
        std::lock_guard lk(community_mu_);
        for (auto& c : community_) {
            if (c.id != voice.id) continue;
            if (same_voice(c, voice)) return false;
            c = std::move(voice);
            write_list("community.json", community_);
            return true;
        }
    }
    // find locks community_mu_ itself, so the lock above has to be released first; the mutex is
    // not recursive.
    if (find(voice.id)) return false;
    std::lock_guard lk(community_mu_);
    // Another call may have added the id while the lock was released.
    for (const auto& c : community_)
        if (c.id == voice.id) return false;
    community_.push_back(std::move(voice));
    write_list("community.json", community_);
    return true;
}

std::string Library::absolute(std::string_view address) const {
    if (!address.starts_with("/")) return std::string(address);
    std::string_view origin = base_;
    if (auto p = origin.find("://"); p != std::string_view::npos) {
        // The search starts after "://", or its slashes would be taken for the start of the path.
        if (auto slash = origin.find('/', p + 3); slash != std::string_view::npos)
            origin = origin.substr(0, slash);
    }
    return std::string(origin) + std::string(address);
}

Signing Library::signing() const {
    std::lock_guard lk(signing_mu_);
    return signing_;
}

void Library::set_signing(Signing s) const {
    std::lock_guard lk(signing_mu_);
    signing_ = s;
}

// The first library stays for good. A later call changes nothing and returns false, so pointers
// already handed out keep naming the instance in use.
bool LibrarySlot::set(std::shared_ptr<Library> lib) {
    std::lock_guard lk(mu_);
    if (lib_) return false;
    lib_ = std::move(lib);
    return true;
}

std::shared_ptr<Library> LibrarySlot::get() const {
    std::lock_guard lk(mu_);
    return lib_;
}

std::shared_ptr<Library> create_library(const fs::path& data_dir, const fs::path& cache_dir,
                                        std::optional<std::string> voices_url,
                                        std::string install_id) {
    // If the slot is already filled, the library built here is dropped and the earlier one is
    // returned, whatever arguments this call was given.
    LIBRARY.set(std::make_shared<Library>(data_dir, cache_dir, std::move(voices_url),
                                          std::move(install_id)));
    return LIBRARY.get();
}

} // namespace library
