// Device choice over given device lists. The host here is a fixed list (no server), so each
// row states a machine; the same rules run against a real server in devices_audio_test.
#include <gtest/gtest.h>

#include "engine/devices.hpp"

namespace {

using namespace engine;
namespace audio = platform::audio;

// Answers the host interface from public fields that each test fills in, so the choice rules run
// without any audio system. The tables pass such a host to find_input or find_output and compare
// one string, which is the chosen key on success and the error text on failure. The listing test
// compares whole JSON dumps, which pins the order of devices and fields as well. Opening streams
// and asking for a config return errors, since choosing a device needs neither.
class ListedHost : public audio::Host {
public:
    std::vector<audio::Device> list;
    std::optional<std::string> default_in, default_out; // keys
    bool fail = false;

    std::string_view name() const override { return "pulseaudio"; }
    std::expected<std::vector<audio::Device>, std::string> devices() override {
        // The tests at the end expect this text to come back unchanged from both listing and
        // lookup.
        if (fail) return std::unexpected(std::string("Connection refused"));
        return list;
    }
    // Resolves a default key, but only to a device that works in the wanted direction: default_in
    // set to "spk" gives nothing when spk is a sink. An unset key gives nothing too.
    std::optional<audio::Device> by_key(const std::optional<std::string>& key, bool input) {
        if (!key) return std::nullopt;
        for (auto& d : list)
            if (d.id.key == *key && (input ? d.can_capture : d.can_play)) return d;
        return std::nullopt;
    }
    std::optional<audio::Device> default_input() override { return by_key(default_in, true); }
    std::optional<audio::Device> default_output() override { return by_key(default_out, false); }
    // Compares the whole id, back end and key, and leaves the direction unchecked, unlike by_key.
    std::optional<audio::Device> find(const audio::DeviceId& id) override {
        for (auto& d : list)
            if (d.id == id) return d;
        return std::nullopt;
    }
    std::expected<audio::StreamConfig, std::string> default_config(const audio::Device&,
                                                                   audio::Direction) override {
        return std::unexpected(std::string("not here"));
    }
    std::expected<std::unique_ptr<audio::Stream>, std::string> open_input(const audio::Device&,
                                                                          const audio::StreamSpec&,
                                                                          audio::InputData,
                                                                          audio::ErrorFn) override {
        return std::unexpected(std::string("not here"));
    }
    std::expected<std::unique_ptr<audio::Stream>, std::string>
    open_output(const audio::Device&, const audio::StreamSpec&, audio::OutputData,
                audio::ErrorFn) override {
        return std::unexpected(std::string("not here"));
    }
};

// The two flags are capture, then playback; sink() below has them the other way round.
audio::Device source(std::string key, std::optional<std::string> desc) {
    return audio::Device{{"pulseaudio", std::move(key)}, std::move(desc), true, false};
}
audio::Device sink(std::string key, std::optional<std::string> desc) {
    return audio::Device{{"pulseaudio", std::move(key)}, std::move(desc), false, true};
}

// The product name counts anywhere in the text and in any case, yet the name of the virtual sink
// does not. The monitor prefix counts only at the very start and with its trailing space, which is
// why "Monitor ofSpeakers" and "My Monitor of Speakers" are ordinary names.
TEST(IsOwnMic, Names) {
    struct Case {
        const char* name;
        bool own;
    };
    for (auto c : {Case{"Brindlecast", true}, Case{"BRINDLECAST", true},
                   Case{"Brindlecast Microphone", true}, Case{"my brindlecast microphone 2", true},
                   Case{"Brindlecast Output", false}, Case{"Monitor of Speakers", true},
                   Case{"MONITOR OF x", true}, Case{"Monitor ofSpeakers", false},
                   Case{"My Monitor of Speakers", false}, Case{"Tessaline mic", true},
                   Case{"Built-in Audio Analog Stereo", false}, Case{"", false},
                   // full Unicode lower-casing: capital I with dot above, Greek capitals
                   Case{"MONİTOR OF x", false}, Case{"Ünïcode Mic", false}}) {
        EXPECT_EQ(is_own_mic(c.name), c.own) << c.name;
    }
}

// The order is the requested device, then the default, then the first listed device that can
// capture, with own microphones and monitors passed over at each step. For the list own, mon, cam,
// mic with own as default, the default is dropped, the first two entries are skipped and cam wins.
TEST(FindInput, FallBacks) {
    struct Case {
        const char* what;
        std::vector<audio::Device> list;
        std::optional<std::string> default_in;
        std::optional<std::string> requested;
        std::string want; // key, or the error text
    };
    auto mic = source("mic", "USB Mic");
    auto cam = source("cam", "Webcam");
    auto own = source("brindlecast_mic", "Brindlecast Microphone");
    auto mon = source("spk.monitor", "Monitor of Speakers");
    auto spk = sink("spk", "Speakers");
    // The byte-for-byte row has cam as the default on purpose: if "PulseAudio:mic" matched
    // regardless of case, the result would be mic.
    std::vector<Case> cases = {
        {"the requested input", {mic, cam}, "mic", "pulseaudio:cam", "cam"},
        {"a missing request falls back to the default",
         {mic, cam},
         "cam",
         "pulseaudio:gone",
         "cam"},
        {"no default: the first capture device",
         {spk, mic, cam},
         std::nullopt,
         std::nullopt,
         "mic"},
        {"a default that is our own mic is skipped",
         {own, mon, cam, mic},
         "brindlecast_mic",
         std::nullopt,
         "cam"},
        {"an own mic is never chosen, even by request",
         {own, mic},
         "mic",
         "pulseaudio:brindlecast_mic",
         "mic"},
        {"ids compare byte for byte", {mic, cam}, "cam", "PulseAudio:mic", "cam"},
        {"only the virtual mic and monitors",
         {own, mon, spk},
         "brindlecast_mic",
         std::nullopt,
         "No microphone found"},
        {"no device at all", {}, std::nullopt, std::nullopt, "No microphone found"},
    };
    for (const auto& c : cases) {
        ListedHost h;
        h.list = c.list;
        h.default_in = c.default_in;
        auto d = find_input(h, c.requested);
        // An unexpected error shows up as its text in place of a key, so a failing row tells what
        // went wrong.
        EXPECT_EQ(d ? d->id.key : d.error(), c.want) << c.what;
    }
}

// Unlike inputs, outputs have no last resort: with no default the lookup fails although the host
// lists three sinks, as the last row shows.
TEST(FindOutput, FallBacks) {
    struct Case {
        const char* what;
        std::optional<std::string> default_out;
        std::optional<std::string> requested;
        std::string want;
    };
    // Ids split at the first colon, so "alsa:hw:0,0" is back end alsa with key "hw:0,0". That back
    // end is known, so its device is merely absent and spk is used, whereas "jack:x" names an
    // unknown back end and is an error.
    std::vector<Case> cases = {
        {"the requested output", "spk", "pulseaudio:phones", "phones"},
        {"a missing output falls back to the default", "spk", "pulseaudio:gone", "spk"},
        {"no request: the default", "phones", std::nullopt, "phones"},
        {"our own virtual sink is an ordinary output", "spk", "pulseaudio:brindlecast_output",
         "brindlecast_output"},
        {"an id without a colon", "spk", "nocolon",
         "bad device id nocolon: expected <host>:<device>, found no ':'"},
        {"an unknown back end", "spk", "jack:x",
         "bad device id jack:x: no audio back end named \"jack\""},
        {"another back end's device is not present here", "spk", "alsa:hw:0,0", "spk"},
        {"no default and nothing usable", std::nullopt, "pulseaudio:gone",
         "No output device found"},
    };
    for (const auto& c : cases) {
        ListedHost h;
        // The same devices serve every row; only the default and the request vary.
        h.list = {sink("spk", "Speakers"), sink("phones", "Headphones"),
                  sink("brindlecast_output", "Brindlecast Output"), source("mic", "Mic")};
        h.default_out = c.default_out;
        auto d = find_output(h, c.requested);
        EXPECT_EQ(d ? d->id.key : d.error(), c.want) << c.what;
    }
}

TEST(ListDevices, ListsAndFlagsDefaults) {
    ListedHost h;
    // Works in both directions, so it has to appear in both lists.
    audio::Device both{{"pulseaudio", "duplex"}, "Duplex", true, true};
    h.list = {sink("spk", "Speakers"), source("spk.monitor", "Monitor of Speakers"),
              source("mic", std::nullopt), both, source("own", "Brindlecast Microphone")};
    // The default input is one that gets filtered out, so no input may be flagged; the flag
    // doesn't move on to another device.
    h.default_in = "own";
    h.default_out = "spk";
    auto d = list_devices(h);
    ASSERT_TRUE(d);
    // The microphone without a description is listed under its id, so the name field is not left
    // empty.
    EXPECT_EQ(platform::json::dump(d->to_json()),
              R"({"inputs":[{"id":"pulseaudio:mic","name":"pulseaudio:mic","is_default":false},)"
              R"({"id":"pulseaudio:duplex","name":"Duplex","is_default":false}],)"
              R"("outputs":[{"id":"pulseaudio:spk","name":"Speakers","is_default":true},)"
              R"({"id":"pulseaudio:duplex","name":"Duplex","is_default":false}]})");
    // device_name itself gives an empty string here, so the id is put in by the listing.
    EXPECT_EQ(device_name(source("mic", std::nullopt)), "");

    // A host without devices is a success with two empty lists; only a host that can't list is an
    // error.
    ListedHost empty;
    EXPECT_EQ(platform::json::dump(list_devices(empty)->to_json()),
              R"({"inputs":[],"outputs":[]})");
    ListedHost broken;
    broken.fail = true;
    EXPECT_EQ(list_devices(broken).error(), "Connection refused");
    // A failed listing must not be reported as "No microphone found", which is kept for a listing
    // that worked but held no usable input.
    EXPECT_EQ(find_input(broken, std::nullopt).error(), "Connection refused");
}

} // namespace
