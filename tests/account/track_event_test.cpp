#include <mutex>

#include <gtest/gtest.h>

#include "account/events.hpp"
#include "account/ports.hpp"
#include "platform/report/report.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using account::SoundProbe;
using platform::json::Json;

namespace {

struct Sent {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> described;
};
Sent SENT;

struct TrackEventTest : ::testing::Test {
    support::TempDir bin;
    void SetUp() override {
        platform::report::set_track(
            [](std::string_view e, Json p) {
                std::lock_guard lk(SENT.mu);
                SENT.events.emplace_back(std::string(e), std::move(p));
            },
            {});
        account::Ports p;
        p.with_voice = [](const std::string& id, Json props) {
            {
                std::lock_guard lk(SENT.mu);
                SENT.described.push_back(id);
            }
            // The caller's properties are copied over the description, so on a shared key the
            // caller's value wins.
            Json out = {{"voice", id}, {"voice_name", "Described"}};
            for (auto& [k, v] : props.items())
                out[k] = v;
            return out;
        };
        p.mic_exists = [](std::string_view kind,
                          std::string_view name) -> std::expected<bool, std::string> {
            // Sinks get a real answer and other kinds an error, so one event covers both an
            // existing sink and a sound server that can't be asked.
            if (kind == "sinks") return name == "brindlecast_output";
            return std::unexpected(std::string("connection refused"));
        };
        account::set_ports(std::move(p));
        // Removes what an earlier test left behind, as SENT is not rebuilt with the fixture.
        std::lock_guard lk(SENT.mu);
        SENT.events.clear();
        SENT.described.clear();
    }
    // Hands over the events and leaves the list empty, so the next call returns just what was
    // tracked since this one.
    std::vector<std::pair<std::string, Json>> sent() {
        std::lock_guard lk(SENT.mu);
        return std::exchange(SENT.events, {});
    }
    // A pactl stand-in that prints `out` and exits with `status`.
    std::string pactl(const std::string& out, int status) {
        fs::path p = bin.path / "pactl";
        // The text sits between single quotes in the script and so must not contain one. The line
        // on stderr is there to show that noise does not disturb the result. A later call
        // overwrites the same file.
        support::write_file(p, "#!/bin/sh\nprintf '%s\\n' '" + out + "'\necho noise >&2\nexit " +
                                   std::to_string(status) + "\n");
        fs::permissions(p, fs::perms(0755));
        return p.string();
    }
};

engine::DeviceInfo dev(const std::string& name) { return {name, name, false}; }

TEST_F(TrackEventTest, OnlyListedNamesLeave) {
    for (const char* name : {"voice_selected", "community_voice_reported", "onboarding_step"}) {
        account::track_event(name, Json{{"a", 1}});
        EXPECT_EQ(sent(), (std::vector<std::pair<std::string, Json>>{{name, {{"a", 1}}}}));
    }
    // Near misses in case, blanks and length, a name that is not on the list, and an empty one:
    // the match is exact, with no trimming.
    for (const char* name : {"Voice_selected", "voice_selected ", " voice_selected", "voice_select",
                             "app_error", ""}) {
        account::track_event(name, Json{{"voice", "natural"}});
        EXPECT_TRUE(sent().empty()) << name;
    }
    EXPECT_TRUE(SENT.described.empty()) << "a dropped event describes nothing";
}

TEST_F(TrackEventTest, OnlyATextVoiceIsDescribed) {
    account::track_event("voice_selected", Json{{"voice", "v1"}, {"from", "grid"}});
    auto ev = sent();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second, (Json{{"voice", "v1"}, {"voice_name", "Described"}, {"from", "grid"}}));
    // A voice that is a number, null or an object, and properties that are no object at all, are
    // sent on unchanged instead of being dropped.
    for (Json props : {Json{{"voice", 3}}, Json{{"voice", nullptr}}, Json{{"voice", {{"id", "v"}}}},
                       Json("voice"), Json(nullptr)}) {
        account::track_event("voice_selected", props);
        auto e = sent();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].second, props);
    }
    // Six events were sent, but the description was asked for once, for the text voice.
    EXPECT_EQ(SENT.described, std::vector<std::string>{"v1"});
}

TEST_F(TrackEventTest, FactsOfAMissingVirtualMicrophone) {
    struct Case {
        const char* name;
        std::expected<engine::Devices, std::string> devices;
        Json want; // the device keys
    };
    // The brindlecast names are in mixed case and one has a prefix, so they are found by a search
    // that ignores case. In the second set no name contains brindlecast, and other_cable_seen is
    // the one flag that is true.
    engine::Devices seen{{dev("Mic"), dev("Monitor of brindlecast OUTPUT")},
                         {dev("Speakers"), dev("BRINDLECAST Output"), dev("My Virtual Sink")}};
    engine::Devices other{{}, {dev("Loopback Analog"), dev("Speakers")}};
    std::vector<Case> cases = {
        {"every cable seen",
         seen,
         {{"inputs", 2},
          {"outputs", 3},
          {"cable_output_seen", true},
          {"cable_input_seen", true},
          {"other_cable_seen", true}}},
        {"another cable",
         other,
         {{"inputs", 0},
          {"outputs", 2},
          {"cable_output_seen", false},
          {"cable_input_seen", false},
          {"other_cable_seen", true}}},
        {"no devices",
         engine::Devices{},
         {{"inputs", 0},
          {"outputs", 0},
          {"cable_output_seen", false},
          {"cable_input_seen", false},
          {"other_cable_seen", false}}},
        // The page's own "inputs" then stays: only the facts gathered replace keys.
        {"device lists unreadable",
         std::unexpected(std::string("no sound server")),
         {{"devices_error", true}, {"inputs", 99}}},
    };
    // Exits with 0 and names PipeWire in its output, which gives pactl_ok and pipewire as true in
    // all the cases, even when the device list can't be read.
    std::string prog = pactl("Server Name: PulseAudio (on PipeWire 0.3.65)", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundProbe probe{[&] { return c.devices; }, prog, [] { return std::string("pulseaudio"); }};
        account::track_event("virtual_mic_not_found", Json{{"inputs", 99}, {"step", "guide"}},
                             probe);
        auto ev = sent();
        ASSERT_EQ(ev.size(), 1u);
        Json got = ev[0].second;
        EXPECT_EQ(got["step"], "guide");
        // A missing key is turned into "absent" on both sides, so the check also catches keys that
        // should not be there. With unreadable lists, inputs must stay 99 from the page while
        // outputs must not appear.
        for (const char* k : {"inputs", "outputs", "cable_output_seen", "cable_input_seen",
                              "other_cable_seen", "devices_error"})
            EXPECT_EQ(got.contains(k) ? got[k] : Json("absent"),
                      c.want.contains(k) ? c.want[k] : Json("absent"))
                << k;
        EXPECT_EQ(got["pactl_found"], true);
        EXPECT_EQ(got["pactl_ok"], true);
        EXPECT_EQ(got["pipewire"], true);
        // The answer of the fixture's mic_exists for the sink; the error it returns for other
        // kinds becomes false in the next check.
        EXPECT_EQ(got["sink_exists"], true);
        EXPECT_EQ(got["source_exists"], false) << "a sound server that cannot be asked";
        // Compared with the environment of the test process, so the test passes both inside and
        // outside a Flatpak.
        EXPECT_EQ(got["flatpak"], std::getenv("FLATPAK_ID") != nullptr);
        EXPECT_EQ(got["audio_host"], "PulseAudio");
    }
}

// Each name of the device layer's default host, and the real default when no sound server
// answers: the device layer then falls back to ALSA.
TEST_F(TrackEventTest, TheAudioHostIsTheDefaultHostsName) {
    auto none = [] { return std::expected<engine::Devices, std::string>(engine::Devices{}); };
    struct Case {
        std::function<std::string()> host;
        const char* want;
    };
    ::setenv("PULSE_SERVER", (bin.path / "no-server").c_str(), 1);
    // The first two cases supply a host name and check how it is spelled in the event. The empty
    // function makes track_event ask for the real default, which is ALSA here because PULSE_SERVER
    // points to a socket that doesn't exist.
    for (const auto& c : {Case{[] { return std::string("pulseaudio"); }, "PulseAudio"},
                          Case{[] { return std::string("alsa"); }, "ALSA"}, Case{{}, "ALSA"}}) {
        account::track_event("virtual_mic_not_found", Json::object(), SoundProbe{none, "", c.host});
        EXPECT_EQ(sent().at(0).second["audio_host"], c.want);
    }
}

TEST_F(TrackEventTest, PactlMissingOrFailing) {
    auto none = [] { return std::expected<engine::Devices, std::string>(engine::Devices{}); };
    account::track_event("virtual_mic_not_found", Json::object(),
                         SoundProbe{none, (bin.path / "no-such-pactl").string()});
    Json missing = sent().at(0).second;
    EXPECT_EQ(missing["pactl_found"], false);
    // When the program can't be started, the facts that depend on its output are left out and not
    // reported as false.
    EXPECT_FALSE(missing.contains("pactl_ok"));
    EXPECT_FALSE(missing.contains("pipewire"));

    // A program that starts but exits with 1 counts as found and not ok, and its output doesn't
    // name PipeWire, so that fact is false instead of absent.
    account::track_event("virtual_mic_not_found", Json::object(),
                         SoundProbe{none, pactl("Connection failure", 1)});
    Json failing = sent().at(0).second;
    EXPECT_EQ(failing["pactl_found"], true);
    EXPECT_EQ(failing["pactl_ok"], false);
    EXPECT_EQ(failing["pipewire"], false);

    // Properties that are no object travel as they are, without facts.
    account::track_event("virtual_mic_not_found", Json(nullptr), SoundProbe{none, "pactl"});
    EXPECT_TRUE(sent().at(0).second.is_null());
}

} // namespace
