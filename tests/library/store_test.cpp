/*
 * Runs a Library against a temporary folder and a local voice service, checking its memory, its
 * stored JSON files and the returned results together. A test typically seeds files under
 * data/voices, builds a library that loads them, sets the service's next reply, refreshes, then
 * compares the file with what lookups return. Building a second library over the same folder
 * stands for a restart, so state that must persist is seen through the files. The rule behind many
 * of the cases is that a failed refresh leaves both the stored file and the loaded list as they
 * were.
 */
#include "library/library.hpp"
#include "tests/library/fixture.hpp"
#include "tests/support/deep.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/voice_service.hpp"

#include <gtest/gtest.h>

using namespace library;
using testlib::read_file;
using testlib::TempDir;
using testlib::write_file;

namespace {

// `more` is pasted in straight after the files array, so it must be empty or begin with a comma:
// `,"x":2` adds a key x to the voice. Nothing is escaped here, so id and name must already be
// valid inside a JSON string.
std::string rec(const std::string& id, const std::string& name = "N",
                const std::string& more = "") {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","description":"d","color":"#123456","files":[{"name":"a.bin","size":3,"sha256":"x"}])" +
           more + "}";
}

// The comma goes in front of every element but the first, so cat(1, {A, B}) gives
// {"version":1,"voices":[A,B]}. The result has no spaces or line breaks, which the comparisons
// with the stored file rely on.
std::string cat(int version, const std::vector<std::string>& voices) {
    std::string s = R"({"version":)" + std::to_string(version) + R"(,"voices":[)";
    for (size_t i = 0; i < voices.size(); ++i)
        s += (i ? "," : "") + voices[i];
    return s + "]}";
}

// Short limits keep the failure cases quick. The read timeout of 500 ms must stay well below the
// 3000 ms pause used for the stalled reply, or that case would receive the whole body and succeed.
Options fast() {
    Options o;
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.head_timeout = std::chrono::milliseconds(2000);
    o.read_timeout = std::chrono::milliseconds(500);
    return o;
}

// Members are destroyed in reverse order, so the service stops before its test's folder goes away.
// Libraries made in a test body are locals and are gone before either of them.
struct Store : ::testing::Test {
    TempDir dir;
    support::VoiceService svc;
    // No argument means the local service. An empty string is a different case: it is passed on as
    // a base that is set but blank, which is how tests get a library with no service. Repeated
    // calls share the same data and cache folders.
    std::unique_ptr<Library> make(std::optional<std::string> base = std::nullopt) {
        return std::make_unique<Library>(dir / "data", dir / "cache", base ? base : svc.base(),
                                         "iid", fast());
    }
    std::filesystem::path voices() { return dir / "data" / "voices"; }
};

} // namespace

TEST_F(Store, StartsFromStoredFilesOrTheBuiltInCatalogue) {
    {
        auto lib = make();
        EXPECT_EQ(lib->catalog_version(), 1u) << "no files: the built-in catalogue";
        EXPECT_TRUE(lib->catalog().empty());
        EXPECT_EQ(lib->voices(), voices());
        EXPECT_EQ(lib->samples(), dir / "cache" / "samples");
        EXPECT_FALSE(std::filesystem::exists(voices())) << "creating the library makes no folder";
    }
    // One voice goes in each file, so the listing must hold three, and source() must name the file
    // a voice came from. Version 7 can't be confused with the built-in catalogue's 1.
    write_file(voices() / "catalog.json", cat(7, {rec("c1")}));
    write_file(voices() / "mine.json", "[" + rec("m1") + "]");
    write_file(voices() / "community.json", "[" + rec("my-c") + "]");
    {
        auto lib = make();
        EXPECT_EQ(lib->catalog_version(), 7u);
        ASSERT_EQ(lib->catalog().size(), 3u);
        EXPECT_EQ(lib->source("m1"), "mine");
        EXPECT_EQ(lib->source("my-c"), "community");
    }
    // Valid JSON without `voices` counts as broken just as the unclosed list in mine.json does,
    // and its version 7 is not kept either. The three files are judged separately: my-c still
    // loads from the untouched community.json.
    write_file(voices() / "catalog.json", R"({"version":7})");
    write_file(voices() / "mine.json", "[{]");
    {
        auto lib = make();
        EXPECT_EQ(lib->catalog_version(), 1u)
            << "a broken catalog.json falls back to the built-in one";
        EXPECT_FALSE(lib->find("m1")) << "a broken mine.json is an empty list";
        EXPECT_TRUE(lib->find("my-c"));
    }
}

TEST_F(Store, BaseLosesEveryTrailingSlash) {
    EXPECT_EQ(make(std::string("http://h///"))->base(), "http://h");
    EXPECT_EQ(make(std::string(""))->base(), "");
    // With no base given, the one from Options is used, and it loses its trailing slash in the
    // same way as an explicit base.
    Options o;
    o.default_base = "https://voices.example/";
    EXPECT_EQ(Library(dir.path, dir.path, std::nullopt, "i", o).base(), "https://voices.example");
}

TEST_F(Store, LookupsSearchCatalogueThenOwnThenCommunity) {
    write_file(voices() / "catalog.json", cat(1, {rec("a", "Cat A"), rec("b")}));
    write_file(voices() / "mine.json", "[" + rec("a", "Mine A") + "," + rec("m") + "]");
    // The id m is in both mine.json and community.json. The listing shows it once, and find()
    // gives the own voice, whose name is rec's default N, not Community M.
    write_file(voices() / "community.json",
               "[" + rec("m", "Community M") + "," + rec("my-x") + "]");
    auto lib = make();
    std::vector<std::string> ids;
    for (auto& v : lib->catalog())
        ids.push_back(v.id);
    // Own voices are listed even when the catalogue has the id; community ones never twice.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "a", "m", "my-x"}));
    EXPECT_EQ(lib->find("a")->name, "Cat A");
    EXPECT_EQ(lib->find("m")->name, "N");
    EXPECT_EQ(lib->source("a"), "catalog");
    EXPECT_EQ(lib->source("m"), "mine");
    EXPECT_EQ(lib->source("my-x"), "community");
    EXPECT_FALSE(lib->source("zzz"));
    EXPECT_FALSE(lib->find("zzz"));
}

TEST(StoreSafe, OnlyLettersDigitsDashAndUnderscore) {
    // Ids become folder names, so separators, dots and the empty string are refused, as are spaces
    // and letters outside ASCII; the bytes c3 a9 are one such letter in UTF-8.
    for (const char* bad :
         {"", "a/b", "a.b", ".", "..", ".hidden", "a b", "\xc3\xa9", "a\\b", "/abs"}) {
        auto r = Library::safe(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "bad voice id");
    }
    // The explicit length 3 keeps the zero byte inside the view. Built from the bare literal, the
    // view would end at that byte and hold just "a", which is an allowed id.
    EXPECT_FALSE(Library::safe(std::string_view("a\0b", 3)));
    EXPECT_TRUE(Library::safe("Ab-9_"));
}

TEST_F(Store, RemoveDeletesTheVoiceFolderOnly) {
    auto lib = make();
    write_file(voices() / "v1" / "voice.json", "{}");
    write_file(dir / "outside" / "keep", "x");
    EXPECT_EQ(lib->remove("../outside").error(), "bad voice id");
    EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "keep"));
    ASSERT_TRUE(lib->remove("v1"));
    EXPECT_FALSE(std::filesystem::exists(voices() / "v1"));
    // Removing a voice that is already gone is an error with the system's own text, not a silent
    // success, so a caller that wants repeatable removal has to handle it.
    auto again = lib->remove("v1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No such file or directory");
}

TEST_F(Store, RefreshReplacesTheCatalogueAndStoresTheReplyByteForByte) {
    auto lib = make();
    // The odd spacing, the line break and 1.50 would not survive parsing and printing again, so
    // equality with the file shows that the reply itself was written, not a rebuilt document.
    std::string body =
        "{ \"version\": 2,\n  \"voices\": [" + rec("a", "A", R"(,"x": 1.50)") + "] }";
    svc.set_catalog(body);
    auto r = lib->refresh();
    ASSERT_TRUE(r) << r.error();
    // The outer result says whether the refresh worked and the inner bool whether the voices
    // changed; a successful refresh can therefore still give false.
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_file(voices() / "catalog.json"), body);
    EXPECT_EQ(svc.requests_to("/v/catalog-v2.json").size(), 1u);
    EXPECT_EQ(lib->catalog_version(), 2u);

    // Same voices, another version and layout: not changed, yet stored.
    std::string body3 = cat(3, {rec("a", "A", R"(,"x":1.5)")});
    svc.set_catalog(body3);
    r = lib->refresh();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(lib->catalog_version(), 3u);
    EXPECT_EQ(read_file(voices() / "catalog.json"), body3);

    // 1.5 becoming 2 is a change; a new library reads the stored catalogue.
    svc.set_catalog(cat(3, {rec("a", "A", R"(,"x":2)")}));
    EXPECT_TRUE(*lib->refresh());
    // Unknown keys are kept in `extra` and take part in the comparison. Reading x from a fresh
    // library shows that it also survives the trip through the file.
    EXPECT_EQ(make()->find("a")->extra["x"], 2);
}

TEST_F(Store, RefreshFailuresKeepTheStoredCatalogue) {
    auto lib = make();
    std::string stored = cat(5, {rec("keep")});
    svc.set_catalog(stored);
    ASSERT_TRUE(lib->refresh());
    // Transport failures share this opening and end with a detail in brackets that varies, so
    // those cases compare just the beginning. HTTP status errors are compared whole.
    const std::string net = "Couldn't download the voice. Check your internet connection. (";
    // Three ways for a transfer to fail midway: the body ends after 10 bytes, the connection is
    // dropped with no reply, or the body pauses after 5 bytes for longer than the 500 ms read
    // timeout. All carry the stored catalogue or nothing, so no parse error can stand in for the
    // transport error.
    auto cut = support::HttpResponse::json(200, stored);
    cut.truncate_at = 10;
    support::HttpResponse dropped;
    dropped.drop = true;
    auto stall = support::HttpResponse::json(200, stored);
    stall.pause_at = 5;
    stall.pause_for = std::chrono::milliseconds(3000);
    // Status 299 is in the success range and is still refused, so a 2xx code alone is not enough.
    // The list of spaces is one byte over MAX_LIST_BODY, and the lone ff byte is not valid UTF-8;
    // both are reported as download failures, not as catalogue errors.
    struct Case {
        support::HttpResponse resp;
        std::string expect;
        bool prefix;
    } cases[] = {
        {support::HttpResponse::text(503, "busy"), "catalog: HTTP 503 Service Unavailable", false},
        {support::HttpResponse::text(404, ""), "catalog: HTTP 404 Not Found", false},
        {support::HttpResponse::text(299, ""), "catalog: HTTP 299 <unknown status code>", false},
        {support::HttpResponse::json(200, "{}"), "catalog: missing field `voices`", false},
        {support::HttpResponse::json(200, R"({"voices":[{"id":1}]})"), "catalog: invalid type",
         true},
        {support::HttpResponse::json(200, std::string(Library::MAX_LIST_BODY + 1, ' ')), net, true},
        {support::HttpResponse::json(200, "{\"voices\":[], \"x\":\"\xff\"}"), net, true},
        {cut, net, true},
        {dropped, net, true},
        {stall, net, true},
    };
    for (auto& c : cases) {
        svc.push("/v/catalog-v2.json", c.resp);
        auto r = lib->refresh();
        ASSERT_FALSE(r) << c.expect;
        // rfind(text, 0) can match at position 0 alone, so a result of 0 means "starts with" and
        // the rest of the message is free to vary.
        if (c.prefix)
            EXPECT_EQ(r.error().rfind(c.expect, 0), 0u) << r.error();
        else
            EXPECT_EQ(r.error(), c.expect);
        EXPECT_EQ(read_file(voices() / "catalog.json"), stored);
        EXPECT_TRUE(lib->find("keep"));
    }
    // Nothing listens on the port of a server that is gone.
    int port;
    {
        // The inner scope ends the server before its port number is used, so the connection
        // attempt finds no listener.
        support::HttpServer gone;
        port = gone.port();
    }
    auto closed = make("http://127.0.0.1:" + std::to_string(port))->refresh();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().rfind(net, 0), 0u);
    // A blank base has its own message, which tells the user that nothing is set up and doesn't
    // blame the internet connection.
    auto unset = make(std::string(""))->refresh();
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(),
              "No voice service is set up, so the voice catalogue can't be refreshed.");
}

TEST_F(Store, RefreshMineWithAndWithoutToken) {
    // The seeded voice makes the first signed-out refresh a real change, from one voice to none.
    // Without it, the list would start empty and the changed flag would be false at once.
    write_file(voices() / "mine.json", "[" + rec("old") + "]");
    auto lib = make();
    // Signed out: no request, the list empties and the file says so.
    auto out = lib->refresh_mine();
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out);
    EXPECT_EQ(read_file(voices() / "mine.json"), "[]");
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_FALSE(*lib->refresh_mine()) << "still empty: not changed";

    lib->set_auth([] { return std::optional<std::string>("tok"); });
    // The service wraps the list in an object under `voices`, while mine.json holds the bare array
    // with each voice in compact form. The wrapper must not reach the file.
    svc.set_mine(support::HttpResponse::json(200, R"({"voices":[)" + rec("m1") + "]}"));
    auto in = lib->refresh_mine();
    ASSERT_TRUE(in) << in.error();
    EXPECT_TRUE(*in);
    EXPECT_EQ(svc.requests_to("/v/my/voices").at(0).header("authorization"), "Bearer tok");
    std::string written = read_file(voices() / "mine.json");
    EXPECT_EQ(written, "[" + lib->find("m1")->compact() + "]");

    // 404 and 405 count as success with nothing changed, so a service without this address doesn't
    // wipe the list. A missing `voices` is reported like a null one. In all six cases m1 must stay
    // in memory and the file must keep its bytes, unlike signing out, which empties both.
    struct Case {
        support::HttpResponse resp;
        std::optional<std::string> error; // nullopt: not changed
    } cases[] = {
        {support::HttpResponse::text(404, ""), std::nullopt},
        {support::HttpResponse::text(405, ""), std::nullopt},
        {support::HttpResponse::text(500, ""), "my voices: HTTP 500"},
        {support::HttpResponse::json(200, R"({"voices":null})"),
         "my voices: invalid type: null, expected a sequence"},
        {support::HttpResponse::json(200, R"({})"),
         "my voices: invalid type: null, expected a sequence"},
        {support::HttpResponse::json(200, R"({"voices":[{"id":"x"}]})"),
         "my voices: missing field `name`"},
    };
    for (auto& c : cases) {
        svc.set_mine(c.resp);
        auto r = lib->refresh_mine();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_FALSE(*r);
        }
        EXPECT_EQ(read_file(voices() / "mine.json"), written);
        EXPECT_TRUE(lib->find("m1"));
    }
}

TEST_F(Store, TheTokenNeverFollowsARedirect) {
    // The target would answer with a valid empty list, so following the redirect would make the
    // refresh succeed and the test fail. The 302 must come back as an error, and the second server
    // must count no request at all.
    support::HttpServer other([](const support::HttpRequest&) {
        return support::HttpResponse::json(200, R"({"voices":[]})");
    });
    auto lib = make();
    lib->set_auth([] { return std::optional<std::string>("secret"); });
    support::HttpResponse moved;
    moved.status = 302;
    moved.headers.emplace_back("Location", other.url() + "/my/voices");
    svc.set_mine(moved);
    auto r = lib->refresh_mine();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "my voices: HTTP 302");
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(Store, AddCommunity) {
    write_file(voices() / "catalog.json", cat(1, {rec("my-known")}));
    auto lib = make();
    // Each record is built with private set to true, so the checks at the end can show that the
    // stored copy has it turned to false.
    auto voice = [](const std::string& id, const std::string& name) {
        return CatalogVoice::read(
            platform::json::parse_or_throw(rec(id, name, R"(,"private":true)")));
    };
    EXPECT_FALSE(lib->add_community(voice("x", "X"))) << "ids must begin with my-";
    EXPECT_FALSE(lib->add_community(voice("my-known", "K"))) << "known ids are refused";
    // The result tells whether the list changed. my-a is added, then refused as identical, then
    // replaced when its name differs, though its id is already known; the refusal of known ids
    // above concerns one held by the catalogue.
    EXPECT_TRUE(lib->add_community(voice("my-a", "A")));
    EXPECT_FALSE(lib->add_community(voice("my-a", "A"))) << "the same record twice";
    EXPECT_TRUE(lib->add_community(voice("my-a", "A2"))) << "a renamed record replaces";
    EXPECT_TRUE(lib->add_community(voice("my-b", "B")));
    auto stored = read_voice_list(read_file(voices() / "community.json"));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    // The replacement keeps its place: A2 is still first and my-b follows it, giving two records,
    // not three.
    EXPECT_EQ((*stored)[0].name, "A2");
    EXPECT_EQ((*stored)[0].extra["private"], false);
    EXPECT_FALSE((*stored)[0].is_private());
}

TEST_F(Store, AbsoluteJoinsToTheOriginOnly) {
    auto lib = make("http://127.0.0.1:9/v/w");
    EXPECT_EQ(lib->absolute("/x/y"), "http://127.0.0.1:9/x/y");
    EXPECT_EQ(lib->absolute("https://cdn.example/a"), "https://cdn.example/a");
    EXPECT_EQ(lib->absolute(""), "");
    EXPECT_EQ(lib->absolute("rel/a"), "rel/a");
    EXPECT_EQ(make(std::string("http://h"))->absolute("/a"), "http://h/a");
    EXPECT_EQ(make(std::string("h"))->absolute("/a"), "h/a");
}

TEST_F(Store, TokenComesFromTheLastProvider) {
    auto lib = make();
    EXPECT_FALSE(lib->token());
    // The second provider replaces the first and is not a fallback for it. A provider that returns
    // nullopt means signed out, just like having none.
    lib->set_auth([] { return std::optional<std::string>("one"); });
    lib->set_auth([] { return std::optional<std::string>("two"); });
    EXPECT_EQ(lib->token(), "two");
    lib->set_auth([] { return std::optional<std::string>(); });
    EXPECT_FALSE(lib->token());
}

TEST(LibrarySlotTest, FilledOnceAndKept) {
    // LIBRARY is shared by the whole process and stays filled after this test, so this check needs
    // that nothing called create_library earlier in the same run.
    EXPECT_FALSE(LIBRARY.get());
    TempDir d;
    auto first = create_library(d.path, d.path, std::string("http://a"), "i1");
    auto second = create_library(d.path, d.path, std::string("http://b"), "i2");
    EXPECT_EQ(first, second);
    EXPECT_EQ(LIBRARY.get()->base(), "http://a");
}

// A document nested past the bound, stored or served, is an error and the store goes on with
// what it had: the crash was in copying the voice's unknown keys, so the depth sits inside one.
TEST_F(Store, DeepDocumentsAreRefusedStoredOrServed) {
    for (std::size_t depth : support::DEEP_DEPTHS) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const std::string deep_voice = rec("deep", "D", ",\"x\":" + support::nested(depth));
        // Each depth starts from an empty folder, since the round before left the catalogue with
        // `keep` in it.
        std::filesystem::remove_all(voices());
        write_file(voices() / "catalog.json", cat(9, {deep_voice}));
        write_file(voices() / "mine.json", "[" + deep_voice + "]");
        write_file(voices() / "community.json", "[" + deep_voice + "]");
        auto lib = make();
        EXPECT_EQ(lib->catalog_version(), 1u) << "the built-in catalogue instead";
        EXPECT_FALSE(lib->find("deep"));

        // A good catalogue is stored first, so that the refused one has something to lose: version
        // 4 with `keep` must still be in the file and in memory afterwards.
        svc.set_catalog(cat(4, {rec("keep")}));
        ASSERT_TRUE(lib->refresh());
        svc.set_catalog(cat(5, {deep_voice}));
        auto r = lib->refresh();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("nested too deeply at line 1"), std::string::npos) << r.error();
        EXPECT_EQ(read_file(voices() / "catalog.json"), cat(4, {rec("keep")}));
        EXPECT_TRUE(lib->find("keep"));
        EXPECT_FALSE(lib->find("deep"));
    }
}

// A catalogue that can't be stored is an error, and neither this run nor the next start uses it.
TEST_F(Store, ACatalogueThatCannotBeStoredIsAnError) {
    // The limited disk is set up at the voices folder before anything is written there. Where that
    // can't be done, the test is skipped, not failed.
    support::FullDisk disk(voices());
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    write_file(voices() / "catalog.json", cat(4, {rec("old")}));
    auto lib = make();
    // The disk is filled after the old catalogue has been written and loaded; filling it earlier
    // would leave nothing to fall back to.
    disk.fill();
    svc.set_catalog(cat(5, {rec("new")}));
    auto r = lib->refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Couldn't keep the voice catalogue: cannot write ", 0), 0u)
        << r.error();
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos);
    // Version 4 shows that memory is not switched to the new catalogue when the write fails.
    // Otherwise this run would use voices that the next start doesn't have.
    EXPECT_EQ(lib->catalog_version(), 4u);
    EXPECT_TRUE(lib->find("old"));
    EXPECT_FALSE(lib->find("new"));
    EXPECT_EQ(read_file(voices() / "catalog.json"), cat(4, {rec("old")}));
    // `empty` is an action here: it frees the space again. The service still offers version 5, so
    // the same library must recover on a plain retry.
    disk.empty();
    ASSERT_TRUE(lib->refresh());
    EXPECT_TRUE(lib->find("new"));
}
