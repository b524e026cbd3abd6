// The soundboard's catalogue and clip cache against a loopback sound service, the name rule,
// and the clip and user-sound commands through their registered bodies.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ipc/ipc.hpp"
#include "speech/board.hpp"
#include "speech/commands.hpp"
#include "speech/soundboard.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"

namespace fs = std::filesystem;
namespace pj = platform::json;
using namespace speech;
using support::HttpResponse;

namespace {

// Each row pins one edge of the rule. 79 characters pass and 80 fail, an extension is optional
// ("Horn-2") but a second dot is refused, and so is a name with nothing before its dot.
// Underscores, spaces, slashes and the two UTF-8 bytes of an accented letter all fail.
TEST(SoundNames, TheSafeNameRule) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"horn.wav", true},
        {"Horn-2", true},
        {std::string(79, 'a'), true},
        {std::string(80, 'a'), false},
        {"a.b.wav", false},
        {".wav", false},
        {"", false},
        {"my_horn.wav", false},
        {"air horn.wav", false},
        {"../x", false},
        {"a/b", false},
        {"caf\xc3\xa9.wav", false},
    };
    for (const auto& c : cases) {
        auto r = soundboard::safe_name(c.name);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        // Every refusal carries the same text, which the clip and command tests below also compare
        // against.
        if (!c.ok) {
            EXPECT_EQ(r.error(), "bad sound file name") << c.name;
        }
    }
}

// A sound service on loopback whose answers each test scripts, and the environment that points
// the program at it with fresh user folders.
struct Service : ::testing::Test {
    support::HttpServer server;
    support::TempDir home{"bc-sounds"};
    // The handler reads these while a test body or a background refresh is under way, so the two
    // flags are atomic and the body string is touched under body_mu.
    std::atomic<int> catalog_status{200};
    std::atomic<bool> trickle{false};
    std::mutex body_mu;
    std::string catalog_body = R"({"sounds":[{"file":"horn.wav","name":"Horn"}]})";
    void set_catalog(std::string body) {
        std::lock_guard lk(body_mu);
        catalog_body = std::move(body);
    }
    // Scripts the service first, then points the environment at it and at fresh folders, so a test
    // body starts with an empty cache and no saved sounds.
    void SetUp() override {
        server.set_handler([this](const support::HttpRequest& r) {
            if (r.path == "/downloads/sounds/catalog.json") {
                std::lock_guard lk(body_mu);
                auto resp = HttpResponse::json(catalog_status.load(), catalog_body);
                if (trickle) resp.trickle = std::chrono::seconds(1);
                return resp;
            }
            if (r.path == "/downloads/sounds/slow.wav") {
                // A byte a second: each pause is short, the whole is not.
                auto resp = HttpResponse::text(200, std::string(100, 'x'));
                resp.trickle = std::chrono::seconds(1);
                return resp;
            }
            if (r.path == "/downloads/sounds/horn.wav") return HttpResponse::text(200, "RIFFhorn");
            // The body is 1000 bytes long but sending stops at 100, which gives the client a
            // download that ends early.
            if (r.path == "/downloads/sounds/cut.wav") {
                auto resp = HttpResponse::text(200, std::string(1000, 'x'));
                resp.truncate_at = 100;
                return resp;
            }
            // Any other path is a 404; the "gone.wav" case relies on this.
            return HttpResponse::text(404, "");
        });
        setenv("BRINDLECAST_SOUNDS_URL", server.url().c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    }
    void TearDown() override { unsetenv("BRINDLECAST_SOUNDS_URL"); }
    fs::path folder() { return *soundboard::sounds_cache(); }
    // Counts catalogue requests of any outcome from the server's log, so one answered with 503
    // counts as well.
    size_t catalog_requests() {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path == "/downloads/sounds/catalog.json") ++n;
        return n;
    }
    // The background refresh runs on a thread of its own; wait for its request to arrive.
    bool wait_for_catalog_requests(size_t n) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (catalog_requests() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return catalog_requests() >= n;
    }
};

TEST_F(Service, CatalogueIsCachedAndRefreshedInTheBackground) {
    // A copy, because set_catalog below overwrites catalog_body and the second call must still be
    // compared with the old text.
    const std::string first_body = catalog_body;
    auto first = soundboard::catalog(folder());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, first_body);
    EXPECT_EQ(support::read_file(folder() / "catalog.json"), first_body);

    // A newer catalogue: this call still answers the cached one, and its refresh stores the
    // new one for the next call.
    const std::string newer = R"({"sounds":[{"file":"bell.wav","name":"Bell"}]})";
    set_catalog(newer);
    auto second = soundboard::catalog(folder());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, first_body);
    // The refresh writes the file on its own thread after the call has returned, so the test polls
    // for the new content; checking at once could still find the old file.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (support::read_file(folder() / "catalog.json") != newer &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(support::read_file(folder() / "catalog.json"), newer)
        << "a successful refresh replaces the file";
    auto third = soundboard::catalog(folder());
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, newer);

    // The next call answers from the cache even while the service fails, and refreshes.
    const size_t asked = catalog_requests();
    catalog_status = 503;
    auto fourth = soundboard::catalog(folder());
    ASSERT_TRUE(fourth);
    EXPECT_EQ(*fourth, newer);
    ASSERT_TRUE(wait_for_catalog_requests(asked + 1));
    EXPECT_EQ(support::read_file(folder() / "catalog.json"), newer)
        << "a failed refresh keeps the cached copy";
}

// A body that comes a byte a second never pauses long, but each download still ends at its
// limit with the client's own words, the catalogue and a clip alike (both at once here).
TEST_F(Service, ATricklingDownloadEndsAtItsLimit) {
    // Only the catalogue needs this flag, since slow.wav always trickles. At a byte a second the
    // 46-byte catalogue would take about 46 s and the 100-byte clip about 100 s, both well past
    // the 30 s limit.
    trickle = true;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::expected<std::string, std::string> cat;
    // Run side by side, the two 30 s limits overlap and fit under the 35 s bound checked below;
    // one after the other they would need about 60 s. The thread writes cat, so it may be read
    // only after the join.
    std::thread catalogue([&] { cat = soundboard::catalog(folder()); });
    auto slow = soundboard::clip(folder(), "slow.wav");
    catalogue.join();
    const auto took = clock::now() - start;
    // The client's words: "Operation timed out after 30000 milliseconds with 30 out of 100
    // bytes received", the counts as they fell.
    const std::string timed_out = "Operation timed out after 30";
    ASSERT_FALSE(slow);
    // rfind with position 0 tests for a prefix. Stopping the expected text at "30" lets the exact
    // milliseconds and byte counts vary between runs.
    EXPECT_EQ(slow.error().rfind(timed_out, 0), 0u) << slow.error();
    ASSERT_FALSE(cat);
    const std::string wrapped = "Couldn't load the sounds. Check your internet connection. (";
    // The catalogue wraps the client's message in a sentence for the user and closes the bracket
    // after it, while the clip error above starts with the client's message directly.
    EXPECT_EQ(cat.error().rfind(wrapped + timed_out, 0), 0u) << cat.error();
    EXPECT_TRUE(cat.error().ends_with(" bytes received)")) << cat.error();
    EXPECT_LT(took, std::chrono::seconds(35));
    EXPECT_FALSE(fs::exists(folder() / "slow.wav"));
    EXPECT_FALSE(fs::exists(folder() / "catalog.json"));
}

TEST_F(Service, ABrokenCacheIsReplacedAndFailuresSayWhy) {
    // Seeds the cache with JSON cut off halfway. It can't be answered from, so this call waits for
    // the service and returns the fresh body, which also replaces the file.
    support::write_file(folder() / "catalog.json", R"({"sounds":[)");
    set_catalog("[]");
    auto r = soundboard::catalog(folder());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "[]");
    EXPECT_EQ(support::read_file(folder() / "catalog.json"), "[]");

    // With no cached copy there is nothing to fall back on, so the failure reaches the caller
    // together with its HTTP status.
    fs::remove(folder() / "catalog.json");
    catalog_status = 404;
    EXPECT_EQ(soundboard::catalog(folder()).error(),
              "Couldn't load the sounds. Check your internet connection. (HTTP 404 Not Found)");
    catalog_status = 200;
    set_catalog("not json");
    EXPECT_FALSE(soundboard::catalog(folder()));
    EXPECT_FALSE(fs::exists(folder() / "catalog.json")) << "nothing is stored before it parses";

    // One byte over the size limit.
    set_catalog(std::string(soundboard::kMaxCatalog + 1, ' '));
    EXPECT_FALSE(soundboard::catalog(folder()));
    EXPECT_FALSE(fs::exists(folder() / "catalog.json"));
}

TEST_F(Service, ClipsAreCachedWholeOrNotAtAll) {
    auto horn = soundboard::clip(folder(), "horn.wav");
    ASSERT_TRUE(horn) << horn.error();
    EXPECT_EQ(std::string(horn->begin(), horn->end()), "RIFFhorn");
    // The request count taken here shows whether the second call touches the service: it must stay
    // the same when the clip comes from disk.
    size_t before = server.request_count();
    ASSERT_TRUE(soundboard::clip(folder(), "horn.wav"));
    EXPECT_EQ(server.request_count(), before) << "a cached sound needs no network";

    EXPECT_EQ(soundboard::clip(folder(), "gone.wav").error(),
              "Couldn't download the sound (HTTP 404 Not Found)");
    // The download has to fail as a whole. If the first 100 bytes were stored, later calls would
    // find the file and answer with the broken clip.
    EXPECT_FALSE(soundboard::clip(folder(), "cut.wav"));
    EXPECT_FALSE(fs::exists(folder() / "cut.wav")) << "a cut body is never cached";
    before = server.request_count();
    // The name is checked before any request goes out, so the count stays put, and a path that
    // climbs out of the folder is refused.
    EXPECT_EQ(soundboard::clip(folder(), "../catalog.json").error(), "bad sound file name");
    EXPECT_EQ(server.request_count(), before);
}

// Runs a command's registered body directly. A request is either bytes with headers or JSON args:
// with a body the args are dropped, and without one the headers are dropped. The table is static
// and filled once, so all tests share it. The name must be a registered one, since the lookup
// result is used unchecked.
platform::ipc::Answer call(const std::string& name, pj::Json args,
                           std::map<std::string, std::string> headers = {},
                           std::optional<platform::ipc::Bytes> body = std::nullopt) {
    static platform::ipc::Commands table;
    static std::once_flag once;
    std::call_once(once, [] { speech::register_commands(table); });
    platform::ipc::Request req;
    req.name = name;
    if (body) {
        req.body = std::move(body);
        req.headers = std::move(headers);
    } else {
        req.args = std::move(args);
    }
    return table.lookup(name)->body(req);
}
// Gives "" for success, so a comparison with an expected message also fails when the command
// unexpectedly succeeds. A failed answer is expected to hold a JSON string.
std::string error_of(const platform::ipc::Answer& a) {
    return a.ok ? "" : std::get<pj::Json>(a.value).get<std::string>();
}
platform::ipc::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(Service, TheCommandsOverCacheAndUserSounds) {
    auto cat = call("sound_catalog", pj::Json::object());
    ASSERT_TRUE(cat.ok) << error_of(cat);
    // The answer is one JSON string holding the catalogue's text, not the parsed object.
    EXPECT_EQ(std::get<pj::Json>(cat.value), catalog_body) << "sent as a JSON string";
    auto clip = call("sound_clip", {{"file", "horn.wav"}});
    ASSERT_TRUE(clip.ok);
    EXPECT_EQ(std::get<platform::ipc::Bytes>(clip.value), bytes_of("RIFFhorn"));

    // User sounds: saved as sent, read back, replaced, deleted; bad names refused.
    ASSERT_TRUE(call("sound_save", {}, {{"sound-file", "mine.mp3"}}, bytes_of("ID3one")).ok);
    ASSERT_TRUE(call("sound_save", {}, {{"sound-file", "mine.mp3"}}, bytes_of("ID3two")).ok);
    auto back = call("sound_file", {{"file", "mine.mp3"}});
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(std::get<platform::ipc::Bytes>(back.value), bytes_of("ID3two"));
    EXPECT_EQ(error_of(call("sound_save", {}, {{"sound-file", "my_sound.mp3"}}, bytes_of("x"))),
              "bad sound file name");
    EXPECT_EQ(error_of(call("sound_save", {}, {}, bytes_of("x"))), "missing sound-file");
    // The header is passed here, but call() leaves it out because there is no body.
    EXPECT_EQ(error_of(call("sound_save", {{"x", 1}}, {{"sound-file", "a.mp3"}})),
              "missing sound-file")
        << "a JSON call has no headers";
    // Reading an absent file is an error, unlike deleting one, which succeeds below.
    EXPECT_FALSE(call("sound_file", {{"file", "never.mp3"}}).ok);
    ASSERT_TRUE(call("sound_delete", {{"id", "mine"}, {"file", "mine.mp3"}}).ok);
    EXPECT_FALSE(fs::exists(home / "data/app.brindlecast.desktop/sounds/mine.mp3"));
    EXPECT_TRUE(call("sound_delete", {{"id", "mine"}, {"file", "mine.mp3"}}).ok)
        << "a file already gone counts as removed";
}

TEST(SoundCommands, ClipsReachTheBoard) {
    auto board_call = [](const std::string& name, pj::Json args) { return call(name, args); };
    // 10 bytes: two samples, the second not finite, which the board never sees.
    float two[2] = {0.25f, std::numeric_limits<float>::infinity()};
    // Two floats take 8 bytes; the 2 left over don't make a whole sample, and the load still
    // succeeds.
    platform::ipc::Bytes body(10, 0);
    std::memcpy(body.data(), two, 8);
    ASSERT_TRUE(call("sound_load", {}, {{"sound-id", "horn"}}, body).ok);
    EXPECT_EQ(error_of(call("sound_load", {}, {}, body)), "missing sound-id");
    EXPECT_EQ(error_of(call("sound_load", {{"a", 1}}, {{"sound-id", "horn"}})), "missing sound-id");
    EXPECT_EQ(error_of(board_call("sound_toggle", {{"id", "ghost"}})), "sound ghost isn't loaded");

    // The volume is clamped to the range 0 to 2: 3.5 becomes 2 and -1 becomes 0. It goes back to 1
    // afterwards so that the mix below yields the sample unscaled.
    ASSERT_TRUE(board_call("sound_volume", {{"volume", 3.5}}).ok);
    EXPECT_EQ(BOARD().volume(), 2.0f);
    ASSERT_TRUE(board_call("sound_volume", {{"volume", -1}}).ok);
    EXPECT_EQ(BOARD().volume(), 0.0f);
    ASSERT_TRUE(board_call("sound_volume", {{"volume", 1}}).ok);

    auto on = board_call("sound_toggle", {{"id", "horn"}});
    ASSERT_TRUE(on.ok);
    EXPECT_EQ(std::get<pj::Json>(on.value), true);
    // One silent sample at 48 kHz takes just the clip's first sample: 0 + 0.25 × 1 = 0.25.
    std::vector<float> block(1, 0.0f);
    BOARD().mix(block, 48000);
    EXPECT_FLOAT_EQ(block[0], 0.25f);
    ASSERT_TRUE(board_call("sound_stop_all", pj::Json::object()).ok);
    EXPECT_TRUE(BOARD().playing().empty());
    // Deleting stops a playing clip even when the file name is refused.
    ASSERT_TRUE(board_call("sound_toggle", {{"id", "horn"}}).ok);
    // The stop goes by id and doesn't depend on the file name, so the clip is silenced although
    // the command answers with an error.
    EXPECT_EQ(error_of(board_call("sound_delete", {{"id", "horn"}, {"file", "a/b"}})),
              "bad sound file name");
    EXPECT_TRUE(BOARD().playing().empty());
}

// Punctuation and whitespace runs become a single space, trimmed at the ends, while apostrophes,
// hyphens, underscores and non-ASCII letters stay. A name left empty gets the default. The limit
// is 60 characters, not bytes: 59 a's plus "é" make 61 bytes and are kept whole, and only "xyz" is
// cut.
TEST(SoundCommands, SavedLineNames) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Hello, world!", "Hello world"},
        {"a/b\\c.d", "a b c d"},
        {"two  \t\n words", "two words"},
        {"Don't-stop_now", "Don't-stop_now"},
        {"Caf\xc3\xa9 \xc2\xb2", "Caf\xc3\xa9 \xc2\xb2"},
        {"!!!", "Brindlecast line"},
        {"", "Brindlecast line"},
        {std::string(100, 'a'), std::string(60, 'a')},
        {std::string(70, 'a') + "\xc3\xa9", std::string(60, 'a')},
        {std::string(59, 'a') + "\xc3\xa9xyz", std::string(59, 'a') + "\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line_file_name(c.in), c.out) << c.in;
}

TEST(SoundCommands, ReaderAnswersAreConstants) {
    auto readers = call("say_readers", {{"voiceId", "anything"}});
    ASSERT_TRUE(readers.ok);
    // Comparing the dumped text fixes the key order too, with "voices" ahead of "auto".
    EXPECT_EQ(pj::dump(std::get<pj::Json>(readers.value)), R"({"voices":[],"auto":null})");
    auto quality = call("say_quality", pj::Json::object());
    EXPECT_EQ(pj::dump(std::get<pj::Json>(quality.value)), R"("other")");
    // The voiceId value makes no difference to the answer, but the argument is still required:
    // leaving it out throws instead of returning a failed answer.
    EXPECT_THROW(call("say_readers", pj::Json::object()), platform::ipc::ArgError);
}

} // namespace
