// The voices-service client against a loopback service: what each call sends, how replies and
// failures become error records, and the download caps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "community/service.hpp"
#include "tests/community/fixture.hpp"

namespace {

using community::ApiError;
using testcom::HttpRequest;
using testcom::HttpResponse;
using testcom::Json;

// Runs the community client functions against the fixture's loopback service and checks both ends
// of each exchange: the value or error the caller gets, and the requests that arrived. A test sets
// the reply with serve, makes its calls, then reads the recorded requests in order of arrival. The
// helpers show and code flatten a result to one string, so table rows can state the expected
// outcome as plain text. Refusals are also checked by a request count of zero, since an error
// alone wouldn't prove that nothing was sent.
struct Client : testcom::Service {};

// A successful null prints as "null" and a failure as "code: message", so a reply without usable
// JSON can't be mistaken for an error.
std::string show(const community::Result<Json>& r) {
    return r ? r->dump() : r.error().code + ": " + r.error().message;
}
// Works for any result type by dropping the value; success is just "ok", and tests that care about
// the content look at it separately.
template <class T> std::string code(const community::Result<T>& r) {
    return r ? "ok" : r.error().code + ": " + r.error().message;
}

TEST_F(Client, RefusedPathsAndMethodsSendNothing) {
    struct Case {
        std::string method, path;
        bool auth;
        std::string want;
    };
    // A path must start with a slash. Two dots are refused anywhere, even in the query, and also
    // when one or both are percent-encoded in either letter case. Backslashes, control characters,
    // spaces and fragments are refused too. Methods are compared by exact case, and PUT isn't
    // accepted here although put sends it.
    const std::vector<Case> cases = {
        {"GET", "", false, "bad_request: Bad path."},
        {"GET", "x", false, "bad_request: Bad path."},
        {"GET", "/a..b", false, "bad_request: Bad path."},
        {"GET", "/community/../custom", false, "bad_request: Bad path."},
        {"GET", "/community?q=..", false, "bad_request: Bad path."},
        {"GET", "/community/%2e%2e/custom", false, "bad_request: Bad path."},
        {"GET", "/community/%2E%2e/custom", false, "bad_request: Bad path."},
        {"GET", "/community/.%2E/custom", false, "bad_request: Bad path."},
        {"GET", "/community\\..\\custom", false, "bad_request: Bad path."},
        {"GET", "/community\\x", false, "bad_request: Bad path."},
        {"GET", std::string("/community/a\x01"), false, "bad_request: Bad path."},
        {"GET", "/community/a\nb", false, "bad_request: Bad path."},
        {"GET", "/community/a b", false, "bad_request: Bad path."},
        {"POST", "/community/a#frag", false, "bad_request: Bad path."},
        {"post", "/community", false, "bad_request: Bad method."},
        {"PUT", "/community", false, "bad_request: Bad method."},
        {"", "/community", false, "bad_request: Bad method."},
    };
    for (const auto& c : cases) {
        // No row asks for the bearer token, so a missing sign-in can't be the cause of a refusal
        // in this loop.
        auto r = community::call(*lib, c.method, c.path, std::nullopt, c.auth, true);
        EXPECT_EQ(show(r), c.want) << c.method << " " << c.path;
    }
    sign_out();
    // The paths are well formed from here on, so what stops these calls is the missing sign-in.
    // The functions put and get_bytes have no flag for it and need the token here without being
    // asked.
    EXPECT_EQ(show(community::call(*lib, "DELETE", "/custom", std::nullopt, true, false)),
              "sign_in: Sign in to make your own voices.");
    EXPECT_EQ(code(community::put(*lib, "/custom/a/reading.wav", {})),
              "sign_in: Sign in to make your own voices.");
    EXPECT_EQ(code(community::get_bytes(*lib, "/custom/a/take.wav")),
              "sign_in: Sign in to make your own voices.");
    EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(Client, InstallIdAndBearerGoWhereAsked) {
    serve([](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true})"); });

    // The last two arguments ask for the bearer token and for the install id, in that order. The
    // calls below use one or the other, so each request shows what its flag adds.
    EXPECT_EQ(show(community::call(*lib, "GET", "/community?sort=new", std::nullopt, false, true)),
              R"({"ok":true})");
    community::call(*lib, "GET", "/voice-likes", std::nullopt, false, true);
    community::call(*lib, "POST", "/community/x/use", std::nullopt, false, true);
    community::call(*lib, "POST", "/community/x/like",
                    Json::parse(R"({"on":true,"install":"forged","a":1})"), false, true);
    community::call(*lib, "POST", "/custom", std::nullopt, true, false);
    community::call(*lib, "POST", "/custom/j/share", Json::parse(R"([1,2])"), true, false);
    // The install id has to be a key of the body, so an array is refused when the id is wanted.
    // The call above sends an array without trouble because it doesn't ask for the id. Seven calls
    // therefore make six requests.
    EXPECT_EQ(show(community::call(*lib, "POST", "/community", Json::parse("[1]"), false, true)),
              "bad_request: The request body must be an object.");

    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 6u);
    // The id is appended with "&" because the path already has a query; the next path has none and
    // gets "?".
    EXPECT_EQ(reqs[0].target, "/community?sort=new&install=iid");
    EXPECT_EQ(reqs[0].header("authorization"), "");
    EXPECT_EQ(reqs[1].target, "/voice-likes?install=iid");
    EXPECT_EQ(reqs[2].method, "POST");
    // A POST without a body gets an object made just for the install id.
    EXPECT_EQ(reqs[2].body, "{\n  \"install\": \"iid\"\n}");
    EXPECT_EQ(reqs[2].header("content-type"), "application/json; charset=utf-8");
    // Keys go out in byte order; the forged install id is replaced.
    EXPECT_EQ(reqs[3].body, "{\n  \"a\": 1,\n  \"install\": \"iid\",\n  \"on\": true\n}");
    EXPECT_EQ(reqs[3].header("authorization"), "");
    // With neither a body nor an install id, a POST still sends an empty object.
    EXPECT_EQ(reqs[4].body, "{}");
    EXPECT_EQ(reqs[4].header("authorization"), "Bearer tok");
    EXPECT_EQ(reqs[5].body, "[\n  1,\n  2\n]");
}

TEST_F(Client, RepliesBecomeValuesOrTheServicesErrors) {
    struct Case {
        HttpResponse reply;
        std::string want;
    };
    // Two quotes are added around this string below, so the reply is MAX_REPLY + 1 bytes long, one
    // over the cap. It is valid JSON, so only its size can turn it into null.
    const std::string big(community::MAX_REPLY + 1 - 2, 'x');
    // A success status with an empty, unparsable or oversized body gives null, not an error. For
    // failures, code and message fall back separately: a code that is no string becomes "error"
    // but its message stays, and a null message gets the standard text while "busy" stays. With no
    // usable body, 404 gives the code "error" and 503 gives "server".
    const std::vector<Case> cases = {
        {HttpResponse::json(200, ""), "null"},
        {HttpResponse::json(201, R"({"job":{"id":"a"}})"), R"({"job":{"id":"a"}})"},
        {HttpResponse::text(200, "not json"), "null"},
        {HttpResponse::json(200, "\"" + big + "\""), "null"},
        {HttpResponse::json(404, R"({"code":"gone","message":"It's gone."})"), "gone: It's gone."},
        {HttpResponse::text(404, "<html>no</html>"),
         "error: Brindlecast's server had a problem (HTTP 404). Try again in a minute."},
        {HttpResponse::text(503, ""),
         "server: Brindlecast's server had a problem (HTTP 503). Try again in a minute."},
        {HttpResponse::json(409, R"({"code":5,"message":"Taken."})"), "error: Taken."},
        {HttpResponse::json(500, R"({"code":"busy","message":null})"),
         "busy: Brindlecast's server had a problem (HTTP 500). Try again in a minute."},
    };
    for (const auto& c : cases) {
        serve([&](const HttpRequest&) { return c.reply; });
        EXPECT_EQ(show(community::call(*lib, "GET", "/custom", std::nullopt, true, false)), c.want)
            << c.reply.status << " " << c.reply.body.substr(0, 40);
    }
}

TEST_F(Client, TransferFailuresAreNetworkErrors) {
    serve([](const HttpRequest&) {
        HttpResponse r;
        r.drop = true;
        return r;
    });
    // Both calls return the same result type, so one list can hold them; both have finished before
    // the loop checks the first.
    for (auto r : {community::call(*lib, "GET", "/custom", std::nullopt, true, false),
                   community::put(*lib, "/custom/a/reading.wav", {1, 2})}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "network");
        // The detail between the parentheses is left open, and only the fixed text around it is
        // compared.
        EXPECT_TRUE(r.error().message.starts_with(
            "Couldn't reach Brindlecast. Check your internet connection. ("));
        EXPECT_TRUE(r.error().message.ends_with(")"));
    }
}

TEST_F(Client, DownloadsKeepTheirCaps) {
    struct Case {
        bool pub;
        HttpResponse reply;
        std::string want;
    };
    auto sized = [](int status, size_t n) {
        return HttpResponse::text(status, std::string(n, 'p'));
    };
    // Both caps are inclusive: a body of exactly the limit passes, and one byte more is an error,
    // not a shortened file. An own file answered with 202 or 204 is "not ready", with or without a
    // body, while a 202 for a public one means there is no picture. Other statuses give the same
    // error records as call does.
    const std::vector<Case> cases = {
        {false, sized(200, community::MAX_BYTES), "ok"},
        {false, sized(200, community::MAX_BYTES + 1), "network"},
        {false, sized(204, 0), "error: Not ready yet."},
        {false, HttpResponse::json(202, R"({"state":"training"})"), "error: Not ready yet."},
        {false, HttpResponse::json(401, R"({"code":"expired","message":"Sign in again."})"),
         "expired: Sign in again."},
        {true, sized(200, community::MAX_PUBLIC), "ok"},
        {true, sized(200, community::MAX_PUBLIC + 1), "network"},
        {true, sized(202, 0), "not_found: No picture."},
        {true, sized(404, 10),
         "error: Brindlecast's server had a problem (HTTP 404). Try again in a minute."},
    };
    for (const auto& c : cases) {
        serve([&](const HttpRequest&) { return c.reply; });
        auto r = c.pub ? community::get_public(*lib, "/p/my-a/picture.jpg?v=1")
                       : community::get_bytes(*lib, "/custom/a/take.wav");
        std::string got = code(r);
        // Network messages carry a varying detail, so only their code is compared.
        if (!r && r.error().code == "network") got = "network";
        EXPECT_EQ(got, c.want) << c.pub << " " << c.reply.status << " " << c.reply.body.size();
        if (r) {
            EXPECT_EQ(r->size(), c.reply.body.size());
        }
    }
    auto reqs = svc.requests();
    // The table starts with an own file and ends with a public one, so the first and last requests
    // show which function sends the token.
    EXPECT_EQ(reqs.front().header("authorization"), "Bearer tok");
    EXPECT_EQ(reqs.back().header("authorization"), "");
}

TEST_F(Client, UploadsCarryBearerThenTheirContentType) {
    serve([](const HttpRequest&) { return HttpResponse::json(200, R"({"job":1})"); });
    // Only a lower-case ".wav" at the end gives audio/wav. In the last row the ".wav" sits inside
    // the query with "&y" after it, and doesn't count.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/custom/a/reading.wav", "audio/wav"},
        {"/custom/a/READING.WAV", "application/octet-stream"},
        {"/custom/a/picture.jpg", "application/octet-stream"},
        {"/custom/a/model.index", "application/octet-stream"},
        {"/custom/a/chunks/1?file=model.pth&upload=x.wav&y", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(show(community::put(*lib, path, {'R', 'I', 'F', 'F'})), R"({"job":1})");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(reqs[i].method, "PUT");
        EXPECT_EQ(reqs[i].target, cases[i].first);
        EXPECT_EQ(reqs[i].header("content-type"), cases[i].second) << cases[i].first;
        EXPECT_EQ(reqs[i].body, "RIFF");
        auto& order = reqs[i].header_order;
        auto auth = std::find(order.begin(), order.end(), "authorization");
        auto type = std::find(order.begin(), order.end(), "content-type");
        // This covers absence as well: a missing authorization header leaves auth at end, which
        // can't come before type.
        EXPECT_TRUE(auth < type && type != order.end());
        EXPECT_EQ(reqs[i].header("authorization"), "Bearer tok");
    }
}

} // namespace

namespace {

// The bearer token and the user's recordings go to the service's own host only: a redirect is
// answered as what it is, and the host it names hears nothing.
TEST_F(Client, ARedirectTakesNothingToAnotherHost) {
    // This host answers 200, so a client that followed the redirect would report success and the
    // checks below would fail.
    support::HttpServer other([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
    // HTTP clients that follow 307 and 308 repeat the method and the body, so there an upload
    // would hand over the recording itself.
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        serve([&](const HttpRequest& r) {
            HttpResponse moved;
            moved.status = status;
            moved.headers.emplace_back("Location", other.url() + r.target);
            return moved;
        });
        const std::string refused = "error: Brindlecast's server had a problem (HTTP " +
                                    std::to_string(status) + "). Try again in a minute.";
        EXPECT_EQ(show(community::call(*lib, "GET", "/custom/jobs", std::nullopt, true, true)),
                  refused);
        EXPECT_EQ(show(community::call(*lib, "POST", "/community/share", Json{{"name", "n"}}, true,
                                       true)),
                  refused);
        EXPECT_EQ(code(community::put(*lib, "/custom/j/reading.wav", {'R', 'I', 'F', 'F'})),
                  refused);
        EXPECT_EQ(code(community::get_bytes(*lib, "/custom/j/take.wav")), refused);
        EXPECT_EQ(code(community::get_public(*lib, "/community/v/picture")), refused);
    }
    EXPECT_EQ(other.request_count(), 0u);
}

// An empty string counts as signed out; otherwise the calls would go out with a bearer header that
// has nothing after the scheme.
TEST_F(Client, AnEmptyTokenIsNoToken) {
    {
        // The braces release the lock before the client calls start.
        std::lock_guard lk(token_mu);
        token = "";
    }
    const std::string sign_in = "sign_in: Sign in to make your own voices.";
    EXPECT_EQ(show(community::call(*lib, "GET", "/custom/jobs", std::nullopt, true, false)),
              sign_in);
    EXPECT_EQ(code(community::put(*lib, "/custom/j/reading.wav", {})), sign_in);
    EXPECT_EQ(code(community::get_bytes(*lib, "/custom/j/take.wav")), sign_in);
    EXPECT_EQ(svc.request_count(), 0u);
}

} // namespace
