// One blocking HTTP client over libcurl for every service call and download: connect,
// response-head and per-read time limits, a body cap, Range, a cancel flag and progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent as given
    std::string body; // sent when not empty, or always for POST/PUT/PATCH
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds head_timeout{30000}; // from start until the response head
    std::chrono::milliseconds read_timeout{30000}; // longest pause between two reads
    std::chrono::milliseconds total_timeout{0};    // 0: none
    uint64_t max_body = UINT64_MAX;                // larger bodies fail with TooLarge
    // Set: a body larger than max_body is no failure; the transfer stops there and the reply
    // comes back with its status and headers, no body, and body_dropped set. With a cap of 0
    // a reply is read no further than its head.
    bool drop_over_cap = false;
    const std::atomic<bool>* cancel = nullptr; // set to abort with Cancelled
    // Streaming sink: when set, the body is handed here instead of kept; false aborts (Write).
    std::function<bool(const char* data, size_t n)> on_data;
    // Called as bytes arrive: (received so far, expected total or 0).
    std::function<void(uint64_t got, uint64_t total)> on_progress;
    // Called once the status line and headers are in, before any body byte.
    std::function<void(long status, const Headers& headers)> on_head;
    bool follow_redirects = true;
    // Trust anchors in place of the system's (a test CA); empty: the system's.
    std::string ca_file;
};

struct Response {
    long status = 0;
    Headers headers; // names in lower case
    std::string body;
    std::string effective_url;
    bool body_dropped = false; // the body passed the request's cap and was not read
    // The first header of that (lower-case) name, or empty.
    std::string header(std::string_view name) const;
};

enum class ErrorKind { Dns, Connect, Tls, Timeout, Cancelled, TooLarge, Read, Write, Url, Other };

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message; // libcurl's description, or ours
};

// Statuses of every kind come back as responses; only transport failures are errors.
std::expected<Response, Error> send(const Request& req);

// Percent-encodes one URL component.
std::string escape(std::string_view s);

// "<status> <reason phrase>", for example "404 Not Found"; an unknown status reads
// "<status> <unknown status code>".
std::string status_text(long status);

} // namespace platform::http
