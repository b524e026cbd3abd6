#include "library/downloads.hpp"
#include "library/installed.hpp"
#include "tests/library/net_fixture.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

using namespace library;
using testlib::FileSpec;
using testlib::write_file;
namespace fs = std::filesystem;

struct Samples : testlib::Net {
    std::string wav = testlib::pattern(30000, 9);
    std::string rec_text(const std::string& id, const std::string& more = "") {
        return testlib::voice_record(id, {{"m.onnx", "mm"}, {"s.wav", wav}},
                                     R"(,"sample":"s.wav")" + more);
    }
    std::string cache_name(const std::string& id, const std::string& bytes) {
        return id + "-" + support::sha256_hex(bytes).substr(0, 12) + ".wav";
    }
    std::vector<std::string> failures() {
        std::vector<std::string> out;
        for (auto& u : rec.usage_events())
            if (u.name == "voice_sample_failed")
                out.push_back(u.payload["source"].get<std::string>() + ": " +
                              u.payload["error"].get<std::string>() + " (" +
                              u.payload["voice"].get<std::string>() + ")");
        return out;
    }
};

TEST_F(Samples, InstalledVoiceReadsItsFolder) {
    write_file(dir / "res" / "robot" / "voice.json",
               testlib::voice_json("robot", "Robot", R"(,"sample":"hi.wav","effects":[])"));
    write_file(dir / "res" / "robot" / "hi.wav", "RIFF");
    write_file(
        dir / "res" / "sneaky" / "voice.json",
        testlib::voice_json("sneaky", "Sneaky", R"(,"sample":"../robot/hi.wav","effects":[])"));
    write_file(dir / "res" / "quiet" / "voice.json",
               testlib::voice_json("quiet", "Quiet", R"(,"effects":[])"));
    write_file(dir / "res" / "lost" / "voice.json",
               testlib::voice_json("lost", "Lost", R"(,"sample":"gone.wav","effects":[])"));
    reload_installed(dir / "res", nullptr);
    EXPECT_EQ(*voice_sample(nullptr, "robot"), "RIFF");
    EXPECT_EQ(voice_sample(nullptr, "sneaky").error(), "bad sample name");
    EXPECT_EQ(voice_sample(nullptr, "quiet").error(), "this voice has no sample");
    EXPECT_EQ(voice_sample(nullptr, "lost").error(), "No such file or directory");
    EXPECT_EQ(voice_sample(nullptr, "elsewhere").error(), "no such voice");
    EXPECT_EQ(failures(), (std::vector<std::string>{
                              "sample: bad sample name (sneaky)",
                              "sample: this voice has no sample (quiet)",
                              "sample: No such file or directory (lost)",
                              "sample: no such voice (elsewhere)",
                          }));
}

TEST_F(Samples, FetchedOnceThenServedFromTheCache) {
    auto lib = make({rec_text("v")});
    svc.put_file("/v/p/v/s.wav", wav);
    auto first = voice_sample(lib, "v");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, wav);
    EXPECT_TRUE(fs::exists(dir / "cache" / "samples" / cache_name("v", wav)));
    size_t n = svc.requests().size();
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(*voice_sample(lib, "v"), wav);
    EXPECT_EQ(svc.requests().size(), n) << "the second request is served from the cache";

    // A new digest in the catalogue is a new cache file.
    std::string wav2 = testlib::pattern(1000, 10);
    write_file(voices() / "catalog.json",
               R"({"voices":[)" +
                   testlib::voice_record("v", {{"s.wav", wav2}}, R"(,"sample":"s.wav")") + "]}");
    auto lib2 =
        std::make_shared<Library>(dir / "data", dir / "cache", svc.base(), "iid", options());
    svc.put_file("/v/p/v/s.wav", wav2);
    EXPECT_EQ(*voice_sample(lib2, "v"), wav2);
    EXPECT_TRUE(fs::exists(dir / "cache" / "samples" / cache_name("v", wav2)));
    EXPECT_EQ(svc.requests().size(), n + 1);
}

TEST_F(Samples, PlainPathAfterA404TurnsSigningOff) {
    auto lib = make({rec_text("v"), testlib::voice_record("w", {{"a.bin", "aa"}})});
    svc.put_file("/v/v/s.wav", wav);
    ASSERT_EQ(*voice_sample(lib, "v"), wav);
    EXPECT_EQ(lib->signing(), Signing::Unavailable);
    EXPECT_EQ(svc.requests_to("/v/p/v/s.wav").size(), 1u);
    // Downloads now go to public paths without asking the signing endpoint.
    auto links = lib->links(*lib->find("w"));
    ASSERT_TRUE(links);
    EXPECT_EQ(links->urls["a.bin"], svc.base() + "/w/a.bin");
    EXPECT_TRUE(svc.requests_to("/v/sign").empty());
}

TEST_F(Samples, FailuresAreTexts) {
    auto lib = make({rec_text("v"), rec_text("priv", R"(,"private":true)"),
                     testlib::voice_record("slash", {{"a/b.wav", "x"}}, R"(,"sample":"a/b.wav")"),
                     testlib::voice_record("dot", {{".wav", "x"}}, R"(,"sample":".wav")"),
                     testlib::voice_record("nosample", {{"a", "x"}}),
                     testlib::voice_record("unlisted", {{"a", "x"}}, R"(,"sample":"s.wav")")});
    EXPECT_EQ(voice_sample(lib, "priv").error(), "Sign in to download your own voices.");
    EXPECT_TRUE(svc.requests().empty());
    lib->set_signing(Signing::Unavailable);
    auto gone = voice_sample(lib, "v");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "s.wav isn't on the server. The voice may have been updated: restart "
                            "Brindlecast and try again.");
    EXPECT_EQ(svc.requests().size(), 1u) << "no second fetch from the plain path itself";
    EXPECT_EQ(voice_sample(lib, "slash").error(), "bad sample name");
    EXPECT_EQ(voice_sample(lib, "dot").error(), "bad sample name");
    EXPECT_EQ(voice_sample(lib, "nosample").error(), "this voice has no sample");
    EXPECT_EQ(voice_sample(lib, "unlisted").error(), "sample missing from catalog");
    EXPECT_EQ(voice_sample(lib, "a.b").error(), "bad voice id");
    EXPECT_EQ(voice_sample(lib, "unknown").error(), "no such voice");
    EXPECT_EQ(failures().size(), 8u);
}

TEST_F(Samples, PrivateVoiceUsesItsSignedLink) {
    auto lib = make({rec_text("priv", R"(,"private":true)")});
    lib->set_auth([] { return std::optional<std::string>("t"); });
    svc.set_sign([](const support::HttpRequest&) {
        return support::HttpResponse::json(
            200, R"({"files":[{"name":"s.wav","url":"/signed/s"}],"exp":0})");
    });
    svc.put_file("/signed/s", wav);
    EXPECT_EQ(*lib->sample("priv"), wav);
    EXPECT_EQ(svc.requests_to("/v/sign").at(0).header("authorization"), "Bearer t");
}

TEST_F(Samples, DownloadedVoiceAndConcurrentRequests) {
    auto lib = make({rec_text("v")});
    write_file(voices() / "v" / "s.wav", "local");
    EXPECT_EQ(*lib->sample("v"), "local");
    fs::remove_all(voices() / "v");

    std::promise<void> in_handler, release;
    auto release_f = release.get_future().share();
    svc.push("/v/p/v/s.wav", [&](const support::HttpRequest& r) {
        in_handler.set_value();
        release_f.wait();
        return support::VoiceService::serve(r, wav);
    });
    svc.put_file("/v/p/v/s.wav", wav);
    std::expected<std::string, std::string> a, b;
    std::thread ta([&] { a = lib->sample("v"); });
    in_handler.get_future().wait();
    std::thread tb([&] { b = lib->sample("v"); });
    release.set_value();
    ta.join();
    tb.join();
    EXPECT_EQ(*a, wav);
    EXPECT_EQ(*b, wav);
    EXPECT_EQ(svc.requests().size(), 1u) << "one fetch into the partial file";
}
