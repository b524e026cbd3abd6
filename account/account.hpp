// The service configuration and the account: the signed-in session kept in account.json.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/once_cell.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"

namespace account {

using platform::json::Json;

// The deployment values of the maker's service: compiled-in defaults (empty unless the build
// sets them) with environment overrides. Keys are secrets of the deployment: never log them.
struct ServiceConfig {
    std::string firebaseApiKey;     // BRINDLECAST_FIREBASE_API_KEY
    std::string apiBase;            // BRINDLECAST_API_BASE, trailing "/" removed
    std::string authHost;           // BRINDLECAST_AUTH_HOST, "https://" when empty
    std::string googleClientId;     // BRINDLECAST_GOOGLE_CLIENT_ID
    std::string googleClientSecret; // BRINDLECAST_GOOGLE_CLIENT_SECRET
    std::string webBase;            // BRINDLECAST_WEB_BASE: usage events, replays, feedback
    std::string telemetryKey;       // BRINDLECAST_TELEMETRY_KEY: the usage-event project key

    // The compiled configuration with the environment overrides applied.
    static ServiceConfig load();
    // The same from a given compiled text (a JSON object of the keys above).
    static ServiceConfig from_text(std::string_view compiled);

    // The identity key and the API base are both set.
    bool configured() const { return !firebaseApiKey.empty() && !apiBase.empty(); }
    // Google sign-in is offered.
    bool google() const { return configured() && !googleClientId.empty(); }
};

// The compiled service configuration as JSON text.
std::string compiled_service_text();

// The saved session.
struct Stored {
    std::string uid;
    std::string email;
    std::string refresh_token;
};

// The cached ID token; never written to disk.
struct Token {
    std::string value;
    std::chrono::steady_clock::time_point expires;
};

// What the front end learns about accounts: {configured, google, email or null}.
struct AccountState {
    bool configured = false;
    bool google = false;
    std::optional<std::string> email;
    Json to_json() const;
};

// The one HTTP agent of the account's calls: 20 s per call as a whole; error statuses come
// back as replies.
struct Agent {
    std::chrono::milliseconds limit{20000};
    std::expected<platform::http::Response, platform::http::Error>
    send(platform::http::Request req) const;
};

class Account {
public:
    // Reads <folder>/account.json when a folder is given; an unreadable file means signed out.
    static std::shared_ptr<Account> create(ServiceConfig config, std::optional<std::string> folder);

    const ServiceConfig config;
    const std::optional<std::string> path; // <folder>/account.json
    const Agent agent;
    std::atomic<bool> cancel{false}; // stops a running browser sign-in

    // Writes the session to account.json (mode 0600 from its first byte), or removes the file
    // when signed out. Errors are ignored.
    void save();
    std::optional<std::string> email() const;
    bool signed_in() const;
    // Forgets the session and the cached token and removes account.json.
    void sign_out();
    AccountState state() const;

    // The session and the token cache, each under its own lock, never held together.
    std::optional<Stored> stored_copy() const;
    void set_stored(std::optional<Stored> s);
    std::optional<Token> token_copy() const;
    void set_token(std::optional<Token> t);

    Account(ServiceConfig config, std::optional<std::string> path, std::optional<Stored> stored);

private:
    mutable std::mutex session_mu_;
    std::optional<Stored> stored_;
    mutable std::mutex token_mu_;
    std::optional<Token> cached_token_;
};

// account.json's compact text, and its reading (all three keys, each a string).
std::string stored_text(const Stored& s);
std::optional<Stored> parse_stored(std::string_view text);

// Set once during start-up.
inline OnceCell<std::shared_ptr<Account>> ACCOUNT;

} // namespace account
