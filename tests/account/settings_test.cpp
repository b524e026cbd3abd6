/*
 * Checks the settings file that holds the install identifier and the telemetry switch: what a load
 * makes of its content, what the commands answer and save, and what survives a restart or a full
 * disk. The load tests work on Telemetry values of their own in temporary folders. The command
 * tests go through account::TELEMETRY, which is shared by the process and accepts one set. The
 * Commands test therefore needs it still unset when it starts, while the full-disk test points an
 * already set state at its own folder.
 */
#include "account/commands.hpp"
#include "account/telemetry.hpp"
#include "app/commands.hpp"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"

namespace fs = std::filesystem;
using account::Telemetry;

namespace {

using support::read_file;
using support::TempDir;
using support::write_file;

// Accepts lowercase hex only, with the version digit fixed to 4 and the variant digit to 8, 9, a
// or b. The pattern is static, so it is compiled once.
bool is_uuid_v4(const std::string& s) {
    static const std::regex re(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(s, re);
}

// The exact bytes a save must produce, with a two-space indent and no newline at the end. The
// tests compare whole files against it, so a change in formatting fails them. The id is inserted
// unescaped and must not need JSON escaping.
std::string layout(const std::string& id, bool on) {
    return "{\n  \"install_id\": \"" + id + "\",\n  \"telemetry\": " + (on ? "true" : "false") +
           "\n}";
}

} // namespace

// Every start rewrites the file in its two-key layout. No file is a first launch with the switch
// on; a file that is there but unusable gives a new identity with the switch off, since it may
// have held the user's "no".
TEST(Settings, LoadTable) {
    struct Case {
        const char* name;
        std::optional<std::string> file;    // nullopt: no file
        std::optional<std::string> kept_id; // nullopt: a new identifier is expected
        bool on;
    };
    const std::string id = "0b5f7d8e-2a41-4c9e-9f33-7d2c1e6a4b10";
    // A file is usable when it is a single JSON object with both keys present once and of the
    // right type. The identifier may be any valid text, even empty, and extra keys and surrounding
    // blanks do no harm. Anything else gives a new identifier and the switch off, even where the
    // file's own switch could have been read.
    std::vector<Case> cases = {
        {"missing", std::nullopt, std::nullopt, true},
        {"valid off", layout(id, false), id, false},
        {"valid on, compact, extra key, blanks around",
         "  \n{\"zz\":1,\"telemetry\":true,\"install_id\":\"" + id + "\"}\n\t", id, true},
        {"empty id kept", R"({"install_id": "", "telemetry": false})", std::string(""), false},
        {"non-uuid id kept", R"({"install_id": "not a uuid é", "telemetry": true})",
         std::string("not a uuid é"), true},
        {"duplicate key", R"({"install_id": "a", "install_id": "b", "telemetry": false})",
         std::nullopt, false},
        {"duplicate switch", R"({"install_id": "a", "telemetry": false, "telemetry": false})",
         std::nullopt, false},
        {"no switch", R"({"install_id": "a"})", std::nullopt, false},
        {"no id", R"({"telemetry": false})", std::nullopt, false},
        {"switch as text", R"({"install_id": "a", "telemetry": "false"})", std::nullopt, false},
        {"id as number", R"({"install_id": 7, "telemetry": false})", std::nullopt, false},
        {"trailing text", R"({"install_id": "a", "telemetry": false}x)", std::nullopt, false},
        {"two objects", R"({"install_id": "a", "telemetry": false}{})", std::nullopt, false},
        {"not an object", R"(["a", false])", std::nullopt, false},
        {"malformed", R"({"install_id": "a", "telemetry": fal)", std::nullopt, false},
        {"empty file", "", std::nullopt, false},
        {"invalid utf-8 in id", "{\"install_id\": \"a\xff\", \"telemetry\": false}", std::nullopt,
         false},
        {"byte-order mark", "\xEF\xBB\xBF{\"install_id\": \"a\", \"telemetry\": false}",
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so that "missing" really starts without a file.
        TempDir dir;
        if (c.file) write_file(dir.path / "settings.json", *c.file);
        Telemetry t = Telemetry::load(dir.path.string());
        EXPECT_EQ(t.path, (dir.path / "settings.json").string());
        if (c.kept_id) {
            EXPECT_EQ(t.install_id, *c.kept_id);
            EXPECT_FALSE(t.first_launch);
        } else {
            EXPECT_TRUE(is_uuid_v4(t.install_id)) << t.install_id;
            // A damaged file also leads to a new identifier but does not count as a first launch;
            // that needs the file to be absent.
            EXPECT_EQ(t.first_launch, !c.file.has_value());
        }
        EXPECT_EQ(t.enabled.load(), c.on);
        // Read back after the load to show the rewrite: the compact file with the extra "zz" key
        // comes back in the plain two-key layout with its identifier unchanged.
        EXPECT_EQ(read_file(dir.path / "settings.json"), layout(t.install_id, c.on));
    }
}

TEST(Settings, UnreadableFileAndMissingFolders) {
    TempDir dir;
    // A folder where the file should be cannot be read (nor replaced): a new identity each start.
    fs::create_directory(dir.path / "settings.json");
    Telemetry a = Telemetry::load(dir.path.string());
    Telemetry b = Telemetry::load(dir.path.string());
    EXPECT_FALSE(a.first_launch);
    EXPECT_FALSE(a.enabled.load()) << "a settings file that can't be read keeps the switch off";
    EXPECT_FALSE(b.enabled.load());
    // Neither load could store its identifier, so the second has nothing to pick up and makes
    // another.
    EXPECT_NE(a.install_id, b.install_id);

    // Missing folders are made.
    fs::path nested = dir.path / "x" / "y";
    // Neither "x" nor "y" exists yet, and the absence of a file in them counts as a first launch,
    // hence the switch on.
    Telemetry c = Telemetry::load(nested.string());
    EXPECT_EQ(read_file(nested / "settings.json"), layout(c.install_id, true));
    // The second load finds what the first one wrote, so the identity stays and it is no longer a
    // first launch.
    Telemetry again = Telemetry::load(nested.string());
    EXPECT_EQ(again.install_id, c.install_id);
    EXPECT_FALSE(again.first_launch);
}

TEST(Settings, AnExistingDataFolderIsClosedToOthers) {
    TempDir dir;
    fs::path data = dir.path / "data";
    fs::create_directories(data);
    // Two modes that have to be tightened and one that is already right and must stay so.
    for (auto mode : {fs::perms(0755), fs::perms(0777), fs::perms(0700)}) {
        fs::permissions(data, mode);
        Telemetry::load(data.string());
        // The mask drops the set-id and sticky bits, leaving the nine access bits to compare with
        // 0700.
        EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms(0700))
            << std::oct << static_cast<int>(mode);
    }
}

// Runs a command's body directly and returns its answer. nullopt arguments are sent as an empty
// object, and an ArgError from the body passes through to the caller, which the argument checks
// rely on.
static app::Answer call(const std::string& name, std::optional<app::Json> args) {
    auto c = app::lookup_command(name);
    if (!c) throw std::runtime_error("no command " + name);
    app::Request req;
    req.name = name;
    req.args = args ? std::move(args) : app::Json::object();
    return c->body(req);
}

// Takes the JSON out of the answer whether it succeeded or failed; std::get throws if the answer
// holds another kind of value.
static app::Json value(const app::Answer& a) { return std::get<app::Json>(a.value); }

// The commands before and after start-up sets the state, and the switch across a restart.
TEST(Settings, Commands) {
    account::register_commands(app::commands());
    TempDir dir;
    app::Json off = {{"enabled", false}};
    app::Json on = {{"enabled", true}};

    // With no state set the commands still answer: the switch reads as off, and turning it on is
    // accepted but has no effect.
    EXPECT_EQ(value(call("get_telemetry", std::nullopt)), app::Json(false));
    EXPECT_EQ(value(call("replay_on", std::nullopt)), app::Json(false));
    EXPECT_TRUE(value(call("set_telemetry", on)).is_null());
    EXPECT_FALSE(account::telemetry_on());

    Telemetry loaded = Telemetry::load(dir.path.string());
    // Copied now because loaded is moved from in the next step.
    std::string id = loaded.install_id;
    // Fails if another test in the same process has already set the state, since the second set is
    // refused.
    ASSERT_TRUE(account::TELEMETRY.set(std::move(loaded)));
    EXPECT_EQ(value(call("get_telemetry", std::nullopt)), app::Json(true));
    EXPECT_EQ(value(call("replay_on", std::nullopt)), app::Json(true));

    EXPECT_TRUE(value(call("set_telemetry", off)).is_null());
    EXPECT_EQ(value(call("get_telemetry", std::nullopt)), app::Json(false));
    EXPECT_EQ(value(call("replay_on", std::nullopt)), app::Json(false));
    EXPECT_EQ(read_file(dir.path / "settings.json"), layout(id, false));

    // A missing or mistyped argument changes nothing.
    try {
        call("set_telemetry", app::Json::object());
        ADD_FAILURE() << "no argument error";
    } catch (const app::ArgError& e) {
        EXPECT_STREQ(e.what(), "command set_telemetry missing required key enabled");
    }
    try {
        // Text "true" is not converted to a boolean. The switch is already off here, so accepting
        // it would show up in the checks below.
        call("set_telemetry", app::Json{{"enabled", "true"}});
        ADD_FAILURE() << "no argument error";
    } catch (const app::ArgError& e) {
        EXPECT_STREQ(e.what(), "invalid args `enabled` for command `set_telemetry`: invalid type: "
                               "string \"true\", expected a boolean");
    }
    EXPECT_FALSE(account::telemetry_on());
    EXPECT_EQ(read_file(dir.path / "settings.json"), layout(id, false));

    // The next start keeps the identity and the switch.
    Telemetry restarted = Telemetry::load(dir.path.string());
    EXPECT_EQ(restarted.install_id, id);
    EXPECT_FALSE(restarted.first_launch);
    EXPECT_FALSE(restarted.enabled.load());
}

// On a full disk the switch still changes for this run, the command answers the write's error,
// and the file keeps what it held.
TEST(Settings, AFailedSaveIsTheCommandsAnswer) {
    account::register_commands(app::commands());
    TempDir dir;
    support::FullDisk disk(dir.path / "data");
    // Where the small disk can't be set up, the case is skipped instead of failing.
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    const std::string id = "0b5f7d8e-2a41-4c9e-9f33-7d2c1e6a4b10";
    write_file(disk.path() / "settings.json", layout(id, true));
    Telemetry loaded = Telemetry::load(disk.path().string());
    ASSERT_TRUE(loaded.enabled.load());
    // A state that is already set can't be replaced, so its path is redirected; otherwise the save
    // would go to the other test's folder and never meet the full disk.
    if (Telemetry* t = account::TELEMETRY.get())
        t->path = loaded.path; // another case of this process set it first
    else
        ASSERT_TRUE(account::TELEMETRY.set(std::move(loaded)));
    // An earlier test may have left the switch off; it has to be on for the command below to
    // change something.
    account::TELEMETRY.get()->enabled = true;
    disk.fill();

    app::Answer a = call("set_telemetry", app::Json{{"enabled", false}});
    ASSERT_FALSE(a.ok);
    std::string text = value(a).get<std::string>();
    // A prefix check: rfind from position 0 can match only at the start. The path that follows
    // differs between runs, so it is not compared.
    EXPECT_EQ(text.rfind("Couldn't save the setting: cannot write ", 0), 0u) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_FALSE(account::telemetry_on()) << "off for this run";
    // The failed write must not truncate or half replace the file, so it still says on while the
    // running process is off.
    EXPECT_EQ(read_file(disk.path() / "settings.json"), layout(id, true));

    // With space available again the same command saves, although the switch in memory was already
    // off: the save does not depend on a change of value.
    disk.empty();
    EXPECT_TRUE(value(call("set_telemetry", app::Json{{"enabled", false}})).is_null());
    EXPECT_EQ(read_file(disk.path() / "settings.json"), layout(id, false));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(disk.path()))
        left.push_back(e.path().filename().string());
    // Listed after one failed and one successful save, so a leftover from either would show up as
    // a second entry.
    EXPECT_EQ(left, std::vector<std::string>{"settings.json"}) << "no temporary left behind";
}
