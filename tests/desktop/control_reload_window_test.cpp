// The real program's page reloads while a local program keeps asking for the state: every
// request is answered at once, by the page or with "the window isn't ready", and none waits
// for the relay's time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "tests/desktop/control_fixture.hpp"
#include "tests/support/program.hpp"

namespace {

using namespace control_fixture;

// Requests go out back to back around one reload until the answers have gone from 200 through 503
// to 200 again; a 504 fails the test at once.
TEST(ControlReload, ARequestDuringAReloadIsAnsweredAtOnce) {
    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice]')")) << app.output();
    // The answer arrives through a promise, so it is parked in a global that starts as null; the
    // wait below ends once it is filled.
    app.run("window.__api = null; window.__BRINDLECAST__.invoke('api_set', "
            "{ enabled: true, audio: false }).then((s) => (window.__api = s));");
    ASSERT_TRUE(app.wait_until("window.__api !== null"));
    Json settings = app.run("return window.__api;");
    ASSERT_TRUE(settings["listening"].get<bool>()) << settings;
    uint16_t port = settings["port"].get<uint16_t>();
    std::string token = settings["token"].get<std::string>();
    auto state = [&] { return status_line(get(port, "/v1/state", token)); };
    // The page must answer before the reload, or a later 503 would say nothing about the reload.
    ASSERT_EQ(state(), "HTTP/1.1 200 OK");

    // The delay lets this call return and the requests start while the old page is still there.
    app.run("setTimeout(() => location.reload(), 50);");
    std::map<std::string, int> seen;
    bool back = false;
    double slowest = 0;
    for (int i = 0; i < 5000 && !back; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::string s = state();
        slowest = std::max(
            slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        seen[s]++;
        // Only a 200 after a 503 counts: with 200, 503, 503, 200 the loop ends at the fourth
        // answer, while the first 200 leaves it running.
        back = seen.count("HTTP/1.1 503 Service Unavailable") && s == "HTTP/1.1 200 OK";
        ASSERT_NE(s, "HTTP/1.1 504 Gateway Timeout") << "a request waited out the relay";
    }
    EXPECT_TRUE(back) << "the reload was never seen, or the page never answered again";
    // Indexing adds a missing status with count 0, so the loop below may also print a zero line.
    EXPECT_GT(seen["HTTP/1.1 503 Service Unavailable"], 0);
    for (const auto& [status, n] : seen) {
        EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable" ||
                    status == "HTTP/1.1 404 Not Found")
            << status;
        std::cout << status << ": " << n << "\n";
    }
    std::cout << "the slowest answer took " << slowest << " s\n";
}

} // namespace
