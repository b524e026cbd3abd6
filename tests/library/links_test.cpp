#include "tests/library/net_fixture.hpp"

#include <gtest/gtest.h>

using namespace library;
using testlib::FileSpec;
using Links_ = testlib::Net;

namespace {
const std::vector<FileSpec> FOUR = {
    {"a.bin", "aa"}, {"b.bin", "bb"}, {"c.bin", "cc"}, {"s.wav", "ss"}};
}

TEST_F(Links_, UnavailableSigningGivesPublicPathsWithoutAsking) {
    auto lib = make({testlib::voice_record("v", FOUR, R"(,"private":true)")});
    int asked = 0;
    lib->set_auth([&] {
        ++asked;
        return std::optional<std::string>("t");
    });
    lib->set_signing(Signing::Unavailable);
    auto l = lib->links(*lib->find("v"));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->exp, 0u);
    ASSERT_EQ(l->urls.size(), 4u);
    EXPECT_EQ(l->urls["c.bin"], svc.base() + "/v/c.bin");
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_EQ(asked, 0);
}

TEST_F(Links_, PrivateVoiceNeedsAToken) {
    auto lib = make({testlib::voice_record("v", FOUR, R"(,"private":true)")});
    auto l = lib->links(*lib->find("v"));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, "sign_in");
    EXPECT_EQ(l.error().message, "Sign in to download your own voices.");
    EXPECT_TRUE(svc.requests().empty());

    lib->set_auth([] { return std::optional<std::string>("tok"); });
    svc.set_sign([](const support::HttpRequest&) {
        return support::HttpResponse::json(200, R"({"files":[]})");
    });
    ASSERT_TRUE(lib->links(*lib->find("v")));
    auto sent = svc.requests_to("/v/sign").at(0);
    EXPECT_EQ(sent.body, R"({"install":"iid","version":"0.1.56","voice":"v"})");
    EXPECT_EQ(sent.header("authorization"), "Bearer tok");
}

TEST_F(Links_, SignedReply) {
    auto lib = make({testlib::voice_record("v", FOUR)});
    lib->set_auth([] { return std::optional<std::string>("tok"); });
    svc.set_sign([&](const support::HttpRequest&) {
        return support::HttpResponse::json(200, R"({"files":[
            {"name":"a.bin","url":"/x/y"},
            {"name":"b.bin","url":"https://cdn.example/b?sig=1"},
            {"name":"c.bin"},
            {"name":5,"url":"/n"},
            "junk"],"exp":1900000000})");
    });
    auto l = lib->links(*lib->find("v"));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->urls,
              (std::map<std::string, std::string>{{"a.bin", svc.origin() + "/x/y"},
                                                  {"b.bin", "https://cdn.example/b?sig=1"}}));
    EXPECT_EQ(l->exp, 1900000000u);
    EXPECT_EQ(lib->signing(), Signing::Available);
    EXPECT_EQ(svc.requests_to("/v/sign").at(0).header("authorization"), "")
        << "a voice that is not private goes without the token";

    for (const char* exp : {"5.5", "-1", "\"9\"", "5.0"}) {
        svc.set_sign([&](const support::HttpRequest&) {
            return support::HttpResponse::json(200,
                                               std::string(R"({"files":[],"exp":)") + exp + "}");
        });
        EXPECT_EQ(lib->links(*lib->find("v"))->exp, 0u) << exp;
    }
}

TEST_F(Links_, RefusalsByStatus) {
    auto lib = make({testlib::voice_record("v", FOUR)});
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::string message;
    } cases[] = {
        {404, R"({"code":"unavailable"})", "unavailable",
         "That voice isn't available any more. Restart Brindlecast to refresh the list."},
        {503, "<html>busy</html>", "sign_failed", "The voice server sent a bad answer. ("},
        {503, "{}", "server", "The voice server is busy or having trouble (HTTP 503)."},
        {429, R"({"message":"Slow down."})", "rate_limited", "Slow down."},
        {429, "{}", "rate_limited", "Too many downloads at once. Wait a minute and try again."},
        {418, "{}", "sign_failed", "Couldn't get a download link (HTTP 418)."},
        {200, "not json", "sign_failed", "The voice server sent a bad answer. ("},
    };
    for (const auto& c : cases) {
        svc.set_sign([&](const support::HttpRequest&) {
            return support::HttpResponse::json(c.status, c.body);
        });
        auto l = lib->links(*lib->find("v"));
        ASSERT_FALSE(l) << c.status;
        EXPECT_EQ(l.error().code, c.code) << c.status << " " << c.body;
        EXPECT_EQ(l.error().message.rfind(c.message, 0), 0u) << l.error().message;
        EXPECT_EQ(lib->signing(), Signing::Untried) << "refusals leave the flag";
    }
    // A 404 that is not a withdrawn voice means: no signing here, for the rest of the run.
    svc.set_sign(
        [](const support::HttpRequest&) { return support::HttpResponse::text(405, "<html>"); });
    auto l = lib->links(*lib->find("v"));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->urls["a.bin"], svc.base() + "/v/a.bin");
    EXPECT_EQ(lib->signing(), Signing::Unavailable);
    size_t before = svc.requests().size();
    ASSERT_TRUE(lib->links(*lib->find("v")));
    EXPECT_EQ(svc.requests().size(), before);
}
