// Browser sign-in: Google's authorization page in the default browser, its redirect received
// on a short-lived listener on 127.0.0.1, the code exchanged with PKCE (S256), and the Google
// ID token handed to the identity service.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "account/account.hpp"
#include "account/telemetry.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace account {

namespace {

using Clock = std::chrono::steady_clock;

// The identity service's name for Google as a sign-in provider.
constexpr const char* GOOGLE_PROVIDER = "google.com";

// Invalid sequences become U+FFFD, one for each byte that starts none; valid text is kept.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n > 0 && i + n <= bytes.size() && platform::text::valid_utf8(bytes.substr(i, n))) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string hex32(std::string_view uuid) {
    std::string out;
    for (char c : uuid)
        if (c != '-') out += c;
    return out;
}

const std::string* first(const std::vector<std::pair<std::string, std::string>>& q,
                         std::string_view name) {
    for (const auto& [k, v] : q)
        if (k == name) return &v;
    return nullptr;
}

std::string text_or(const Json& v, const char* key, std::string fallback) {
    if (v.is_object())
        if (auto it = v.find(key); it != v.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

// The listener, closed whatever way the flow ends.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::string enc(std::string_view s) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string dec(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            bytes += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            bytes += s[i];
        }
    }
    return utf8_lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(dec(piece), "");
            else
                out.emplace_back(dec(piece.substr(0, eq)), dec(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string code_challenge(std::string_view verifier) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
    static const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned int i = 0; i < n; ++i) {
        acc = (acc << 8) | md[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += B64[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += B64[(acc << (6 - bits)) & 63];
    return out;
}

std::expected<void, std::string> open_in_browser(const std::string& link) {
    if (!link.starts_with("https://") && !link.starts_with("http://"))
        return std::unexpected("not a web link");
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(link.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // The browser is left to run; only the opener's exit is collected, so it leaves no zombie.
    if (!platform::runtime::spawn_detached("unnamed", [pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        })) {
        int st = 0;
        ::waitpid(pid, &st, WNOHANG);
    }
    return {};
}

std::optional<std::string> read_request_target(int fd, std::chrono::milliseconds budget,
                                               const std::atomic<bool>* cancel) {
    std::string got;
    char buf[4096];
    // One deadline for the whole head, so a client that trickles a byte at a time cannot hold
    // the flow; the cancel flag is looked at between waits of at most 100 ms.
    const auto deadline = Clock::now() + budget;
    while (got.size() < 16384) {
        if (cancel && cancel->load(std::memory_order_relaxed)) break;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.find("\r\n") != std::string::npos) break;
    }
    std::string text = utf8_lossy(got);
    std::string_view line = text;
    if (size_t nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.empty() || !line.starts_with("GET ")) return std::nullopt;
    line.remove_prefix(4);
    return std::string(line.substr(0, line.find(' ')));
}

void reply(int fd, int status, std::string_view message) {
    std::string body;
    if (!message.empty()) {
        body = "<!doctype html><meta charset=utf-8><title>Brindlecast</title><body style=\""
               "font:16px system-ui;background:#07080d;color:#f5f6fa;display:grid;"
               "place-items:center;height:90vh;margin:0\"><p>";
        body += message;
        body += "</p>";
    }
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
    std::string out =
        "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
        "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::expected<AccountState, std::string> Account::google_sign_in(const Opener& open,
                                                                 GoogleOptions o) {
    if (!o.now) o.now = [] { return Clock::now(); };
    if (!o.sleep) o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!config.configured()) return std::unexpected(NOT_CONFIGURED);
    if (!config.google()) return std::unexpected("Google sign-in isn't available in this build.");
    cancel.store(false, std::memory_order_relaxed);

    Fd listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
        ::listen(listener.fd, 16))
        return std::unexpected("Couldn't start the sign-in (" + std::string(std::strerror(errno)) +
                               ").");
    int flags = ::fcntl(listener.fd, F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    socklen_t len = sizeof addr;
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    std::string flow_state = hex32(telemetry::new_uuid());
    std::string verifier = hex32(telemetry::new_uuid()) + hex32(telemetry::new_uuid());
    std::string challenge = code_challenge(verifier);

    std::string link =
        config.googleAuthUrl + "/o/oauth2/v2/auth?client_id=" + enc(config.googleClientId) +
        "&redirect_uri=" + enc(redirect) +
        "&response_type=code&scope=" + enc("openid email profile") + "&state=" + flow_state +
        "&code_challenge=" + challenge + "&code_challenge_method=S256&prompt=select_account";
    if (auto r = open(link); !r) return std::unexpected(r.error());

    auto deadline = o.now() + o.wait;
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected("cancelled");

    std::string code;
    while (true) {
        if (o.now() > deadline) return std::unexpected("Google sign-in timed out. Try again.");
        int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            o.sleep(std::chrono::milliseconds(100));
        } else if (conn < 0) {
            return std::unexpected("Sign-in failed (" + std::string(std::strerror(errno)) + ").");
        } else {
            Fd c{conn};
            auto target = read_request_target(conn, REQUEST_BUDGET, &cancel);
            std::string_view query;
            bool routed = false;
            if (target && target->starts_with("/?")) {
                query = std::string_view(*target).substr(2);
                routed = true;
            } else if (target && target->starts_with("?")) {
                query = std::string_view(*target).substr(1);
                routed = true;
            }
            if (!routed) {
                reply(conn, 404, "");
            } else {
                auto q = parse_query(query);
                const std::string* got_state = first(q, "state");
                if (!got_state || *got_state != flow_state) {
                    reply(conn, 400,
                          "This sign-in link is out of date. Go back to Brindlecast "
                          "and try again.");
                } else if (const std::string* err = first(q, "error")) {
                    reply(conn, 200, "Sign-in was cancelled. You can close this tab.");
                    if (*err == "access_denied") return std::unexpected("cancelled");
                    return std::unexpected("Google sign-in failed (" + *err + ").");
                } else if (const std::string* c2 = first(q, "code")) {
                    reply(conn, 200,
                          "You're signed in. You can close this tab and go back to Brindlecast.");
                    code = *c2;
                    break;
                } else {
                    reply(conn, 400, "Something went wrong. Go back to Brindlecast and try again.");
                }
            }
        }
        if (cancel.load(std::memory_order_relaxed)) return std::unexpected("cancelled");
    }
    ::close(listener.fd);
    listener.fd = -1;

    platform::http::Request req;
    req.method = "POST";
    req.url = config.googleTokenUrl + "/token";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "grant_type=authorization_code&code=" + enc(code) +
               "&client_id=" + enc(config.googleClientId) +
               "&client_secret=" + enc(config.googleClientSecret) +
               "&redirect_uri=" + enc(redirect) + "&code_verifier=" + enc(verifier);
    auto tr = agent.send(req);
    if (!tr) return std::unexpected(net(tr.error()));
    auto [tstatus, tbody] = read_json(*tr);
    std::string google_token = text_or(tbody, "id_token", "");
    if (google_token.empty() || tstatus != 200)
        return std::unexpected("Google sign-in failed (" + text_or(tbody, "error", "no token") +
                               ").");

    Json body = Json::object();
    body["postBody"] = "id_token=" + google_token + "&providerId=" + GOOGLE_PROVIDER;
    body["requestUri"] = redirect;
    body["returnIdpCredential"] = true;
    body["returnSecureToken"] = true;
    platform::http::Request ireq;
    ireq.method = "POST";
    ireq.url = identity("signInWithIdp");
    ireq.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    ireq.body = platform::json::dump(body, 2);
    auto ir = agent.send(ireq);
    if (!ir) return std::unexpected(net(ir.error()));
    auto [istatus, ibody] = read_json(*ir);
    if (istatus != 200) {
        std::string msg = "UNKNOWN";
        if (ibody.is_object())
            if (auto e = ibody.find("error"); e != ibody.end() && e->is_object())
                msg = text_or(*e, "message", "UNKNOWN");
        return std::unexpected(friendly_auth_error(msg));
    }
    bool confirm = ibody.is_object() && ibody.contains("needConfirmation") &&
                   ibody["needConfirmation"].is_boolean() && ibody["needConfirmation"].get<bool>();
    if (confirm || text_or(ibody, "idToken", "").empty())
        return std::unexpected(
            "That email already has a Brindlecast account. Sign in with your email and password.");
    keep_session(ibody);
    return state();
}

} // namespace account
