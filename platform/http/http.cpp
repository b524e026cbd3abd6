#include "platform/http/http.hpp"

#include <map>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    const Request* req;
    Response resp;
    bool got_head = false;
    bool too_large = false;
    bool dropped = false;
    bool sink_refused = false;
    bool cancelled = false;
    bool head_timed_out = false;
    bool read_timed_out = false;
    uint64_t received = 0;
    uint64_t total = 0;
    Clock::time_point start = Clock::now();
    Clock::time_point last_read = Clock::now();
    CURL* curl = nullptr;
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or 100-continue) starts its own header list.
        t->resp.headers.clear();
        return size * n;
    }
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 || status == 0) {
            bool redirect = t->req->follow_redirects && status >= 300 && status < 400 &&
                            !t->resp.header("location").empty();
            if (!redirect && !t->got_head) {
                t->got_head = true;
                t->resp.status = status;
                t->last_read = Clock::now();
                if (t->req->on_head) t->req->on_head(status, t->resp.headers);
            }
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        value = b == std::string::npos ? "" : value.substr(b);
        t->resp.headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->last_read = Clock::now();
    t->received += len;
    if (t->received > t->req->max_body) {
        (t->req->drop_over_cap ? t->dropped : t->too_large) = true;
        return 0;
    }
    if (t->req->on_data) {
        if (!t->req->on_data(data, len)) {
            t->sink_refused = true;
            return 0;
        }
    } else {
        t->resp.body.append(data, len);
    }
    if (t->req->on_progress) t->req->on_progress(t->received, t->total);
    return len;
}

int on_xfer(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (dltotal > 0) t->total = static_cast<uint64_t>(dltotal);
    if (t->req->cancel && t->req->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    auto now = Clock::now();
    if (!t->got_head && now - t->start > t->req->head_timeout) {
        t->head_timed_out = true;
        return 1;
    }
    if (t->got_head && now - t->last_read > t->req->read_timeout) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

ErrorKind kind_of(CURLcode c) {
    switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ErrorKind::Dns;
    case CURLE_COULDNT_CONNECT:
        return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return ErrorKind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ErrorKind::Url;
    case CURLE_WRITE_ERROR:
        return ErrorKind::Write;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
        return ErrorKind::Read;
    default:
        return ErrorKind::Other;
    }
}

} // namespace

std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

std::expected<Response, Error> send(const Request& req) {
    global_init();
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(Error{ErrorKind::Other, "cannot start a transfer"});
    Transfer t;
    t.req = &req;
    t.curl = curl;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    if (!req.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(req.connect_timeout.count()));
    if (req.total_timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_xfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Brindlecast/0.1.56");
    // A streamed body (a model file) arrives in 512 KiB pieces rather than curl's default 16 KiB:
    // one callback and one write to disk where there were 32.
    if (req.on_data) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);

    std::string method = req.method;
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.size()));
    }
    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : req.headers)
        hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    // No "Expect: 100-continue" pause on uploads.
    hdrs = curl_slist_append(hdrs, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);

    CURLcode rc = curl_easy_perform(curl);
    char* eff = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) t.resp.effective_url = eff;
    if (!t.got_head) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.resp.status);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(curl);

    if (t.cancelled) return std::unexpected(Error{ErrorKind::Cancelled, "cancelled"});
    if (t.dropped) {
        t.resp.body.clear();
        t.resp.body_dropped = true;
        return std::move(t.resp);
    }
    if (t.too_large) return std::unexpected(Error{ErrorKind::TooLarge, "response too large"});
    if (t.head_timed_out || t.read_timed_out)
        return std::unexpected(Error{ErrorKind::Timeout, "operation timed out"});
    if (t.sink_refused)
        return std::unexpected(Error{ErrorKind::Write, "cannot store the response"});
    if (rc != CURLE_OK) {
        std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return std::unexpected(Error{kind_of(rc), msg});
    }
    return std::move(t.resp);
}

std::string escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string status_text(long status) {
    static const std::map<long, const char*> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = phrases.find(status);
    return std::to_string(status) + " " +
           (it == phrases.end() ? "<unknown status code>" : it->second);
}

} // namespace platform::http
