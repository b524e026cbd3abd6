// How a voice download fails: cancelled, or a short code with one sentence for the user; and the
// mapping of transfer, read, disk and HTTP failures to those codes.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"

namespace library {

// The record the page receives: exactly {"code", "message"}.
struct DownloadFailure {
    std::string code;
    std::string message;

    DownloadFailure() = default;
    DownloadFailure(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
    platform::json::Json to_json() const;
};

struct DownloadError {
    bool cancelled = false;
    std::string code;    // empty when cancelled
    std::string message; // empty when cancelled

    static DownloadError cancel() { return DownloadError{true, "", ""}; }
    // The page's form: the cancelled case reads {"cancelled", "Download cancelled."}.
    DownloadFailure page() const;
    bool is(std::string_view c) const { return !cancelled && code == c; }
};

DownloadError failed(std::string code, std::string message);
// A transfer failure of the HTTP client; domain is the service's name in the messages.
DownloadError net_err(const platform::http::Error& e, std::string_view domain);
// A failure while reading a response body.
DownloadError io_net(const platform::http::Error& e, std::string_view domain);
// A file failure (the system's error number in ec). A full disk names the room the voice
// takes when `needed` (its bytes) is known.
DownloadError disk_err(const std::error_code& ec, uint64_t needed = 0);
// "There isn't enough free disk space for this voice (it needs about 6 MB)."
std::string disk_full_text(uint64_t needed);
// A status of a file request that the fetch does not handle itself.
DownloadError http_err(long status, std::string_view file);

// Whether the install tries again after this failure.
bool retried(const DownloadError& e);

// Lower-case hexadecimal, two digits per byte.
std::string hex(const unsigned char* bytes, size_t n);

} // namespace library
