// The say pipeline: a typed line to the bytes of a mono 16-bit WAV line spoken in a voice.
//
// Two roads. The built-in road, for an AI voice of the three-network kind while the built-in
// reader is available: the reader's feature frames go straight to the voice's own decoder and
// vocoder at 24 kHz, after the reader's pitch is moved into the voice's range. The outside road
// otherwise: espeak-ng, espeak or pico2wave writes a WAV file into a scratch folder, which is
// read back, mixed to mono and, with a converter, run through the voice offline. Both roads end
// by trimming near-silent ends, normalising the peak and writing WAV bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ipc/ipc.hpp"
#include "voice/converter.hpp"

namespace speech::say {

using Bytes = std::vector<uint8_t>;

// The frames the built-in reader makes of a line, with n frames: the phone features
// (frame-major), one pitch bin per frame, and per frame the log amplitude and three side values.
struct Frames {
    std::vector<float> phone_feats;
    std::vector<int64_t> frame_bins;
    std::vector<float> log_amp;
    std::vector<float> feats;
    // The reader's bins per octave; 0, or the voice's own value, needs no rescaling.
    float bins_per_octave = 0;
};

// What the say pipeline needs of the built-in reader.
class Reader {
public:
    virtual ~Reader() = default;
    // The typical pitch of a speaker of the reader, in Hz.
    virtual std::optional<float> speaker_hz(std::string_view speaker) const = 0;
    virtual std::expected<Frames, std::string>
    frames(std::string_view text, std::string_view speaker, float rate) const = 0;
};

// What the built-in road needs of an AI voice: the voice's pitch layout, its vocoder pitch track
// and its decoder, one job at a time. The program's voices are NeuralVoice (voice_of); tests use
// voices of their own.
class Voice {
public:
    virtual ~Voice() = default;
    virtual float target_f0() const = 0;
    virtual unsigned pitch_bins() const = 0;
    virtual float pitch_bins_per_octave() const = 0;
    // Clears the networks' states, pending results and the pitch track.
    virtual void reset() = 0;
    virtual void push_pitch(float hz) = 0;
    // Decodes one job and appends its audio (240 samples at 24 kHz, or none for a frame without
    // audio) to `out`; an error text ends the rendering.
    virtual std::expected<void, std::string> render(const voice::DecJob& job,
                                                    std::vector<float>& out) = 0;
};

// The program's AI voice in that interface (it stays the caller's).
std::unique_ptr<Voice> voice_of(voice::NeuralVoice& v);

// The location of tts/tts.bin, set once at start-up; a later call is ignored.
void set_model_path(std::filesystem::path path);
std::optional<std::filesystem::path> model_path();
// The built-in reader, loaded on first use from model_path(); none when it is not available.
const Reader* model();

// The built-in road: the reader's frames for `text` rendered through the voice, at 24 kHz.
std::expected<std::vector<float>, std::string> model_say(const Reader& reader, Voice& voice,
                                                         std::string_view text);
// The built-in road from frames already made (speaker_hz: the reader's pitch for "willow").
std::expected<std::vector<float>, std::string>
render_frames(const Frames& frames, std::optional<float> speaker_hz, Voice& voice);

// Every road stops a line here: no more than a minute of speech.
inline constexpr uint32_t MAX_SECONDS = 60;
// A typed line is cut to this many characters (at a word boundary) before either road reads
// it: well past a minute of speech, so the cut never shortens what is said, but it bounds what
// the reader or the outside program works through.
inline constexpr size_t MAX_CHARS = 2000;

// Mono samples and the sample rate of a WAV file; with `max_seconds`, only that much of its
// start is read.
std::expected<std::pair<std::vector<float>, uint32_t>, std::string>
read_wav(const std::filesystem::path& path, std::optional<uint32_t> max_seconds = std::nullopt);

// Runs one outside program to completion (argument vector, no shell; standard input closed;
// standard error kept for the failure text). A program still running after `limit` is ended and
// the run fails with "it did not finish in time".
std::expected<void, std::string> run(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// Near-silent ends trimmed (50 ms kept around the sound), the peak brought to 0.89.
std::vector<float> tidy(std::vector<float> samples, uint32_t rate);
// A mono 16-bit PCM WAV file in memory.
std::expected<Bytes, std::string> wav_bytes(std::span<const float> samples, uint32_t rate);

// The whole pipeline. `converter` is the caller's for the call (none: the outside program's
// voice unchanged); `folder` is the scratch folder of the outside road; `high` the voice's pitch
// class; `reader` the reader the page asked for (none, "" or "model" allow the built-in reader).
// The line is trimmed of Unicode white space; what either road makes stops at MAX_SECONDS.
std::expected<Bytes, std::string> say(std::string_view text, voice::Converter* converter,
                                      const std::filesystem::path& folder, std::optional<bool> high,
                                      const std::optional<std::string>& reader);
// The same with the built-in reader asked of `builtin` instead of model(), and only once the
// line could take the built-in road.
std::expected<Bytes, std::string> say(std::string_view text, voice::Converter* converter,
                                      const std::filesystem::path& folder, std::optional<bool> high,
                                      const std::optional<std::string>& reader,
                                      const std::function<const Reader*()>& builtin);

// say_readers and say_quality: constants on this platform.
void register_commands(platform::ipc::Commands& table);

} // namespace speech::say
