/*
 * Turns HTTP client errors, file errors and HTTP statuses into DownloadError values, each a short
 * code with a sentence for the user. The code reaches the page through DownloadFailure and also
 * decides, in retried, whether the install tries again, so a code renamed in a mapper must be
 * renamed in that list too. net_err and io_net share the transfer kinds and pass some of them to
 * each other. The functions keep no state and can be called from different threads.
 */
#include "library/errors.hpp"

#include <cerrno>

namespace library {

namespace http = platform::http;

platform::json::Json DownloadFailure::to_json() const {
    platform::json::Json j = platform::json::Json::object();
    j["code"] = code;
    j["message"] = message;
    return j;
}

// A cancelled error holds no code or text of its own, so the page's words for it are supplied
// here.
DownloadFailure DownloadError::page() const {
    if (cancelled) return {"cancelled", "Download cancelled."};
    return {code, message};
}

DownloadError failed(std::string code, std::string message) {
    return DownloadError{false, std::move(code), std::move(message)};
}

namespace {
const char* STALLED = "The download stalled: nothing came from the server for 30 seconds. Your "
                      "connection may have dropped.";
DownloadError generic(const http::Error& e) {
    return failed("network", "Couldn't download the voice. Check your internet connection. (" +
                                 e.message + ")");
}
} // namespace

// Read goes to io_net, which sends Dns, Connect and Tls back here. A kind that one function
// forwards must be handled by the other itself, or the two would call each other without end.
DownloadError net_err(const http::Error& e, std::string_view domain) {
    std::string d(domain);
    switch (e.kind) {
    case http::ErrorKind::Read:
        return io_net(e, domain);
    case http::ErrorKind::Timeout:
        return failed("timeout", STALLED);
    case http::ErrorKind::Dns:
        return failed("dns",
                      "Couldn't find " + d + ". Check that you're online, or try another network.");
    case http::ErrorKind::Connect:
        return failed("connect", "Couldn't connect to " + d +
                                     ". A firewall, VPN or proxy may be blocking it.");
    case http::ErrorKind::Tls:
        return failed("tls", "The secure connection to " + d +
                                 " failed. A VPN, proxy or antivirus may be in the way. (" +
                                 e.message + ")");
    default:
        return generic(e);
    }
}

DownloadError io_net(const http::Error& e, std::string_view domain) {
    switch (e.kind) {
    case http::ErrorKind::Dns:
    case http::ErrorKind::Connect:
    case http::ErrorKind::Tls:
        return net_err(e, domain);
    case http::ErrorKind::Read:
        return failed("network",
                      "The connection dropped in the middle of the download. (" + e.message + ")");
    case http::ErrorKind::Timeout:
        return failed("timeout", STALLED);
    default:
        return generic(e);
    }
}

// Zero means the size is not known, and the sentence then leaves out the number.
std::string disk_full_text(uint64_t needed) {
    std::string text = "There isn't enough free disk space for this voice";
    if (needed == 0) return text + ".";
    // Whole megabytes, rounded up: a voice never needs less than it is said to.
    constexpr uint64_t MB = 1000 * 1000;
    // Adding MB - 1 before the division rounds up: 5,200,001 bytes give 6, and exactly 6,000,000
    // also give 6.
    uint64_t mb = (needed + MB - 1) / MB;
    return text + " (it needs about " + std::to_string(mb) + " MB).";
}

DownloadError disk_err(const std::error_code& ec, uint64_t needed) {
    // An error number has its errno meaning only in these two categories. A value from another
    // category counts as 0, so it can't be mistaken for, say, ENOSPC.
    int n = ec.category() == std::generic_category() || ec.category() == std::system_category()
                ? ec.value()
                : 0;
    if (n == ENOSPC || ec == std::errc::no_space_on_device)
        return failed("disk_full", disk_full_text(needed));
    if (n == EACCES || n == EPERM)
        return failed("permission", "Brindlecast isn't allowed to save to its voices folder. (" +
                                        ec.message() + ")");
    if (n == EROFS)
        return failed("read_only",
                      "The voices folder is on a read-only disk. (" + ec.message() + ")");
    return failed("write_failed", "Couldn't save the voice: " + ec.message());
}

// Statuses without a case of their own keep their number in the code: 403 becomes "http_403". Such
// codes are not in the list of retried, while "range" and "server" are.
DownloadError http_err(long status, std::string_view file) {
    std::string s = std::to_string(status);
    std::string f(file);
    if (status == 404 || status == 410)
        return failed("http_" + s, f + " isn't on the server. The voice may have been updated: "
                                       "restart Brindlecast and try again.");
    if (status == 416)
        return failed("range",
                      "The server couldn't continue " + f + " where it left off (HTTP 416).");
    if (status == 429 || (status >= 500 && status <= 599))
        return failed("server", "The voice server is busy or having trouble (HTTP " + s + ").");
    return failed("http_" + s, "Couldn't download the voice (HTTP " + s + " for " + f + ").");
}

// Codes missing from this list, such as "disk_full", "permission" or "http_404", end the install
// at the first failure.
bool retried(const DownloadError& e) {
    if (e.cancelled) return false;
    static const char* codes[] = {"dns",     "tls",     "range",      "server",       "timeout",
                                  "network", "connect", "incomplete", "hash_mismatch"};
    for (const char* c : codes)
        if (e.code == c) return true;
    return false;
}

std::string hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0xA7 gives index 10 and then 7, so "a7". The
        // bytes must be unsigned, since a negative value would index before the table.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

} // namespace library
