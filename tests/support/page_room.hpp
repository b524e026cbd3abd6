// What the page's real-window tests share: a sound server whose microphone hears a steady tone,
// and the step past the first launch's welcome.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "tests/support/capture.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace support {

// Speakers and a microphone that hears a steady 300 Hz tone at half scale.
struct ToneRoom {
    PulseServer pulse;
    std::unique_ptr<Player> voice;

    ToneRoom() {
        if (!pulse.error().empty()) return;
        pulse.speakers_and_mic();
        voice = std::make_unique<Player>("mouth", 48000, [n = uint64_t(0)]() mutable {
            return float(0.5 * std::sin(2.0 * M_PI * 300.0 * double(n++ % 48000) / 48000.0));
        });
    }
    std::string error() const {
        return !pulse.error().empty() ? pulse.error() : voice ? voice->error() : "no player";
    }
    // The capture streams open on the server.
    size_t captures() {
        std::string list = pulse.pactl({"list", "short", "source-outputs"});
        return size_t(std::count(list.begin(), list.end(), '\n'));
    }
};

// Past the first launch's welcome, with choices that keep other screens' offers away; true
// once `ready` holds and the welcome is gone.
inline bool
past_welcome(ProgramWindow& app, const std::string& settings,
             const std::string& ready = "document.querySelector('.card[data-voice=chipmunk]')") {
    app.run("localStorage.setItem('onboarded', '1'); localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('feedbackAsked', '1');"
            "localStorage.setItem('settings', arguments[0]);",
            platform::json::Json::array({settings}));
    app.reload();
    return app.wait_until(ready + " && !document.querySelector('.onboarding')");
}

} // namespace support
