// What the page asks of the virtual microphone: is it there, can other programs see it, does
// sound reach it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "desktop/virtual_mic.hpp"
#include "platform/audio/audio.hpp"
#include "platform/report/report.hpp"
#include "platform/text/text.hpp"

namespace desktop::virtual_mic {

namespace audio = platform::audio;
namespace pj = platform::json;

// Outcome of the latest listen test, written by listen_command() while holding its `mu`.
LastMicTest LAST_MIC_TEST;

namespace {

const char* const OWN_MIC = "Brindlecast Microphone";
// Compared with lowered device names, so entries must be in lower case.
constexpr std::string_view CABLE_WORDS[] = {"blackhole", "cable input", "voicemeeter input",
                                            "loopback",  "soundflower", "virtual"};

using platform::text::lower;

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Case-sensitive; a string without `from` comes back unchanged.
std::string replace_first(std::string s, std::string_view from, std::string_view to) {
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_bool(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// Scales each format to about -1..1, with unsigned formats first shifted by their mid value. For
// uint8_t, 0 gives -1, 128 gives 0 and 255 gives 127/128. The uint64_t case subtracts with
// wraparound and reads the result as signed, so 0 becomes -2^63 and then -1.
template <class T> float to_float(T x) {
    if constexpr (std::is_same_v<T, int8_t>)
        return float(x) * 0x1p-7f;
    else if constexpr (std::is_same_v<T, int16_t>)
        return float(x) * 0x1p-15f;
    else if constexpr (std::is_same_v<T, audio::I24>)
        return float(x.v) * 0x1p-23f;
    else if constexpr (std::is_same_v<T, int32_t>)
        return float(x) * 0x1p-31f;
    else if constexpr (std::is_same_v<T, int64_t>)
        return float(x) * 0x1p-63f;
    else if constexpr (std::is_same_v<T, uint8_t>)
        return float(int32_t(x) - 128) * 0x1p-7f;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return float(int32_t(x) - 32768) * 0x1p-15f;
    else if constexpr (std::is_same_v<T, audio::U24>)
        return float(int64_t(x.v) - 8388608) * 0x1p-23f;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return float(int64_t(x) - 2147483648LL) * 0x1p-31f;
    else if constexpr (std::is_same_v<T, uint64_t>)
        return float(int64_t(x - 0x8000000000000000ULL)) * 0x1p-63f;
    else if constexpr (std::is_same_v<T, float>)
        return x;
    else
        return float(x);
}

// Opens the device in its own format and measures until the stream is dropped.
template <class T>
Result<std::unique_ptr<audio::Stream>> open_meter(audio::Host& host, const audio::Device& dev,
                                                  const audio::StreamConfig& cfg,
                                                  std::atomic<uint32_t>& cell) {
    // Blocks of about 20 ms: the server's own default for a recording stream is a block of
    // about 2 s, which would leave most of a short test unheard.
    uint32_t frames = std::max<uint32_t>(cfg.rate / 50, 1);
    // At 48000 Hz the wish is 960 frames; a device that states a range gets the nearest size
    // within it.
    if (cfg.buffer_range) frames = std::clamp(frames, cfg.buffer_range->min, cfg.buffer_range->max);
    audio::StreamSpec spec{cfg.channels, cfg.rate, audio::format_of<T>(), frames};
    // The callback keeps a reference to `cell`, so the cell must outlive the stream returned here.
    auto st = audio::build_input<T>(
        host, dev, spec, [&cell](std::span<const T> s) { raise_peak(cell, buffer_peak<T>(s)); },
        [](const std::string& text) {
            platform::report::log_error("background", "virtual_mic_test", text);
        });
    if (!st) return std::unexpected(Error{st.error(), {}});
    return std::move(*st);
}

Result<std::unique_ptr<audio::Stream>> open_any(audio::Host& host, const audio::Device& dev,
                                                const audio::StreamConfig& cfg,
                                                std::atomic<uint32_t>& cell) {
    using F = audio::SampleFormat;
    // The sample type is a template argument, so the format known at run time has to be mapped to
    // one instantiation here. A new format needs a case here, a branch in to_float and an
    // instantiation of buffer_peak.
    switch (cfg.format) {
    case F::I8:
        return open_meter<int8_t>(host, dev, cfg, cell);
    case F::I16:
        return open_meter<int16_t>(host, dev, cfg, cell);
    case F::I24:
        return open_meter<audio::I24>(host, dev, cfg, cell);
    case F::I32:
        return open_meter<int32_t>(host, dev, cfg, cell);
    case F::I64:
        return open_meter<int64_t>(host, dev, cfg, cell);
    case F::U8:
        return open_meter<uint8_t>(host, dev, cfg, cell);
    case F::U16:
        return open_meter<uint16_t>(host, dev, cfg, cell);
    case F::U24:
        return open_meter<audio::U24>(host, dev, cfg, cell);
    case F::U32:
        return open_meter<uint32_t>(host, dev, cfg, cell);
    case F::U64:
        return open_meter<uint64_t>(host, dev, cfg, cell);
    case F::F32:
        return open_meter<float>(host, dev, cfg, cell);
    case F::F64:
        return open_meter<double>(host, dev, cfg, cell);
    case F::Other:
        break;
    }
    return std::unexpected(Error{"unsupported sample format " + cfg.name(), {}});
}

} // namespace

// Largest absolute sample value; an empty block gives 0. Infinite samples do pass through, and
// listen() limits them.
template <class T> float buffer_peak(std::span<const T> samples) {
    float peak = 0.0f;
    for (const T& x : samples) {
        float v = std::fabs(to_float(x));
        if (v > peak) peak = v; // NaN never compares greater
    }
    return peak;
}

// The template's body is in this source file, so other files can link against just the types
// instantiated here.
template float buffer_peak<int8_t>(std::span<const int8_t>);
template float buffer_peak<int16_t>(std::span<const int16_t>);
template float buffer_peak<audio::I24>(std::span<const audio::I24>);
template float buffer_peak<int32_t>(std::span<const int32_t>);
template float buffer_peak<int64_t>(std::span<const int64_t>);
template float buffer_peak<uint8_t>(std::span<const uint8_t>);
template float buffer_peak<uint16_t>(std::span<const uint16_t>);
template float buffer_peak<audio::U24>(std::span<const audio::U24>);
template float buffer_peak<uint32_t>(std::span<const uint32_t>);
template float buffer_peak<uint64_t>(std::span<const uint64_t>);
template float buffer_peak<float>(std::span<const float>);
template float buffer_peak<double>(std::span<const double>);

// Lock-free maximum: the cell holds the bits of a float, and 0 bits mean 0.0. A failed exchange
// reloads `seen`, so the loop ends once the value is stored or another thread has put in one at
// least as high. `v` must not be negative, because its sign bit would rank it above every positive
// value.
void raise_peak(std::atomic<uint32_t>& cell, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    uint32_t seen = cell.load(std::memory_order_relaxed);
    // For non-negative floats the bit patterns order like the values.
    while (bits > seen && !cell.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
}

Json Status::to_json() const {
    Json o = Json::object();
    o["supported"] = supported;
    o["installed"] = installed;
    o["outputId"] = opt_text(output_id);
    o["outputName"] = opt_text(output_name);
    o["micName"] = mic_name;
    o["provider"] = provider;
    return o;
}

// The two access fields become null when they have no value; check() below does not set them.
Json Check::to_json() const {
    Json o = Json::object();
    o["driver"] = driver;
    o["micListed"] = mic_listed;
    o["micAccess"] = opt_bool(mic_access);
    o["desktopAppsAccess"] = opt_bool(desktop_apps_access);
    return o;
}

// Looks for the output that feeds the virtual microphone and derives the name of the matching
// input. Three passes run over all outputs in order of preference, so a tagged device at the end
// of the list still wins over a cable at its start. With no match, the own microphone's name and
// provider are filled in all the same.
Status status(const engine::Devices& devices) {
    const auto& outs = devices.outputs;
    Status s;
    auto found = [&s](const engine::DeviceInfo& d, std::string mic, const char* provider) {
        s.installed = true;
        s.output_id = d.id;
        s.output_name = d.name;
        s.mic_name = std::move(mic);
        s.provider = provider;
        return s;
    };
    for (const auto& d : outs)
        if (d.id == "tag:virtual-mic") {
            std::string mic = d.name;
            // The prefix is 13 characters long and may be repeated: "Virtual mic: Virtual mic:
            // Desk" becomes "Desk".
            while (mic.starts_with("Virtual mic: "))
                mic.erase(0, 13);
            return found(d, mic, "Tessaline");
        }
    // The id is compared by its ending, so whatever stands before the sink's name does not matter.
    for (const auto& d : outs)
        if (contains(lower(d.name), "brindlecast output") || d.id.ends_with("brindlecast_output"))
            return found(d, OWN_MIC, "PipeWire");
    for (const auto& d : outs) {
        std::string l = lower(d.name);
        bool cable = false;
        for (auto w : CABLE_WORDS)
            cable = cable || contains(l, w);
        if (!cable) continue;
        std::string mic = d.name;
        // A cable's playback end is called input and its recording end output: "CABLE Input" is
        // heard at "CABLE Output". The two nested calls cover both spellings. Other cables keep
        // one name for both ends.
        if (contains(l, "cable input"))
            mic = replace_first(replace_first(mic, "Input", "Output"), "input", "output");
        else if (contains(l, "voicemeeter input"))
            mic = replace_first(mic, "Input", "Output");
        return found(d, mic, "PipeWire");
    }
    s.mic_name = OWN_MIC;
    s.provider = "PipeWire";
    return s;
}

// Returns an index into `names`. Comparison ignores case, and an exact match anywhere beats a
// partial one: for "Mic", the list "Mic 2", "Mic" gives 1, not 0.
std::optional<size_t> pick_mic(std::span<const std::string_view> names, std::string_view mic) {
    const std::string want = lower(mic);
    // An empty text is contained in every name and would pick the first device.
    if (want.empty()) return std::nullopt;
    std::vector<std::string> lowered;
    lowered.reserve(names.size());
    for (auto n : names)
        lowered.push_back(lower(n));
    for (size_t i = 0; i < lowered.size(); ++i)
        if (lowered[i] == want) return i;
    for (size_t i = 0; i < lowered.size(); ++i)
        if (contains(lowered[i], want)) return i;
    return std::nullopt;
}

// Takes the expected microphone name from status() and looks for it among the inputs, so both
// commands agree on which device is meant.
Check check(const engine::Devices& devices) {
    Status s = status(devices);
    Check c;
    c.driver = s.installed;
    std::vector<std::string_view> names;
    for (const auto& i : devices.inputs)
        names.push_back(i.name);
    c.mic_listed = pick_mic(names, s.mic_name).has_value();
    return c;
}

// Keeps the outputs from the engine's list, which status() needs, but rebuilds the inputs from
// every host device that can capture. A device without a description is listed under its id. If
// either listing fails, its error is returned.
std::expected<engine::Devices, std::string> devices_for_check() {
    auto host = audio::default_host();
    auto d = engine::list_devices(*host);
    if (!d) return d;
    auto all = host->devices();
    if (!all) return std::unexpected(all.error());
    d->inputs.clear();
    for (const auto& dev : *all)
        if (dev.can_capture)
            d->inputs.push_back({dev.id.text(), dev.description.value_or(dev.id.text()), false});
    return d;
}

// Blocks the calling thread for `ms` while recording. Gives an error if the audio layer fails, an
// empty optional if the microphone is not listed, and otherwise the peak from 0 to 1.
Result<std::optional<float>> listen(const engine::Devices& devices, uint64_t ms) {
    std::string mic = status(devices).mic_name;
    auto host = audio::default_host();
    auto all = host->devices();
    if (!all) return std::unexpected(Error{all.error(), {}});
    // Devices that cannot record, or whose name cannot be read, take part with an empty name,
    // which never matches.
    std::vector<std::string_view> names;
    // One entry is added per device, even an unusable one, so the index from pick_mic also fits
    // `all`. The views point into `all`, which must stay alive and unchanged.
    for (const auto& d : *all)
        names.push_back(d.can_capture && d.description ? std::string_view(*d.description) : "");
    auto at = pick_mic(names, mic);
    const audio::Device* chosen = at ? &(*all)[*at] : nullptr;
    if (!chosen) return std::optional<float>();
    auto cfg = host->default_config(*chosen, audio::Direction::Input);
    if (!cfg) return std::unexpected(Error{cfg.error(), {}});
    // Declared before the stream, so on an early return the stream is destroyed first and its
    // callback never outlives the cell.
    std::atomic<uint32_t> cell{0};
    auto stream = open_any(*host, *chosen, *cfg, cell);
    if (!stream) return std::unexpected(stream.error());
    if (auto r = (*stream)->play(); !r) return std::unexpected(Error{r.error(), {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Destroys the stream itself, not the Result around it, so measuring ends before the peak is
    // read.
    stream->reset();
    uint32_t bits = cell.load();
    float peak;
    std::memcpy(&peak, &bits, sizeof peak);
    return std::optional<float>(std::min(peak, 1.0f));
}

// Turns a listen result into the report's properties and the page's reply. `reply` stays empty for
// an error alone; a missing microphone is answered with JSON null.
ListenOutcome classify(const Result<std::optional<float>>& r) {
    ListenOutcome o;
    o.props = Json::object();
    if (!r) {
        o.props["peak"] = nullptr;
        o.props["result"] = "error";
        o.error = r.error().full();
        return o;
    }
    if (!*r) {
        o.props["peak"] = nullptr;
        o.props["result"] = "not_listed";
        o.reply = Json(nullptr);
        return o;
    }
    float p = **r;
    // The report gets three decimals, the page the unrounded peak. The threshold below also uses
    // the unrounded value: 0.0196 is reported as 0.02 yet counts as "silent".
    o.props["peak"] = pj::f32(std::round(p * 1000.0f) / 1000.0f);
    o.props["result"] = p >= 0.02f ? "heard" : "silent";
    o.reply = pj::f32(p);
    return o;
}

} // namespace desktop::virtual_mic
