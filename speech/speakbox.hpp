// The speak box: the small floating window in which the user types a line, and the road of
// that line into the running voice (through the soundboard) or onto the default output device.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/shell/screen.hpp"
#include "platform/shell/shell.hpp"

namespace speech::speakbox {

inline constexpr const char* LABEL = "speakbox";
inline constexpr int WIDTH = 560, HEIGHT = 150; // inner size, logical pixels
inline constexpr uint32_t RATE = 48000;
// Local playback gain is kept within this, so a stray value cannot blast the user's ears.
inline constexpr float MAX_VOLUME = 2.0f;

// --- The window (main thread, except show and hide) ------------------------------------------

platform::shell::WindowSpec window_spec();
// Gets or builds the window; false when it could not be built.
bool window();
// Where the window's top-left corner goes on a monitor: centred across, its top at 22 % of
// the monitor's height (logical pixels, halves away from zero, clamped to int).
platform::shell::Point corner(const platform::shell::MonitorArea& m);
// Moves the window onto the monitor under the pointer, else the one it lies on, else centres it.
void place();
// Any thread: queue the show (build, place, show, focus, then speakbox_shown to the window)
// or the hide on the main thread and return at once.
void show();
// Any thread: queue building the window, hidden, so its page has loaded by the first show and
// keys typed straight after the hotkey reach it. Start-up calls it.
void prepare();
void hide();

// --- Lines ---------------------------------------------------------------------------------------

// The answer of speak_box_say.
struct BoxSaid {
    bool via_engine = false;
    bool running = false;
    float seconds = 0.0f;
    uint64_t make_ms = 0;
};
platform::json::Json to_json(const BoxSaid& s);

// A WAV file to mono samples at `rate`.
std::expected<std::vector<float>, std::string> decode(std::span<const uint8_t> wav, uint32_t rate);

// The volume as played: NaN and negatives are silence, above MAX_VOLUME is MAX_VOLUME.
float safe_volume(float v);

// One local playback, shared by its thread and the device callback.
struct Playback {
    std::shared_ptr<const std::vector<float>> samples; // at the device's rate
    std::shared_ptr<std::atomic<bool>> stop;
    float volume = 1.0f;
    uint16_t channels = 1;
    uint64_t pos = 0; // frames written; the callback's alone
};
// Fills an interleaved block: every channel of a frame gets the line's next sample times the
// volume (0 once stopped or past the end); a partial trailing frame is left alone.
void fill(std::span<float> out, Playback& p) noexcept;
void fill(std::span<int32_t> out, Playback& p) noexcept;
void fill(std::span<int16_t> out, Playback& p) noexcept;
void fill(std::span<uint16_t> out, Playback& p) noexcept;

// Stops the previous local playback and plays the samples (mono, 48 kHz) on the default
// output on a thread of its own; false when the thread could not be started.
bool play_local(std::vector<float> samples, float volume);
// Silences the local playback and waits until every playback thread has ended (at exit).
void stop_local();

// Start-up fills whether a voice is running now; until then none is.
void set_engine_running(std::function<bool()> probe);

// speak_box_show, speak_box_hide, speak_box_say.
void register_commands(platform::ipc::Commands& table);

} // namespace speech::speakbox
