// The library's host as start-up fills it: voice records from the catalogue and the application
// state, usage events and page events. A program of its own, because the library slot it fills
// is set once per process.
#include <mutex>

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "app/state.hpp"
#include "library/installed.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/report/report.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using platform::json::Json;

namespace {

// Gives the program two recording callbacks, one for usage events and one for page events, then
// builds a library over a temporary data folder and asks its host for voice records. One voice
// comes from the catalogue on disk, the other is put straight into the application state. The
// callbacks and the managed state are set up before the library is created, and the host is
// fetched after that. Both callbacks and the final checks share one struct, guarded by its mutex.
struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> usage, events;
};
Seen SEEN;

TEST(LibraryHost, ReachesTheProgram) {
    platform::report::set_track(
        [](std::string_view e, Json p) {
            std::lock_guard lk(SEEN.mu);
            SEEN.usage.emplace_back(std::string(e), std::move(p));
        },
        {});
    platform::ipc::set_emitter([](const std::string& e, const Json& p) {
        std::lock_guard lk(SEEN.mu);
        SEEN.events.emplace_back(e, p);
    });
    app::register_managed_state();
    support::TempDir dir;
    support::write_file(dir.path / "data" / "voices" / "catalog.json",
                        R"({"version":2,"voices":[{"id":"cat1","name":"Cat","description":"d",)"
                        R"("color":"#123456","files":[],"genre":"jazz"}]})");
    app::Services s = app::default_services();
    auto lib = s.create_library((dir.path / "data").string(), (dir.path / "cache").string(),
                                std::nullopt, "install");
    ASSERT_TRUE(lib);
    {
        // The inner block ends the hold on the state's lock before the host is asked about this
        // voice.
        auto st = app::app_handle().state->lock();
        auto robot = app::VoiceFile::deserialize(
            support::read_file(fs::path(BC_SOURCE_DIR) / "resources/voices/robot/voice.json"));
        ASSERT_TRUE(robot);
        st->voices.emplace_back(*robot, "/robot");
    }
    auto h = library::host();
    // The comparison is on dumped text, so key order counts: the voice's fields come first and the
    // caller's size_mb last.
    EXPECT_EQ(h->with_voice(Json{{"size_mb", 3}}, "cat1").dump(),
              R"({"voice":"cat1","voice_name":"Cat","voice_kind":"ai","voice_group":"AI",)"
              R"("voice_genre":"jazz","voice_source":"catalog","size_mb":3})");
    // A voice without a genre or a catalogue source gets no such keys at all, rather than null
    // ones.
    EXPECT_EQ(
        h->with_voice(Json::object(), "robot").dump(),
        R"({"voice":"robot","voice_name":"Robot","voice_kind":"effect","voice_group":"Robots"})");
    h->track("voice_download_started", Json{{"x", 1}});
    h->emit("voices_changed", Json(nullptr));
    // Held to the end of the test. The callbacks take this same non-recursive mutex, so a track or
    // emit call on this thread must come before this line.
    std::lock_guard lk(SEEN.mu);
    ASSERT_EQ(SEEN.usage.size(), 1u);
    EXPECT_EQ(SEEN.usage[0].first, "voice_download_started");
    ASSERT_EQ(SEEN.events.size(), 1u);
    EXPECT_EQ(SEEN.events[0].first, "voices_changed");
}

} // namespace
