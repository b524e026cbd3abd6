/*
 * Runs voice downloads and sample requests for the commands and tells the rest of the program
 * about them. A download enters its id and a cancel flag in a shared table, lets Library::download
 * do the work, passes progress and retries on as events, and afterwards reloads the installed
 * voices or records the failure. cancel_download reaches a running download only through that
 * flag. One mutex guards the table and another the last failure, and neither is held while a voice
 * downloads.
 */
#include "library/downloads.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "account/telemetry.hpp"
#include "library/installed.hpp"
#include "platform/paths/paths.hpp"
#include "voice/voice_text.hpp"

namespace library {

namespace fs = std::filesystem;

namespace {

std::mutex last_mu;
std::optional<Json> last_failure;

Json usage(Json props, const std::string& id) { return host()->with_voice(std::move(props), id); }
void send_usage(const std::string& event, Json props, const std::string& id) {
    auto h = host();
    h->track(event, h->with_voice(std::move(props), id));
}

std::expected<std::string, std::string> installed_sample(const InstalledVoice& v) {
    if (!v.first.sample) return std::unexpected(std::string("this voice has no sample"));
    if (bad_sample_name(*v.first.sample)) return std::unexpected(std::string("bad sample name"));
    fs::path p = v.second / *v.first.sample;
    errno = 0;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return std::unexpected(std::string(std::strerror(errno)));
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    bool err = std::ferror(f);
    // errno is saved first because fclose() may change it.
    int e = errno;
    std::fclose(f);
    if (err) return std::unexpected(std::string(std::strerror(e)));
    return out;
}

} // namespace

std::shared_ptr<Downloads> downloads() {
    auto& m = platform::paths::managed();
    if (auto d = m.get<Downloads>()) return d;
    m.manage(std::make_shared<Downloads>());
    return m.get<Downloads>();
}

std::optional<Json> last_download_failure() {
    std::lock_guard lk(last_mu);
    return last_failure;
}

std::expected<void, DownloadFailure> download_voice(const std::shared_ptr<Library>& lib,
                                                    const std::string& id,
                                                    const std::optional<fs::path>& res) {
    if (!lib) return std::unexpected(DownloadFailure("not_ready", "Voices aren't ready yet."));
    auto table = downloads();
    // Shared with the table, so that cancel_download can raise it from another thread while this
    // one is in Library::download.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lk(table->mu);
        // One download per voice at a time: two would write to the same staging folder.
        if (table->running.count(id))
            return std::unexpected(DownloadFailure("busy", "Already downloading."));
        table->running.emplace(id, flag);
    }
    // The entry goes whatever the outcome, before the outcome is reported.
    auto leave = [&, left = false]() mutable {
        // leave() is called below and again by the guard. Without `left`, the guard's call could
        // erase the entry of a new download of the same voice that began in between.
        if (left) return;
        left = true;
        std::lock_guard lk(table->mu);
        table->running.erase(id);
    };
    struct Guard {
        std::function<void()> fn;
        ~Guard() { fn(); }
    } guard{[&] { leave(); }};

    uint64_t total = 0;
    if (auto v = lib->find(id)) total = v->total_size();
    // Whole megabytes, rounded down: 63500000 bytes give 63. An unknown id gives 0 and is refused
    // by Library::download itself.
    const uint64_t size_mb = total / 1000000;
    send_usage("voice_download_started", Json{{"size_mb", size_mb}}, id);
    const auto start = std::chrono::steady_clock::now();
    uint32_t retries = 0;
    uint64_t bytes_done = 0;
    auto h = host();

    std::expected<fs::path, DownloadError> result;
    try {
        result = lib->download(
            id, *flag,
            [&](uint64_t done, uint64_t tot) {
                // Kept for the failure record, which tells how far the download got.
                bytes_done = done;
                Json p = Json::object();
                p["id"] = id;
                p["downloaded"] = done;
                p["total"] = tot;
                h->emit("voice_download", p);
            },
            [&](uint32_t attempt, const DownloadError& e) {
                ++retries;
                auto page = e.page();
                Json p = Json::object();
                p["id"] = id;
                // `attempt` counts the try that failed, so the first failure shows as 2 of 4.
                p["attempt"] = attempt + 1;
                p["of"] = 4;
                p["code"] = page.code;
                p["message"] = page.message;
                h->emit("voice_download_retry", p);
            });
    } catch (const std::exception& e) {
        return std::unexpected(DownloadFailure("internal", e.what()));
    }
    leave();
    const uint64_t seconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count());

    if (result) {
        // Reloaded before the event goes out, so that whoever asks for the list on
        // "voices_changed" finds the new voice.
        reload_installed(res, lib);
        h->emit("voices_changed", Json(nullptr));
        {
            std::lock_guard lk(last_mu);
            // A success clears only this voice's failure; one kept for another voice stays.
            if (last_failure && (*last_failure)["voice_id"] == id) last_failure.reset();
        }
        send_usage("voice_download_finished",
                   Json{{"seconds", seconds}, {"size_mb", size_mb}, {"retries", retries}}, id);
        return {};
    }
    // A cancel was asked for, so it isn't kept as the last failure.
    if (result.error().cancelled) {
        send_usage("voice_download_cancelled", Json{{"seconds", seconds}, {"retries", retries}},
                   id);
        return std::unexpected(result.error().page());
    }
    DownloadFailure f = result.error().page();
    // The scrubbed text goes into the record and the usage event, while the caller gets the
    // message as it was.
    std::string scrubbed = account::scrub_error(f.message, {});
    Json record = Json::object();
    record["voice_id"] = id;
    record["error_code"] = f.code;
    record["message"] = scrubbed;
    record["retries"] = retries;
    record["bytes_done"] = bytes_done;
    record["total"] = total;
    record["seconds"] = seconds;
    record["app_version"] = std::string(app_version());
    {
        std::lock_guard lk(last_mu);
        last_failure = record;
    }
    Json props = Json::object();
    props["seconds"] = seconds;
    props["size_mb"] = size_mb;
    props["error"] = scrubbed;
    props["error_code"] = f.code;
    props["retries"] = retries;
    props["bytes_done"] = bytes_done;
    send_usage("voice_download_failed", std::move(props), id);
    return std::unexpected(f);
}

void cancel_download(const std::string& id) {
    auto table = downloads();
    std::lock_guard lk(table->mu);
    // Without an entry the download has ended or never began, and nothing happens. Otherwise
    // Library::download sees the flag when the next data arrives, or within about 100 ms during a
    // retry wait.
    auto it = table->running.find(id);
    if (it != table->running.end()) it->second->store(true);
}

std::expected<std::string, std::string> voice_sample(const std::shared_ptr<Library>& lib,
                                                     const std::string& id) {
    std::optional<InstalledVoice> entry;
    host()->with_state([&](Installed& voices, const std::string*) {
        for (const auto& v : voices)
            if (v.first.id == id) {
                // Copied out, so the file is read after with_state has returned.
                entry = v;
                break;
            }
    });
    std::expected<std::string, std::string> r;
    // An installed voice is read from its own folder and works without a library; only a voice
    // that isn't installed goes to Library::sample, which may use the network.
    if (entry) {
        r = installed_sample(*entry);
    } else if (!lib) {
        r = std::unexpected(std::string("no such voice"));
    } else {
        try {
            r = lib->sample(id);
        } catch (const std::exception& e) {
            r = std::unexpected(std::string(e.what()));
        }
    }
    if (!r) {
        auto h = host();
        h->report_failure("voice_sample_failed", "sample", r.error(), usage(Json::object(), id));
    }
    return r;
}

} // namespace library
