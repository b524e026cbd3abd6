/*
 * Builds small power-supply folders under a temporary directory and compares the JSON text that
 * engine::power_props gives for each with an expected string. A supply is a subfolder holding a
 * type file and, if set, an online file. Every table row gets its own numbered folder, and the
 * fixture removes the whole tree after the test.
 */
#include "engine/power.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Supply {
    std::string type;
    // Unset means no online file is written at all, which is a different case from a file reading
    // 0.
    std::optional<std::string> online;
};

class Power : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/bc_power_XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string machine(const std::map<std::string, Supply>& supplies) {
        // The counter gives each call an empty folder, so supplies from one table row can't show
        // up in the next.
        fs::path dir = root_ / std::to_string(n_++);
        fs::create_directories(dir);
        for (const auto& [name, s] : supplies) {
            fs::create_directories(dir / name);
            std::ofstream(dir / name / "type") << s.type;
            if (s.online) std::ofstream(dir / name / "online") << *s.online;
        }
        return dir.string();
    }
    fs::path root_;
    int n_ = 0;
};

// on_battery is true only with a battery, a mains adapter and no adapter reading online. Mains
// without a battery gives false even when offline, and no mains gives an empty object. In the
// trimming row "battery" in lower case doesn't count as a battery, so the offline adapter still
// gives false.
TEST_F(Power, BatteryIsReportedOnlyWhenAMainsAdapterWasFound) {
    struct Case {
        const char* what;
        std::map<std::string, Supply> supplies;
        const char* expected;
    } table[] = {
        {"laptop on its charger",
         {{"BAT0", {"Battery\n"}}, {"AC", {"Mains\n", "1\n"}}},
         R"({"on_battery":false})"},
        {"laptop unplugged",
         {{"BAT0", {"Battery\n"}}, {"AC", {"Mains\n", "0\n"}}},
         R"({"on_battery":true})"},
        {"desktop", {{"AC", {"Mains", "1"}}}, R"({"on_battery":false})"},
        {"desktop with its adapter reading offline",
         {{"AC", {"Mains", "0"}}},
         R"({"on_battery":false})"},
        {"battery without mains", {{"BAT0", {"Battery"}}, {"usb", {"USB", "1"}}}, "{}"},
        // Whatever order the listing gives, one online adapter wins.
        {"two adapters, the first offline",
         {{"A", {"Mains", "0"}}, {"B", {"Mains", "1"}}, {"BAT1", {"Battery"}}},
         R"({"on_battery":false})"},
        {"two adapters, the second offline",
         {{"A", {"Mains", "1"}}, {"B", {"Mains", "0"}}, {"BAT1", {"Battery"}}},
         R"({"on_battery":false})"},
        {"mains without an online file",
         {{"BAT0", {"Battery"}}, {"AC", {"Mains"}}},
         R"({"on_battery":true})"},
        {"type compared exactly after trimming",
         {{"BAT0", {"battery"}}, {"AC", {" Mains \n", "0"}}},
         R"({"on_battery":false})"},
        {"nothing", {}, "{}"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        // The whole text is compared, so an extra key would fail too.
        EXPECT_EQ(engine::power_props(machine(c.supplies)).dump(), c.expected);
    }
}

TEST_F(Power, AMissingFolderGivesNoFacts) {
    EXPECT_EQ(engine::power_props((root_ / "absent").string()).dump(), "{}");
}

} // namespace
