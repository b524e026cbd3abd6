/*
 * Sends real requests to small servers on the local machine and checks what platform::http::send
 * returns. The line it draws is that any complete reply is a value, whatever its status, while a
 * transfer that breaks, times out, is cancelled or exceeds its cap is an error with a kind. The
 * handlers pick a behaviour by path, so a test steers the server through the address alone.
 * Request objects are reused between sends, and settings such as caps and timeouts carry over
 * until they are changed.
 */
#include "platform/http/http.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/memory.hpp"

#include <gtest/gtest.h>

using platform::http::ErrorKind;

TEST(Http, StatusesAreResponsesAndTransportFailuresAreErrors) {
    support::HttpServer srv([](const support::HttpRequest& r) {
        if (r.path == "/ok") return support::HttpResponse::json(200, R"({"a":1})");
        if (r.path == "/missing") return support::HttpResponse::text(404, "nope");
        if (r.path == "/cut") {
            // The server stops after 10 of 1000 bytes. The status has arrived by then, yet the
            // short body must make the whole call an error, not a 200 with partial text.
            auto resp = support::HttpResponse::text(200, std::string(1000, 'x'));
            resp.truncate_at = 10;
            return resp;
        }
        if (r.path == "/big") return support::HttpResponse::text(200, std::string(5000, 'y'));
        support::HttpResponse d;
        d.drop = true;
        return d;
    });
    platform::http::Request req;
    req.url = srv.url() + "/ok";
    req.headers.emplace_back("Authorization", "Bearer t");
    auto ok = platform::http::send(req);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"a":1})");
    EXPECT_EQ(ok->header("content-type"), "application/json");
    EXPECT_EQ(srv.requests().back().header("authorization"), "Bearer t");

    req.url = srv.url() + "/missing";
    auto missing = platform::http::send(req);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    req.url = srv.url() + "/cut";
    auto cut = platform::http::send(req);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Read);

    req.url = srv.url() + "/big";
    req.max_body = 100;
    auto big = platform::http::send(req);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ErrorKind::TooLarge);
    // The request is reused, so the cap of 100 is lifted again before the next case.
    req.max_body = UINT64_MAX;

    req.url = srv.url() + "/drop";
    // The server takes the connection and closes it without a reply. That is a Read error; Connect
    // is for when no connection is made.
    auto dropped = platform::http::send(req);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, ErrorKind::Read);
}

TEST(Http, HeadTimeoutAndCancel) {
    support::HttpServer srv([](const support::HttpRequest& r) {
        auto resp = support::HttpResponse::text(200, "late");
        if (r.path == "/slow") resp.delay_head = std::chrono::milliseconds(1500);
        return resp;
    });
    platform::http::Request req;
    // The reply's head comes after 1500 ms and the limit is 200 ms, so the wait for the head is
    // what runs out.
    req.url = srv.url() + "/slow";
    req.head_timeout = std::chrono::milliseconds(200);
    auto slow = platform::http::send(req);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, ErrorKind::Timeout);

    // The flag is already set when send starts. With the limit raised to 30 s, a send that ignored
    // the flag would get its 200 after 1500 ms, so neither a timeout nor a success can pass for
    // Cancelled. The request holds just a pointer, so the flag must outlive the call.
    std::atomic<bool> cancel{true};
    req.head_timeout = std::chrono::milliseconds(30000);
    req.cancel = &cancel;
    auto cancelled = platform::http::send(req);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
}

TEST(Http, PostSendsBodyAndConnectFailureIsConnect) {
    support::HttpServer srv([](const support::HttpRequest& r) {
        // Echoing method and body in the reply lets one comparison check both.
        return support::HttpResponse::text(200, r.method + ":" + r.body);
    });
    platform::http::Request req;
    req.method = "POST";
    req.url = srv.url() + "/e";
    req.body = "payload";
    auto r = platform::http::send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST:payload");

    int port;
    {
        // The port is taken from a server that has ended by the time it is used, so the connection
        // is refused.
        support::HttpServer gone;
        port = gone.port();
    }
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto refused = platform::http::send(req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
}

// A body past the cap can be left unread without failing: the reply keeps its status and
// headers, the transfer stops at the cap, and a huge body never comes to be held.
TEST(Http, ABodyPastTheCapCanBeDropped) {
    support::HttpServer srv([](const support::HttpRequest& r) {
        auto resp = support::HttpResponse::text(r.path == "/bad" ? 500 : 200, "head");
        resp.headers.emplace_back("X-Kind", "k");
        if (r.path != "/small") resp.filler = 100ull << 20;
        return resp;
    });
    // The cap is inclusive: "head" is 4 bytes, so a cap of 4 keeps it and a cap of 3 drops it. A
    // dropped body is empty, not cut to "hea". The 500 case shows that an error status is kept
    // too.
    struct Case {
        const char* path;
        uint64_t cap;
        long status;
        bool dropped;
        std::string body;
    };
    // The peak is reset before the transfers and compared at the end with the starting size plus
    // 50 MiB. Holding one 100 MiB filler body would exceed that.
    support::restart_peak_rss();
    const uint64_t start = support::rss_bytes();
    for (const Case& c :
         {Case{"/big", 0, 200, true, ""}, Case{"/bad", 1024, 500, true, ""},
          Case{"/small", 4, 200, false, "head"}, Case{"/small", 3, 200, true, ""}}) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.cap));
        platform::http::Request req;
        req.url = srv.url() + c.path;
        req.max_body = c.cap;
        req.drop_over_cap = true;
        auto r = platform::http::send(req);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("x-kind"), "k");
        EXPECT_EQ(r->body_dropped, c.dropped);
        EXPECT_EQ(r->body, c.body);
    }
    EXPECT_LT(support::peak_rss_bytes(), start + (50ull << 20));
}
