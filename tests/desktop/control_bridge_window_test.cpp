// The real program's own page answers local programs: a protocol client reads the state, picks
// a shipped voice, sets the volume, starts and stops the voice on a private sound server, and
// hears the page's events on the event stream.
#include <gtest/gtest.h>

#include "tests/desktop/control_program.hpp"
#include "tests/support/pulse.hpp"

namespace {

using namespace control_fixture;

TEST(ControlBridge, TheProgramsPageAnswersAndPushesEvents) {
    // The sound server first: the program shares its runtime folder.
    support::PulseServer server;
    ASSERT_EQ(server.error(), "");
    server.null_sink("spk", "Speakers");
    server.null_sink("mouth", "Mouth");
    server.remap_source("mic", "mouth.monitor", "Microphone");

    ControlProgram program(R"({"enabled": true})", false);
    ASSERT_EQ(program.error(), "");
    EXPECT_EQ(run_client("page", program.data()), 0) << program.log();
}

} // namespace
