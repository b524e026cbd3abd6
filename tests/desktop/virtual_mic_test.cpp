// The virtual microphone without a sound server: the module arguments and variant walk, the
// pactl road through a scripted pactl on PATH, the failure texts when nothing answers, the
// recognition of devices, the peak measure and the commands' events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/virtual_mic.hpp"
#include "desktop/virtual_mic_commands.hpp"
#include "platform/paths/paths.hpp"
#include "platform/report/report.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = desktop::virtual_mic;
namespace pj = platform::json;
using engine::DeviceInfo;
using engine::Devices;

// The description holds a space, so it sits in single quotes inside the double-quoted property
// list; the tests compare this text byte for byte.
const std::string SINK_ARGS_FULL =
    "sink_name=brindlecast_output sink_properties=\"device.description='Brindlecast Output'\"";
// The microphone's master is the monitor of the sink, so what is played into brindlecast_output is
// what this source records. That is why the sink has to exist before the source is loaded.
const std::string SOURCE_ARGS_FULL =
    "source_name=brindlecast_mic master=brindlecast_output.monitor "
    "source_properties=\"device.description='Brindlecast Microphone'\"";
// The native connection's own words. They open the longer failure text of create() and are the
// whole error of exists().
const std::string NO_SERVER =
    "No PulseAudio/PipeWire sound server found (is pipewire-pulse running?)";
// Joins the native error to pactl's. The bracket it opens is closed by the ")" at the end of each
// expected text below.
const std::string RESTART = ". Restarting the sound server usually fixes this: systemctl --user "
                            "restart pipewire pipewire-pulse (pactl: ";
// Ends without the system's reason; the tests add ": No such file or directory" themselves.
const std::string NO_PACTL = "Couldn't run pactl. Install PipeWire's PulseAudio support "
                             "(pipewire-pulse) or PulseAudio's tools (pulseaudio-utils)";

// The flag chooses between a name with a description and the bare name, which is what the plain
// variants send to a server that refuses properties.
TEST(VmModuleArguments, ExactTextsWithAndWithoutProperties) {
    EXPECT_EQ(vm::linux::sink_args(false), "sink_name=brindlecast_output");
    EXPECT_EQ(vm::linux::sink_args(true), SINK_ARGS_FULL);
    EXPECT_EQ(vm::linux::source_args(false),
              "source_name=brindlecast_mic master=brindlecast_output.monitor");
    EXPECT_EQ(vm::linux::source_args(true), SOURCE_ARGS_FULL);
    // The lengths hold even if an expected text and the code are edited alike: "sink_name=" is 10
    // characters and "brindlecast_output" 18, which makes 28.
    EXPECT_EQ(vm::linux::sink_args(false).size(), 28u);
    EXPECT_EQ(vm::linux::sink_args(true).size(), 86u);
    EXPECT_EQ(vm::linux::source_args(false).size(), 61u);
    EXPECT_EQ(vm::linux::source_args(true).size(), 125u);
}

// Walks the variant lists with a loader that fails on demand, so the order, the stopping point and
// the joined error text are tested without a server.
TEST(VmLoadFirst, StopsAtTheFirstSuccessAndNamesEveryFailure) {
    struct Case {
        // These are positions in the walk, so they match the variants only as long as load_first
        // tries them in list order.
        std::vector<int> fail; // indices of SOURCE_VARIANTS that fail
        size_t calls;
        std::string error; // empty: success
    } cases[] = {
        {{}, 1, ""},
        {{0}, 2, ""},
        {{0, 1}, 3, ""},
        {{0, 1, 2},
         3,
         "load-module failed: module-remap-source: no: why; module-virtual-source: no: why; "
         "module-remap-source (plain): no: why"},
    };
    for (const auto& c : cases) {
        size_t calls = 0;
        // With {0, 1} failing, calls 0 and 1 return the error and call 2 succeeds, so the walk
        // ends after 3 calls without an error.
        auto r = vm::linux::load_first(
            vm::linux::SOURCE_VARIANTS, [&](std::string_view, bool) -> vm::Result<void> {
                // The counter goes up after it is compared, so it is the index of the current
                // variant here and the number of calls once the walk is over.
                bool fails = std::ranges::find(c.fail, int(calls++)) != c.fail.end();
                // Error{"no", {"why"}} reads "no: why" in full(); load_first puts the variant's
                // name before it, and "(plain)" where a module is tried again without properties.
                if (fails) return std::unexpected(vm::Error{"no", {"why"}});
                return {};
            });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(r ? "" : r.error().full(), c.error);
    }
    // The loader refuses each variant here, so the whole sink list is walked and its order
    // recorded.
    std::vector<std::pair<std::string, bool>> seen;
    (void)vm::linux::load_first(vm::linux::SINK_VARIANTS, [&](std::string_view m, bool p) {
        seen.emplace_back(std::string(m), p);
        return vm::Result<void>(std::unexpected(vm::Error{"x", {}}));
    });
    // The described sink comes first: the plain one is only the fallback, as the user would then
    // see no readable name.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"module-null-sink", true},
                                                               {"module-null-sink", false}}));
}

// Guards against taking a device for ours on a partial match: a longer name, the name in the first
// field and a different case all fail, while a carriage return at the line's end is tolerated. A
// false match would leave the device uncreated.
TEST(VmShortListing, TheSecondTabFieldMustBeTheNameExactly) {
    struct Case {
        std::string listing;
        bool has;
    } cases[] = {
        {"7\tbrindlecast_output", true},
        {"1\tspk\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n"
         "7\tbrindlecast_output\tmodule-null-sink.c\tfloat32le 2ch 48000Hz\tIDLE\n",
         true},
        {"7\tbrindlecast_output\r\n", true},
        {"1\tbrindlecast_output_x\tmodule-null-sink.c\n", false},
        {"brindlecast_output\n", false},
        {"brindlecast_output\t1\n", false},
        {"1\tBrindlecast_output\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm::linux::short_list_has(c.listing, "brindlecast_output"), c.has) << c.listing;
}

// Builds a device list from (id, name) pairs with outputs only; tests that need inputs add them
// afterwards.
Devices outputs(std::vector<std::pair<std::string, std::string>> v) {
    Devices d;
    for (auto& [id, name] : v)
        d.outputs.push_back({id, name, false});
    return d;
}

// Our own sink is known by name or by id, and wins over a loopback device whichever is listed
// first. The tagged output wins even over our sink, and its repeated "Virtual mic: " prefix is
// stripped until "Desk Mic" is left. For other cables the microphone's name comes from the
// output's, "Input" becoming "Output" in the same case; "VOICEMEETER INPUT" is recognised but
// keeps its name.
TEST(VmStatus, RecognisesTheSinkAndOtherCables) {
    struct Case {
        Devices devices;
        bool installed;
        std::string output_id, mic, provider;
    } cases[] = {
        {{}, false, "", "Brindlecast Microphone", "PipeWire"},
        {outputs({{"a", "Speakers"}}), false, "", "Brindlecast Microphone", "PipeWire"},
        {outputs({{"l", "My LoopBack"}, {"b", "Brindlecast Output"}}), true, "b",
         "Brindlecast Microphone", "PipeWire"},
        {outputs({{"b", "Brindlecast Output"}, {"l", "loopback"}}), true, "b",
         "Brindlecast Microphone", "PipeWire"},
        {outputs({{"pulseaudio:brindlecast_output", "Something"}}), true,
         "pulseaudio:brindlecast_output", "Brindlecast Microphone", "PipeWire"},
        {outputs({{"c", "CABLE Input (VB-Audio input)"}}), true, "c",
         "CABLE Output (VB-Audio output)", "PipeWire"},
        {outputs({{"c", "cable input"}}), true, "c", "cable output", "PipeWire"},
        {outputs({{"v", "VoiceMeeter Input"}}), true, "v", "VoiceMeeter Output", "PipeWire"},
        {outputs({{"v", "VOICEMEETER INPUT"}}), true, "v", "VOICEMEETER INPUT", "PipeWire"},
        {outputs({{"s", "Virtual Sink"}}), true, "s", "Virtual Sink", "PipeWire"},
        {outputs({{"b", "Brindlecast Output"},
                  {"tag:virtual-mic", "Virtual mic: Virtual mic: Desk Mic"}}),
         true, "tag:virtual-mic", "Desk Mic", "Tessaline"},
    };
    for (const auto& c : cases) {
        auto s = vm::status(c.devices);
        EXPECT_TRUE(s.supported);
        EXPECT_EQ(s.installed, c.installed) << c.mic;
        // A status without an output compares as the empty id, which the table uses for "not
        // installed".
        EXPECT_EQ(s.output_id.value_or(""), c.output_id);
        EXPECT_EQ(s.mic_name, c.mic);
        EXPECT_EQ(s.provider, c.provider);
        // The output's name is present exactly when the status says installed.
        EXPECT_EQ(s.output_name.has_value(), c.installed);
    }
    // Absent values reach the page as null rather than being left out, and the microphone's name
    // is given even when nothing is installed.
    EXPECT_EQ(pj::dump(vm::status({}).to_json()),
              R"({"supported":true,"installed":false,"outputId":null,"outputName":null,)"
              R"("micName":"Brindlecast Microphone","provider":"PipeWire"})");
}

// The comparison runs one way and ignores case: the input's name must contain the microphone's,
// never the reverse.
TEST(VmCheck, AnInputIsTheMicWhenItsNameHoldsTheWholeName) {
    // The user's own microphone named "Microphone" is only a part of "Brindlecast Microphone":
    // it must not make the virtual one count as listed.
    struct Case {
        std::vector<std::string> inputs;
        bool listed;
    } cases[] = {
        {{"Microphone"}, false},
        {{"brindlecast"}, false},
        {{"Pipe Mic"}, false},
        {{""}, false},
        {{}, false},
        {{"Brindlecast Microphone"}, true},
        {{"BRINDLECAST MICROPHONE"}, true},
        {{"Monitor of Brindlecast Microphone (2)"}, true},
        {{"Microphone", "Brindlecast Microphone"}, true},
    };
    for (const auto& c : cases) {
        // The sink is there in each case, so driver stays true and only the inputs decide
        // mic_listed.
        Devices d = outputs({{"pulseaudio:brindlecast_output", "Brindlecast Output"}});
        for (const auto& name : c.inputs)
            d.inputs.push_back({"pulseaudio:" + name, name, false});
        auto check = vm::check(d);
        EXPECT_TRUE(check.driver);
        EXPECT_EQ(check.mic_listed, c.listed) << ::testing::PrintToString(c.inputs);
    }
    Devices d = outputs({{"pulseaudio:brindlecast_output", "Brindlecast Output"}});
    d.inputs = {{"pulseaudio:brindlecast_mic", "Brindlecast Microphone", false}};
    // The two access fields are null here even with the driver and the microphone both found.
    EXPECT_EQ(pj::dump(vm::check(d).to_json()),
              R"({"driver":true,"micListed":true,"micAccess":null,"desktopAppsAccess":null})");
    // With no devices at all there is no sink, hence no driver.
    EXPECT_FALSE(vm::check({}).driver);
}

// The result is an index into the names as listed, or nothing.
TEST(VmCheck, TheExactNameIsPickedBeforeALongerOne) {
    using V = std::vector<std::string_view>;
    const std::string_view mic = "Brindlecast Microphone";
    // The longer name stands first, yet index 1 wins because it equals the wanted name once case
    // is ignored.
    EXPECT_EQ(vm::pick_mic(V{"Brindlecast Microphone (2)", "brindlecast microphone"}, mic), 1u);
    // Without an equal name, one that contains the wanted name will do.
    EXPECT_EQ(vm::pick_mic(V{"Microphone", "Brindlecast Microphone (2)"}, mic), 1u);
    EXPECT_EQ(vm::pick_mic(V{"Microphone", "Brindlecast"}, mic), std::nullopt);
    // An empty wanted name picks nothing, although each string contains the empty one.
    EXPECT_EQ(vm::pick_mic(V{"Brindlecast Microphone"}, ""), std::nullopt);
}

// T has to be spelled out by the caller, as it can't be deduced from a braced list. The vector is
// held by value, so the span stays valid during the call.
template <class T> float peak_of(std::vector<T> v) {
    return vm::buffer_peak<T>(std::span<const T>(v));
}

// The peak is the largest distance from the format's silence, divided by half its range. Signed
// formats are silent at 0, unsigned ones at their midpoint.
TEST(VmListenPeak, EachFormatScaledToFloat) {
    using platform::audio::I24;
    using platform::audio::U24;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The most negative sample gives 32768 / 32768 = 1.0; taking its absolute value in 16 bits
    // would not fit.
    EXPECT_EQ(peak_of<int16_t>({0, 100, -32768}), 1.0f);
    EXPECT_EQ(peak_of<int16_t>({16384}), 0.5f);
    EXPECT_EQ(peak_of<uint8_t>({128, 128}), 0.0f);
    // Unsigned 0 is the far end and not silence: |0 - 128| / 128 = 1.0.
    EXPECT_EQ(peak_of<uint8_t>({0}), 1.0f);
    EXPECT_EQ(peak_of<int8_t>({-64}), 0.5f);
    // 24-bit samples are scaled by 8388608, so 4194304 is one half; the unsigned case below has
    // the same distance from its midpoint.
    EXPECT_EQ(peak_of<I24>({{-4194304}}), 0.5f);
    EXPECT_EQ(peak_of<U24>({{8388608 + 4194304}}), 0.5f);
    EXPECT_EQ(peak_of<int32_t>({std::numeric_limits<int32_t>::min()}), 1.0f);
    EXPECT_EQ(peak_of<uint32_t>({0x80000000u + 0x40000000u}), 0.5f);
    EXPECT_EQ(peak_of<int64_t>({std::numeric_limits<int64_t>::min() / 2}), 0.5f);
    EXPECT_EQ(peak_of<uint64_t>({0}), 1.0f);
    EXPECT_EQ(peak_of<uint16_t>({32768}), 0.0f);
    // A NaN is passed over and must not hide the -0.5 that follows it.
    EXPECT_EQ(peak_of<float>({0.25f, nan, -0.5f}), 0.5f);
    // Float formats are not clamped, so a peak above 1.0 comes through as it is.
    EXPECT_EQ(peak_of<double>({3.0}), 3.0f);
    EXPECT_EQ(peak_of<float>({}), 0.0f);
}

// Four threads raise one cell at once; a plain load and store could let a smaller value overwrite
// a larger one.
TEST(VmListenPeak, ConcurrentRaisersKeepTheLargest) {
    std::atomic<uint32_t> cell{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            // i * 4 + t covers 0 to 39999 across the threads, so the remainder reaches its maximum
            // of 976 many times and the expected peak is 0.976.
            for (int i = 0; i < 10000; ++i)
                vm::raise_peak(cell, float((i * 4 + t) % 977) / 1000);
        });
    for (auto& t : ts)
        t.join();
    // A lower value afterwards must leave the peak alone.
    vm::raise_peak(cell, 0.1f);
    float got;
    // The cell stores the float's bit pattern in an integer, so it is copied back and not
    // converted.
    uint32_t bits = cell.load();
    std::memcpy(&got, &bits, sizeof got);
    EXPECT_EQ(got, 976.0f / 1000);
}

// A peak of 0.0199 is reported as 0.02 after rounding but is still "silent", since the raw value
// is compared with the threshold. The reply keeps the unrounded number. An empty optional means
// the microphone was not listed, which is a null reply and not an error.
TEST(VmListenOutcome, ClassifiedAtTheThresholdBeforeRounding) {
    struct Case {
        vm::Result<std::optional<float>> r;
        std::string props, reply;
    } cases[] = {
        {std::optional<float>(0.02f), R"({"peak":0.02,"result":"heard"})", "0.02"},
        {std::optional<float>(0.0199f), R"({"peak":0.02,"result":"silent"})", "0.0199"},
        {std::optional<float>(1.0f), R"({"peak":1.0,"result":"heard"})", "1.0"},
        {std::optional<float>(0.0f), R"({"peak":0.0,"result":"silent"})", "0.0"},
        {std::optional<float>(), R"({"peak":null,"result":"not_listed"})", "null"},
        {std::unexpected(vm::Error{"open", {"gone"}}), R"({"peak":null,"result":"error"})",
         "error: open: gone"},
    };
    for (const auto& c : cases) {
        auto o = vm::classify(c.r);
        EXPECT_EQ(pj::dump(o.props), c.props);
        // Without a reply the outcome carries the full error text; the event's properties say only
        // "error".
        EXPECT_EQ(o.reply ? pj::dump(*o.reply) : "error: " + o.error, c.reply);
    }
}

// A scripted pactl first on PATH: it logs every call and answers from files beside it.
class VmFakePactl : public ::testing::Test {
protected:
    // Gives each test its own directory, which is both the script's home and its memory.
    // PULSE_SERVER points at a socket that isn't there, so the native connection fails and
    // create() turns to pactl.
    void SetUp() override {
        char tmpl[] = "/tmp/bc_vm_pactl_XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "bin");
        // Tests put this directory alone on PATH to have no pactl at all.
        fs::create_directories(dir / "empty");
        // A log record is the argument count and the arguments, each led by \037, with \036 at the
        // end, so arguments with spaces stay whole. A fail-* file makes the matching call print
        // that file to stderr and exit 1; for load-module the name ends in "-plain" when the
        // arguments hold no properties. Otherwise the answer is the file named after what was
        // asked, such as "sinks", and a missing file means empty output.
        std::ofstream(dir / "bin/pactl") << R"(#!/bin/sh
d=$(dirname "$0")/..
{ printf '%s' "$#"; for a in "$@"; do printf '\037%s' "$a"; done; printf '\036'; } >> "$d/log"
case "$1" in
  list) f="$d/fail-list"; out="$d/$3" ;;
  load-module)
    case "$3" in *properties*) f="$d/fail-$2" ;; *) f="$d/fail-$2-plain" ;; esac
    out="$d/index" ;;
  get-default-*) out="$d/${1#get-}" ;;
  set-default-*) printf '%s\n' "$2" > "$d/${1#set-}"; exit 0 ;;
esac
if [ -f "$f" ]; then cat "$f" >&2; exit 1; fi
# A server that makes every new device its default, as PulseAudio does when none was chosen.
if [ "$1" = load-module ] && [ -f "$d/steal" ]; then
  case "$2" in
    *sink*) echo brindlecast_output > "$d/default-sink" ;;
    *) echo brindlecast_mic > "$d/default-source" ;;
  esac
fi
if [ -f "$out" ]; then cat "$out"; fi
exit 0
)";
        // The script must be executable, or the search along PATH won't run it.
        fs::permissions(dir / "bin/pactl", fs::perms::owner_all);
        // What a successful load-module prints: the new module's index.
        std::ofstream(dir / "index") << "17\n";
        old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + (dir / "nowhere/native").string()).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // Sets up one of the script's answers or failures, replacing an earlier one of the same name.
    void file(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
    }
    // The listing and loading calls, each call's arguments joined by "|".
    std::vector<std::string> calls() {
        // Reading and restoring the defaults is left out here, so tests of listing and loading
        // needn't spell those calls out; all_calls() keeps them.
        std::vector<std::string> out;
        for (auto& c : all_calls())
            if (c.find("default-") == std::string::npos) out.push_back(c);
        return out;
    }
    // A file that doesn't exist reads as an empty string.
    std::string read(const std::string& name) {
        std::ifstream f(dir / name);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
    // Turns the log back into calls, for example "3|list|short|sinks": three arguments, then each
    // of them. An absent log gives no calls.
    std::vector<std::string> all_calls() {
        std::ifstream f(dir / "log");
        std::string all((std::istreambuf_iterator<char>(f)), {});
        std::vector<std::string> out;
        std::stringstream records(all);
        std::string rec;
        while (std::getline(records, rec, '\036')) {
            std::replace(rec.begin(), rec.end(), '\037', '|');
            out.push_back(rec);
        }
        return out;
    }
    fs::path dir;
    std::string old_path;
};

// No "sources" file exists, so that listing is empty and the microphone counts as missing. The
// leading 3 shows that the properties, spaces included, arrived as a single argument.
TEST_F(VmFakePactl, CreatesTheSinkThenTheSourceEachArgumentWhole) {
    file("sinks", "1\tspk\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n");
    auto r = vm::linux::create();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "3|list|short|sinks",
                           "3|load-module|module-null-sink|" + SINK_ARGS_FULL,
                           "3|list|short|sources",
                           "3|load-module|module-remap-source|" + SOURCE_ARGS_FULL,
                       }));
}

// With "steal" present each load overwrites the default with our device, so the old names can only
// be in the files if create() set them again afterwards.
TEST_F(VmFakePactl, TheDefaultsStayAsTheUserHadThem) {
    file("default-sink", "spk\n");
    file("default-source", "mic\n");
    file("steal", "");
    ASSERT_TRUE(vm::linux::create());
    EXPECT_EQ(read("default-sink"), "spk\n");
    EXPECT_EQ(read("default-source"), "mic\n");
    auto all = all_calls();
    // The call itself is looked for too, so an unchanged file alone is not enough to pass.
    EXPECT_NE(std::ranges::find(all, "2|set-default-source|mic"), all.end());
}

// Creating twice must not load second copies; the carriage return after the source's line doesn't
// hide it.
TEST_F(VmFakePactl, PresentDevicesAreOnlyListed) {
    file("sinks", "7\tbrindlecast_output\tmodule-null-sink.c\n");
    file("sources", "8\tbrindlecast_mic\tmodule-remap-source.c\r\n");
    ASSERT_TRUE(vm::linux::create());
    EXPECT_EQ(calls(), (std::vector<std::string>{"3|list|short|sinks", "3|list|short|sources"}));
}

// Only the load with properties fails, since the plain one looks for a different fail file. The
// source is already listed, so nothing is loaded for it.
TEST_F(VmFakePactl, RefusedPropertiesFallBackToThePlainSink) {
    file("sources", "8\tbrindlecast_mic\n");
    file("fail-module-null-sink", "Failure: Module initialization failed\n");
    auto r = vm::linux::create();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "3|list|short|sinks",
                           "3|load-module|module-null-sink|" + SINK_ARGS_FULL,
                           "3|load-module|module-null-sink|sink_name=brindlecast_output",
                           "3|list|short|sources",
                       }));
}

// The sink is present and all three source variants are refused, so the text names each in turn,
// with the spaces and newline around pactl's message trimmed.
TEST_F(VmFakePactl, FailuresCarryTheNativeErrorAndPactlsOwnWords) {
    file("sinks", "7\tbrindlecast_output\n");
    for (const char* m : {"fail-module-remap-source", "fail-module-virtual-source",
                          "fail-module-remap-source-plain"})
        file(m, "  Failure: No such entity\n");
    auto r = vm::linux::create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              NO_SERVER + RESTART +
                  "load-module failed: module-remap-source: pactl load-module failed: Failure: "
                  "No such entity; module-virtual-source: pactl load-module failed: Failure: No "
                  "such entity; module-remap-source (plain): pactl load-module failed: Failure: "
                  "No such entity)");

    // Clears the record of the first attempt, so that calls() below shows the second alone.
    fs::remove(dir / "log");
    // When even listing fails, create() gives up at the sinks and tries no load.
    file("fail-list", "Connection failure: Connection refused\n");
    r = vm::linux::create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              NO_SERVER + RESTART + "pactl list failed: Connection failure: Connection refused)");
    EXPECT_EQ(calls(), (std::vector<std::string>{"3|list|short|sinks"})) << "sources not tried";
}

// Both roads are closed: no socket to connect to and no pactl to run. The error then holds both
// reasons, the native one first.
TEST_F(VmFakePactl, NoServerAndNoPactl) {
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    auto r = vm::linux::create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), NO_SERVER + RESTART + NO_PACTL + ": No such file or directory)");
    // exists has no pactl road: the native error itself, not false.
    auto e = vm::linux::exists("sinks", "brindlecast_output");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full(), NO_SERVER);
}

// The two failures differ in their opening words: a socket file that exists but refuses is
// reported as a refused connection.
TEST_F(VmFakePactl, ASocketNobodyAnswersIsARefusedConnectionNotAMissingServer) {
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    std::string path = (dir / "dead.sock").string();
    // The socket is bound but never listens, which leaves a file on disk whose connections the
    // kernel refuses.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    auto r = vm::linux::create();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Couldn't connect to the sound server: Connection refused" +
                                    RESTART + NO_PACTL + ": No such file or directory)");
}

// The commands as the page calls them, their usage events recorded.
class VmCommands : public VmFakePactl {
protected:
    // The base comes first because the cache path lies under its directory; the marker file is
    // thus removed with it.
    void SetUp() override {
        VmFakePactl::SetUp();
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        vm::register_commands(table);
        // Stores an event as its name and its JSON properties in one string, so tests can compare
        // whole sequences in order.
        auto rec = [this](std::string_view e, pj::Json p) {
            std::lock_guard lk(mu);
            events.push_back(std::string(e) + " " + pj::dump(p));
        };
        platform::report::set_track(rec, rec);
        vm::set_scrub([](std::string_view t, const std::vector<std::string>&) {
            return "scrubbed(" + std::string(t) + ")";
        });
    }
    // The recorder captures this fixture, so it is unhooked before the fixture goes away.
    void TearDown() override {
        platform::report::set_track({}, {});
        vm::set_scrub({});
        VmFakePactl::TearDown();
    }
    // Runs the command's body directly and returns its answer. The name must be one already
    // registered in the table.
    platform::ipc::Answer call(const std::string& name, const std::string& args = "{}") {
        platform::ipc::Request r;
        r.name = name;
        r.args = pj::parse_or_throw(args);
        return table.lookup(name)->body(r);
    }
    // Strings keep their JSON quotes, so an error reads error: "..." and an empty success reads
    // null.
    static std::string text(const platform::ipc::Answer& a) {
        return (a.ok ? "" : "error: ") + pj::dump(std::get<pj::Json>(a.value));
    }
    platform::ipc::Commands table;
    std::mutex mu;
    std::vector<std::string> events;
};

// Both devices are listed already, so create() succeeds without loading. Called without arguments,
// the command reports "card" and false; the second call shows that given values are passed on.
TEST_F(VmCommands, InstallLeavesTheMarkerAndReportsItsSteps) {
    file("sinks", "7\tbrindlecast_output\n");
    file("sources", "8\tbrindlecast_mic\n");
    EXPECT_EQ(text(call("install_virtual_mic")), "null");
    EXPECT_EQ(text(call("install_virtual_mic", R"({"reinstall":true,"from":"lost_card"})")),
              "null");
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(virtual_mic_install_started {"from":"card","reinstall":false})",
                          "virtual_mic_installer_finished {}",
                          R"(virtual_mic_install_started {"from":"lost_card","reinstall":true})",
                          "virtual_mic_installer_finished {}",
                      }));
    // The marker is written to the cache directory after a successful install.
    std::ifstream f(fs::path(*platform::paths::cache_dir()) / "linux-virtual-mic");
    std::string marker((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(marker, "1");
}

// The reason is picked from words in the error text. The first case holds both "download" and
// "cancelled", and cancelled must win.
TEST_F(VmCommands, AFailedInstallSendsItsReasonAndTheScrubbedText) {
    struct Case {
        std::string said, reason;
    } cases[] = {
        {"the download was cancelled", "cancelled"},
        {"download broke", "download"},
        {"refused", "other"},
    };
    for (const auto& c : cases) {
        events.clear();
        file("fail-list", c.said + "\n");
        std::string want = NO_SERVER + RESTART + "pactl list failed: " + c.said + ")";
        // The page gets the full text as it is; only the event's copy is scrubbed.
        EXPECT_EQ(text(call("install_virtual_mic")), "error: " + pj::dump(pj::Json(want)));
        // A start and a failure, with no "finished" event between or after them.
        ASSERT_EQ(events.size(), 2u);
        pj::Json failed = pj::Json::object();
        failed["error"] = "scrubbed(" + want + ")";
        failed["reason"] = c.reason;
        EXPECT_EQ(events[1], "virtual_mic_install_failed " + pj::dump(failed));
    }
    // None of the failed installs may leave the marker behind.
    EXPECT_FALSE(fs::exists(fs::path(*platform::paths::cache_dir()) / "linux-virtual-mic"));
}

// The command exists here too but answers with an error the page can show.
TEST_F(VmCommands, NoPrivacyPageHere) {
    EXPECT_EQ(text(call("open_mic_privacy")),
              R"(error: "no microphone privacy page on this system")");
}

} // namespace
