/*
 * Holds the parts of the audio layer that don't depend on a back end: names and sizes of sample
 * formats, parsing of device identifiers and the choice of host.
 */
#include "platform/audio/audio.hpp"

namespace platform::audio {

std::string_view format_name(SampleFormat f) {
    switch (f) {
    case SampleFormat::I8:
        return "i8";
    case SampleFormat::I16:
        return "i16";
    case SampleFormat::I24:
        return "i24";
    case SampleFormat::I32:
        return "i32";
    case SampleFormat::I64:
        return "i64";
    case SampleFormat::U8:
        return "u8";
    case SampleFormat::U16:
        return "u16";
    case SampleFormat::U24:
        return "u24";
    case SampleFormat::U32:
        return "u32";
    case SampleFormat::U64:
        return "u64";
    case SampleFormat::F32:
        return "f32";
    case SampleFormat::F64:
        return "f64";
    case SampleFormat::Other:
        break;
    }
    return "unknown";
}

// Bytes of one sample in memory, from which back ends size their buffers. Other gives 0, so
// callers must rule it out before using the result as a size.
size_t format_bytes(SampleFormat f) {
    switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
        return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
        return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
        return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
        return 8;
    case SampleFormat::Other:
        break;
    }
    return 0;
}

// Splits at the first colon only, since ALSA keys can contain colons themselves: "alsa:hw:0,0"
// gives host "alsa" and key "hw:0,0". The key isn't checked and may be empty; whether such a
// device exists is for Host::find() to tell.
std::expected<DeviceId, std::string> parse_device_id(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected(std::string("expected <host>:<device>, found no ':'"));
    std::string_view host = text.substr(0, colon);
    if (host != "pulseaudio" && host != "alsa")
        return std::unexpected("no audio back end named \"" + std::string(host) + "\"");
    return DeviceId{std::string(host), std::string(text.substr(colon + 1))};
}

std::unique_ptr<Host> default_host() {
    // The reason for a missing sound server is dropped here; call pulse_host() directly to get it.
    if (auto pulse = pulse_host()) return std::move(*pulse);
    return alsa_host();
}

} // namespace platform::audio
