// Voice pictures: argument tests, one fetch per voice and version, older versions removed, the
// choice between the public and the own picture, and a broken cache write never served.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "library/catalog.hpp"
#include "tests/community/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testcom::err;
using testcom::HttpRequest;
using testcom::HttpResponse;
using testcom::Json;
using testcom::run_json;

// Drives the voice_picture and custom_picture commands against a loopback service whose default
// reply is "jpeg:" plus the request target, so the returned bytes name the address that was
// fetched. The tests compare up to three traces of a call: its answer, the requests the service
// saw, and the files in the cache directory. A test that needs another reply calls serve again,
// and one that needs an earlier cache writes the files itself before the call.
struct Pictures : testcom::Service {
    void SetUp() override {
        Service::SetUp();
        publish();
        serve([](const HttpRequest& r) { return HttpResponse::text(200, "jpeg:" + r.target); });
    }
    fs::path cache() { return dir / "data" / "voices" / "pictures"; }
    // Names are sorted because directory iteration has no fixed order. With the error_code
    // overload a missing directory gives an empty list instead of an exception.
    std::vector<std::string> cached() {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(cache(), ec))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // An unset shared is left out of the arguments altogether, so tests can tell three cases
    // apart: true, false, and no flag.
    testcom::Answer picture(const std::string& id, const std::string& version,
                            std::optional<bool> shared = std::nullopt) {
        Json args{{"voiceId", id}, {"version", version}};
        if (shared) args["shared"] = *shared;
        return run_json("voice_picture", args);
    }
    void add_community(const std::string& id) {
        auto v = library::CatalogVoice::read(Json{{"id", id},
                                                  {"name", "N"},
                                                  {"description", "d"},
                                                  {"color", "#fff"},
                                                  {"files", Json::array()},
                                                  {"community", true}});
        ASSERT_TRUE(lib->add_community(v));
    }
};

TEST_F(Pictures, BadIdsAndVersionsAreRefusedFirst) {
    // Id and version together form the cache file name, so separators, dots and signs are refused
    // in both. The last row would otherwise climb out of its own name with "/../".
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"MY-abc", "1"},      {"my_abc", "1"},  {"my-a b", "1"},     {"my-a.b", "1"},
        {"my-\xc3\xa9", "1"}, {"my", "1"},      {"", "1"},           {"my-abc", "1.2"},
        {"my-abc", "-1"},     {"my-abc", "+1"}, {"my-abc/../x", "1"}};
    for (const auto& [id, version] : bad)
        EXPECT_EQ(err(picture(id, version)), "bad_request: Bad picture.") << id << " " << version;
    EXPECT_EQ(err(run_json("custom_picture", Json{{"job", "ab-1"}})), "bad_request: Bad voice.");
    // The checks come before any side effect: after all the refusals no request was sent and the
    // cache directory doesn't exist.
    EXPECT_EQ(svc.request_count(), 0u);
    EXPECT_FALSE(fs::exists(cache()));

    // The bare prefix and an empty version pass.
    auto a = picture("my-", "");
    ASSERT_TRUE(a.ok) << err(a);
    EXPECT_EQ(testcom::bytes_of(a), "jpeg:/my/picture/my-?v=");
    // The file name is id, dash, version, so "my-" with an empty version becomes "my--".
    EXPECT_EQ(cached(), std::vector<std::string>{"my--"});
}

TEST_F(Pictures, EachVersionIsFetchedOnceAndReplacesOlderOnes) {
    support::write_file(cache() / "my-abc-3", "old3");
    support::write_file(cache() / "my-abc-6", "old6");
    // This id begins with "my-abc" as well, but is another voice. Removing old versions must match
    // "my-abc-" with its dash, or this file would go too.
    support::write_file(cache() / "my-abcd-2", "other");

    auto a = picture("my-abc", "7", false);
    ASSERT_TRUE(a.ok) << err(a);
    EXPECT_EQ(testcom::bytes_of(a), "jpeg:/my/picture/my-abc?v=7");
    EXPECT_EQ(cached(), (std::vector<std::string>{"my-abc-7", "my-abcd-2"}));
    EXPECT_EQ(support::read_file(cache() / "my-abc-7"), "jpeg:/my/picture/my-abc?v=7");

    // A hit reads the disk only, whatever the flag says.
    auto again = picture("my-abc", "7", true);
    // With the flag now true a fetch would have returned a /p/ address. The old bytes show that
    // the flag is no part of the cache key.
    EXPECT_EQ(testcom::bytes_of(again), "jpeg:/my/picture/my-abc?v=7");
    EXPECT_EQ(svc.request_count(), 1u);

    // An empty file is a hit too.
    support::write_file(cache() / "my-e-1", "");
    auto empty = picture("my-e", "1");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(testcom::bytes_of(empty), "");
    EXPECT_EQ(svc.request_count(), 1u);
    EXPECT_EQ(svc.requests()[0].header("authorization"), "Bearer tok");
}

TEST_F(Pictures, AFailedFetchKeepsTheCache) {
    support::write_file(cache() / "my-abc-3", "old3");
    serve([](const HttpRequest&) { return HttpResponse::json(500, R"({"message":"Down."})"); });
    // Older versions may go only once the new picture has arrived; a failed fetch for version 4
    // leaves version 3 in place.
    EXPECT_EQ(err(picture("my-abc", "4", false)), "server: Down.");
    EXPECT_EQ(cached(), std::vector<std::string>{"my-abc-3"});
    serve([](const HttpRequest&) { return HttpResponse::text(202, ""); });
    EXPECT_EQ(err(picture("my-abc", "4", true)), "not_found: No picture.");
    EXPECT_EQ(cached(), std::vector<std::string>{"my-abc-3"});
}

TEST_F(Pictures, TheSourceFollowsTheFlagThenTheLibrary) {
    add_community("my-com");
    auto pub = picture("my-com", "2");
    EXPECT_EQ(testcom::bytes_of(pub), "jpeg:/p/my-com/picture.jpg?v=2");
    EXPECT_EQ(svc.requests().back().header("authorization"), "");

    // An explicit false wins over the library, where this voice is marked as a community one.
    auto own = picture("my-com", "3", false);
    EXPECT_EQ(testcom::bytes_of(own), "jpeg:/my/picture/my-com?v=3");

    auto flagged = picture("my-unknown", "1", true);
    EXPECT_EQ(testcom::bytes_of(flagged), "jpeg:/p/my-unknown/picture.jpg?v=1");

    sign_out();
    // Neither a flag nor a library entry makes this voice public, so its own picture is wanted,
    // and that needs a sign-in. The refusal sends nothing: the count stays at three.
    EXPECT_EQ(err(picture("my-other", "1")), "sign_in: Sign in to make your own voices.");
    EXPECT_EQ(svc.request_count(), 3u);
}

// A write that breaks off (here: the file-size limit) must not leave a short picture where the
// next call would take it for a hit.
TEST_F(Pictures, ABrokenCacheWriteIsNeverServed) {
    const std::string full(64 * 1024, 'J');
    serve([&](const HttpRequest&) { return HttpResponse::text(200, full); });
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit drops, so it can be raised again without privileges. The 65536-byte
    // picture breaks off at 1000 bytes.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto first = picture("my-big", "1", false);
    // The limit is restored before the answer is checked, because a failed ASSERT returns at once
    // and would leave it on for later tests.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(testcom::bytes_of(first), full);

    auto second = picture("my-big", "1", false);
    EXPECT_EQ(testcom::bytes_of(second), full);
    // Two requests mean the first call left nothing that counts as a hit.
    EXPECT_EQ(svc.request_count(), 2u);
    EXPECT_EQ(support::read_file(cache() / "my-big-1"), full);
}

TEST_F(Pictures, JobPicturesAreNotCached) {
    auto a = run_json("custom_picture", Json{{"job", ""}});
    ASSERT_TRUE(a.ok) << err(a);
    EXPECT_EQ(testcom::bytes_of(a), "jpeg:/custom//picture.jpg");
    run_json("custom_picture", Json{{"job", "J7"}});
    EXPECT_EQ(svc.request_count(), 2u);
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_EQ(svc.requests()[1].header("authorization"), "Bearer tok");
}

} // namespace
