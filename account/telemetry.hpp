// Usage events and error scrubbing, called by every subsystem; the install identity and the
// usage-statistics switch behind them.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/once_cell.hpp"
#include "platform/json/json.hpp"

namespace account {

using platform::json::Json;

// Sends a usage event on a short thread; drops it before the telemetry state exists or when
// usage events are off. Never fails its caller.
void track(std::string_view event, Json props);
// The same, on the caller's thread, returning when the exchange has ended (at most about 3 s).
void track_blocking(std::string_view event, Json props);

// Replaces each device name with "<device>", the home folder with "~", the user name with
// "<user>", and cuts the text to 300 characters plus "…". No lock, no I/O: safe in the panic
// hook.
std::string scrub_error(std::string_view text, const std::vector<std::string>& device_names);

// The installation's identity and the usage-statistics switch, kept in settings.json.
struct Telemetry {
    std::string path;       // <data folder>/settings.json
    std::string install_id; // as read or newly made; never changes after load
    bool first_launch = false;
    std::atomic<bool> enabled{true};

    Telemetry() = default;
    Telemetry(std::string path, std::string install_id, bool first_launch, bool enabled);
    Telemetry(Telemetry&& o) noexcept;
    Telemetry& operator=(Telemetry&&) = delete;

    // Reads <folder>/settings.json, or makes a new identity when it is missing (switch on) or
    // there but unusable (switch off: a damaged file may have held the user's "no"), and writes
    // the file back. Never fails.
    static Telemetry load(std::string folder);
    // Writes settings.json whole from install_id and the current switch.
    std::expected<void, std::string> save() const;
};

// Set once during start-up; until then telemetry counts as off.
inline OnceCell<Telemetry> TELEMETRY;

// TELEMETRY is set and its switch is on.
bool telemetry_on();

namespace telemetry {

// The text of settings.json for these two values.
std::string settings_text(std::string_view install_id, bool enabled);
// The install id and the switch of a settings.json text: the two keys with their exact types;
// anything else in the text makes it unusable.
std::optional<std::pair<std::string, bool>> read_settings(std::string_view text);
// A new version 4 UUID, hyphenated lower-case.
std::string new_uuid();

inline constexpr const char* APP_VERSION = "0.1.56";

// The usage-event body {api_key, distinct_id, event, properties} with the fixed application,
// system and machine facts; every object's keys in byte order.
Json make_body(std::string install_id, std::string event, Json props);
// Posts the body to the ingest endpoint once (3 s for the whole exchange); a failure is one
// "telemetry: " line on standard error.
void send(const Json& body);
// Posts the body once within `limit` for the whole exchange; the failure's description, a
// status of 400 or above included. Prints nothing.
std::expected<void, std::string> post(const Json& body, std::chrono::milliseconds limit);

// Cached once per process; read on the first event.
const std::string& os_version();
const Json& hardware();
// The uncached readers; root is put in front of every system path ("" for the real system).
std::optional<std::string> read_os_version(const std::string& root = "");
struct HardwareFacts {
    std::optional<std::string> cpu; // the model name as found, before joining its words
    std::optional<uint64_t> mem_bytes;
    std::optional<std::string> gpu;
};
HardwareFacts read_hardware(const std::string& root = "");
// The facts object built from readings and a processor count.
Json hardware_object(const HardwareFacts& facts, std::optional<unsigned> cores);

// Where the cached facts are read from; takes effect only before the first read.
void set_fact_root(std::string root);

// The ingest address and project key in use (from the service configuration, read once).
struct Endpoint {
    std::string web_base;
    std::string key;
};
const Endpoint& endpoint();

// Events of track still being built or sent; wait_idle returns once there are none.
size_t in_flight();
void wait_idle();

} // namespace telemetry

} // namespace account
