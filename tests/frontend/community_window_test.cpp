// The Community page in the real program against a loopback voices service: the shared
// presets are listed, one is liked and one is tried, and the service hears both.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/program.hpp"

namespace fs = std::filesystem;
using support::HttpRequest;
using support::HttpResponse;

namespace {

// A mix on a shipped effect voice, and a preset whose base this program does not have.
const char* const kPresets =
    R"({"presets":[)"
    R"({"id":"p-chip","name":"Squeaky Echo","author":"lin","base":"chipmunk","baseName":"Chipmunk",)"
    R"("color":"#ffd166","mix":{"echo":0.4},"likes":7,"liked":false,"mine":false},)"
    R"({"id":"p-far","name":"From afar","author":"","base":"not-here","baseName":"Far",)"
    R"("color":"#6ec6ff","mix":{},"likes":1,"liked":false,"mine":false}],"more":false})";

struct Service {
    std::mutex mu;
    std::vector<HttpRequest> posts;
    support::HttpServer server{[this](const HttpRequest& r) { return answer(r); }};

    HttpResponse answer(const HttpRequest& r) {
        // Listing is not recorded, so loading or reloading the page does not change the number of
        // calls the test counts.
        if (r.method == "GET" && r.path == "/v/community") return HttpResponse::json(200, kPresets);
        if (r.method == "POST" && r.path.starts_with("/v/community/")) {
            std::lock_guard lk(mu);
            // Recorded before the reply is returned, so a page that has the answer implies a call
            // already in the list.
            posts.push_back(r);
            // One more than the 7 in the listing. The reply is fixed: no count is kept between
            // calls.
            if (r.path.ends_with("/like")) return HttpResponse::json(200, R"({"likes":8})");
            return HttpResponse::json(200, "{}");
        }
        return HttpResponse::text(404, "not here");
    }
    // Returns a copy made under the lock, so the test can read it while further requests arrive.
    std::vector<HttpRequest> received() {
        std::lock_guard lk(mu);
        return posts;
    }
};

std::string shots() {
    fs::path dir = fs::path(BC_BINARY_DIR) / "test-results";
    fs::create_directories(dir);
    return dir.string();
}

} // namespace

TEST(CommunityWindow, ListsLikesAndTriesASharedMix) {
    Service svc;
    support::ProgramWindow::Options o;
    // The address goes in through the environment, so it must be set before the program is
    // constructed.
    o.env = {{"BRINDLECAST_VOICES_URL", svc.server.url() + "/v"}};
    support::ProgramWindow app(o);
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card')")) << app.output();
    // The settings are written once the page is up, and the reload makes it start again with them,
    // on the community view.
    app.run("localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('settings', JSON.stringify({ view: 'community' }));");
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('.preset[data-preset=p-chip]')"))
        << app.output();

    // The list the service gave, with the base voice's name from the program's own list.
    EXPECT_EQ(app.run("return document.querySelector('.preset[data-preset=p-chip] .line')"
                      ".textContent;"),
              "Chipmunk · Echo");
    // Its base, "not-here", is no voice of this program, so the preset is listed but cannot be
    // tried.
    EXPECT_EQ(app.run("return document.querySelector('.preset[data-preset=p-far] button.use')"
                      ".disabled;"),
              true);

    // Waiting for the count to go from 7 to 8 before trying the mix keeps the like ahead of the
    // use, the order checked at the end.
    app.click(".preset[data-preset=p-chip] .heart");
    ASSERT_TRUE(app.wait_until(
        "document.querySelector('.preset[data-preset=p-chip] .count').textContent === '8'"));
    app.click(".preset[data-preset=p-chip] button.use");
    ASSERT_TRUE(app.wait_until("document.querySelector('.preset.selected[data-preset=p-chip]')"))
        << app.output();
    // Trying a preset selects its base voice and also stores its mix, here echo at 0.4. The '{}'
    // keeps the poll from failing while nothing is stored.
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Chipmunk'"));
    ASSERT_TRUE(app.wait_until("JSON.parse(localStorage.getItem('mixer') || '{}').echo === 0.4"));
    EXPECT_TRUE(app.screenshot(fs::path(shots()) / "community-window.png"));

    // The "use" count is sent without waiting: let it reach the service.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for at most 20 seconds; on a timeout the size check below reports the failure.
    while (svc.received().size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto posts = svc.received();
    // Must stop the test on a mismatch, since both entries are indexed next.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/v/community/p-chip/like");
    auto body = platform::json::parse(posts[0].body);
    // The body has to be a parsed object before its fields are looked up.
    ASSERT_TRUE(body && body->is_object()) << posts[0].body;
    EXPECT_EQ((*body)["on"], true);
    EXPECT_TRUE((*body)["install"].is_string()) << "community calls carry the install id";
    EXPECT_EQ(posts[1].path, "/v/community/p-chip/use");
}
