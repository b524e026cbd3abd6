// The virtual microphone: a null sink "brindlecast_output" into which the engine plays the
// changed voice, and a source "brindlecast_mic" over its monitor that other programs record
// from. Made on the user's PulseAudio or PipeWire server, natively or through pactl; then
// recognised in the engine's device list, checked and listened to.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/devices.hpp"
#include "platform/json/json.hpp"

namespace desktop::virtual_mic {

using platform::json::Json;

// A failure with the failures that caused it, outermost first.
struct Error {
    std::string text;
    std::vector<std::string> causes;
    // The text followed by each cause, each after ": ".
    std::string full() const;
};
template <class T> using Result = std::expected<T, Error>;

inline constexpr std::string_view SINK_NAME = "brindlecast_output";
inline constexpr std::string_view SINK_DESCRIPTION = "Brindlecast Output";
inline constexpr std::string_view SOURCE_NAME = "brindlecast_mic";
inline constexpr std::string_view SOURCE_MASTER = "brindlecast_output.monitor";
inline constexpr std::string_view SOURCE_DESCRIPTION = "Brindlecast Microphone";
inline constexpr std::string_view CLIENT_NAME = "Brindlecast";

namespace linux {

// One module to try: its name and whether the description properties are appended.
struct Variant {
    std::string_view module;
    bool with_properties;
};
inline constexpr Variant SINK_VARIANTS[] = {{"module-null-sink", true},
                                            {"module-null-sink", false}};
inline constexpr Variant SOURCE_VARIANTS[] = {
    {"module-remap-source", true}, {"module-virtual-source", true}, {"module-remap-source", false}};

std::string sink_args(bool with_properties);
std::string source_args(bool with_properties);

using Loader = std::function<Result<void>(std::string_view module, bool with_properties)>;
// The variants in order until one loads; every failure named when none does.
Result<void> load_first(std::span<const Variant> variants, const Loader& load);

// Runs pactl (found on PATH) with exactly these three arguments: its standard output.
Result<std::string> pactl(const std::string& a, const std::string& b, const std::string& c);
// Whether a `pactl list short ...` listing has a line whose second tab field is `name`.
bool short_list_has(std::string_view listing, std::string_view name);

// Makes sure both devices exist: natively, or through pactl when no connection can be made.
Result<void> create();
// Whether the server lists a sink ("sinks" exactly) or else a source of this name.
Result<bool> exists(std::string_view kind, std::string_view name);

} // namespace linux

// At start-up: create, reporting a failure to the error log.
void ensure_on_start(const std::string& cache_dir);
// Creates the devices, then leaves the marker "linux-virtual-mic" in the cache folder.
Result<void> install(const std::string& cache_dir);

// --- Status, check and listen test ---------------------------------------------------------

struct Status {
    bool supported = true;
    bool installed = false;
    std::optional<std::string> output_id;
    std::optional<std::string> output_name;
    std::string mic_name;
    std::string provider;
    Json to_json() const;
};

struct Check {
    bool driver = false;
    bool mic_listed = false;
    std::optional<bool> mic_access;
    std::optional<bool> desktop_apps_access;
    Json to_json() const;
};

Status status(const engine::Devices& devices);
Check check(const engine::Devices& devices);
// Which of these device names is the virtual microphone's: the one named exactly so (letter
// case aside) first, else the first that holds the whole name. A name that is only a part of
// it ("Microphone") may be the user's own microphone, which must never pass for the virtual
// one. Empty names and an empty microphone name never match.
std::optional<size_t> pick_mic(std::span<const std::string_view> names, std::string_view mic);

// The engine's device list with every recording device of the host among the inputs, our own
// microphone included (the engine leaves it out so that it is never picked as the voice's
// input, but it is exactly what the check looks for).
std::expected<engine::Devices, std::string> devices_for_check();

// Records the recording side for `ms` milliseconds: the loudest sample, at most 1; none when no
// recording device is the virtual microphone.
Result<std::optional<float>> listen(const engine::Devices& devices, uint64_t ms);

// The loudest absolute sample of one buffer, as the listen test measures it per format.
template <class T> float buffer_peak(std::span<const T> samples);
// Raises a peak cell (the bits of a non-negative float) to v when v is larger; lock-free.
void raise_peak(std::atomic<uint32_t>& cell, float v);

// What a finished listen test reports: the usage properties {peak, result} and the answer.
struct ListenOutcome {
    Json props;
    std::optional<Json> reply; // none: the error's text is the answer
    std::string error;
};
ListenOutcome classify(const Result<std::optional<float>>& r);

// The last listen test's usage properties, for feedback reports.
struct LastMicTest {
    std::mutex mu;
    std::optional<Json> value;
};
extern LastMicTest LAST_MIC_TEST;

// Error texts leave the machine scrubbed of device names and the user's folders; start-up puts
// the account's scrubber here. Until then nothing of the text is sent.
using Scrub =
    std::function<std::string(std::string_view text, const std::vector<std::string>& device_names)>;
void set_scrub(Scrub s);
std::string scrub(std::string_view text, const std::vector<std::string>& device_names);

} // namespace desktop::virtual_mic
