#include "account/account.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "account/service_defaults.hpp"
#include "account/text.hpp"

namespace account {

namespace {

struct Field {
    const char* key;
    const char* env;
    std::string ServiceConfig::*member;
    const char* compiled;
};

// The order in which the environment overrides apply.
const Field FIELDS[] = {
    {"firebaseApiKey", "BRINDLECAST_FIREBASE_API_KEY", &ServiceConfig::firebaseApiKey,
     defaults::firebase_api_key},
    {"apiBase", "BRINDLECAST_API_BASE", &ServiceConfig::apiBase, defaults::api_base},
    {"authHost", "BRINDLECAST_AUTH_HOST", &ServiceConfig::authHost, defaults::auth_host},
    {"googleClientId", "BRINDLECAST_GOOGLE_CLIENT_ID", &ServiceConfig::googleClientId,
     defaults::google_client_id},
    {"googleClientSecret", "BRINDLECAST_GOOGLE_CLIENT_SECRET", &ServiceConfig::googleClientSecret,
     defaults::google_client_secret},
    {"webBase", "BRINDLECAST_WEB_BASE", &ServiceConfig::webBase, defaults::web_base},
    {"telemetryKey", "BRINDLECAST_TELEMETRY_KEY", &ServiceConfig::telemetryKey,
     defaults::telemetry_key},
    {"identityAccountHost", "BRINDLECAST_IDENTITY_ACCOUNT_HOST",
     &ServiceConfig::identityAccountHost, defaults::identity_account_host},
    {"identityTokenHost", "BRINDLECAST_IDENTITY_TOKEN_HOST", &ServiceConfig::identityTokenHost,
     defaults::identity_token_host},
    {"googleAuthUrl", "BRINDLECAST_GOOGLE_AUTH_URL", &ServiceConfig::googleAuthUrl,
     defaults::google_auth_url},
    {"googleTokenUrl", "BRINDLECAST_GOOGLE_TOKEN_URL", &ServiceConfig::googleTokenUrl,
     defaults::google_token_url},
};

void strip_trailing_slashes(std::string& s) {
    while (!s.empty() && s.back() == '/')
        s.pop_back();
}

} // namespace

std::string compiled_service_text() {
    Json o = Json::object();
    for (const auto& f : FIELDS)
        o[f.key] = std::string(f.compiled);
    return platform::json::dump(o, 2);
}

ServiceConfig ServiceConfig::from_text(std::string_view compiled) {
    ServiceConfig c;
    // A text that cannot be read leaves every field empty; missing keys leave theirs empty.
    if (auto doc = platform::json::parse(compiled); doc && doc->is_object()) {
        ServiceConfig read;
        bool ok = true;
        for (const auto& f : FIELDS) {
            auto it = doc->find(f.key);
            if (it == doc->end()) continue;
            if (!it->is_string()) {
                ok = false;
                break;
            }
            read.*f.member = it->get<std::string>();
        }
        if (ok) c = std::move(read);
    }
    for (const auto& f : FIELDS) {
        std::string v;
        // Set to the empty text still replaces the field.
        if (text::env_text(f.env, v)) c.*f.member = std::move(v);
    }
    if (c.authHost.empty()) c.authHost = "https://";
    strip_trailing_slashes(c.apiBase);
    strip_trailing_slashes(c.webBase);
    strip_trailing_slashes(c.googleAuthUrl);
    strip_trailing_slashes(c.googleTokenUrl);
    return c;
}

ServiceConfig ServiceConfig::load() { return from_text(compiled_service_text()); }

Json AccountState::to_json() const {
    Json o = Json::object();
    o["configured"] = configured;
    o["google"] = google;
    o["email"] = email ? Json(*email) : Json(nullptr);
    return o;
}

std::expected<platform::http::Response, platform::http::Error>
Agent::send(platform::http::Request req) const {
    req.total_timeout = limit;
    req.connect_timeout = std::min(req.connect_timeout, limit);
    req.head_timeout = limit;
    req.read_timeout = limit;
    // The calls carry the password, the refresh token and Google's code and secret: a
    // redirect would hand them to another host.
    req.follow_redirects = false;
    // An identity reply is a few kilobytes; a longer one is not read and counts as no JSON.
    req.max_body = MAX_REPLY;
    req.drop_over_cap = true;
    return platform::http::send(req);
}

Account::Account(ServiceConfig c, std::optional<std::string> p, std::optional<Stored> s)
    : config(std::move(c)), path(std::move(p)), stored_(std::move(s)) {}

void make_data_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    // Only its owner may look inside: it holds the refresh token. A folder made wider before
    // (by an older version, or by hand) is closed too; a link is left alone.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno != EEXIST) return;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(folder.c_str(), 0700);
}

std::shared_ptr<Account> Account::create(ServiceConfig config, std::optional<std::string> folder) {
    std::optional<std::string> path;
    std::optional<Stored> stored;
    if (folder) {
        path = (std::filesystem::path(*folder) / "account.json").string();
        // A file from before that others could read is closed to them at once, not only at
        // the next save.
        int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
                ::fchmod(fd, 0600);
            ::close(fd);
        }
        if (auto text = platform::json::read_file(*path)) stored = parse_stored(*text);
    }
    return std::make_shared<Account>(std::move(config), std::move(path), std::move(stored));
}

void Account::save() {
    if (!path) return;
    std::lock_guard lk(session_mu_);
    if (!stored_) {
        ::unlink(path->c_str());
        return;
    }
    make_data_folder(std::filesystem::path(*path).parent_path());
    // The refresh token goes into a 0600 temporary file that replaces the old one, so it is
    // never readable by others, also when an older file had wider permissions.
    (void)platform::json::write_file_atomic(*path, stored_text(*stored_), true);
}

std::optional<std::string> Account::email() const {
    std::lock_guard lk(session_mu_);
    if (!stored_) return std::nullopt;
    return stored_->email;
}

bool Account::signed_in() const {
    std::lock_guard lk(session_mu_);
    return stored_.has_value();
}

void Account::sign_out() {
    set_stored(std::nullopt);
    set_token(std::nullopt);
    save();
}

AccountState Account::state() const {
    return AccountState{config.configured(), config.google(), email()};
}

std::optional<Stored> Account::stored_copy() const {
    std::lock_guard lk(session_mu_);
    return stored_;
}

void Account::set_stored(std::optional<Stored> s) {
    std::lock_guard lk(session_mu_);
    stored_ = std::move(s);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<Token> Account::token_copy() const {
    std::lock_guard lk(token_mu_);
    return cached_token_;
}

void Account::set_token(std::optional<Token> t) {
    std::lock_guard lk(token_mu_);
    cached_token_ = std::move(t);
}

} // namespace account
