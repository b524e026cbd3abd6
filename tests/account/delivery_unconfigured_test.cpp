/*
 * Loads a Telemetry that points at a live local server and checks that neither way of sending
 * produces a request, a stderr line or an event in flight.
 */
#include "account/telemetry.hpp"
#include "tests/support/http_server.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

// A build without a project key drops events as quietly as with the switch off.
TEST(DeliveryUnconfigured, NoKeyNoEvents) {
    support::HttpServer srv(
        [](const support::HttpRequest&) { return support::HttpResponse::json(200, "{}"); });
    ::setenv("BRINDLECAST_WEB_BASE", srv.url().c_str(), 1);
    ::setenv("BRINDLECAST_TELEMETRY_KEY", "", 1);
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/bc_unconfigured_XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    account::TELEMETRY.set(account::Telemetry::load(dir.string()));
    // With telemetry off, the zero counts below would prove only that the switch works.
    ASSERT_TRUE(account::telemetry_on());

    ::testing::internal::CaptureStderr();
    account::track("a", account::Json::object());
    account::track_blocking("b", account::Json::object());
    EXPECT_EQ(account::telemetry::in_flight(), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(srv.request_count(), 0u);
    std::filesystem::remove_all(dir);
}
