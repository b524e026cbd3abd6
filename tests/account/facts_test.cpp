/*
 * Checks how machine facts are read from a directory that stands in for the filesystem root, and
 * how they are merged into an event body. The table tests write small files under a temporary
 * directory, read them back through read_hardware or read_os_version, and compare the result. The
 * Body tests set a process-wide fact root holding only a memory size, which shows how unknown
 * facts behave beside the caller's properties.
 */
#include "account/telemetry.hpp"
#include "tests/account/ingest.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using account::Json;
namespace tl = account::telemetry;

namespace {

struct Root {
    support::TempDir dir{"bc_facts"};
    // Refers into dir, so dir has to be declared first and the Root must outlive each use of the
    // path.
    const fs::path& path = dir.path;
    explicit Root(std::vector<std::pair<std::string, std::string>> files) {
        for (const auto& [name, text] : files)
            ingest::write_file(path / name, text);
    }
};

// The facts object of one machine, without the processor count.
Json facts(std::vector<std::pair<std::string, std::string>> files) {
    Root r(std::move(files));
    // Passing no count leaves "cpu_cores" out, so the expected strings are the same on every
    // machine.
    return tl::hardware_object(tl::read_hardware(r.path.string()), std::nullopt);
}

} // namespace

TEST(Facts, HardwareTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* want; // the facts object as compact JSON
    };
    const std::string cpu = "proc/cpuinfo", mem = "proc/meminfo";
    // card0 is looked at first: with 0x10de there and 0x1002 in card1 the answer is "nvidia". The
    // match is exact after trimming, so 0x10DE counts as "other".
    const std::string card0 = "sys/class/drm/card0/device/vendor",
                      card1 = "sys/class/drm/card1/device/vendor";
    // The CPU name is the text between the first and second colon with runs of blanks joined, and
    // the first model line decides even if it has no colon. Memory is kB divided by 1048576 and
    // rounded: 16316200 gives 15.56 and so 16, 1572864 gives 1.5 and so 2. 419430 rounds to a
    // reported 0, whereas a total of 0 kB gives no field at all.
    std::vector<Case> cases = {
        {"nothing readable", {}, "{}"},
        {"model name words joined",
         {{cpu, "processor : 0\nmodel name\t: A  B\tC  \nmodel name : D\n"}},
         R"({"cpu":"A B C"})"},
        {"model name cut at its own colon",
         {{cpu, "model name\t: Foo: bar\n"}},
         R"({"cpu":"Foo"})"},
        {"first model line has no colon", {{cpu, "model name Foo\nmodel name : Bar\n"}}, "{}"},
        {"empty model name", {{cpu, "model name\t:   \n"}}, "{}"},
        {"no model line", {{cpu, "processor : 0\n"}}, "{}"},
        {"15.56 GiB", {{mem, "MemTotal:       16316200 kB\n"}}, R"({"ram_gb":16})"},
        {"1.5 GiB rounds up", {{mem, "MemTotal: 1572864 kB\n"}}, R"({"ram_gb":2})"},
        {"under half a GiB", {{mem, "MemTotal: 419430 kB\n"}}, R"({"ram_gb":0})"},
        {"zero", {{mem, "MemTotal: 0 kB\n"}}, "{}"},
        {"plus sign", {{mem, "MemFree: 5 kB\nMemTotal: +1048576 kB\n"}}, R"({"ram_gb":1})"},
        {"no number", {{mem, "MemTotal:\n"}}, "{}"},
        {"not a number", {{mem, "MemTotal: 12x kB\n"}}, "{}"},
        {"card1 when card0 is missing", {{card1, "0x1002\n"}}, R"({"gpu":"amd"})"},
        {"nvidia", {{card0, "0x10de"}, {card1, "0x1002"}}, R"({"gpu":"nvidia"})"},
        {"intel with blanks", {{card0, "  0x8086 \n"}}, R"({"gpu":"intel"})"},
        {"upper-case hex", {{card0, "0x10DE\n"}}, R"({"gpu":"other"})"},
        {"other maker", {{card0, "0x1af4\n"}}, R"({"gpu":"other"})"},
        {"all three",
         {{cpu, "model name : X\n"}, {mem, "MemTotal: 2097152 kB\n"}, {card0, "0x8086"}},
         R"({"cpu":"X","ram_gb":2,"gpu":"intel"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text comparison also fixes the key order, which is cpu, ram_gb, gpu here and not
        // alphabetical as in a finished body.
        EXPECT_EQ(facts(c.files).dump(), c.want);
    }
    EXPECT_EQ(tl::hardware_object({}, 12u).dump(), R"({"cpu_cores":12})");
}

TEST(Facts, OsVersionTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> want;
    };
    const std::string host = "run/host/os-release", etc = "etc/os-release";
    // Only double quotes at the ends are stripped, so single quotes and inner blanks stay. The key
    // must start its line: the indented one in the last case is not found.
    std::vector<Case> cases = {
        {"none", {}, std::nullopt},
        {"double quotes removed",
         {{etc, "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n"}},
         "Debian GNU/Linux 12"},
        {"host file first",
         {{host, "PRETTY_NAME=Host OS\n"}, {etc, "PRETTY_NAME=Box\n"}},
         "Host OS"},
        {"single quotes kept", {{etc, "PRETTY_NAME='Arch Linux'\n"}}, "'Arch Linux'"},
        {"every edge quote removed, blanks kept",
         {{etc, "PRETTY_NAME=\"\" Fedora \"\r\n"}},
         " Fedora "},
        {"first line only", {{etc, "PRETTY_NAME=A\nPRETTY_NAME=B\n"}}, "A"},
        {"no such line", {{etc, "NAME=Debian\n PRETTY_NAME=indented\n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Root r(c.files);
        EXPECT_EQ(tl::read_os_version(r.path.string()), c.want);
    }
}

// The body on a machine whose model name and OS name are unknown.
class Body : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Never deleted, because the fact root set below keeps pointing at its directory after
        // this function returns.
        static Root* root = new Root(std::vector<std::pair<std::string, std::string>>{
            {"proc/meminfo", "MemTotal: 8388608 kB\n"}});
        tl::set_fact_root(root->path.string());
    }
};

TEST_F(Body, PropertiesThatAreNotAnObjectGiveOnlyTheFixedOnes) {
    std::string n = std::to_string(ingest::cores());
    // An unknown CPU or GPU is left out, but an unknown OS name is still sent as empty text. The
    // memory is 8388608 / 1048576 = 8.
    std::string fixed = R"({"$lib":"brindlecast-desktop","$os":"Linux","$set":{"arch":"x86_64",)"
                        R"("cpu_cores":)" +
                        n +
                        R"(,"os_version":"","ram_gb":8},"app":"brindlecast-desktop",)"
                        R"("app_version":"0.1.56","arch":"x86_64","cpu_cores":)" +
                        n + R"(,"os_version":"","ram_gb":8})";
    // Null, an array, a string and a number must all give the same body as an empty object.
    for (const char* props : {"null", "[1,2]", "\"text\"", "7", "{}"}) {
        SCOPED_TRACE(props);
        Json body = tl::make_body("id-1", "evt", Json::parse(props));
        EXPECT_EQ(body.dump(), R"({"api_key":"","distinct_id":"id-1","event":"evt","properties":)" +
                                   fixed + "}");
    }
}

TEST_F(Body, CallerKeysReplacedOrKept) {
    Json props = Json::parse(R"({"cpu": "mine", "gpu": "mine", "ram_gb": 1, "os_version": "x",
                                "app_version": "9", "$set": "not an object"})");
    Json p = tl::make_body("id", "e", props)["properties"];
    // Facts that are unknown leave the caller's values; known ones and the fixed ones replace.
    EXPECT_EQ(p["cpu"], "mine");
    // The fact root has no graphics card entry, so there is nothing to put in place of the
    // caller's value.
    EXPECT_EQ(p["gpu"], "mine");
    EXPECT_EQ(p["ram_gb"], 8);
    // This key is written even when the OS name is unknown, so the caller's "x" does not survive.
    EXPECT_EQ(p["os_version"], "");
    EXPECT_EQ(p["app_version"], "0.1.56");
    // A "$set" that is not an object is dropped whole and replaced by the facts.
    EXPECT_EQ(p["$set"].dump(), R"({"arch":"x86_64","cpu_cores":)" +
                                    std::to_string(ingest::cores()) +
                                    R"(,"os_version":"","ram_gb":8})");
}
