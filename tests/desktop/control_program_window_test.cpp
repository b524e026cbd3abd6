// The real program under Xvfb with the control server switched on in its settings file: the
// protocol client finds it through control.json and the ports, is refused as it should be, and
// runs a tone through a shipped effect voice loaded by the program's own voice loader.
#include <gtest/gtest.h>

#include "tests/desktop/control_program.hpp"

namespace {

using namespace control_fixture;

TEST(ControlProgram, LocalProgramsReachTheRunningProgram) {
    ControlProgram program(R"({"enabled": true, "audio": true})", true);
    ASSERT_EQ(program.error(), "");
    EXPECT_EQ(run_client("refusals", program.data()), 0) << program.log();
    EXPECT_EQ(run_client("audio", program.data()), 0) << program.log();
}

} // namespace
