// A private PulseAudio server for the audio suites: its own runtime folder, home and
// socket, no autospawn, no hardware; modules are loaded with pactl. Constructing it points
// this process (and the programs it starts) at the server through PULSE_SERVER. With
// BC_TEST_SOUND_SERVER=pipewire it is PipeWire with pipewire-pulse on a private session bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

struct RunResult {
    int status = -1;
    std::string out;
};
// Runs a program (PATH lookup) with an argument vector, never through a shell.
RunResult run(const std::vector<std::string>& argv);

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Empty when the server is up; else why it is not.
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }
    // PipeWire keeps a dummy sink of its own and converts sink formats itself, so a few
    // PulseAudio cases cannot be staged on it.
    bool is_pipewire() const { return pipewire_; }

    // pactl with these arguments; throws std::runtime_error with its output on failure.
    std::string pactl(const std::vector<std::string>& args);
    // Stops the server's processes as a hung server would stand (SIGSTOP), and lets them go on.
    void freeze();
    void thaw();

    // Loads a module and returns its index.
    uint32_t load(const std::string& module, const std::vector<std::string>& args = {});
    void unload(uint32_t index);

    // A null sink with this name and description (its monitor reads "Monitor of <desc>").
    uint32_t null_sink(const std::string& name, const std::string& description,
                       const std::vector<std::string>& extra = {});
    // A source with a description of its own over another source (a null sink's monitor,
    // say), so the engine may pick it as a microphone.
    uint32_t remap_source(const std::string& name, const std::string& master,
                          const std::string& description);
    // A user's desk: the default sink "spk" (Speakers), and the default source "mic"
    // (Microphone), which hears whatever is played into the sink "mouth".
    void speakers_and_mic(const std::vector<std::string>& mouth_extra = {});
    // The engine's bench rig, all 48 kHz float: the source "mic" (Test Mic), a mono feed played
    // into the sink "micsink", and stereo speakers "spk".
    void float_mic_and_speakers();

private:
    int spawn(const std::vector<std::string>& argv);
    void wait_ready(const std::string& sock);
    void start_pipewire(const std::string& sock);

    std::string dir_, error_;
    std::vector<int> pids_;
    int bus_pid_ = -1;
    bool pipewire_ = false;
};

} // namespace support
