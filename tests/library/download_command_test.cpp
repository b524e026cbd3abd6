/*
 * Runs whole voice downloads against a local test server and checks what the rest of the program
 * gets to see: progress events, usage events, the reloaded installed list and the remembered last
 * failure. Answers queued with push are used up first, then the files from serve_public are sent.
 * The recorder collects what the library emits, and its hook can hold a download still halfway.
 * The last test goes through the command table instead, so it registers the commands before the
 * first call.
 */
#include "app/commands.hpp"
#include "library/commands.hpp"
#include "library/downloads.hpp"
#include "tests/library/net_fixture.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

using namespace library;
using testlib::FileSpec;
using testlib::write_file;
namespace pj = platform::json;

// Two files of 400000 and 20000 bytes, so total() is 420000: large enough to cut short, yet under
// one megabyte.
struct DownloadCommand : testlib::Net {
    std::vector<FileSpec> files = {{"model.onnx", testlib::pattern(400000, 5)},
                                   {"sample.wav", testlib::pattern(20000, 6)}};
    uint64_t total() { return files[0].bytes.size() + files[1].bytes.size(); }
    std::vector<std::string> usage_names() {
        std::vector<std::string> out;
        for (auto& u : rec.usage_events())
            out.push_back(u.name);
        return out;
    }
};

TEST_F(DownloadCommand, EventsInOrderOnSuccessAfterTwoRetries) {
    auto lib = make({testlib::voice_record("v", files)});
    serve_public("v", files);
    // Two queued answers spoil the first two attempts; the third gets the real file. The cut after
    // 1000 bytes has a different error code than the 503, so the two retry events can be told
    // apart.
    svc.push("/v/v/model.onnx", support::HttpResponse::text(503, ""));
    svc.push("/v/v/model.onnx", [&](const support::HttpRequest& r) {
        auto resp = support::VoiceService::serve(r, files[0].bytes);
        resp.truncate_at = 1000;
        return resp;
    });
    auto r = download_voice(lib, "v", std::nullopt);
    ASSERT_TRUE(r) << r.error().message;

    auto events = rec.sent_events();
    // Five is the least possible: the report at 0, two retries, the report at the full size and
    // voices_changed. Reports in between depend on timing and are not counted.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(pj::dump(events.front().payload),
              R"({"id":"v","downloaded":0,"total":)" + std::to_string(total()) + "}");
    std::vector<std::string> retries;
    for (auto& e : events)
        if (e.name == "voice_download_retry") retries.push_back(pj::dump(e.payload));
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(
        retries[0],
        R"({"id":"v","attempt":2,"of":4,"code":"server","message":"The voice server is busy or having trouble (HTTP 503)."})");
    // rfind with position 0 can match only at the start, so this is a prefix test. The text inside
    // the last brackets comes from the transfer layer and is left open.
    EXPECT_EQ(
        retries[1].rfind(
            R"({"id":"v","attempt":3,"of":4,"code":"network","message":"The connection dropped in the middle of the download. ()",
            0),
        0u)
        << retries[1];
    EXPECT_EQ(events.back().name, "voices_changed");
    // voices_changed comes last, so the final progress report, 420000 of 420000, is the one before
    // it.
    auto& last = events[events.size() - 2];
    EXPECT_EQ(last.name, "voice_download");
    EXPECT_EQ(pj::dump(last.payload), R"({"id":"v","downloaded":)" + std::to_string(total()) +
                                          R"(,"total":)" + std::to_string(total()) + "}");
    for (auto& e : events)
        EXPECT_TRUE(e.name == "voice_download" || e.name == "voice_download_retry" ||
                    e.name == "voices_changed");
    EXPECT_EQ(rec.ids(), (std::vector<std::string>{"v"})) << "the installed list was reloaded";
    auto usage = rec.usage_events();
    ASSERT_EQ(usage_names(),
              (std::vector<std::string>{"voice_download_started", "voice_download_finished"}));
    // The size is in whole megabytes: 420000 bytes give 0 here, while the disk-full message rounds
    // up.
    EXPECT_EQ(pj::dump(usage[0].payload), R"({"size_mb":0,"voice":"v"})");
    EXPECT_EQ(usage[1].payload["retries"], 2);
    EXPECT_EQ(usage[1].payload["size_mb"], 0);
    EXPECT_TRUE(usage[1].payload.contains("seconds"));
    EXPECT_TRUE(downloads()->running.empty());
}

TEST_F(DownloadCommand, BusyUntilTheCancelledCallReturns) {
    auto lib = make({testlib::voice_record("v", files)});
    serve_public("v", files);
    // The worker stops inside its first progress report until release is set, so the calls below
    // surely meet a running download. The recorder runs on_emit without its lock, so the waiting
    // worker doesn't block the other thread's use of it.
    std::promise<void> entered, release;
    auto release_f = release.get_future().share();
    bool first = true;
    rec.on_emit = [&](const std::string& e, const Json&) {
        if (e == "voice_download" && first) {
            // Without this flag a later report would call set_value again, and a promise throws on
            // the second call.
            first = false;
            entered.set_value();
            release_f.wait();
        }
    };
    std::expected<void, DownloadFailure> result;
    std::thread t([&] { result = download_voice(lib, "v", std::nullopt); });
    entered.get_future().wait();
    auto busy = download_voice(lib, "v", std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(pj::dump(busy.error().to_json()),
              R"({"code":"busy","message":"Already downloading."})");
    // Cancelling only asks the download to stop. The voice stays busy until the worker's call has
    // returned, because its staging folder is in use until then.
    cancel_download("v");
    EXPECT_EQ(download_voice(lib, "v", std::nullopt).error().code, "busy");
    cancel_download("other"); // not downloading: nothing happens
    // The worker must be let go before the join, or both threads would wait for ever. The result
    // is read only after the join.
    release.set_value();
    t.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(pj::dump(result.error().to_json()),
              R"({"code":"cancelled","message":"Download cancelled."})");
    EXPECT_FALSE(std::filesystem::exists(voices() / ".v.part"));
    EXPECT_FALSE(std::filesystem::exists(voices() / "v"));
    EXPECT_EQ(usage_names(),
              (std::vector<std::string>{"voice_download_started", "voice_download_cancelled"}));
    EXPECT_FALSE(last_download_failure()) << "a cancel is no failure";
    for (auto& e : rec.event_names())
        EXPECT_NE(e, "voices_changed");
    // Once the call returned, the voice can be downloaded again.
    ASSERT_TRUE(download_voice(lib, "v", std::nullopt));
}

TEST_F(DownloadCommand, FailuresAreRecordedUntilTheSameVoiceSucceeds) {
    auto lib = make({testlib::voice_record("v", files), testlib::voice_record("y", files)});
    serve_public("v", files);
    serve_public("y", files);
    auto unknown = download_voice(lib, "nope", std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "unavailable");
    EXPECT_TRUE(rec.event_names().empty()) << "no progress for an unknown voice";
    auto usage = rec.usage_events();
    // An unknown id still counts as a started and then a failed download, though nothing was
    // requested.
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(pj::dump(usage[0].payload), R"({"size_mb":0,"voice":"nope"})");
    EXPECT_EQ(usage[1].name, "voice_download_failed");
    EXPECT_EQ(usage[1].payload["error_code"], "unavailable");
    EXPECT_EQ(usage[1].payload["error"], "That voice isn't available.");
    auto rec1 = last_download_failure();
    ASSERT_TRUE(rec1);
    EXPECT_EQ(
        pj::dump(*rec1),
        R"({"voice_id":"nope","error_code":"unavailable","message":"That voice isn't available.","retries":0,"bytes_done":0,"total":0,"seconds":0,"app_version":"0.1.56"})");

    // One answer is enough, since a 410 is not retried. It hits the second file, when model.onnx
    // has already come in.
    svc.push("/v/v/sample.wav", support::HttpResponse::text(410, ""));
    auto gone = download_voice(lib, "v", std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "http_410");
    auto rec2 = last_download_failure();
    EXPECT_EQ((*rec2)["voice_id"], "v");
    // The last progress reported: the throttle let the first report of the first file through.
    EXPECT_GT((*rec2)["bytes_done"].get<uint64_t>(), 0u);
    // sample.wav delivered nothing, so the count can't exceed the 400000 bytes of the first file.
    EXPECT_LE((*rec2)["bytes_done"].get<uint64_t>(), files[0].bytes.size());
    EXPECT_EQ((*rec2)["total"], total());

    // The remembered failure belongs to one voice: the success of y leaves it, the success of v
    // clears it.
    ASSERT_TRUE(download_voice(lib, "y", std::nullopt));
    EXPECT_EQ((*last_download_failure())["voice_id"], "v") << "another voice's success keeps it";
    ASSERT_TRUE(download_voice(lib, "v", std::nullopt));
    EXPECT_FALSE(last_download_failure());
    EXPECT_EQ(download_voice(nullptr, "v", std::nullopt).error().code, "not_ready");
}

TEST_F(DownloadCommand, CommandsThroughTheTable) {
    // call_command looks the body up by name and runs it, so registration has to come first. The
    // calls before create_library expect that no library exists yet.
    library::register_commands(app::commands());
    auto call = testlib::call_command;
    auto nr = call("download_voice", Json{{"voiceId", "v"}});
    EXPECT_FALSE(nr.ok);
    EXPECT_EQ(pj::dump(std::get<Json>(nr.value)),
              R"({"code":"not_ready","message":"Voices aren't ready yet."})");
    // voice_sample reports its error as a plain string, unlike download_voice with its object of
    // code and message.
    auto ns = call("voice_sample", Json{{"voiceId", "v"}});
    EXPECT_FALSE(ns.ok);
    EXPECT_EQ(std::get<Json>(ns.value), "no such voice");
    EXPECT_TRUE(call("cancel_download", Json{{"voiceId", "v"}}).ok);
    // A missing argument leaves the body as an exception, not as an answer with ok set to false.
    EXPECT_THROW(call("download_voice", Json::object()), app::ArgError);

    // create_library gets no list of voices, so the record for v has to be in this file
    // beforehand.
    write_file(voices() / "catalog.json",
               R"({"voices":[)" + testlib::voice_record("v", files, R"(,"sample":"sample.wav")") +
                   "]}");
    create_library(dir / "data", dir / "cache", svc.base(), "iid");
    serve_public("v", files);
    svc.put_file("/v/p/v/sample.wav", files[1].bytes);
    auto sample = call("voice_sample", Json{{"voiceId", "v"}});
    ASSERT_TRUE(sample.ok);
    // A sample is answered as raw bytes, not as JSON; a finished download answers with JSON null.
    auto& bytes = std::get<app::Bytes>(sample.value);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), files[1].bytes);
    auto done = call("download_voice", Json{{"voiceId", "v"}});
    ASSERT_TRUE(done.ok) << pj::dump(std::get<Json>(done.value));
    EXPECT_TRUE(std::get<Json>(done.value).is_null());
    // A download holds its caller until it ends, so it is marked Pool. Cancelling has to get
    // through meanwhile and is marked Now.
    EXPECT_EQ(app::lookup_command("download_voice")->run, app::Run::Pool);
    EXPECT_EQ(app::lookup_command("voice_sample")->run, app::Run::Pool);
    EXPECT_EQ(app::lookup_command("cancel_download")->run, app::Run::Now);
}
