/*
 * Runs the start-up steps in order against a local ingest: telemetry first, then one tracked
 * event, then the account. The environment variables that name the server and the key are set
 * before the first step, and the wait before counting lets the event arrive. Telemetry and account
 * both end up in process-wide state, so the test expects to find neither set.
 */
#include "account/setup.hpp"
#include "account/telemetry.hpp"
#include "tests/account/ingest.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// The start-up steps with the ingest on loopback: the first start's "app_opened" carries
// the new identity and this machine's facts; the account comes from the data folder.
TEST(Setup, FirstStartSendsAppOpenedAndLoadsTheAccount) {
    ingest::Ingest ing;
    ::setenv("BRINDLECAST_WEB_BASE", ing.server().url().c_str(), 1);
    ::setenv("BRINDLECAST_TELEMETRY_KEY", ingest::KEY.c_str(), 1);
    // mkdtemp fills in the X's in place, so this must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/bc_setup_XXXXXX";
    fs::path data = fs::path(::mkdtemp(tmpl)) / "app";

    auto start = account::setup_telemetry(data.string());
    EXPECT_TRUE(start.first_launch);
    // A second start on the same folder reads the saved file and keeps the identity.
    EXPECT_EQ(account::setup_telemetry(data.string()).install_id, start.install_id);
    account::track("app_opened", account::Json{{"first_open", start.first_launch}, {"voices", 2}});
    account::telemetry::wait_idle();

    ASSERT_EQ(ing.server().request_count(), 1u);
    auto body = account::Json::parse(ing.server().requests()[0].body);
    EXPECT_EQ(body["distinct_id"], start.install_id);
    EXPECT_EQ(body["api_key"], ingest::KEY);
    EXPECT_EQ(body["event"], "app_opened");
    EXPECT_EQ(body["properties"]["first_open"], true);
    EXPECT_EQ(body["properties"]["voices"], 2);
    EXPECT_EQ(body["properties"]["cpu_cores"], ingest::cores());
    EXPECT_EQ(body["properties"]["os_version"], account::telemetry::read_os_version().value_or(""));

    ingest::write_file(data / "account.json",
                       R"({"uid":"u","email":"me@x.org","refresh_token":"r"})");
    auto acc = account::setup_account(data.string());
    ASSERT_TRUE(account::ACCOUNT);
    // The returned account and the shared one must be the same, not two separate loads.
    EXPECT_EQ(acc, *account::ACCOUNT.get());
    EXPECT_EQ(acc->email(), "me@x.org");
    fs::remove_all(data.parent_path());
}
