// Device lists and choice against a private PulseAudio server.
#include <gtest/gtest.h>

#include "engine/devices.hpp"
#include "engine/engine.hpp"
#include "tests/support/pulse.hpp"

namespace {

using namespace engine;

// Each test starts with a server holding two sinks and one pipe source, and some add the virtual
// microphone. The first three tests set defaults through pactl or name ids, then compare what
// listing and lookup return. The last three go through Engine::start and expect a refusal with a
// fixed text and a StartReason. The server object is not passed to the calls under test; they have
// to reach it by themselves.
class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        server.null_sink("spk", "Speakers");
        server.null_sink("phones", "Headphones");
        // A null sink brings only a monitor source, which doesn't count as an input, so the
        // ordinary microphone has to be a pipe source.
        server.load("module-pipe-source", {"source_name=mic", "file=" + server.dir() + "/mic",
                                           "source_properties=\"device.description='Pipe Mic'\""});
    }
    // The virtual microphone as the desktop integration makes it.
    void add_virtual_mic() {
        server.null_sink("brindlecast_output", "Brindlecast Output");
        // The source reads the sink's monitor, so whatever is played into the sink is heard on
        // this microphone.
        server.remap_source("brindlecast_mic", "brindlecast_output.monitor",
                            "Brindlecast Microphone");
    }
    // Folds id, name and default flag into one string, such as "pulseaudio:mic=Pipe Mic*", so one
    // comparison also checks the order.
    std::vector<std::string> ids(const std::vector<DeviceInfo>& v) {
        std::vector<std::string> out;
        for (const auto& d : v)
            out.push_back(d.id + "=" + d.name + (d.is_default ? "*" : ""));
        return out;
    }
    support::PulseServer server;
};

TEST_F(Devices, ListsSinksAndSourcesAsTheServerNamesThem) {
    add_virtual_mic();
    // The second sink is made the default, so a flag that simply went to the first entry would
    // fail.
    server.pactl({"set-default-sink", "phones"});
    server.pactl({"set-default-source", "mic"});
    auto d = list_devices();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(ids(d->outputs),
              (std::vector<std::string>{"pulseaudio:spk=Speakers", "pulseaudio:phones=Headphones*",
                                        "pulseaudio:brindlecast_output=Brindlecast Output"}));
    // Monitors ("Monitor of ...") and our own microphone are no inputs.
    EXPECT_EQ(ids(d->inputs), (std::vector<std::string>{"pulseaudio:mic=Pipe Mic*"}));
    // One flat list, inputs before outputs, under the same filter as above.
    auto names = device_names();
    EXPECT_EQ(names, (std::vector<std::string>{"Pipe Mic", "Speakers", "Headphones",
                                               "Brindlecast Output"}));
}

TEST_F(Devices, OwnMicAsDefaultIsNeverChosen) {
    add_virtual_mic();
    server.pactl({"set-default-source", "brindlecast_mic"});
    auto d = list_devices();
    ASSERT_TRUE(d);
    for (const auto& i : d->inputs)
        EXPECT_FALSE(i.is_default) << i.id;
    auto host = platform::audio::default_host();
    EXPECT_EQ(host->name(), "pulseaudio");
    auto in = find_input(*host, std::nullopt);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->id.text(), "pulseaudio:mic");
    // Naming the virtual microphone outright doesn't help either: the request is passed over like
    // a missing device.
    EXPECT_EQ(find_input(*host, "pulseaudio:brindlecast_mic")->id.text(), "pulseaudio:mic");
}

TEST_F(Devices, FallBacksOnTheServer) {
    server.pactl({"set-default-sink", "spk"});
    auto host = platform::audio::default_host();
    EXPECT_EQ(find_input(*host, "pulseaudio:gone")->id.text(), "pulseaudio:mic");
    EXPECT_EQ(find_output(*host, "pulseaudio:phones")->id.text(), "pulseaudio:phones");
    EXPECT_EQ(find_output(*host, "pulseaudio:gone")->id.text(), "pulseaudio:spk");
    // A malformed id is an error, while a well-formed id of an absent device falls back to the
    // default.
    EXPECT_EQ(find_output(*host, "nocolon").error(),
              "bad device id nocolon: expected <host>:<device>, found no ':'");
}

TEST_F(Devices, OnlyTheVirtualMicFailsTheStart) {
    // The fixture's server has a usable microphone, so the test needs a second one without it.
    support::PulseServer bare;
    ASSERT_EQ(bare.error(), "");
    bare.null_sink("brindlecast_output", "Brindlecast Output");
    bare.remap_source("brindlecast_mic", "brindlecast_output.monitor", "Brindlecast Microphone");
    bool called = false;
    auto e = Engine::start(StartOptions{}, [&](const Stats&) { called = true; });
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, "No microphone found");
    EXPECT_EQ(e.error().reason, StartReason::no_microphone);
    // A failed start must not deliver any record, not even a final one.
    EXPECT_FALSE(called);
}

TEST_F(Devices, NoOutputFailsTheStart) {
    support::PulseServer bare;
    ASSERT_EQ(bare.error(), "");
    if (bare.is_pipewire()) GTEST_SKIP() << "PipeWire always offers a dummy sink";
    bare.load("module-pipe-source", {"source_name=mic", "file=" + bare.dir() + "/mic"});
    auto e = Engine::start(StartOptions{}, [](const Stats&) {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, "No output device found");
    EXPECT_EQ(e.error().reason, StartReason::no_output);
}

TEST_F(Devices, AnOutputFormatOutsideTheTwelveFailsTheStart) {
    if (server.is_pipewire()) GTEST_SKIP() << "PipeWire's null sinks carry no uLaw";
    // The sink exists and can be chosen, so the start fails on its format and not on the lookup.
    server.null_sink("law", "Law", {"format=ulaw"});
    StartOptions o;
    o.output = "pulseaudio:law";
    auto e = Engine::start(std::move(o), [](const Stats&) {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, "Output sample format ulaw isn't supported");
    EXPECT_EQ(e.error().reason, StartReason::sample_format);
}

} // namespace
