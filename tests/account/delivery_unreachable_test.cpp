/*
 * Points telemetry at a port where nothing listens any more and checks that a blocking and a
 * threaded send each report the failed connection.
 */
#include "account/telemetry.hpp"
#include "tests/support/http_server.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

// An ingest that cannot be reached: one "telemetry: " line per event, nothing else.
TEST(DeliveryUnreachable, OneLinePerEvent) {
    std::string url;
    {
        support::HttpServer gone; // its port is closed once it is gone
        url = gone.url();
    }
    ::setenv("BRINDLECAST_WEB_BASE", url.c_str(), 1);
    ::setenv("BRINDLECAST_TELEMETRY_KEY", "key_key", 1);
    char tmpl[] = "/tmp/bc_unreachable_XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    account::TELEMETRY.set(account::Telemetry::load(dir.string()));

    ::testing::internal::CaptureStderr();
    account::track_blocking("a", account::Json::object());
    account::track("b", account::Json::object());
    // The threaded send must have written its line before the capture ends.
    account::telemetry::wait_idle();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::filesystem::remove_all(dir);

    ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    // The count above guarantees a newline, so this is the start of the second line; 11 is the
    // length of "telemetry: ".
    size_t second = err.find('\n') + 1;
    EXPECT_TRUE(err.starts_with("telemetry: ")) << err;
    EXPECT_EQ(err.compare(second, 11, "telemetry: "), 0) << err;
    // Leaves out the first letter so that "Connect" and "connect" both match.
    EXPECT_NE(err.find("onnect"), std::string::npos) << err;
}
