// The voice library: the service's catalogue, the account's own voices and the community voices
// the user added, each kept in a file of the voices folder; the one HTTP agent of the voice side;
// lookups by voice id; and the process-wide LIBRARY.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/catalog.hpp"
#include "library/errors.hpp"
#include "platform/http/http.hpp"

namespace library {

// Whether the service signs download links: untried at start, then as the service answered.
enum class Signing { Untried, Available, Unavailable };

// Time limits, waits and clocks of the library. The defaults are the program's; tests shorten
// them without changing any behaviour.
struct Options {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds head_timeout{30000};
    std::chrono::milliseconds read_timeout{30000};
    // One step of a retry wait (the install waits in steps of 100 ms, watching its cancel flag).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Seconds since 1970-01-01 UTC, for the expiry of signed links.
    std::function<int64_t()> unix_now;
    // The clock of the progress throttle.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    // The service base used when no override is given; nullopt: the build's setting.
    std::optional<std::string> default_base;
    // The service's domain named in connection messages; empty: the host of the base.
    std::string domain;
};

// The service base of this build: empty unless the build sets BRINDLECAST_VOICES_BASE.
std::string_view build_default_base();

// The value of BRINDLECAST_VOICES_URL: nullopt when unset or not valid UTF-8; an empty value is
// given as it is.
std::optional<std::string> voices_url_from_env();

using TokenProvider = std::function<std::optional<std::string>()>;

// The addresses of a voice's files by file name, and when signed ones stop working (seconds since
// 1970-01-01 UTC; 0: no known expiry).
struct Links {
    std::map<std::string, std::string> urls;
    uint64_t exp = 0;
};

// The application's version, sent with signing requests and kept in failure records.
std::string_view app_version();

class Library {
public:
    static constexpr uint64_t MAX_LIST_BODY = 10 * 1024 * 1024;

    // Reads the stored lists (or the built-in catalogue); never fails and creates no folder.
    Library(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
            std::optional<std::string> base_override, std::string install_id, Options options = {});
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::filesystem::path& voices() const { return voices_; }
    const std::filesystem::path& samples() const { return samples_; }
    const std::string& base() const { return base_; }
    const std::string& install_id() const { return install_id_; }
    const Options& options() const { return options_; }
    const std::string& domain() const { return domain_; }

    // A request of the agent: its time limits, every status handed back as a response.
    platform::http::Request request(std::string method, std::string url) const;

    // Every known voice: the catalogue, then all own voices, then the community voices whose ids
    // are not listed yet. Copies.
    std::vector<CatalogVoice> catalog() const;
    uint32_t catalog_version() const;
    std::optional<CatalogVoice> find(std::string_view id) const;
    // "catalog", "mine" or "community": the list where the id was found first.
    std::optional<std::string> source(std::string_view id) const;
    // Ids become folder names: only ASCII letters, digits, "-" and "_", never empty.
    static std::expected<void, std::string> safe(std::string_view id);

    std::optional<std::string> token() const;
    void set_auth(TokenProvider provider);

    // Deletes the downloaded voice's folder.
    std::expected<void, std::string> remove(std::string_view id) const;
    // Fetches the catalogue; whether its voices changed.
    std::expected<bool, std::string> refresh();
    // Fetches the account's own voices (none when signed out); whether they changed.
    std::expected<bool, std::string> refresh_mine();
    // Adds or replaces a community voice ("my-" ids not known otherwise); whether anything changed.
    bool add_community(CatalogVoice voice);
    // An address beginning with "/" gets the origin of the base in front of it.
    std::string absolute(std::string_view address) const;

    Signing signing() const;
    void set_signing(Signing s) const;

    // The addresses of every file of the voice: signed by the service while it signs, else the
    // public paths. Never the cancelled case.
    std::expected<Links, DownloadError> links(const CatalogVoice& voice) const;
    // Brings one file to dest and proves it whole (size and SHA-256), continuing a partial file
    // with a range request. progress gets the bytes of the file on disk.
    std::expected<void, DownloadError> fetch(const std::string& address, const RemoteFile& file,
                                             const std::filesystem::path& dest,
                                             const std::atomic<bool>& cancel,
                                             const std::function<void(uint64_t)>& progress) const;
    // Installs the voice: every file into the hidden staging folder ".<id>.part", then
    // "voice.json", then one rename into place. progress(done, total); retry(attempt that failed,
    // its failure) before each wait.
    std::expected<std::filesystem::path, DownloadError>
    download(const std::string& id, const std::atomic<bool>& cancel,
             const std::function<void(uint64_t, uint64_t)>& progress,
             const std::function<void(uint32_t, const DownloadError&)>& retry) const;
    // The bytes of a voice's sample: from its downloaded folder, the sample cache, or the service.
    std::expected<std::string, std::string> sample(const std::string& id) const;

private:
    void write_list(const char* file, const std::vector<CatalogVoice>& list) const;

    std::filesystem::path voices_;
    std::filesystem::path samples_;
    std::string base_;
    std::string install_id_;
    Options options_;
    std::string domain_;

    mutable std::mutex catalog_mu_;
    Catalog catalog_;
    mutable std::mutex signing_mu_;
    mutable Signing signing_ = Signing::Untried;
    mutable std::mutex mine_mu_;
    std::vector<CatalogVoice> mine_;
    mutable std::mutex community_mu_;
    std::vector<CatalogVoice> community_;
    mutable std::mutex auth_mu_;
    std::shared_ptr<const TokenProvider> auth_;

    mutable std::mutex samples_mu_;
    mutable std::map<std::string, std::weak_ptr<std::mutex>> sample_locks_;
};

// The process-wide slot of the one library: empty until start-up fills it, then fixed.
class LibrarySlot {
public:
    // False (keeping the first) when the slot was filled before.
    bool set(std::shared_ptr<Library> lib);
    std::shared_ptr<Library> get() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<Library> lib_;
};
inline LibrarySlot LIBRARY;

// Creates the library for start-up and puts it into LIBRARY (a second call keeps the first).
std::shared_ptr<Library> create_library(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& cache_dir,
                                        std::optional<std::string> voices_url,
                                        std::string install_id);

} // namespace library
