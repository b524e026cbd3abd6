// Our audio device layer: a PulseAudio back end (which also serves PipeWire through
// pipewire-pulse) and an ALSA back end behind one interface. A host lists devices, names its
// defaults, reports each device's default configuration and opens input and output streams
// whose data callback sees interleaved samples in one of twelve sample formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::audio {

// The layer's sample formats, in its own order. 24-bit samples sit in 32-bit integers.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, Other };

struct I24 {
    int32_t v;
};
struct U24 {
    uint32_t v;
};

// "i16", "u24", "f32", ...; for Other the back end's own name is kept in StreamConfig.
std::string_view format_name(SampleFormat f);
size_t format_bytes(SampleFormat f);

template <class T> constexpr SampleFormat format_of();
template <> constexpr SampleFormat format_of<int8_t>() { return SampleFormat::I8; }
template <> constexpr SampleFormat format_of<int16_t>() { return SampleFormat::I16; }
template <> constexpr SampleFormat format_of<I24>() { return SampleFormat::I24; }
template <> constexpr SampleFormat format_of<int32_t>() { return SampleFormat::I32; }
template <> constexpr SampleFormat format_of<int64_t>() { return SampleFormat::I64; }
template <> constexpr SampleFormat format_of<uint8_t>() { return SampleFormat::U8; }
template <> constexpr SampleFormat format_of<uint16_t>() { return SampleFormat::U16; }
template <> constexpr SampleFormat format_of<U24>() { return SampleFormat::U24; }
template <> constexpr SampleFormat format_of<uint32_t>() { return SampleFormat::U32; }
template <> constexpr SampleFormat format_of<uint64_t>() { return SampleFormat::U64; }
template <> constexpr SampleFormat format_of<float>() { return SampleFormat::F32; }
template <> constexpr SampleFormat format_of<double>() { return SampleFormat::F64; }

enum class Direction { Input, Output };

// A device's identity: the back end's lower-case name and its own key of the device (for
// PulseAudio the sink or source name). Its text form is "<host>:<key>".
struct DeviceId {
    std::string host;
    std::string key;
    std::string text() const { return host + ":" + key; }
    bool operator==(const DeviceId&) const = default;
};
// Parses "<host>:<key>"; the error describes what is wrong with the text.
std::expected<DeviceId, std::string> parse_device_id(std::string_view text);

struct BufferRange {
    uint32_t min = 0, max = 0;
};

// A device's default stream configuration.
struct StreamConfig {
    uint16_t channels = 0;
    uint32_t rate = 0;
    SampleFormat format = SampleFormat::Other;
    std::string format_label; // the back end's name of the format when it is Other
    std::optional<BufferRange> buffer_range;
    std::string name() const {
        return format == SampleFormat::Other ? format_label : std::string(format_name(format));
    }
};

struct Device {
    DeviceId id;
    std::optional<std::string> description; // the display name the server reports
    bool can_capture = false;
    bool can_play = false;
};

// What a stream is opened with. buffer_frames 0 keeps the back end's default buffer.
struct StreamSpec {
    uint16_t channels = 0;
    uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
    uint32_t buffer_frames = 0;
};

// Data callbacks get interleaved samples of the stream's format: a pointer and the sample
// count (not frames). They run on the back end's stream thread and must not block.
using InputData = std::function<void(const void* data, size_t samples)>;
using OutputData = std::function<void(void* data, size_t samples)>;
// Stream failures (the device went away, the server died), on a back-end thread.
using ErrorFn = std::function<void(const std::string& text)>;

// A running or paused stream. Destroying it stops it; after the destructor returns no
// callback of it runs.
class Stream {
public:
    virtual ~Stream() = default;
    // Starts delivering (streams are built paused).
    virtual std::expected<void, std::string> play() = 0;
    // How often the sound server found this playback stream empty when it had to play (0 where
    // the back end does not say). Read from any thread.
    virtual uint64_t underruns() const { return 0; }
};

class Host {
public:
    virtual ~Host() = default;
    virtual std::string_view name() const = 0;
    // Every device, in the back end's order.
    virtual std::expected<std::vector<Device>, std::string> devices() = 0;
    virtual std::optional<Device> default_input() = 0;
    virtual std::optional<Device> default_output() = 0;
    // Looks a device up by identifier; nullopt when no present device has it.
    virtual std::optional<Device> find(const DeviceId& id) = 0;
    virtual std::expected<StreamConfig, std::string> default_config(const Device& d,
                                                                    Direction dir) = 0;
    virtual std::expected<std::unique_ptr<Stream>, std::string>
    open_input(const Device& d, const StreamSpec& spec, InputData data, ErrorFn error) = 0;
    virtual std::expected<std::unique_ptr<Stream>, std::string>
    open_output(const Device& d, const StreamSpec& spec, OutputData data, ErrorFn error) = 0;
};

// The PulseAudio host when a sound server answers (never autospawned), else the ALSA host.
std::unique_ptr<Host> default_host();
// One back end, or the reason it is unavailable.
std::expected<std::unique_ptr<Host>, std::string> pulse_host();
std::unique_ptr<Host> alsa_host();

// Typed stream building: the data callback sees a span of the format's C++ type. The
// callback may be move-only; it lives as long as the stream.
template <class T, class F>
std::expected<std::unique_ptr<Stream>, std::string>
build_input(Host& host, const Device& d, StreamSpec spec, F&& on_data, ErrorFn error) {
    spec.format = format_of<T>();
    return host.open_input(
        d, spec,
        [cb = std::make_shared<std::decay_t<F>>(std::forward<F>(on_data))](
            const void* p, size_t n) { (*cb)(std::span<const T>(static_cast<const T*>(p), n)); },
        std::move(error));
}
template <class T, class F>
std::expected<std::unique_ptr<Stream>, std::string>
build_output(Host& host, const Device& d, StreamSpec spec, F&& on_data, ErrorFn error) {
    spec.format = format_of<T>();
    return host.open_output(
        d, spec,
        [cb = std::make_shared<std::decay_t<F>>(std::forward<F>(on_data))](void* p, size_t n) {
            (*cb)(std::span<T>(static_cast<T*>(p), n));
        },
        std::move(error));
}

} // namespace platform::audio
