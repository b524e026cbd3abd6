#pragma once
// The whole-program benches' set-up: the private sound server with speakers, a "mouth" that a
// player feeds and the microphone that hears it; the real program with its output on the
// speakers and an AI voice picked and switched on, as a user would.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

extern char** environ;

namespace bench {

// Speakers, mouth and microphone on `pulse`; false, with the bench skipped, when it did not start.
inline bool program_desk(benchmark::State& state, support::PulseServer& pulse) {
    if (!pulse.error().empty()) {
        state.SkipWithError(pulse.error().c_str());
        return false;
    }
    pulse.null_sink("spk", "Speakers");
    pulse.null_sink("mouth", "Mouth");
    pulse.remap_source("mic", "mouth.monitor", "Microphone");
    pulse.pactl({"set-default-sink", "spk"});
    pulse.pactl({"set-default-source", "mic"});
    return true;
}

// Writes the user's speech for a run of `seconds`: the sentences (mono 48 kHz floats) over and
// over with half a second of silence between, into a raw file for play_into_mouth.
inline void write_talk(const std::string& file, const std::vector<float>& speech, double seconds) {
    const std::vector<float> pause(24000, 0.0f);
    std::ofstream f(file, std::ios::binary);
    const double each = double(speech.size() + pause.size()) / 48000;
    for (double at = 0; at < seconds; at += each) {
        f.write(reinterpret_cast<const char*>(speech.data()),
                std::streamsize(speech.size() * sizeof(float)));
        f.write(reinterpret_cast<const char*>(pause.data()),
                std::streamsize(pause.size() * sizeof(float)));
    }
}

// Plays a raw mono 48 kHz float file into the mouth with pacat, in a process of its own (so it
// is not counted, and the microphone delivers the server's blocks as a device's would).
inline pid_t play_into_mouth(const std::string& file) {
    std::vector<std::string> argv = {
        "pacat",        "--playback",   "--device=mouth",    "--format=float32le",
        "--rate=48000", "--channels=1", "--latency-msec=20", file};
    std::vector<char*> v;
    for (auto& a : argv)
        v.push_back(a.data());
    v.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, v[0], nullptr, nullptr, v.data(), environ) != 0) return pid_t(-1);
    return pid;
}

inline void stop_player(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The page set to play on the speakers and reloaded; false, with the bench skipped, when the
// voice cards do not show.
inline bool open_page(benchmark::State& state, support::ProgramWindow& app) {
    if (!app.error().empty()) {
        state.SkipWithError(app.error().c_str());
        return false;
    }
    if (!app.wait_until("document.querySelector('.card[data-voice=wren]')")) {
        state.SkipWithError("no Wren card");
        return false;
    }
    app.run("localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('settings', JSON.stringify({ outputId: 'pulseaudio:spk',"
            " outputPicked: true }));");
    app.reload();
    if (!app.wait_until("document.querySelector('.card[data-voice=wren]')")) {
        state.SkipWithError("no Wren card after the reload");
        return false;
    }
    return true;
}

// Picks the voice (a card's id) and waits until its name shows.
inline bool pick_voice(support::ProgramWindow& app, const std::string& id) {
    app.click(".card[data-voice=" + id + "] .pick");
    return app.wait_until("document.querySelector('.voice-name').textContent.toLowerCase() === '" +
                          id + "'");
}

// Switches the picked voice on with the keyboard, as a user does.
inline bool switch_on(benchmark::State& state, support::ProgramWindow& app) {
    app.click(".voice-name");
    app.press(" ");
    if (!app.wait_until(
            "document.querySelector('.power').getAttribute('aria-pressed') === 'true'")) {
        state.SkipWithError("the voice did not start");
        return false;
    }
    return true;
}

} // namespace bench
