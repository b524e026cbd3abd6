/*
 * Tests fetching a single file into a given path: checking what is already there, resuming,
 * starting over, and what stays on disk after a failure. The fixture serves one good file at /v/f,
 * tests queue bad answers in front of it, and run() returns the result together with the progress
 * reports. The common rule is that bytes which may be a good beginning are kept for the next
 * attempt, while a file known to be wrong is deleted.
 */
#include "tests/library/net_fixture.hpp"

#include <gtest/gtest.h>

using namespace library;
using testlib::read_file;
using testlib::write_file;
using Fetch = testlib::Net;

namespace {

struct Outcome {
    // The error is kept next to the reports, so a test can compare the last count with the file on
    // disk.
    std::expected<void, DownloadError> result;
    std::vector<uint64_t> progress;
};

} // namespace

struct FetchTable : Fetch {
    std::string bytes = testlib::pattern(200000, 7);
    RemoteFile file{"a.bin", bytes.size(), support::sha256_hex(bytes)};
    std::shared_ptr<Library> lib;
    std::filesystem::path dest;
    void SetUp() override {
        // The server, the folder and make() come from the base fixture, so its setup has to run
        // first.
        Fetch::SetUp();
        lib = make({});
        dest = dir / "stage" / "a.bin";
        std::filesystem::create_directories(dest.parent_path());
        svc.put_file("/v/f", bytes);
    }
    Outcome run(const RemoteFile& f, std::atomic<bool>* cancel = nullptr,
                std::function<void(uint64_t)> also = {}) {
        Outcome r;
        // Stands in when a test passes no cancel flag, and is never set.
        std::atomic<bool> no{false};
        r.result = lib->fetch(svc.base() + "/f", f, dest, cancel ? *cancel : no, [&](uint64_t n) {
            r.progress.push_back(n);
            // Called after the count is stored, so a hook that cancels still finds its own report
            // as the last one.
            if (also) also(n);
        });
        return r;
    }
    Outcome run() { return run(file); }
};

TEST_F(FetchTable, CompleteFileIsOnlyVerified) {
    // The size already fits, so the file is hashed and reported once as complete, with no request.
    write_file(dest, bytes);
    auto r = run();
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.progress, std::vector<uint64_t>{bytes.size()});
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(FetchTable, DamagedOrOversizedFilesAreFetchedAgainFromZero) {
    // The first has the right size but one wrong byte, so only the hash gives it away; the second
    // is too long to be a beginning. An empty range header shows that neither was resumed.
    for (std::string existing : {std::string(bytes).replace(5, 1, "?"), bytes + "extra"}) {
        write_file(dest, existing);
        auto r = run();
        ASSERT_TRUE(r.result) << r.result.error().message;
        EXPECT_EQ(read_file(dest), bytes);
        EXPECT_EQ(svc.requests().back().header("range"), "");
    }
}

TEST_F(FetchTable, PartialFileResumesWithRange) {
    write_file(dest, bytes.substr(0, 1000));
    auto r = run();
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(svc.requests().at(0).header("range"), "bytes=1000-");
    ASSERT_FALSE(r.progress.empty());
    // The resumed 1000 bytes are reported before new ones are added, so progress doesn't start
    // from 0.
    EXPECT_EQ(r.progress.front(), 1000u);
    EXPECT_EQ(r.progress.back(), bytes.size());
    EXPECT_EQ(read_file(dest), bytes);
}

// Many receive pieces and many hashing blocks, each block used again once hashed.
TEST_F(FetchTable, LargeFileIsWrittenAndVerifiedWhole) {
    // 3145745 bytes: the odd 17 at the end make the last block a short one.
    std::string big = testlib::pattern((3u << 20) + 17, 11);
    svc.put_file("/v/f", big);
    auto r = run(RemoteFile{"a.bin", big.size(), support::sha256_hex(big)});
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(read_file(dest), big);
    EXPECT_EQ(r.progress.back(), big.size());
}

// A 200 carries the file from its start. Appending it to the 1000 bytes on disk would give 201000
// bytes, so the old part must be dropped and the count begun again.
TEST_F(FetchTable, WholeAnswerToARangeRestartsTheFile) {
    write_file(dest, bytes.substr(0, 1000));
    auto whole = support::HttpResponse::text(200, bytes);
    svc.push("/v/f", whole);
    auto r = run();
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_FALSE(r.progress.empty());
    EXPECT_NE(r.progress.front(), 1000u) << "not reported as resumed";
    EXPECT_EQ(r.progress.back(), bytes.size()) << "counted again from 0";
    EXPECT_EQ(read_file(dest), bytes);
}

TEST_F(FetchTable, StatusAndBodyFailures) {
    auto resp = [&](int status, std::string body) {
        support::HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    auto cut = resp(200, bytes);
    cut.truncate_at = 5000; // the Content-Length promises more
    // size_after is looked at only when file_after is set. Short, cut and 410 cases keep their
    // bytes; too long, corrupt and 416 cases lose the file.
    struct Case {
        const char* what;
        std::string existing; // "" : none
        support::HttpResponse answer;
        std::string code;
        bool file_after;
        size_t size_after;
    } cases[] = {
        {"206 without range", "", resp(206, bytes), "http_206", false, 0},
        {"416 deletes", bytes.substr(0, 10), resp(416, ""), "range", false, 0},
        {"one byte short", "", resp(200, bytes.substr(0, bytes.size() - 1)), "incomplete", true,
         bytes.size() - 1},
        {"one byte long", "", resp(200, bytes + "x"), "too_large", false, 0},
        {"corrupt byte", "", resp(200, std::string(bytes).replace(100, 1, "#")), "hash_mismatch",
         false, 0},
        {"cut mid-body", "", cut, "network", true, 5000},
        {"410 keeps", bytes.substr(0, 10), resp(410, "gone"), "http_410", true, 10},
        {"503", "", resp(503, "busy"), "server", false, 0},
    };
    for (auto& c : cases) {
        // Some cases leave a file behind, which would turn the next case into a resume.
        std::filesystem::remove(dest);
        if (!c.existing.empty()) write_file(dest, c.existing);
        svc.push("/v/f", c.answer);
        auto r = run();
        ASSERT_FALSE(r.result) << c.what;
        EXPECT_EQ(r.result.error().code, c.code) << c.what << ": " << r.result.error().message;
        EXPECT_EQ(std::filesystem::exists(dest), c.file_after) << c.what;
        if (c.file_after) {
            EXPECT_EQ(std::filesystem::file_size(dest), c.size_after) << c.what;
        }
    }
    // The incomplete message counts the bytes.
    std::filesystem::remove(dest);
    // This answer is complete as HTTP, just shorter than the 200000 bytes expected, so it is
    // incomplete and not network as in the cut case.
    svc.push("/v/f", resp(200, bytes.substr(0, 10)));
    EXPECT_EQ(run().result.error().message,
              "The connection closed before a.bin finished (10 of 200000 bytes).");
}

TEST_F(FetchTable, EmptyFileNeedsNoRequestButExists) {
    RemoteFile empty{"e", 0, support::sha256_hex("")};
    auto r = run(empty);
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_TRUE(std::filesystem::exists(dest));
    EXPECT_EQ(std::filesystem::file_size(dest), 0u);
    // With a hash that doesn't fit, the empty file is not accepted unseen: one request is made and
    // the mismatch reported. The single request counted below belongs to this run.
    RemoteFile wrong{"e", 0, "00"};
    std::filesystem::remove(dest);
    svc.push("/v/f", support::HttpResponse::text(200, ""));
    auto w = run(wrong);
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error().code, "hash_mismatch");
    EXPECT_EQ(svc.requests().size(), 1u);
}

TEST_F(FetchTable, CancelWhileStreamingKeepsThePartialFile) {
    auto slow = support::VoiceService::serve({}, bytes);
    // The pause after 70000 bytes leaves time for the cancel to be seen while most of the body is
    // still to come.
    slow.pause_at = 70000;
    slow.pause_for = std::chrono::milliseconds(1500);
    svc.push("/v/f", slow);
    std::atomic<bool> cancel{false};
    auto r = run(file, &cancel, [&](uint64_t) { cancel = true; });
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().cancelled);
    ASSERT_TRUE(std::filesystem::exists(dest));
    // Only bytes already in the file may be reported, or a later resume would not match the
    // progress shown.
    EXPECT_EQ(std::filesystem::file_size(dest), r.progress.back());
    EXPECT_LT(r.progress.back(), bytes.size());
}

TEST_F(FetchTable, FullDiskIsDiskFull) {
    // On Linux a write to this device fails with ENOSPC, so no disk has to be filled.
    dest = "/dev/full";
    auto r = run();
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().code, "disk_full");
}
