/*
 * Reads the installed voices from disk, merges them with the library's lists for the page and
 * carries out the voice commands. It reaches the application through the current Host, whose
 * with_state guards the installed list and the running session's voice id. Commands that change
 * something follow one path: the Library does the work, the folders are read again, the new list
 * replaces the old one under the lock, and then voices_changed is emitted. Background refreshes
 * send their errors to the host's log instead of returning them.
 */
#include "library/installed.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/ipc/ipc.hpp"
#include "platform/paths/paths.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"

namespace library {

namespace fs = std::filesystem;
namespace pj = platform::json;

namespace {

// The installed list while no application state is installed.
struct OwnState {
    std::mutex mu;
    Installed voices;
};

// Built on the first call, so it exists whenever a default host needs it.
OwnState& own_state() {
    static OwnState s;
    return s;
}

// Fills each empty member with its default, so callers can use a Host without testing its members.
std::shared_ptr<const Host> make_host(Host h) {
    if (!h.with_state)
        h.with_state = [](const auto& fn) {
            auto& s = own_state();
            // The mutex stays locked while fn runs and is not recursive, so fn must not call
            // with_state again. The null session voice means that no voice counts as running.
            std::lock_guard lk(s.mu);
            fn(s.voices, nullptr);
        };
    if (!h.with_voice)
        h.with_voice = [](Json props, const std::string& id) {
            props["voice"] = id;
            return props;
        };
    if (!h.track)
        h.track = [](const std::string& e, Json p) { platform::report::track(e, std::move(p)); };
    if (!h.report_failure)
        h.report_failure = [](const std::string& event, const std::string& source,
                              const std::string& error, Json props) {
            platform::report::report_failure(event, source, error, std::move(props));
        };
    if (!h.emit) h.emit = [](const std::string& e, const Json& p) { platform::ipc::emit(e, p); };
    if (!h.log_error)
        h.log_error = [](std::string_view k, std::string_view a, std::string_view m) {
            platform::report::log_error(k, a, m);
        };
    return std::make_shared<const Host>(std::move(h));
}

std::mutex host_mu;
// Hands out a reference to the shared slot, so it may be used only while host_mu is held. The
// default host is made on first use.
std::shared_ptr<const Host>& host_slot() {
    static std::shared_ptr<const Host> h = make_host({});
    return h;
}

// The transparent comparator lets retired search with a string_view without building a string.
const std::set<std::string, std::less<>> RETIRED = {"legacy-radio", "legacy-studio"};

// Names are compared byte by byte, so "Zed" comes before "alice". Equal names keep their earlier
// order.
void sort_by_name(Installed& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const InstalledVoice& a, const InstalledVoice& b) {
                         return a.first.name < b.first.name;
                     });
}

Voice natural_voice() {
    Voice v;
    v.id = "natural";
    v.name = "Your voice";
    v.description = "Unchanged. Use it to check your mic.";
    v.color = "#B8B4F0";
    v.ai = false;
    v.has_sample = false;
    v.category = "AI";
    v.downloaded = true;
    return v;
}

// Takes a finished list, so the application state is locked only for the move and not while
// folders are read.
void replace_installed(Installed fresh) {
    host()->with_state([&](Installed& voices, const std::string*) { voices = std::move(fresh); });
}

void voices_changed() { host()->emit("voices_changed", Json(nullptr)); }

} // namespace

void set_host(Host h) {
    auto made = make_host(std::move(h));
    std::lock_guard lk(host_mu);
    host_slot() = std::move(made);
}

// The caller gets its own reference, so a host taken before a set_host call stays alive until that
// caller is done with it.
std::shared_ptr<const Host> host() {
    std::lock_guard lk(host_mu);
    return host_slot();
}

bool retired(std::string_view id) { return RETIRED.find(id) != RETIRED.end(); }

// A folder that can't be opened, including one that doesn't exist yet, gives an empty list and no
// error.
Installed load_voices(const fs::path& folder) {
    Installed out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while stepping through the folder ends the scan but keeps the voices read so
        // far.
        if (ec) break;
        const fs::path entry = it->path();
        std::string name = entry.filename().string();
        if (name.empty() || name[0] == '.') continue;
        fs::path file = entry / "voice.json";
        std::error_code fe;
        // Plain files are passed over here too. The voices folder also holds the library's
        // catalog.json, mine.json and community.json, which must not be taken for voices.
        if (!fs::is_regular_file(file, fe)) continue;
        auto text = pj::read_file(file.string());
        // A read failure and a parse failure end up in the same error, so one broken voice is
        // logged and skipped while the others still load.
        std::expected<VoiceFile, std::string> vf =
            text ? VoiceFile::deserialize(*text) : std::unexpected(text.error());
        if (!vf) {
            host()->log_error("background", "voice_folder",
                              "skipping " + file.string() + ": " + vf.error());
            continue;
        }
        if (retired(vf->id)) continue;
        out.emplace_back(std::move(*vf), entry);
    }
    sort_by_name(out);
    return out;
}

std::optional<fs::path> resource_voices() {
    std::string r = platform::paths::resource_dir();
    if (r.empty()) return std::nullopt;
    return fs::path(r) / "voices";
}

Installed installed_voices(const std::optional<fs::path>& res,
                           const std::shared_ptr<Library>& lib) {
    Installed list = res ? load_voices(*res) : Installed{};
    if (lib) {
        auto known = lib->catalog();
        for (auto& d : load_voices(lib->voices())) {
            // A downloaded voice that has left the lists but shares its name with a listed one is
            // marked. With id "nova-1" on disk and only "nova-2" listed, both named "Nova", the
            // old one becomes "Nova (classic)". A voice whose id is still listed keeps its name.
            bool id_known = false, name_known = false;
            for (const auto& k : known) {
                if (k.id == d.first.id) id_known = true;
                if (k.name == d.first.name) name_known = true;
            }
            if (!id_known && name_known) d.first.name += " (classic)";
            // Taking out the shipped voice with this id first lets the downloaded one stand in its
            // place, without listing the id twice.
            remove_installed_voice(list, d.first.id);
            list.push_back(std::move(d));
        }
    }
    // Both parts came sorted, but downloads were appended and may have new names, so the merged
    // list is sorted again.
    sort_by_name(list);
    return list;
}

Installed installed_voices() { return installed_voices(resource_voices(), LIBRARY.get()); }

void reload_installed(const std::optional<fs::path>& res, const std::shared_ptr<Library>& lib) {
    replace_installed(installed_voices(res, lib));
}

// The order is the unchanged voice, then the installed voices, then listed voices not yet
// downloaded. The set of listed ids keeps a later group from repeating an earlier one.
Json list_voices(const std::shared_ptr<Library>& lib) {
    Json out = Json::array();
    host()->with_state([&](Installed& voices, const std::string*) {
        std::set<std::string> listed;
        out.push_back(natural_voice().to_json());
        listed.insert("natural");
        std::vector<CatalogVoice> known;
        std::map<std::string, std::string> genres, pictures;
        if (lib) {
            // The library's mutexes are taken here while the application state is locked. Code
            // that holds one of them must therefore not call with_state, or the two could
            // deadlock.
            known = lib->catalog();
            for (const auto& k : known) {
                if (k.genre) genres[k.id] = *k.genre;
                auto p = k.extra.find("picture");
                // A picture that isn't a string is ignored, so it can't make the whole list fail.
                if (p != k.extra.end() && p->is_string()) pictures[k.id] = p->get<std::string>();
            }
        }
        for (auto& v : voice_record(voices, genres, pictures)) {
            listed.insert(v.id);
            out.push_back(v.to_json());
        }
        for (const auto& k : known) {
            if (listed.count(k.id) || retired(k.id)) continue;
            listed.insert(k.id);
            Voice v;
            v.id = k.id;
            v.name = k.name;
            v.description = k.description;
            v.color = k.color;
            v.ai = true;
            v.has_sample = k.sample.has_value();
            v.category = k.category ? *k.category : "AI";
            v.genre = k.genre ? *k.genre : "";
            v.downloaded = false;
            v.size = k.total_size();
            if (auto p = pictures.find(k.id); p != pictures.end()) v.picture = p->second;
            out.push_back(v.to_json());
        }
    });
    return out;
}

std::expected<void, std::string> remove_voice(const std::shared_ptr<Library>& lib,
                                              const std::string& id,
                                              const std::optional<fs::path>& res) {
    bool running = false;
    // Only the answer leaves the lock. The removal and the reload run after it is released, since
    // the reload calls with_state itself.
    host()->with_state([&](Installed&, const std::string* session_voice) {
        running = session_voice && *session_voice == id;
    });
    if (running) return std::unexpected(std::string("Switch to another voice first."));
    if (!lib) return std::unexpected(std::string("Voices aren't ready yet."));
    if (auto r = lib->remove(id); !r) return r;
    // The list is replaced before the event goes out, so a window that asks for the voices on
    // hearing it gets the new list.
    reload_installed(res, lib);
    voices_changed();
    return {};
}

std::expected<bool, std::string> add_community_voice(const std::shared_ptr<Library>& lib,
                                                     const Json& voice,
                                                     const std::optional<fs::path>& res) {
    if (!lib) return std::unexpected(std::string("Voices aren't ready yet."));
    CatalogVoice record;
    try {
        record = CatalogVoice::read(voice);
    } catch (const pj::DecodeError& e) {
        return std::unexpected("That voice's details are broken: " + std::string(e.what()));
    }
    // False means nothing was stored, as with an identical record or an id listed elsewhere.
    // Reload and event are then left out.
    bool changed = lib->add_community(std::move(record));
    if (changed) {
        reload_installed(res, lib);
        voices_changed();
    }
    return changed;
}

std::expected<bool, std::string> refresh_my_voices(const std::shared_ptr<Library>& lib,
                                                   const std::optional<fs::path>& res) {
    if (!lib) return std::unexpected(std::string("Voices aren't ready yet."));
    std::expected<bool, std::string> changed;
    // refresh_mine turns decode errors into its own result. This catch covers other exceptions,
    // for example one thrown by the token provider.
    try {
        changed = lib->refresh_mine();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!changed) return changed;
    if (*changed) {
        reload_installed(res, lib);
        voices_changed();
    }
    return changed;
}

void start_catalog_refresh(std::shared_ptr<Library> lib) {
    if (!lib) return;
    // The lambda holds its own shared_ptr, so the library outlives the detached thread's work.
    platform::runtime::spawn_detached("catalog-refresh", [lib] {
        auto r = lib->refresh();
        if (!r)
            host()->log_error("background", "catalog_refresh", r.error());
        else if (*r)
            voices_changed();
    });
}

void refresh_mine_in_background() {
    platform::runtime::spawn_task([] {
        // The library is looked up when the task runs, not when it is started. If there is none by
        // then, "Voices aren't ready yet." goes to the error log.
        auto lib = LIBRARY.get();
        auto r = refresh_my_voices(lib, resource_voices());
        if (!r) host()->log_error("background", "my_voices", r.error());
    });
}

} // namespace library
