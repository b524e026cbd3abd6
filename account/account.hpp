// The service configuration and the account: the signed-in session kept in account.json.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The identity service's host names, each written after authHost.
    std::string identityAccountHost; // BRINDLECAST_IDENTITY_ACCOUNT_HOST: account operations
    std::string identityTokenHost;   // BRINDLECAST_IDENTITY_TOKEN_HOST: token refresh
    // Google's OAuth addresses; the paths "/o/oauth2/v2/auth" and "/token" go after them.
    std::string googleAuthUrl;  // BRINDLECAST_GOOGLE_AUTH_URL, trailing "/" removed
    std::string googleTokenUrl; // BRINDLECAST_GOOGLE_TOKEN_URL, trailing "/" removed

    // The compiled configuration with the environment overrides applied.
    static ServiceConfig load();
    // The same from a given compiled text (a JSON object of the keys above).
    static ServiceConfig from_text(std::string_view compiled);

    // The identity key, the API base and the identity service's hosts are all set.
    bool configured() const {
        return !firebaseApiKey.empty() && !apiBase.empty() && !identityAccountHost.empty() &&
               !identityTokenHost.empty();
    }
    // Google sign-in is offered: a client id and both of Google's addresses.
    bool google() const {
        return configured() && !googleClientId.empty() && !googleAuthUrl.empty() &&
               !googleTokenUrl.empty();
    }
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
// back as replies; no redirect is followed; a body past MAX_REPLY is not read.
struct Agent {
    static constexpr uint64_t MAX_REPLY = 1024 * 1024;
    std::chrono::milliseconds limit{20000};
    std::expected<platform::http::Response, platform::http::Error>
    send(platform::http::Request req) const;
};

// What the browser sign-in needs besides the account: the link opener and its clock, both
// replaceable by tests.
using Opener = std::function<std::expected<void, std::string>(const std::string& link)>;
struct GoogleOptions {
    std::function<std::chrono::steady_clock::time_point()> now; // steady_clock::now
    std::function<void(std::chrono::milliseconds)> sleep;       // this_thread::sleep_for
    std::chrono::seconds wait{300};                             // for the browser's redirect
};

// The sentences of a build without an account service and of a token asked for while signed
// out.
inline constexpr const char* NOT_CONFIGURED = "Accounts aren't available in this build.";
inline constexpr const char* SIGN_IN_FIRST = "Sign in to your account first.";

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

    // --- The identity service ---
    // The account-operation address of one operation ("signUp", "signInWithIdp", ...).
    std::string identity(std::string_view operation) const;
    // The token-refresh address.
    std::string token_url() const;
    // E-mail sign-in ("signInWithPassword") or sign-up ("signUp"); stores the session.
    std::expected<void, std::string>
    password_auth(std::string_view operation, std::string_view email, std::string_view password);
    // Asks for a password-reset mail; nothing is stored.
    std::expected<void, std::string> reset_password(std::string_view email);
    // Stores a successful identity reply as the session and token, and saves the file.
    void keep_session(const Json& reply);
    void invalidate_token();
    // The current ID token, refreshed when 60 s or less of it remain.
    std::expected<std::string, std::string> id_token();

    // The whole browser sign-in; "cancelled" when the user or the cancel flag stopped it.
    std::expected<AccountState, std::string> google_sign_in(const Opener& open,
                                                            GoogleOptions options = {});

    // The session and the token cache, each under its own lock, never held together.
    std::optional<Stored> stored_copy() const;
    void set_stored(std::optional<Stored> s);
    std::optional<Token> token_copy() const;
    void set_token(std::optional<Token> t);

    Account(ServiceConfig config, std::optional<std::string> path, std::optional<Stored> stored);

private:
    // Bumped whenever the session is replaced or dropped, so a refresh that started under an
    // earlier session never fills the token cache of a later one.
    std::atomic<uint64_t> generation_{0};
    mutable std::mutex session_mu_;
    std::optional<Stored> stored_;
    mutable std::mutex token_mu_;
    std::optional<Token> cached_token_;
};

// Creates the application's data folder with mode 0700 (its parents as usual); an existing
// folder is left as it is.
void make_data_folder(const std::filesystem::path& folder);

// account.json's compact text, and its reading (all three keys, each a string).
std::string stored_text(const Stored& s);
std::optional<Stored> parse_stored(std::string_view text);

// --- Helpers of the identity calls and the browser sign-in ---
// A reply's status and its body as JSON (null when the body is not JSON).
std::pair<uint16_t, Json> read_json(const platform::http::Response& r);
// "Can't reach the server. Check your connection. (<description>)"
std::string net(const platform::http::Error& e);
// The user's sentence for an identity-service error message.
std::string friendly_auth_error(std::string_view message);
// Percent-encoding (unreserved characters kept, others %XX upper case) and decoding ("+" is a
// space; a "%" without two hex digits stays).
std::string enc(std::string_view s);
std::string dec(std::string_view s);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// RFC 7636 S256: base64url of SHA-256 of the verifier, without padding.
std::string code_challenge(std::string_view verifier);
// Opens an http(s) link with xdg-open (an argument vector; the child is reaped).
std::expected<void, std::string> open_in_browser(const std::string& link);
// The longest a browser may take to send one request head.
inline constexpr std::chrono::milliseconds REQUEST_BUDGET{5000};
// The target of a GET request read from a connection, or none. The whole head must arrive
// within `budget`; a set cancel flag stops the reading at once (none then).
std::optional<std::string> read_request_target(int fd,
                                               std::chrono::milliseconds budget = REQUEST_BUDGET,
                                               const std::atomic<bool>* cancel = nullptr);
// One HTTP/1.1 answer with the small page holding `message` (empty: no body).
void reply(int fd, int status, std::string_view message);

// Set once during start-up.
inline OnceCell<std::shared_ptr<Account>> ACCOUNT;

} // namespace account
