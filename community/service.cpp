/*
 * Carries out the HTTP exchanges with the voices service and turns every outcome into a value or
 * an ApiError. JSON calls and uploads go through exchange_json and reply_of, downloads through
 * download, and both rest on send, which collects the body under a size cap. The token is fetched
 * before a request is built, so a missing sign-in costs no traffic. An Exchange serves one request
 * and must outlive it, since the callbacks write into it.
 */
#include "community/service.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace community {

namespace http = platform::http;

Json ApiError::to_json() const { return library::DownloadFailure(code, message).to_json(); }

platform::ipc::Answer ApiError::answer() const {
    return platform::ipc::Answer::error_record(code, message);
}

ApiError api_err(std::string_view code, std::string_view message) {
    return ApiError{std::string(code), std::string(message)};
}

bool path_ok(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find("..") != std::string_view::npos) return false;
    // A server that decodes before routing would read these as dots or separators.
    for (size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E'))
            return false;
    }
    for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7f || c == '\\' || c == '#') return false;
    }
    return true;
}

// Has three outcomes: an error when a token is needed but absent, an empty optional when none is
// needed, and otherwise the full header value. Callers test the result first and the optional
// inside it second.
Result<std::optional<std::string>> bearer(const library::Library& lib, bool required) {
    if (!required) return std::optional<std::string>();
    auto token = lib.token();
    // An empty token is no token: "Bearer " alone would go out as if signed in.
    if (!token || token->empty())
        return std::unexpected(api_err("sign_in", "Sign in to make your own voices."));
    return std::optional<std::string>("Bearer " + *token);
}

ApiError net(const http::Error& e) {
    return api_err("network", "Couldn't reach Brindlecast. Check your internet connection. (" +
                                  e.message + ")");
}

namespace {

// Builds objects are written with their keys in byte order, whatever order they arrived in.
Json sorted(const Json& v) {
    // Arrays keep their element order, but objects inside them are still sorted.
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& e : v)
            out.push_back(sorted(e));
        return out;
    }
    if (!v.is_object()) return v;
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it)
        keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys)
        out[k] = sorted(v.at(k));
    return out;
}

std::string default_sentence(long status) {
    return "Brindlecast's server had a problem (HTTP " + std::to_string(status) +
           "). Try again in a minute.";
}

// The exchange of one request: the body is kept up to `cap` bytes for a 200 (a longer one
// fails the transfer) and up to MAX_REPLY for any other status (a longer one is marked).
struct Exchange {
    http::Request req;
    uint64_t cap_200 = MAX_REPLY;
    // Chooses what an oversized 200 does: true aborts the transfer with an error, false reads on
    // and discards the body.
    bool fail_over_cap_200 = false;
    // Set by the head callback. The data callback picks its cap from it, so the head must arrive
    // before the first data.
    long status = 0;
    bool overflow = false;
    std::string body;
};

std::expected<http::Response, http::Error> send(Exchange& x) {
    // The bearer token and the user's recordings go to the service's own host only: a
    // redirect answers as itself.
    x.req.follow_redirects = false;
    x.req.on_head = [&x](long status, const http::Headers&) { x.status = status; };
    x.req.on_data = [&x](const char* data, size_t n) {
        uint64_t cap = x.status == 200 ? x.cap_200 : MAX_REPLY;
        // After an overflow nothing more is stored. Returning true lets the reply run to its end
        // so that its status can still be used; returning false stops the transfer.
        if (x.overflow) return !(x.status == 200 && x.fail_over_cap_200);
        if (x.body.size() + n > cap) {
            x.overflow = true;
            return !(x.status == 200 && x.fail_over_cap_200);
        }
        x.body.append(data, n);
        return true;
    };
    auto r = http::send(x.req);
    if (!r) {
        // A stop asked for by the data callback also comes back as a failed request. This swaps in
        // an error that names the cap, so a public picture above 2097152 bytes is reported as too
        // large.
        if (x.overflow && x.status == 200 && x.fail_over_cap_200) {
            return std::unexpected(
                http::Error{http::ErrorKind::TooLarge,
                            "the reply is larger than " + std::to_string(x.cap_200) + " bytes"});
        }
        return r;
    }
    // A cut-off body is replaced by an empty one so that no partial text gets parsed.
    r->body = x.overflow ? std::string() : std::move(x.body);
    if (x.overflow) r->body.clear();
    return r;
}

Result<Json> reply_of(http::Response r, bool overflow) {
    Json v = nullptr;
    if (!overflow && r.body.size() <= MAX_REPLY) {
        if (auto parsed = platform::json::parse(r.body)) v = std::move(*parsed);
    }
    // Any 2xx counts as success, even when the body was empty, too long or not JSON; the value is
    // then null.
    if (r.status >= 200 && r.status <= 299) return v;
    std::string code = r.status >= 500 ? "server" : "error";
    std::string message = default_sentence(r.status);
    // The service's code and message replace the defaults independently. A 404 with only {"code":
    // "gone"} keeps that code and gets the default sentence.
    if (v.is_object()) {
        if (auto it = v.find("code"); it != v.end() && it->is_string())
            code = it->get<std::string>();
        if (auto it = v.find("message"); it != v.end() && it->is_string())
            message = it->get<std::string>();
    }
    return std::unexpected(ApiError{std::move(code), std::move(message)});
}

Result<Json> exchange_json(Exchange& x) {
    auto r = send(x);
    if (!r) return std::unexpected(net(r.error()));
    return reply_of(std::move(*r), x.overflow);
}

Result<Bytes> download(const library::Library& lib, std::string_view path,
                       std::optional<std::string> auth, uint64_t cap, std::string_view not_ok_code,
                       std::string_view not_ok_message) {
    Exchange x;
    x.req = lib.request("GET", lib.base() + std::string(path));
    if (auth) x.req.headers.emplace_back("Authorization", *auth);
    x.cap_200 = cap;
    x.fail_over_cap_200 = true;
    auto r = send(x);
    if (!r) return std::unexpected(net(r.error()));
    // Only a 200 delivers bytes. Other statuses go through reply_of for the service's own error; a
    // 204 passes there as success, so the caller's code and message are used instead.
    if (r->status == 200) return Bytes(r->body.begin(), r->body.end());
    auto v = reply_of(std::move(*r), x.overflow);
    if (!v) return std::unexpected(v.error());
    return std::unexpected(api_err(not_ok_code, not_ok_message));
}

} // namespace

Result<Json> reply(http::Response r) {
    bool over = r.body.size() > MAX_REPLY;
    return reply_of(std::move(r), over);
}

Result<Json> call(const library::Library& lib, std::string_view method, std::string_view path,
                  std::optional<Json> body, bool auth, bool install) {
    if (!path_ok(path)) return std::unexpected(api_err("bad_request", "Bad path."));
    std::string url = lib.base() + std::string(path);
    auto token = bearer(lib, auth);
    if (!token) return std::unexpected(token.error());

    Exchange x;
    if (method == "POST") {
        // A POST without a body sends an empty object, which leaves room for the install id.
        Json b = body ? std::move(*body) : Json::object();
        if (install) {
            if (!b.is_object())
                return std::unexpected(
                    api_err("bad_request", "The request body must be an object."));
            // Overwrites an "install" that came with the body, so the library's id is the one
            // sent.
            b["install"] = lib.install_id();
        }
        x.req = lib.request("POST", url);
        if (*token) x.req.headers.emplace_back("Authorization", **token);
        x.req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        x.req.body = platform::json::dump(sorted(b), 2);
    } else if (method == "GET") {
        // Joins with "&" when the path already has a query: "/community?x=1" becomes
        // "/community?x=1&install=" and the id.
        if (install)
            url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("install=") +
                   lib.install_id();
        x.req = lib.request("GET", url);
        if (*token) x.req.headers.emplace_back("Authorization", **token);
    } else {
        return std::unexpected(api_err("bad_request", "Bad method."));
    }
    return exchange_json(x);
}

// Does not run path_ok, so the path must come from checked parts, as upload_path builds it.
Result<Json> put(const library::Library& lib, std::string_view path, Bytes bytes) {
    auto token = bearer(lib, true);
    if (!token) return std::unexpected(token.error());
    bool wav = path.size() >= 4 && path.substr(path.size() - 4) == ".wav";
    Exchange x;
    x.req = lib.request("PUT", lib.base() + std::string(path));
    x.req.headers.emplace_back("Authorization", **token);
    x.req.headers.emplace_back("Content-Type", wav ? "audio/wav" : "application/octet-stream");
    x.req.body.assign(bytes.begin(), bytes.end());
    // Swapping with an empty vector frees this copy now; otherwise the upload would sit in memory
    // twice for the whole exchange.
    Bytes().swap(bytes);
    return exchange_json(x);
}

// Needs a sign-in and allows up to MAX_BYTES. A success status other than 200 reads as "Not ready
// yet."
Result<Bytes> get_bytes(const library::Library& lib, std::string_view path) {
    auto token = bearer(lib, true);
    if (!token) return std::unexpected(token.error());
    return download(lib, path, **token, MAX_BYTES, "error", "Not ready yet.");
}

// Sends no token, so it works without a sign-in, under the smaller MAX_PUBLIC cap.
Result<Bytes> get_public(const library::Library& lib, std::string_view path) {
    return download(lib, path, std::nullopt, MAX_PUBLIC, "not_found", "No picture.");
}

} // namespace community
