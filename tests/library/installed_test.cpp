#include "app/commands.hpp"
#include "library/commands.hpp"
#include "library/installed.hpp"
#include "tests/library/fixture.hpp"
#include "tests/support/deep.hpp"
#include "tests/support/voice_service.hpp"

#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

using namespace library;
using testlib::TempDir;
using testlib::voice_json;
using testlib::write_file;
namespace pj = platform::json;

namespace {

std::string rec(const std::string& id, const std::string& name, const std::string& more = "") {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","description":"d","color":"#123456","files":[{"name":"a.bin","size":3,"sha256":"x"},{"name":"s.wav","size":4,"sha256":"y"}])" +
           more + "}";
}

struct Installed_ : ::testing::Test {
    TempDir dir;
    testlib::Recorder rec_;
    std::filesystem::path res() { return dir / "res"; }
    std::filesystem::path voices() { return dir / "data" / "voices"; }
    void SetUp() override { rec_.install(); }
    std::shared_ptr<Library> make(const std::string& catalog, std::string base = "") {
        write_file(voices() / "catalog.json", catalog);
        return std::make_shared<Library>(dir / "data", dir / "cache", base, "iid");
    }
    std::vector<std::string> names(const library::Installed& l) {
        std::vector<std::string> out;
        for (auto& v : l)
            out.push_back(v.first.name);
        return out;
    }
};

} // namespace

TEST_F(Installed_, LoadVoicesSkipsHiddenBrokenAndRetiredEntries) {
    write_file(res() / "b" / "voice.json", voice_json("b", "b"));
    write_file(res() / "B" / "voice.json", voice_json("B", "B"));
    write_file(res() / "a1" / "voice.json", voice_json("a1", "a"));
    write_file(res() / "a2" / "voice.json", voice_json("a2", "a"));
    write_file(res() / "ab" / "voice.json", voice_json("ab", "ab"));
    write_file(res() / ".x.part" / "voice.json", voice_json("x", "x"));
    write_file(res() / "plain", "not a folder");
    std::filesystem::create_directories(res() / "empty");
    write_file(res() / "broken" / "voice.json", R"({"id":"broken"})");
    write_file(res() / "old" / "voice.json", voice_json("legacy-radio", "Old"));
    // Effect lists that would not build: the voice is skipped, not met on choosing it.
    write_file(res() / "flat" / "voice.json",
               voice_json("flat", "Flat", R"(,"effects":[["gain",3],{"type":"gain"}])"));
    write_file(
        res() / "swirl" / "voice.json",
        voice_json("swirl", "Swirl", "," + std::string("\n") + R"("effects":[["flanger",3]])"));
    auto list = load_voices(res());
    EXPECT_EQ(names(list), (std::vector<std::string>{"B", "a", "a", "ab", "b"}));
    std::set<std::string> logged;
    for (const auto& l : rec_.logs) {
        EXPECT_EQ(l.name, "background/voice_folder");
        logged.insert(l.payload.get<std::string>());
    }
    auto skipping = [&](const char* folder, const std::string& why) {
        return "skipping " + (res() / folder / "voice.json").string() + ": " + why;
    };
    EXPECT_EQ(logged, (std::set<std::string>{
                          skipping("broken", "missing field `name`"),
                          skipping("flat", "missing field `db` at line 1 column 100"),
                          skipping("swirl", "unknown variant `flanger`, expected one of `pitch`, "
                                            "`voice`, `wah`, `reverse`, `beeps`, `crackle`, "
                                            "`ring`, `filter`, `drive`, `crush`, `echo`, "
                                            "`reverb`, `vibrato`, `chorus`, `noise`, `gain` at "
                                            "line 2 column 21"),
                      }));
    EXPECT_EQ(list[3].second, res() / "ab");
    EXPECT_TRUE(load_voices(dir / "nowhere").empty());
}

TEST_F(Installed_, ADeeplyNestedVoiceFileIsSkippedWithItsLine) {
    for (std::size_t depth : support::DEEP_DEPTHS) {
        std::filesystem::remove_all(res());
        rec_.logs.clear();
        write_file(res() / "ok" / "voice.json", voice_json("ok", "Ok"));
        write_file(res() / "deep" / "voice.json",
                   voice_json("deep", "Deep", ",\n\"x\":" + support::nested(depth)));
        auto list = load_voices(res());
        EXPECT_EQ(names(list), (std::vector<std::string>{"Ok"})) << depth;
        ASSERT_EQ(rec_.logs.size(), 1u) << depth;
        EXPECT_EQ(rec_.logs[0].payload.get<std::string>(),
                  "skipping " + (res() / "deep" / "voice.json").string() +
                      ": nested too deeply at line 2, column 640");
    }
}

TEST_F(Installed_, DownloadedVoicesReplaceShippedOnesAndUnknownNamesareClassic) {
    write_file(res() / "robot" / "voice.json", voice_json("robot", "Robot", R"(,"effects":[])"));
    write_file(res() / "echo" / "voice.json", voice_json("echo", "Echo", R"(,"effects":[])"));
    auto lib = make(R"({"voices":[)" + rec("nova", "Nova") + "]}");
    write_file(voices() / "robot" / "voice.json", voice_json("robot", "Robot 2"));
    write_file(voices() / "old-nova" / "voice.json", voice_json("old-nova", "Nova"));
    write_file(voices() / "nova" / "voice.json", voice_json("nova", "Nova"));
    auto list = installed_voices(res(), lib);
    EXPECT_EQ(names(list), (std::vector<std::string>{"Echo", "Nova", "Nova (classic)", "Robot 2"}));
    EXPECT_EQ(list[3].second, voices() / "robot");
    EXPECT_EQ(names(installed_voices(res(), nullptr)), (std::vector<std::string>{"Echo", "Robot"}));
    EXPECT_TRUE(installed_voices(std::nullopt, nullptr).empty());
}

TEST_F(Installed_, ListVoicesOrderAndRecords) {
    write_file(
        res() / "robot" / "voice.json",
        voice_json("robot", "Robot", R"(,"sample":"s.wav","effects":[{"type":"gain","db":1}])"));
    write_file(res() / "nova" / "voice.json", voice_json("nova", "Nova", R"(,"genre":"Old")"));
    auto lib = make(R"({"voices":[)" + rec("nova", "Nova", R"(,"genre":"Cool","picture":"7")") +
                    "," + rec("zed", "Zed", R"(,"sample":"s.wav","picture":3)") + "," +
                    rec("legacy-studio", "Gone") + "]}");
    write_file(voices() / "mine.json", "[" + rec("zed", "Zed again") + "," +
                                           rec("mine1", "Mine", R"(,"category":"Yours")") + "]");
    lib = std::make_shared<Library>(dir / "data", dir / "cache", std::string(""), "iid");
    reload_installed(res(), lib);
    Json list = list_voices(lib);
    std::vector<std::string> got;
    for (auto& v : list)
        got.push_back(pj::dump(v));
    EXPECT_EQ(
        got,
        (std::vector<std::string>{
            R"({"id":"natural","name":"Your voice","description":"Unchanged. Use it to check your mic.","color":"#B8B4F0","ai":false,"hasSample":false,"category":"AI","genre":"","downloaded":true,"size":0,"picture":""})",
            R"({"id":"nova","name":"Nova","description":"d","color":"#112233","ai":true,"hasSample":false,"category":"AI","genre":"Cool","downloaded":true,"size":0,"picture":"7"})",
            R"({"id":"robot","name":"Robot","description":"d","color":"#112233","ai":false,"hasSample":true,"category":"Effects","genre":"","downloaded":true,"size":0,"picture":""})",
            R"({"id":"zed","name":"Zed","description":"d","color":"#123456","ai":true,"hasSample":true,"category":"AI","genre":"","downloaded":false,"size":7,"picture":""})",
            R"({"id":"mine1","name":"Mine","description":"d","color":"#123456","ai":true,"hasSample":false,"category":"Yours","genre":"","downloaded":false,"size":7,"picture":""})",
        }));
    // Without the library: the unchanged voice and the installed list alone.
    EXPECT_EQ(list_voices(nullptr).size(), 3u);
}

TEST_F(Installed_, ListedColoursAreSixHexDigitsOrEmpty) {
    const std::string leak = R"(#223344; background-image:url(http://127.0.0.1:9/leak))";
    write_file(res() / "robot" / "voice.json",
               R"({"id":"robot","name":"Robot","description":"d","color":")" + leak +
                   R"(","effects":[]})");
    write_file(voices() / "community.json",
               R"([{"id":"my-c","name":"C","description":"d","color":"#1122334","files":[]}])");
    auto lib = make(std::string(R"({"voices":[)") +
                    R"({"id":"nova","name":"N","description":"d","color":"#abc","files":[]},)" +
                    R"({"id":"zed","name":"Z","description":"d","color":"#A1b2C3","files":[]}]})");
    reload_installed(res(), lib);
    std::map<std::string, std::string> colors;
    for (auto& v : list_voices(lib))
        colors[v["id"].get<std::string>()] = v["color"].get<std::string>();
    EXPECT_EQ(colors, (std::map<std::string, std::string>{{"natural", "#B8B4F0"},
                                                          {"robot", ""},
                                                          {"nova", ""},
                                                          {"zed", "#A1b2C3"},
                                                          {"my-c", ""}}));
}

TEST_F(Installed_, RemoveVoiceRefusesTheRunningVoice) {
    auto lib = make(R"({"voices":[]})");
    write_file(voices() / "v1" / "voice.json", voice_json("v1", "V1"));
    write_file(voices() / "v2" / "voice.json", voice_json("v2", "V2"));
    reload_installed(std::nullopt, lib);
    rec_.session = "v1";
    auto busy = remove_voice(lib, "v1", std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Switch to another voice first.");
    EXPECT_TRUE(std::filesystem::exists(voices() / "v1" / "voice.json"));
    EXPECT_EQ(remove_voice(lib, "a/b", std::nullopt).error(), "bad voice id");
    EXPECT_EQ(remove_voice(nullptr, "v2", std::nullopt).error(), "Voices aren't ready yet.");
    EXPECT_TRUE(rec_.event_names().empty());
    ASSERT_TRUE(remove_voice(lib, "v2", std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(voices() / "v2"));
    EXPECT_EQ(rec_.ids(), (std::vector<std::string>{"v1"}));
    EXPECT_EQ(rec_.event_names(), (std::vector<std::string>{"voices_changed"}));
    EXPECT_EQ(remove_voice(lib, "v2", std::nullopt).error(), "No such file or directory");
}

TEST_F(Installed_, AddCommunityVoiceAddsOnce) {
    auto lib = make(R"({"voices":[]})");
    auto text = add_community_voice(lib, Json("{\"id\":\"my-a\"}"), std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().rfind("That voice's details are broken: invalid type: string", 0), 0u)
        << text.error();
    EXPECT_EQ(add_community_voice(lib, Json::object(), std::nullopt).error(),
              "That voice's details are broken: missing field `id`");
    EXPECT_FALSE(*add_community_voice(lib, pj::parse_or_throw(rec("x", "X")), std::nullopt));
    EXPECT_TRUE(rec_.event_names().empty());
    Json v = pj::parse_or_throw(rec("my-a", "A"));
    EXPECT_TRUE(*add_community_voice(lib, v, std::nullopt));
    EXPECT_FALSE(*add_community_voice(lib, v, std::nullopt));
    EXPECT_EQ(rec_.event_names(), (std::vector<std::string>{"voices_changed"}));
    int listed = 0;
    for (auto& e : list_voices(lib))
        listed += e["id"] == "my-a";
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(add_community_voice(nullptr, v, std::nullopt).error(), "Voices aren't ready yet.");
}

TEST_F(Installed_, RefreshMyVoicesSendsAnEventOnlyOnChange) {
    support::VoiceService svc;
    auto lib = make(R"({"voices":[]})", svc.base());
    lib->set_auth([] { return std::optional<std::string>("t"); });
    svc.set_mine(support::HttpResponse::json(200, R"({"voices":[]})"));
    EXPECT_FALSE(*refresh_my_voices(lib, std::nullopt));
    EXPECT_TRUE(rec_.event_names().empty());
    svc.set_mine(support::HttpResponse::json(200, R"({"voices":[)" + rec("m", "M") + "]}"));
    EXPECT_TRUE(*refresh_my_voices(lib, std::nullopt));
    EXPECT_EQ(rec_.event_names(), (std::vector<std::string>{"voices_changed"}));
    svc.set_mine(support::HttpResponse::text(500, ""));
    EXPECT_EQ(refresh_my_voices(lib, std::nullopt).error(), "my voices: HTTP 500");
    EXPECT_EQ(refresh_my_voices(nullptr, std::nullopt).error(), "Voices aren't ready yet.");
}

TEST_F(Installed_, CatalogueRefreshAtStartUpReportsAndSignals) {
    support::VoiceService svc;
    svc.set_catalog(R"({"version":2,"voices":[)" + rec("n", "N") + "]}");
    auto lib = make(R"({"voices":[]})", svc.base());
    std::promise<void> done;
    auto fut = done.get_future();
    Host h;
    h.emit = [&](const std::string& e, const Json&) {
        if (e == "voices_changed") done.set_value();
    };
    set_host(std::move(h));
    start_catalog_refresh(lib);
    fut.wait();
    EXPECT_TRUE(lib->find("n"));

    std::promise<std::string> logged;
    auto log_fut = logged.get_future();
    Host h2;
    h2.log_error = [&](std::string_view k, std::string_view a, std::string_view m) {
        logged.set_value(std::string(k) + "/" + std::string(a) + ": " + std::string(m));
    };
    set_host(std::move(h2));
    start_catalog_refresh(std::make_shared<Library>(dir / "d2", dir / "c2", std::string(""), "i"));
    EXPECT_EQ(log_fut.get(), "background/catalog_refresh: No voice service is set up, so the voice "
                             "catalogue can't be refreshed.");
}

TEST(LibraryCommands, AnswerThroughTheCommandTable) {
    library::register_commands(app::commands());
    testlib::Recorder recorder;
    recorder.install();
    auto call = testlib::call_command;
    // Before start-up made the library.
    auto nr = call("refresh_my_voices", Json::object());
    EXPECT_FALSE(nr.ok);
    EXPECT_EQ(pj::dump(std::get<Json>(nr.value)),
              R"({"code":"not_ready","message":"Voices aren't ready yet."})");
    auto rv = call("remove_voice", Json{{"voiceId", "x"}});
    EXPECT_EQ(std::get<Json>(rv.value), "Voices aren't ready yet.");
    auto list = call("list_voices", Json::object());
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(std::get<Json>(list.value).size(), 1u);
    EXPECT_THROW(call("remove_voice", Json::object()), app::ArgError);
    EXPECT_THROW(call("remove_voice", Json{{"voiceId", 5}}), app::ArgError);
    EXPECT_THROW(call("add_community_voice", Json::object()), app::ArgError);

    TempDir d;
    create_library(d.path, d.path, std::string(""), "i");
    auto added = call("add_community_voice", Json{{"voice", pj::parse_or_throw(rec("my-z", "Z"))}});
    ASSERT_TRUE(added.ok);
    EXPECT_EQ(std::get<Json>(added.value), true);
    auto mine = call("refresh_my_voices", Json::object());
    ASSERT_TRUE(mine.ok);
    EXPECT_EQ(std::get<Json>(mine.value), false);
    EXPECT_EQ(app::lookup_command("refresh_my_voices")->run, app::Run::Pool);
    EXPECT_EQ(app::lookup_command("list_voices")->run, app::Run::Now);
}
