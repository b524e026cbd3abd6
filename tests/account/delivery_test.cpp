/*
 * Checks what track and track_blocking deliver: nothing while no Telemetry is set or it is
 * disabled, an exact POST body, one stderr line per failed event, and a bounded wait on a stalled
 * server. The tests share one ingest server and one Telemetry, which ensure_telemetry creates on
 * first use. Later tests therefore count requests from a base read at their start. The first test
 * needs TELEMETRY unset and a count of zero, so it has to run before the others.
 */
#include "account/telemetry.hpp"
#include "tests/account/ingest.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using ingest::Ingest;

namespace {

// Usage events go to the ingest server; the machine's facts are known ones.
class Env : public ingest::Environment {
public:
    Env() : ingest::Environment("/") {}
    void SetUp() override {
        ingest::Environment::SetUp();
        // The files under this directory give the CPU name, memory, GPU and OS name that
        // expected_body spells out, so the result does not hang on the machine running the tests.
        ingest::make_machine(root() / "machine");
        account::telemetry::set_fact_root((root() / "machine").string());
    }
};
// GoogleTest owns a registered environment and deletes it itself, so ENV must not be deleted here.
Env* const ENV = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

account::Telemetry* ensure_telemetry() {
    // Loaded once per process, so install_id stays the same across tests. The switch and the
    // server mode are reset on each call because an earlier test may have left them changed.
    if (!account::TELEMETRY)
        account::TELEMETRY.set(account::Telemetry::load((ENV->root() / "data").string()));
    account::TELEMETRY.get()->enabled = true;
    ENV->ingest().set_mode(Ingest::Mode::Ok);
    return account::TELEMETRY.get();
}

std::string expected_body(const std::string& id) {
    std::string n = std::to_string(ingest::cores());
    // Compared byte for byte: keys are sorted at each level and indented by two spaces. The
    // caller's "app" and "arch" lose to the fixed values, while "plan" survives inside "$set".
    return R"J({
  "api_key": ")J" +
           ingest::KEY + R"J(",
  "distinct_id": ")J" +
           id + R"J(",
  "event": "voice_started",
  "properties": {
    "$lib": "brindlecast-desktop",
    "$os": "Linux",
    "$set": {
      "arch": "x86_64",
      "cpu": "Test CPU 9000 @ 3.00GHz",
      "cpu_cores": )J" +
           n + R"J(,
      "gpu": "intel",
      "os_version": "Debian GNU/Linux 12 (bookworm)",
      "plan": "free",
      "ram_gb": 16
    },
    "app": "brindlecast-desktop",
    "app_version": "0.1.56",
    "arch": "x86_64",
    "cpu": "Test CPU 9000 @ 3.00GHz",
    "cpu_cores": )J" +
           n + R"J(,
    "gpu": "intel",
    "nested": {
      "a": 1,
      "b": [
        {
          "y": 1,
          "z": 2
        }
      ]
    },
    "os_version": "Debian GNU/Linux 12 (bookworm)",
    "ram_gb": 16,
    "voice": "natural"
  }
})J";
}

account::Json caller_props() {
    // Keys collide with fixed ones and are out of order on purpose: "z" before "y" and "b" before
    // "a" must come out sorted.
    return account::Json::parse(R"({"voice": "natural", "app": "mine", "arch": "arm",
        "nested": {"b": [{"z": 2, "y": 1}], "a": 1}, "$set": {"plan": "free", "arch": "arm"}})");
}

} // namespace

TEST(Delivery, NothingBeforeTelemetryExistsOrWhileSwitchedOff) {
    auto& srv = ENV->ingest().server();
    ASSERT_FALSE(account::TELEMETRY);
    ::testing::internal::CaptureStderr();
    account::track("app_opened", account::Json::object());
    account::track_blocking("app_opened", account::Json::object());
    // Looking at the in-flight count as well rules out an event that is queued but has not reached
    // the server yet.
    EXPECT_EQ(account::telemetry::in_flight(), 0u);

    account::Telemetry* t = ensure_telemetry();
    t->enabled = false;
    account::track("app_opened", account::Json::object());
    account::track_blocking("app_opened", account::Json::object());
    EXPECT_EQ(account::telemetry::in_flight(), 0u);
    EXPECT_EQ(srv.request_count(), 0u);

    // Switched back on, the same calls go out.
    t->enabled = true;
    account::track("one", account::Json::object());
    account::track_blocking("two", account::Json::object());
    // track sends from another thread, so its request may still be on the way when track_blocking
    // returns.
    account::telemetry::wait_idle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(srv.request_count(), 2u);
}

TEST(Delivery, ExactRequest) {
    auto& srv = ENV->ingest().server();
    account::Telemetry* t = ensure_telemetry();
    size_t base = srv.request_count();
    account::track_blocking("voice_started", caller_props());
    ASSERT_EQ(srv.request_count(), base + 1);
    auto r = srv.requests()[base];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ingest/i/v0/e/");
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body, expected_body(t->install_id));

    // The short thread sends the same body.
    account::track("voice_started", caller_props());
    account::telemetry::wait_idle();
    ASSERT_EQ(srv.request_count(), base + 2);
    EXPECT_EQ(srv.requests()[base + 1].body, expected_body(t->install_id));
}

TEST(Delivery, FailuresAreOneLineEach) {
    auto& srv = ENV->ingest().server();
    ensure_telemetry();
    size_t base = srv.request_count();
    ENV->ingest().set_mode(Ingest::Mode::Fail);
    ::testing::internal::CaptureStderr();
    account::track_blocking("a", account::Json::object());
    account::track("b", account::Json::object());
    account::telemetry::wait_idle();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "telemetry: HTTP status 500 from the ingest\n"
                   "telemetry: HTTP status 500 from the ingest\n");
    // No retry.
    EXPECT_EQ(srv.request_count(), base + 2);
}

TEST(Delivery, BlockingSendEndsAtItsLimitWhenTheServerStalls) {
    auto& srv = ENV->ingest().server();
    ensure_telemetry();
    size_t base = srv.request_count();
    ENV->ingest().set_mode(Ingest::Mode::Stall);
    ::testing::internal::CaptureStderr();
    // Returns although the server has not answered (it is released only below).
    account::track_blocking("app_closed", account::Json::object());
    std::string err = ::testing::internal::GetCapturedStderr();
    // Released only after the send has returned; an earlier release would let the server answer
    // and hide the time limit.
    ENV->ingest().release();
    EXPECT_EQ(srv.request_count(), base + 1);
    EXPECT_TRUE(err.starts_with("telemetry: ")) << err;
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}
