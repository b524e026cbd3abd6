// The identity service and Google's token endpoint on loopback, scripted per test.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "account/account.hpp"
#include "tests/support/http_server.hpp"

namespace identity {

// The tests put this in the configuration and expect it back as the key parameter of each identity
// URL they check.
inline const std::string KEY = "test-key";

// Routes by path: "/acct/v1/accounts:<op>", "/tok/v1/token", "/google/token" and the
// authorization page "/google/o/oauth2/v2/auth". Every route answers what `answer` gives.
class Fake {
public:
    using Answer = std::function<support::HttpResponse(const support::HttpRequest&)>;
    Fake()
        : server_([this](const support::HttpRequest& r) {
              // The script is copied under the lock and called after the lock is released, so a
              // script may run long, or call answer() itself, without blocking on mu_.
              Answer a;
              {
                  std::lock_guard lk(mu_);
                  a = answer_;
              }
              // Until a test scripts an answer, each request gets an empty 404.
              if (!a) return support::HttpResponse::text(404, "");
              return a(r);
          }) {}
    void answer(Answer a) {
        std::lock_guard lk(mu_);
        answer_ = std::move(a);
    }
    support::HttpServer& server() { return server_; }

    // A configuration whose every address is this server.
    account::ServiceConfig config() const {
        account::ServiceConfig c;
        c.firebaseApiKey = KEY;
        c.apiBase = "http://127.0.0.1:1/api";
        c.authHost = server_.url() + "/";
        c.identityAccountHost = "acct";
        c.identityTokenHost = "tok";
        // The space here and the & in the secret need percent-encoding in a query or form, so a
        // value sent raw would show.
        c.googleClientId = "client id";
        c.googleClientSecret = "s&cret";
        c.googleAuthUrl = server_.url() + "/google";
        c.googleTokenUrl = server_.url() + "/google";
        return c;
    }

private:
    std::mutex mu_;
    Answer answer_;
    // Declared last, so it starts after mu_ and answer_, which its handler uses, and stops before
    // they are destroyed.
    support::HttpServer server_;
};

// The values are pasted in without JSON escaping, so they must hold no quote or backslash. The
// lifetime goes in raw: the default carries its own quotes and arrives as the text "3600", while
// passing 120 would make it a number.
inline std::string sign_in_reply(const std::string& id_token, const std::string& refresh,
                                 const std::string& uid, const std::string& email,
                                 const std::string& expires = "\"3600\"") {
    return R"({"idToken":")" + id_token + R"(","refreshToken":")" + refresh + R"(","localId":")" +
           uid + R"(","email":")" + email + R"(","expiresIn":)" + expires + "}";
}

inline std::string error_reply(const std::string& message) {
    return R"({"error":{"code":400,"message":")" + message + R"("}})";
}

} // namespace identity
