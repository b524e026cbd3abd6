// A session with a shipped voice that the catalogue also lists: its usage events, as they
// arrive at the loopback ingest, say where the voice comes from.
#include <gtest/gtest.h>

#include "library/installed.hpp"
#include "library/library.hpp"
#include "tests/app/session_fixture.hpp"

namespace {

using session_support::call;
using session_support::text;
using namespace session_fixture;
// Initialising this global registers the environment before main runs the tests; GoogleTest then
// owns and deletes it.
const auto* ENV = ::testing::AddGlobalTestEnvironment(new Env);

TEST_F(Voice, VoiceStartedCarriesTheVoicesSource) {
    fs::path lib_data = W->root / "libdata";
    fs::create_directories(lib_data / "voices");
    // The stream is a temporary that closes at the end of this statement, so the whole catalogue
    // is on disk before the library is created.
    std::ofstream(lib_data / "voices" / "catalog.json")
        << R"({"version":5,"voices":[{"id":"megaphone","name":"Catalogue megaphone",)"
           R"("description":"d","color":"#123456","files":[],"genre":"news"}]})";
    auto lib = library::create_library(lib_data, W->root / "libcache", std::nullopt, "install");
    ASSERT_EQ(lib->source("megaphone"), "catalog");
    // The temporary lock lasts for this one statement, so it is released before the start command
    // runs.
    app::app_handle().state->lock()->voices = library::installed_voices();

    ASSERT_EQ(text(call("start", start_args("megaphone"))), "null");
    ASSERT_EQ(text(call("stop")), "null");

    auto started = received("voice_started", baseline);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["voice"], "megaphone");
    EXPECT_EQ(started[0]["voice_kind"], "effect");
    EXPECT_EQ(started[0]["voice_source"], "catalog");
    EXPECT_EQ(started[0]["voice_genre"], "news");
    // The key is absent, not false: a catalogue voice has no shared state to report.
    EXPECT_FALSE(started[0].contains("voice_shared"));
    // The stop event describes the voice again, so it can be read without its start event.
    auto stopped = received("voice_stopped", baseline);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["voice_source"], "catalog");
    EXPECT_EQ(stopped[0]["neural_threads"], "inline");
}

} // namespace
