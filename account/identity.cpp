// The account's traffic with the identity service: e-mail sign-in and sign-up, password reset,
// the stored session and the cached, refreshed ID token.
#include <algorithm>
#include <charconv>
#include <limits>

#include "account/account.hpp"
#include "account/text.hpp"

namespace account {

namespace {

using Clock = std::chrono::steady_clock;

// Far enough for any real token, small enough that now plus it never overflows the clock.
constexpr uint64_t MAX_LIFETIME_S = 10ull * 365 * 24 * 3600;

platform::http::Request json_post(std::string url, const Json& body) {
    platform::http::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    req.body = platform::json::dump(body, 2);
    return req;
}

// "expiresIn" and "expires_in": an unsigned decimal text, "+" allowed in front; else 3600.
uint64_t lifetime_of(const Json& reply, const char* key) {
    auto it = reply.is_object() ? reply.find(key) : reply.end();
    if (!reply.is_object() || it == reply.end() || !it->is_string()) return 3600;
    std::string_view t = it->get_ref<const std::string&>();
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || end != t.data() + t.size()) return 3600;
    if (ec == std::errc::result_out_of_range) return MAX_LIFETIME_S;
    if (ec != std::errc()) return 3600;
    return std::min(v, MAX_LIFETIME_S);
}

std::string text_at(const Json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The identity service's error message: "error" then "message", "UNKNOWN" when absent.
std::string error_message(const Json& body) {
    if (body.is_object())
        if (auto e = body.find("error"); e != body.end() && e->is_object())
            if (auto m = e->find("message"); m != e->end() && m->is_string())
                return m->get<std::string>();
    return "UNKNOWN";
}

std::string trimmed_email(std::string_view email) { return std::string(text::trim(email)); }

} // namespace

std::pair<uint16_t, Json> read_json(const platform::http::Response& r) {
    auto status = static_cast<uint16_t>(std::clamp<long>(r.status, 0, 65535));
    if (r.body_dropped) return {status, Json(nullptr)};
    auto doc = platform::json::parse(r.body);
    return {status, doc ? std::move(*doc) : Json(nullptr)};
}

std::string net(const platform::http::Error& e) {
    return "Can't reach the server. Check your connection. (" + e.message + ")";
}

std::string friendly_auth_error(std::string_view message) {
    std::string_view code = message.substr(0, message.find_first_of(": "));
    static const std::pair<std::string_view, std::string_view> TABLE[] = {
        {"EMAIL_EXISTS", "There's already an account with that email. Sign in instead."},
        {"INVALID_EMAIL", "That email address doesn't look right."},
        {"WEAK_PASSWORD", "Use a password of at least 6 characters."},
        {"USER_DISABLED", "This account has been disabled."},
        {"TOKEN_EXPIRED", "Your sign-in expired. Sign in again."},
        {"USER_NOT_FOUND", "Your sign-in expired. Sign in again."},
        {"INVALID_REFRESH_TOKEN", "Your sign-in expired. Sign in again."},
        {"EMAIL_NOT_FOUND", "Wrong email or password."},
        {"INVALID_PASSWORD", "Wrong email or password."},
        {"INVALID_LOGIN_CREDENTIALS", "Wrong email or password."},
        {"MISSING_PASSWORD", "Enter a password."},
        {"OPERATION_NOT_ALLOWED", "Email sign-in isn't switched on for this project."},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many attempts. Try again in a few minutes."},
    };
    for (const auto& [c, sentence] : TABLE)
        if (c == code) return std::string(sentence);
    return "Sign-in failed (" + std::string(code) + ").";
}

std::string Account::identity(std::string_view operation) const {
    return config.authHost + config.identityAccountHost + "/v1/accounts:" + std::string(operation) +
           "?key=" + config.firebaseApiKey;
}

std::string Account::token_url() const {
    return config.authHost + config.identityTokenHost + "/v1/token?key=" + config.firebaseApiKey;
}

std::expected<void, std::string> Account::password_auth(std::string_view operation,
                                                        std::string_view email,
                                                        std::string_view password) {
    if (!config.configured()) return std::unexpected(NOT_CONFIGURED);
    Json body = Json::object();
    body["email"] = trimmed_email(email);
    body["password"] = std::string(password);
    body["returnSecureToken"] = true;
    auto r = agent.send(json_post(identity(operation), body));
    if (!r) return std::unexpected(net(r.error()));
    auto [status, reply] = read_json(*r);
    // A 200 without a token (a proxy's page, an empty object) is no sign-in: kept, it would
    // store empty texts and send "Bearer " with nothing after it.
    if (status != 200 || text_at(reply, "idToken").empty())
        return std::unexpected(friendly_auth_error(error_message(reply)));
    keep_session(reply);
    return {};
}

std::expected<void, std::string> Account::reset_password(std::string_view email) {
    if (!config.configured()) return std::unexpected(NOT_CONFIGURED);
    Json body = Json::object();
    body["email"] = trimmed_email(email);
    body["requestType"] = "PASSWORD_RESET";
    auto r = agent.send(json_post(identity("sendOobCode"), body));
    if (!r) return std::unexpected(net(r.error()));
    auto [status, reply] = read_json(*r);
    if (status != 200) return std::unexpected(friendly_auth_error(error_message(reply)));
    return {};
}

void Account::keep_session(const Json& reply) {
    uint64_t lifetime = lifetime_of(reply, "expiresIn");
    set_stored(
        Stored{text_at(reply, "localId"), text_at(reply, "email"), text_at(reply, "refreshToken")});
    set_token(Token{text_at(reply, "idToken"), Clock::now() + std::chrono::seconds(lifetime)});
    save();
}

void Account::invalidate_token() { set_token(std::nullopt); }

std::expected<std::string, std::string> Account::id_token() {
    // A refresh whose session was replaced while it ran starts over once with the new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard lk(token_mu_);
            // An empty token is no token: it is fetched again.
            if (cached_token_ && !cached_token_->value.empty() &&
                cached_token_->expires > Clock::now() + std::chrono::seconds(60))
                return cached_token_->value;
        }
        if (!config.configured()) return std::unexpected(NOT_CONFIGURED);
        std::string sent;
        {
            std::lock_guard lk(session_mu_);
            if (!stored_) return std::unexpected(SIGN_IN_FIRST);
            sent = stored_->refresh_token;
        }
        platform::http::Request req;
        req.method = "POST";
        req.url = token_url();
        req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        req.body = "grant_type=refresh_token&refresh_token=" + enc(sent);
        auto r = agent.send(req);
        if (!r) return std::unexpected(net(r.error()));
        auto [status, reply] = read_json(*r);
        std::string fresh_token = status == 200 ? text_at(reply, "id_token") : std::string();
        // A 200 without a token is a failed refresh: nothing of it is kept, and the session
        // stays for the next try.
        const bool refreshed = !fresh_token.empty();

        // The reply belongs to the session that still holds the refresh token it was sent with;
        // anything else (a sign-out or another sign-in meanwhile) must not take it.
        bool ours = false;
        uint64_t generation = 0;
        bool rewrite = false;
        bool rejected = false;
        {
            std::lock_guard lk(session_mu_);
            ours = stored_ && stored_->refresh_token == sent;
            if (ours && status == 400) {
                // Dropped under the same lock that proved the session is the one refused.
                stored_.reset();
                generation_.fetch_add(1, std::memory_order_acq_rel);
                rejected = true;
            } else if (ours && refreshed) {
                if (auto it = reply.find("refresh_token"); it != reply.end() && it->is_string()) {
                    stored_->refresh_token = it->get<std::string>();
                    rewrite = true;
                }
            }
            generation = generation_.load(std::memory_order_acquire);
        }
        if (rejected) {
            set_token(std::nullopt);
            save();
        }
        if (!refreshed) return std::unexpected(friendly_auth_error(error_message(reply)));
        if (!ours) {
            if (!signed_in()) return std::unexpected(SIGN_IN_FIRST);
            continue;
        }
        if (rewrite) save();
        Token fresh{std::move(fresh_token),
                    Clock::now() + std::chrono::seconds(lifetime_of(reply, "expires_in"))};
        {
            std::lock_guard lk(token_mu_);
            if (generation_.load(std::memory_order_acquire) == generation) cached_token_ = fresh;
        }
        return fresh.value;
    }
    return std::unexpected(SIGN_IN_FIRST);
}

} // namespace account
