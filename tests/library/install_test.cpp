/*
 * Tests the full installation of a voice: signing links, fetching each file into the staging
 * folder .v.part, retrying with growing waits, and putting the finished folder in place as v.
 * Queued answers make the server fail in a set order, and a replaced sleep and clock make waits
 * and link expiry testable without real time passing. Ordinary failures keep the staging folder
 * for the next attempt, while a cancel or a full disk removes it. In the failures tested here no
 * installed folder appears.
 */
#include "library/installed.hpp"
#include "tests/library/net_fixture.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

using namespace library;
using testlib::FileSpec;
using testlib::read_file;
using testlib::write_file;
namespace fs = std::filesystem;

namespace {

// Progress holds pairs of bytes done and total; retries hold the number of the failed attempt and
// its error code. Both add up over several installs until a test resets them.
struct Calls {
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::pair<uint32_t, std::string>> retries;
};

std::set<std::string> entries(const fs::path& p) {
    std::set<std::string> out;
    // With an error code a missing folder gives an empty set and no exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p, ec))
        out.insert(e.path().filename().string());
    return out;
}

} // namespace

struct Install : testlib::Net {
    // 300000 and 50000 bytes, 350000 in total. Several tests rely on model.onnx being fetched
    // first.
    std::vector<FileSpec> files = {{"model.onnx", testlib::pattern(300000, 3)},
                                   {"sample.wav", testlib::pattern(50000, 4)}};
    std::atomic<bool> cancel{false};
    Calls calls;
    // Returns only when the download has ended, so tests can read calls straight afterwards.
    std::expected<fs::path, DownloadError> install(const std::shared_ptr<Library>& lib,
                                                   const std::string& id = "v") {
        return lib->download(
            id, cancel, [&](uint64_t d, uint64_t t) { calls.progress.emplace_back(d, t); },
            [&](uint32_t a, const DownloadError& e) { calls.retries.emplace_back(a, e.code); });
    }
    std::string file_path(const std::string& name) { return "/v/v/" + name; }
    uint64_t total() { return files[0].bytes.size() + files[1].bytes.size(); }
};

TEST_F(Install, InterruptedTwiceResumesVerifiesAndInstalls) {
    auto rec_text = testlib::voice_record("v", files, R"(,"neural":{"phone":"p.onnx"})");
    auto lib = make({rec_text});
    serve_public("v", files);
    const std::string& model = files[0].bytes;
    // The first answer stops after 100,000 bytes, the second after 150,000 more.
    svc.push(file_path("model.onnx"), [&](const support::HttpRequest& r) {
        auto resp = support::VoiceService::serve(r, model);
        resp.truncate_at = 100000;
        return resp;
    });
    svc.push(file_path("model.onnx"), [&](const support::HttpRequest& r) {
        auto resp = support::VoiceService::serve(r, model);
        // The limit counts the bytes of this answer, which starts at 100000, so the file ends at
        // 250000. That is where the third request picks up.
        resp.truncate_at = 150000;
        return resp;
    });
    auto r = install(lib);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, voices() / "v");
    std::vector<std::string> ranges;
    for (auto& q : svc.requests_to(file_path("model.onnx")))
        ranges.push_back(q.header("range"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=100000-", "bytes=250000-"}));
    EXPECT_EQ(calls.retries,
              (std::vector<std::pair<uint32_t, std::string>>{{1, "network"}, {2, "network"}}));
    EXPECT_EQ(slept.load(), 4000) << "waits of 1 s and 3 s";
    EXPECT_EQ(entries(voices() / "v"),
              (std::set<std::string>{"model.onnx", "sample.wav", "voice.json"}));
    EXPECT_EQ(read_file(voices() / "v" / "model.onnx"), model);
    // The installed voice.json is written from the library's own record and is not one of the
    // downloaded files.
    EXPECT_EQ(read_file(voices() / "v" / "voice.json"), lib->find("v")->indented());
    EXPECT_FALSE(fs::exists(voices() / ".v.part"));
    EXPECT_EQ(calls.progress.front(), std::make_pair(uint64_t{0}, total()));
    EXPECT_EQ(calls.progress.back(), std::make_pair(total(), total()));
    auto installed = installed_voices(std::nullopt, lib);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].first.id, "v");
    // A field outside the basic ones has to survive the way through voice.json and back.
    EXPECT_EQ(installed[0].first.raw["neural"]["phone"], "p.onnx");
}

// Four attempts are made in all. The fourth failure is returned as the result, so there are only
// three retry calls and three waits.
TEST_F(Install, FourFailuresWithGrowingWaitsEndWithTheLastCode) {
    auto lib = make({testlib::voice_record("v", files)});
    serve_public("v", files);
    support::HttpResponse dropped;
    dropped.drop = true;
    svc.push(file_path("model.onnx"), support::HttpResponse::text(503, "busy"));
    svc.push(file_path("model.onnx"), dropped);
    svc.push(file_path("model.onnx"), support::HttpResponse::text(429, "slow"));
    svc.push(file_path("model.onnx"),
             support::HttpResponse::text(200, files[0].bytes.substr(0, 10)));
    auto r = install(lib);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "incomplete");
    EXPECT_EQ(calls.retries, (std::vector<std::pair<uint32_t, std::string>>{
                                 {1, "server"}, {2, "network"}, {3, "server"}}));
    EXPECT_EQ(slept.load(), 13000) << "1 s, 3 s and 9 s";
    // 13000 ms in steps of 100 ms. The short steps let a cancel end a long wait early.
    EXPECT_EQ(sleeps.size(), 130u) << "in steps of 100 ms";
    EXPECT_FALSE(fs::exists(voices() / "v"));
    EXPECT_TRUE(fs::exists(voices() / ".v.part" / "model.onnx")) << "kept for the next try";
}

TEST_F(Install, HashMismatchLeavesNothingInstalled) {
    auto lib = make({testlib::voice_record("v", files)});
    serve_public("v", files);
    std::string bad = files[1].bytes;
    // Flipping one bit keeps the size, so only the checksum can catch it.
    bad[7] ^= 1;
    // One bad copy for each of the four attempts; the second install below then gets the good
    // file.
    for (int i = 0; i < 4; ++i)
        svc.push(file_path("sample.wav"), support::HttpResponse::text(200, bad));
    auto r = install(lib);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "hash_mismatch");
    EXPECT_EQ(r.error().message,
              "sample.wav didn't download correctly (its checksum doesn't match).");
    EXPECT_EQ(calls.retries.size(), 3u);
    EXPECT_FALSE(fs::exists(voices() / "v"));
    // The damaged file is gone and the finished one stays, so the next install has only sample.wav
    // left to fetch.
    EXPECT_EQ(entries(voices() / ".v.part"), (std::set<std::string>{"model.onnx"}));
    // The next install resumes from the staging folder: the finished file is not fetched again.
    size_t before = svc.requests_to(file_path("model.onnx")).size();
    calls = {};
    ASSERT_TRUE(install(lib));
    EXPECT_EQ(svc.requests_to(file_path("model.onnx")).size(), before);
}

TEST_F(Install, ForbiddenSignedLinksAreSignedAgainTwice) {
    auto lib = make({testlib::voice_record("v", files)});
    int64_t now = 1800000000;
    library::Options o = options();
    // The clock stands still, so links signed for 3600 seconds never run out by themselves. The
    // renewals here come from the 403 alone.
    o.unix_now = [&] { return now; };
    lib = make({testlib::voice_record("v", files)}, o);
    svc.set_sign([&](const support::HttpRequest&) {
        return support::HttpResponse::json(
            200,
            R"({"files":[{"name":"model.onnx","url":"/s/m"},{"name":"sample.wav","url":"/s/w"}],"exp":)" +
                std::to_string(now + 3600) + "}");
    });
    svc.put_file("/s/w", files[1].bytes);
    for (int i = 0; i < 3; ++i)
        svc.push("/s/m", support::HttpResponse::text(403, "expired"));
    auto r = install(lib);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "http_403");
    // One signing at the start and two renewals, each followed by another 403. Renewing is no
    // retry: it waits for nothing and isn't reported.
    EXPECT_EQ(svc.requests_to("/v/sign").size(), 3u);
    EXPECT_EQ(svc.requests_to("/s/m").size(), 3u);
    EXPECT_TRUE(calls.retries.empty());
    EXPECT_EQ(slept.load(), 0);

    // Public paths (no expiry): a 403 fails at once.
    svc.set_sign([](const support::HttpRequest&) { return support::HttpResponse::text(404, ""); });
    // Without signing the library uses the public paths. There is no link to renew there, so the
    // first 403 is final.
    lib->set_signing(Signing::Unavailable);
    svc.push(file_path("model.onnx"), support::HttpResponse::text(403, "no"));
    r = install(lib);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "http_403");
    EXPECT_EQ(svc.requests_to(file_path("model.onnx")).size(), 1u);
}

TEST_F(Install, LinksCloseToExpiryAreSignedAgainBeforeTheNextFile) {
    int64_t now = 1800000000;
    library::Options o = options();
    o.unix_now = [&] { return now; };
    // With 100 seconds left the links are renewed before the second file, giving two signings;
    // with 3600 left the first signing serves both. The exact limit lies somewhere between and is
    // not fixed here.
    for (int64_t left : {100, 3600}) {
        auto lib = make({testlib::voice_record("v", files)}, o);
        // The server's list of requests runs on through both rounds, so only the difference
        // counts.
        size_t before = svc.requests_to("/v/sign").size();
        // Replaced in each round, because the function refers to the loop's own left.
        svc.set_sign([&](const support::HttpRequest&) {
            return support::HttpResponse::json(
                200,
                R"({"files":[{"name":"model.onnx","url":"/s/m"},{"name":"sample.wav","url":"/s/w"}],"exp":)" +
                    std::to_string(now + left) + "}");
        });
        svc.put_file("/s/m", files[0].bytes);
        svc.put_file("/s/w", files[1].bytes);
        ASSERT_TRUE(install(lib));
        EXPECT_EQ(svc.requests_to("/v/sign").size() - before, left == 100 ? 2u : 1u) << left;
        // Lets the second round start without an installed voice.
        fs::remove_all(voices() / "v");
    }
}

TEST_F(Install, CancelDuringTheLongWaitRemovesTheStagingFolder) {
    auto lib = make({testlib::voice_record("v", files)});
    for (int i = 0; i < 3; ++i)
        svc.push(file_path("model.onnx"), support::HttpResponse::text(500, ""));
    long cancelled_at = -1;
    on_sleep = [&] {
        // The waits of 1 s and 3 s are over, and this is the middle of the third wait of 9 s. The
        // flag has to be checked after each step, or slept would go on past 8500.
        if (slept.load() == 4000 + 4500) {
            cancel = true;
            cancelled_at = slept.load();
        }
    };
    auto r = install(lib);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_EQ(slept.load(), cancelled_at) << "no further 100 ms step once cancelled";
    EXPECT_FALSE(fs::exists(voices() / ".v.part"));
    EXPECT_FALSE(fs::exists(voices() / "v"));
}

TEST_F(Install, CancelWhileFetchingRemovesTheStagingFolder) {
    auto lib = make({testlib::voice_record("v", files)});
    serve_public("v", files);
    auto slow = support::VoiceService::serve({}, files[0].bytes);
    slow.pause_at = 70000;
    slow.pause_for = std::chrono::milliseconds(1500);
    svc.push(file_path("model.onnx"), slow);
    // Called directly, because the progress callback itself has to cancel. The first report is 0
    // bytes, sent before any data, so it is passed over and the cancel falls in the middle of the
    // file.
    auto r = lib->download("v", cancel,
                           [&](uint64_t d, uint64_t) {
                               if (d > 0) cancel = true;
                           },
                           {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_FALSE(fs::exists(voices() / ".v.part"));
    EXPECT_FALSE(fs::exists(voices() / "v"));
}

TEST_F(Install, FullDiskIsNotRetriedAndInstallsNothing) {
    // The folder has to exist to be mounted on. Mounting needs special rights, so the test is
    // skipped where it is refused.
    fs::create_directories(voices());
    if (::mount("tmpfs", voices().c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    // Unmounts on the early returns of failed assertions too. MNT_DETACH works even while files
    // there are still open.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{voices()};
    auto lib = make({testlib::voice_record("v", files)});
    serve_public("v", files);
    auto r = install(lib);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "disk_full");
    // The total must be over the 128k of the disk to fill it, and at most 1000000 for the message
    // to say 1 MB. 350000 fits both.
    ASSERT_GT(total(), 300000u);
    ASSERT_LE(total(), 1000000u);
    EXPECT_EQ(r.error().message,
              "There isn't enough free disk space for this voice (it needs about 1 MB).");
    EXPECT_TRUE(calls.retries.empty());
    EXPECT_FALSE(fs::exists(voices() / "v"));
    // The partial file would keep the disk full: the staging folder goes with it.
    EXPECT_FALSE(fs::exists(voices() / ".v.part"));
    EXPECT_GT(fs::space(voices()).available, 100000u) << "the room is free again";
}

TEST_F(Install, IdsAndFileNamesThatCouldLeaveTheFolderAreRefused) {
    for (const char* id : {"a.b", "a/b", "../x", ""}) {
        // The catalogue is empty, so bad_id shows that the id is checked before the voice is
        // looked up. A well-formed unknown id gives unavailable instead.
        auto lib = make({});
        auto r = install(lib, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "bad_id") << id;
        EXPECT_EQ(r.error().message, "bad voice id");
    }
    auto unknown = install(make({}), "nope");
    EXPECT_EQ(unknown.error().code, "unavailable");
    EXPECT_EQ(unknown.error().message, "That voice isn't available.");
    EXPECT_FALSE(fs::exists(voices() / ".nope.part"));
    for (const char* name : {"..", ".", ".hidden", "a/b", "../../x", "a\\b"}) {
        // The bad name comes after a good one: still nothing is made or fetched.
        auto lib = make({testlib::voice_record("w", {{"model.bin", "abc"}, {name, "x"}})});
        auto r = install(lib, "w");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code, "bad_id") << name;
        EXPECT_FALSE(fs::exists(voices() / ".w.part")) << name;
        EXPECT_FALSE(fs::exists(voices() / "w")) << name;
    }
    // Not even a signing request was sent, so ids and file names are checked before any network
    // use.
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(Install, StagingIsPrunedAndAnOlderFolderReplacedWhole) {
    auto lib = make({testlib::voice_record("v", files)});
    serve_public("v", files);
    // The staging folder holds one file that isn't in the record and a usable beginning of one
    // that is. The first must not end up in the installed voice, the second is resumed at 1234.
    write_file(voices() / ".v.part" / "stray.tmp", "x");
    write_file(voices() / ".v.part" / "model.onnx", files[0].bytes.substr(0, 1234));
    // The old folder is replaced as a whole. Copying over it would leave old-model.onnx beside the
    // new files.
    write_file(voices() / "v" / "old-model.onnx", "old");
    write_file(voices() / "v" / "voice.json", "{}");
    ASSERT_TRUE(install(lib));
    EXPECT_EQ(svc.requests_to(file_path("model.onnx")).at(0).header("range"), "bytes=1234-");
    EXPECT_EQ(entries(voices() / "v"),
              (std::set<std::string>{"model.onnx", "sample.wav", "voice.json"}));
}

TEST_F(Install, VoiceWithoutFilesAndTheProgressThrottle) {
    auto lib = make({testlib::voice_record("empty", {})});
    ASSERT_TRUE(install(lib, "empty"));
    EXPECT_EQ(entries(voices() / "empty"), (std::set<std::string>{"voice.json"}));
    // The reports at the start and at the end are sent even when there is nothing to fetch.
    EXPECT_EQ(calls.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0, 0}}));

    // A clock that never moves lets only the first throttled report through.
    library::Options o = options();
    auto frozen = std::chrono::steady_clock::now();
    o.steady_now = [frozen] { return frozen; };
    lib = make({testlib::voice_record("v", files)}, o);
    serve_public("v", files);
    // The two reports of the empty voice would otherwise be counted below.
    calls = {};
    ASSERT_TRUE(install(lib));
    // The first and the last report don't go through the throttle, so together with the single one
    // it lets pass there are three.
    ASSERT_EQ(calls.progress.size(), 3u);
    EXPECT_EQ(calls.progress[0], std::make_pair(uint64_t{0}, total()));
    EXPECT_GT(calls.progress[1].first, 0u);
    EXPECT_EQ(calls.progress[2], std::make_pair(total(), total()));
}
