// The virtual microphone taken away by hand while the voice plays into it, in the real program
// (PulseAudio, or PipeWire with BC_TEST_SOUND_SERVER=pipewire): the page hears of it at once,
// without a window focus, shows the lost card and stops telling that other apps hear the
// voice; when the devices come back, it hears that too.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "desktop/virtual_mic.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace {

namespace vm = desktop::virtual_mic;

// The index of the module whose arguments hold `needle` (what pactl lists), or -1.
long module_with(support::PulseServer& pulse, const std::string& needle) {
    std::istringstream lines(pulse.pactl({"list", "short", "modules"}));
    std::string line;
    while (std::getline(lines, line))
        if (line.find(needle) != std::string::npos) return std::stol(line);
    return -1;
}

const char* const kWhere = "(document.querySelector('.sheet .where')?.textContent ?? '').trim()";
const char* const kLostCard = "!!document.querySelector('section.vmcard.lost')";

TEST(VirtualMicLost, ThePageHearsWhenTheDevicesLeaveAndComeBack) {
    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.speakers_and_mic();
    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    app.run("localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('settings', JSON.stringify({"
            " outputId: 'pulseaudio:brindlecast_output', outputPicked: true,"
            " gate: { enabled: false } }));");
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"));
    app.run(R"JS(
      const s = window.__BRINDLECAST__;
      window.__vmChanged = 0;
      s.invoke("plugin:event|listen", {
        event: "virtual_mic_changed",
        handler: s.transformCallback(() => window.__vmChanged++),
      });
    )JS");
    // The voice on, into the virtual microphone.
    app.click(".card[data-voice=chipmunk] .pick");
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Chipmunk'"));
    app.click(".voice-name");
    app.press(" ");
    ASSERT_TRUE(app.wait_until("document.querySelector('.power').getAttribute('aria-pressed') === "
                               "'true'"))
        << app.output();
    ASSERT_TRUE(app.wait_until(std::string(kWhere) + " === 'Other apps hear it'")) << app.output();

    long source = module_with(pulse, "source_name=brindlecast_mic");
    long sink = module_with(pulse, "sink_name=brindlecast_output");
    ASSERT_GE(source, 0);
    ASSERT_GE(sink, 0);

    // The source alone goes and comes back: told each time.
    pulse.unload(uint32_t(source));
    EXPECT_TRUE(app.wait_until("window.__vmChanged >= 1"));
    pulse.load("module-remap-source", {vm::linux::source_args(true)});
    EXPECT_TRUE(app.wait_until("window.__vmChanged >= 2"));

    // The sink goes (its microphone with it): the lost card, and no claim that apps hear it.
    source = module_with(pulse, "source_name=brindlecast_mic");
    if (source >= 0) pulse.unload(uint32_t(source));
    pulse.unload(uint32_t(sink));
    EXPECT_TRUE(
        app.wait_until(std::string(kLostCard) + " && " + kWhere + " !== 'Other apps hear it'"))
        << app.run("return " + std::string(kWhere) + ";");
    EXPECT_NE(app.run("return " + std::string(kWhere) + ";"),
              platform::json::Json("Other apps hear it"));

    // Both back: the lost card goes.
    pulse.load("module-null-sink", {vm::linux::sink_args(true)});
    pulse.load("module-remap-source", {vm::linux::source_args(true)});
    EXPECT_TRUE(app.wait_until(std::string("!") + kLostCard)) << app.output();
}

} // namespace
