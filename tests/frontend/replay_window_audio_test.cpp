// The real program records its main window while usage statistics are on, and the batches
// reach the replay ingest (a loopback server here) through the back end: numbered, gzip,
// with the installation's id, and without the sound devices' names, home-folder user names
// or e-mail addresses that the page showed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<support::HttpRequest> replays(const support::HttpServer& ingest) {
    std::vector<support::HttpRequest> out;
    for (auto& r : ingest.requests())
        if (r.path.ends_with("/ingest/replay/")) out.push_back(r);
    return out;
}

// The body unpacked by the system's gzip, as the ingest would.
std::string gunzip(const std::string& body, const fs::path& dir) {
    fs::path file = dir / "batch.gz";
    std::ofstream(file, std::ios::binary) << body;
    std::string cmd = "gzip -dc < '" + file.string() + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(ReplayWindow, BatchesReachTheIngestScrubbed) {
    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.null_sink("studio", "Studio Monitors");
    pulse.null_sink("mouth", "Mouth");
    pulse.remap_source("yeti", "mouth.monitor", "Yeti Stereo Microphone");

    support::HttpServer ingest(
        [](const support::HttpRequest&) { return support::HttpResponse::json(200, "{}"); });
    support::ProgramWindow app({.env = {{"BRINDLECAST_WEB_BASE", ingest.url()}}});
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    ASSERT_TRUE(app.wait_until("document.body.innerHTML.includes('Yeti Stereo Microphone')"))
        << "the page never showed the microphone";
    app.run("const p = document.createElement('p');"
            "p.textContent = 'Saved to /home/alice/Music, ask a.b@example.com';"
            "document.querySelector('main').append(p);");

    // The first batch goes out 10 s after recording starts.
    for (int i = 0; i < 600 && replays(ingest).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = replays(ingest);
    ASSERT_FALSE(got.empty()) << app.output();
    const auto& first = got.front();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.header("x-seq"), "0");
    EXPECT_EQ(first.header("x-enc"), "gzip");
    EXPECT_EQ(first.header("x-first-launch"), "1");
    EXPECT_EQ(first.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(std::regex_match(
        first.header("x-session"),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first.header("x-session");
    EXPECT_FALSE(first.header("x-install").empty());
    ASSERT_GE(first.body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(first.body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(first.body[1]), 0x8b);

    std::string text = gunzip(first.body, app.root());
    ASSERT_TRUE(text.starts_with("[{")) << text.substr(0, 200);
    EXPECT_NE(text.find("\"type\":2"), std::string::npos) << "no full snapshot";
    for (const char* secret :
         {"Yeti Stereo Microphone", "Studio Monitors", "alice", "a.b@example.com"})
        EXPECT_EQ(text.find(secret), std::string::npos) << "the batch carries " << secret;
    EXPECT_NE(text.find("<device>"), std::string::npos);
    EXPECT_NE(text.find("/home/<user>/Music"), std::string::npos);
}

} // namespace
