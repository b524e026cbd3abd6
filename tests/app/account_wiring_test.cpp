// The start-up table's account and library entries as the program fills them.
#include <mutex>

#include <gtest/gtest.h>

#include "account/account.hpp"
#include "account/ports.hpp"
#include "app/services.hpp"
#include "desktop/virtual_mic.hpp"
#include "library/installed.hpp"
#include "library/library.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/report/report.hpp"
#include "tests/account/identity_fake.hpp"
#include "tests/support/files.hpp"
#include "tests/support/voice_service.hpp"

namespace fs = std::filesystem;
using platform::json::Json;
using support::HttpRequest;
using support::HttpResponse;

namespace {

// The id own1 is what the test later looks up, so this reply and the lib->source checks must
// change together.
const std::string OWN = R"({"voices":[{"id":"own1","name":"Own","description":"d",)"
                        R"("color":"#123456","files":[],"shared":true}]})";

// Takes one account through signed out, signed in, signed out again and a failed refresh, and
// checks at each stage which token the start-up table gives.
TEST(AccountWiring, OwnVoicesFollowTheSignedInUser) {
    // The fake gives this one sign-in reply to every request until the handler is swapped for the
    // 503 near the end.
    identity::Fake fake;
    fake.answer([](const HttpRequest&) {
        return HttpResponse::json(200, identity::sign_in_reply("id-token-1", "rt", "u", "a@b.c"));
    });
    support::VoiceService service;
    service.set_mine(HttpResponse::json(200, OWN));
    support::TempDir dir;
    app::Services s = app::default_services();
    // This has to come first, because it fills account::ACCOUNT, which the next statement
    // dereferences.
    s.create_account(std::make_shared<const account::ServiceConfig>(fake.config()),
                     dir.path.string());
    auto acct = *account::ACCOUNT.get();
    auto lib = s.create_library((dir.path / "data").string(), (dir.path / "cache").string(),
                                service.base(), "install");
    ASSERT_TRUE(lib);
    // The library is given the function, not a token, so a later refresh_mine sees a sign-in or
    // sign-out without being wired again.
    s.set_library_auth(lib, s.auth_token);

    // Signed out: no token, and the own voices are not asked for.
    EXPECT_EQ(s.auth_token(), std::nullopt);
    ASSERT_TRUE(lib->refresh_mine());
    EXPECT_TRUE(service.requests_to("/v/my/voices").empty());

    ASSERT_TRUE(acct->password_auth("signInWithPassword", "a@b.c", "p"));
    EXPECT_EQ(s.auth_token(), "id-token-1");
    EXPECT_EQ(lib->refresh_mine(), true);
    auto asked = service.requests_to("/v/my/voices");
    // The signed-out refresh sent nothing, so this single request belongs to the refresh just
    // above.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("authorization"), "Bearer id-token-1");
    EXPECT_EQ(lib->source("own1"), "mine");

    acct->sign_out();
    EXPECT_EQ(s.auth_token(), std::nullopt);
    EXPECT_EQ(lib->refresh_mine(), true) << "the own voices are dropped";
    EXPECT_EQ(service.requests_to("/v/my/voices").size(), 1u) << "no call after sign-out";
    EXPECT_EQ(lib->source("own1"), std::nullopt);

    // A token the identity service no longer refreshes counts as none.
    acct->set_stored(account::Stored{"u", "a@b.c", "rt"});
    fake.answer([](const HttpRequest&) { return HttpResponse::text(503, "down"); });
    EXPECT_EQ(s.auth_token(), std::nullopt);
}

// Feedback's virtual-microphone context reaches desktop's records through the ports that
// start-up fills.
TEST(AccountWiring, FeedbackSeesTheVirtualMicrophonesRecords) {
    app::install_account_ports();
    {
        // The lock is let go before last_mic_test reads the record; a reader taking the same mutex
        // on this thread would otherwise deadlock.
        std::lock_guard lk(desktop::virtual_mic::LAST_MIC_TEST.mu);
        desktop::virtual_mic::LAST_MIC_TEST.value = platform::json::Json{{"result", "heard"}};
    }
    auto last = account::ports().last_mic_test();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["result"], "heard");

    // With an empty device list mic_state still returns a state: installed is false and check
    // holds micListed.
    engine::Devices none;
    auto state = account::ports().mic_state(none);
    ASSERT_TRUE(state) << "the state is computed, not left empty";
    EXPECT_FALSE(state->installed);
    EXPECT_TRUE(state->check.contains("micListed"));
}

} // namespace
