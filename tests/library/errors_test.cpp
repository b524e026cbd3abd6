/*
 * Pins how HTTP statuses, system error numbers and transfer errors become a short code and a
 * message for the user. The first tests call the mapping functions directly with tables of cases,
 * and retried() tells which errors are worth another attempt. The last test provokes real failures
 * on loopback sockets and checks that fetch comes out with the same codes. Messages are compared
 * in full, so a change of wording has to be made here too.
 */
#include "library/errors.hpp"
#include "library/library.hpp"
#include "tests/library/net_fixture.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace library;
namespace http = platform::http;

// 429 and the 5xx statuses share the code server, 416 is range, and the rest carry their number in
// the code. Even 206 is an error here: fetch reports it that way when no range was asked for.
TEST(DownloadErrors, StatusesOfFileRequests) {
    struct Case {
        long status;
        const char* code;
        const char* message;
    } cases[] = {
        {404, "http_404",
         "a.bin isn't on the server. The voice may have been updated: restart Brindlecast and try "
         "again."},
        {410, "http_410",
         "a.bin isn't on the server. The voice may have been updated: restart Brindlecast and try "
         "again."},
        {416, "range", "The server couldn't continue a.bin where it left off (HTTP 416)."},
        {429, "server", "The voice server is busy or having trouble (HTTP 429)."},
        {500, "server", "The voice server is busy or having trouble (HTTP 500)."},
        {599, "server", "The voice server is busy or having trouble (HTTP 599)."},
        {403, "http_403", "Couldn't download the voice (HTTP 403 for a.bin)."},
        {206, "http_206", "Couldn't download the voice (HTTP 206 for a.bin)."},
        {418, "http_418", "Couldn't download the voice (HTTP 418 for a.bin)."},
    };
    for (const auto& c : cases) {
        auto e = http_err(c.status, "a.bin");
        EXPECT_EQ(e.code, c.code) << c.status;
        EXPECT_EQ(e.message, c.message);
    }
    // A 416 is worth retrying because fetch deletes the partial file, so the next attempt asks for
    // the whole file. A missing or forbidden file would fail the same way again, and a cancel must
    // end the download.
    EXPECT_TRUE(retried(http_err(416, "a")));
    EXPECT_TRUE(retried(http_err(429, "a")));
    EXPECT_FALSE(retried(http_err(410, "a")));
    EXPECT_FALSE(retried(http_err(403, "a")));
    EXPECT_FALSE(retried(DownloadError::cancel()));
}

TEST(DownloadErrors, FileErrorsByErrorNumber) {
    struct Case {
        int err;
        const char* code;
        // The whole message, compared for equality. For permission and read_only it ends with the
        // system's own text in brackets.
        const char* starts;
    } cases[] = {
        {ENOSPC, "disk_full", "There isn't enough free disk space for this voice."},
        {EACCES, "permission",
         "Brindlecast isn't allowed to save to its voices folder. (Permission denied)"},
        {EPERM, "permission",
         "Brindlecast isn't allowed to save to its voices folder. (Operation not permitted)"},
        {EROFS, "read_only", "The voices folder is on a read-only disk. (Read-only file system)"},
        {EIO, "write_failed", "Couldn't save the voice: Input/output error"},
    };
    for (const auto& c : cases) {
        // The same number can arrive in either category: std::errc values use the generic one,
        // failed system calls usually the system one. A mapping that compared only one category
        // would miss the other. Pointers are used because categories can't be copied.
        for (const auto& cat : {&std::generic_category(), &std::system_category()}) {
            auto e = disk_err(std::error_code(c.err, *cat));
            EXPECT_EQ(e.code, c.code) << c.err;
            EXPECT_EQ(e.message, c.starts);
        }
    }
}

// A megabyte is 1000000 bytes here and the size is rounded up: 6000000 gives 6, one byte more
// gives 7, and 31457280 (31.46) gives 32. Zero means the size isn't known, and the bracket is left
// out.
TEST(DownloadErrors, AFullDiskNamesTheRoomTheVoiceTakes) {
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "There isn't enough free disk space for this voice."},
        {1, "There isn't enough free disk space for this voice (it needs about 1 MB)."},
        {6000000, "There isn't enough free disk space for this voice (it needs about 6 MB)."},
        {6000001, "There isn't enough free disk space for this voice (it needs about 7 MB)."},
        {31457280, "There isn't enough free disk space for this voice (it needs about 32 MB)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(disk_full_text(c.bytes), c.text) << c.bytes;
        // disk_err has to pass the size on, so both ways must give the same text.
        EXPECT_EQ(disk_err(std::make_error_code(std::errc::no_space_on_device), c.bytes).message,
                  c.text);
    }
}

// Dns and Connect name the host and Timeout has a fixed text, so these three drop the detail
// "boom". The others show it in brackets. Read, Other and Url share the code network, but Read has
// its own wording.
TEST(DownloadErrors, TransferAndReadErrors) {
    struct Case {
        http::ErrorKind kind;
        const char* code;
        const char* message; // for net_err
    } cases[] = {
        {http::ErrorKind::Dns, "dns",
         "Couldn't find voices.test. Check that you're online, or try another network."},
        {http::ErrorKind::Connect, "connect",
         "Couldn't connect to voices.test. A firewall, VPN or proxy may be blocking it."},
        {http::ErrorKind::Tls, "tls",
         "The secure connection to voices.test failed. A VPN, proxy or antivirus may be in the "
         "way. (boom)"},
        {http::ErrorKind::Timeout, "timeout",
         "The download stalled: nothing came from the server for 30 seconds. Your connection may "
         "have dropped."},
        {http::ErrorKind::Read, "network",
         "The connection dropped in the middle of the download. (boom)"},
        {http::ErrorKind::Other, "network",
         "Couldn't download the voice. Check your internet connection. (boom)"},
        {http::ErrorKind::Url, "network",
         "Couldn't download the voice. Check your internet connection. (boom)"},
    };
    for (const auto& c : cases) {
        auto n = net_err({c.kind, "boom"}, "voices.test");
        EXPECT_EQ(n.code, c.code);
        EXPECT_EQ(n.message, c.message);
        // Read errors that carry a transfer error map as that error.
        auto r = io_net({c.kind, "boom"}, "voices.test");
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(retried(n));
    }
}

// The error also has a cancelled flag, which must not show up in the record for the page.
// Comparing the dumped text catches an extra field as well as a missing one.
TEST(DownloadErrors, PageRecordHasExactlyCodeAndMessage) {
    EXPECT_EQ(platform::json::dump(DownloadError::cancel().page().to_json()),
              R"({"code":"cancelled","message":"Download cancelled."})");
    EXPECT_EQ(platform::json::dump(failed("busy", "Already downloading.").page().to_json()),
              R"({"code":"busy","message":"Already downloading."})");
}

// Real transfers: a closed port, TLS spoken to a plain port, a body that stalls.
using Transfers = testlib::Net;
TEST_F(Transfers, RealFailuresGetTheirCodes) {
    std::string bytes = testlib::pattern(100000);
    auto rec_text = testlib::voice_record("v", {{"a.bin", bytes}});
    auto lib = make({rec_text});
    auto file = library::RemoteFile{"a.bin", bytes.size(), support::sha256_hex(bytes)};
    std::atomic<bool> no{false};
    int port;
    {
        // The server lives only in this block. Its port is closed afterwards, so connecting to
        // that number is refused.
        support::HttpServer gone;
        port = gone.port();
    }
    auto closed =
        lib->fetch("http://127.0.0.1:" + std::to_string(port) + "/x", file, dir / "closed", no, {});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, "connect");
    // A plain server that speaks first: the secure handshake meets plain text.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the system pick a free one; getsockname below reads back which one it
    // was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread plain([lfd] {
        int c = ::accept(lfd, nullptr, nullptr);
        // sizeof counts the closing zero byte of the string, so the write sends one byte less.
        const char msg[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(c, msg, sizeof msg - 1);
        char buf[512];
        // Reading until the client hangs up keeps the close from resetting the connection, which
        // could throw away the plain answer before the client has read it.
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
    });
    auto tls = lib->fetch("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/a.bin", file,
                          dir / "tls", no, {});
    // The thread still uses lfd in accept, so it has to end before the socket is closed.
    plain.join();
    ::close(lfd);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().code, "tls");

    library::Options o = options();
    // The pause of 2500 ms below is far longer than this limit, so the stall is noticed while the
    // server is still silent.
    o.read_timeout = std::chrono::milliseconds(300);
    auto quick = make({rec_text}, o);
    auto stall = support::VoiceService::serve({}, bytes);
    stall.pause_at = 1000;
    stall.pause_for = std::chrono::milliseconds(2500);
    // The server's base address already ends in /v, so base plus /v/a.bin arrives as /v/v/a.bin.
    svc.push("/v/v/a.bin", stall);
    auto stalled = quick->fetch(svc.base() + "/v/a.bin", file, dir / "stall", no, {});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().code, "timeout");
    EXPECT_EQ(std::filesystem::file_size(dir / "stall"), 1000u) << "the partial file stays";
}
