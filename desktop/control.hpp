// The local control server: other programs on this computer read the application's state,
// send it commands that the page carries out, follow its events and the voice level, and run
// their own audio through a voice, over HTTP on 127.0.0.1 with an access token.
//
// One process-wide server, made by init and kept for the rest of the run. Every call below
// does nothing (or answers none) before init.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"
#include "voice/converter.hpp"

namespace control {

using Json = platform::json::Json;

// A voice id to the voice's own converter (none for the unconverted voice) or the loader's
// failure text. The converter belongs to the caller alone.
using ConverterLoader = std::function<std::expected<std::optional<voice::Converter>, std::string>(
    const std::string& voice_id)>;

// control.json in memory.
struct Config {
    bool enabled = false;
    bool audio = false;
    uint16_t port = 0;
    std::string token;

    bool operator==(const Config&) const = default;
};

// The file's text (two-space indentation, the four keys in order, no final line feed) and its
// reading: anything but a valid file gives the defaults.
std::string config_text(const Config& c);
Config parse_config(std::string_view text);
// 64 lower-case hexadecimal digits: two random version-4 UUIDs from the system's random source.
std::string make_token();

// What the settings page shows.
struct Settings {
    bool enabled = false;
    bool audio = false;
    uint16_t port = 0;
    std::string token;
    bool listening = false;
    std::optional<std::string> error;
    std::string file;
    // Set by a change whose control.json could not be written; not part of the page's record.
    std::optional<std::string> save_error;

    Json to_json() const;
};

// Sends an event to the main window's page, the one page that answers relayed commands; false
// when it cannot be delivered.
using PageEmit = std::function<bool(const std::string& event, const Json& payload)>;

// The waits of the server. Tests shorten them; the program keeps the defaults.
struct Timing {
    std::chrono::milliseconds relay_wait{10000};
    std::chrono::milliseconds ping_after{15000};
    std::chrono::milliseconds read_timeout{10000};
    // The request line and headers, however slowly their bytes trickle in: local programs
    // send them at once.
    std::chrono::milliseconds head_deadline{3000};
    // The whole request, body included.
    std::chrono::milliseconds request_deadline{30000};
    // When every reading place is taken, the oldest unfinished request is closed for a new
    // caller once it has been read this long.
    std::chrono::milliseconds oldest_grace{1000};
    std::chrono::milliseconds audio_idle{120000};
    std::chrono::milliseconds event_write{2000};
    // The shortest time between two level frames, for the whole server.
    std::chrono::milliseconds level_every{50};
};

// How much the server holds at once. Beyond them callers wait in the listen backlog or are
// answered 503; none is closed unanswered.
struct Limits {
    // Requests being answered (each on a thread of its own; a relay waits for the page).
    size_t max_connections = 64;
    // Connections whose request is still coming in.
    size_t max_reading = 64;
    // Whole requests waiting for one of the answering places.
    size_t max_waiting = 256;
    // Event-stream subscribers; one more is answered 503.
    size_t max_subscribers = 32;
};

struct Host {
    PageEmit emit_command;
    std::string version;
    Timing timing;
    Limits limits;
};

// Reads control.json from the data folder, starts the event thread, and listens when the
// file says the server is on.
void init(Host host, const std::string& data_dir, ConverterLoader loader);

std::optional<Settings> settings();
// Switching off closes every event stream and ends audio sessions; so does switching audio off.
std::optional<Settings> set(bool enabled, bool audio);
// A new token; event streams and audio sessions end, so clients come back with it.
std::optional<Settings> reset_token();

// The page's answer to a relayed command.
void reply(uint64_t id, bool ok, const Json& data);
// The page went away (it reloads): every relayed command still waiting for it is answered at
// once that the window isn't ready, since that page will never answer.
void page_gone();
// An event for every event-stream subscriber; false (nothing sent) for a name holding a line
// break, which would forge frames.
bool event(const std::string& name, const Json& data);
// The voice level, at most every 50 ms, for subscribers that asked for it.
void level(float x);

// api_settings, api_set, api_reset_token, api_reply, api_event.
void register_commands(platform::ipc::Commands& table);

} // namespace control
