// One connection to the user's sound server over libpulse, for the virtual microphone: list
// sinks and sources, load and unload modules. Used by one caller at a time; closed when
// dropped. Every step waits at most 5 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/virtual_mic.hpp"

namespace desktop::virtual_mic {

// A sink or source as the server reports it, as far as the virtual microphone reads it.
struct ServerDevice {
    std::string name;
    std::optional<std::string> description;
    std::optional<uint32_t> owner_module;
};

// Where a connection goes: the socket of our own lookup, or the server text of PULSE_SERVER
// when it names something other than a local socket.
struct ServerPlace {
    std::string server;      // handed to libpulse
    std::string socket_path; // empty for a non-local server
};
// PULSE_SERVER, then PULSE_RUNTIME_PATH/native, then XDG_RUNTIME_DIR/pulse/native: the first
// that is set decides; a local socket must exist. None: the "no server found" error.
Result<ServerPlace> find_server();

class Pulse {
public:
    static Result<Pulse> connect();
    Pulse(Pulse&&) noexcept;
    Pulse& operator=(Pulse&&) noexcept;
    ~Pulse();

    Result<std::vector<ServerDevice>> sinks();
    Result<std::vector<ServerDevice>> sources();
    Result<uint32_t> load(const std::string& module, const std::string& argument);
    Result<void> unload(uint32_t index);
    // The server's default sink and source names (empty when it has none).
    Result<std::pair<std::string, std::string>> defaults();
    Result<void> set_default(bool sink, const std::string& name);

    // Asks the server to tell of every sink and source that comes or goes.
    Result<void> follow_devices();
    // After follow_devices: waits until the server tells of a sink or source that came or
    // went (true), `limit` passes or wake() is called (false), or the connection fails (its
    // error). Changes that come together are told as one.
    Result<bool> next_change(std::chrono::milliseconds limit);
    // Ends a next_change early; the only call another thread may make.
    void wake();

    struct Impl;

private:
    explicit Pulse(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace desktop::virtual_mic
