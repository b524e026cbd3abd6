// The recorder: what the running voice plays, saved as a 16-bit PCM mono WAV file at the
// engine's output rate. The output callback pushes into a ring; the "recorder" thread drains
// it into the file and writes the final header when the recording ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/primitives.hpp"
#include "platform/json/json.hpp"

namespace engine {

// A saved recording as the page sees it.
struct RecordingFile {
    std::string name;
    double seconds = 0;
    double modified = 0; // whole milliseconds since the Unix epoch
    // {"name","seconds","modified"}; a non-finite number is null.
    platform::json::Json to_json() const;
};

namespace recorder {

inline constexpr size_t BUFFER_BYTES = 65536;
inline constexpr std::chrono::milliseconds POLL{20};
inline constexpr std::chrono::milliseconds DRAIN{300};
inline constexpr size_t MAX_LABEL = 80;

// Four hours at `rate`, computed in 64 bits and kept below what the header's 32-bit size
// fields can hold (36 + 2 * samples < 2^32), so a header never wraps at high rates.
uint64_t cap_samples(uint32_t rate);
// The 44-byte header for `samples` samples at `rate`.
std::array<uint8_t, 44> header(uint32_t rate, uint64_t samples);
// Clamped to [-1, 1], times 32767, rounded half away from zero; NaN gives 0.
int16_t to_pcm(float s);
// Letters, digits and " -_.,()" kept, everything else a space; runs of spaces collapsed;
// leading and trailing dots and spaces removed; at most 80 characters; "Recording" when empty.
std::string clean_label(std::string_view label);
// The length of a WAV file laid out as the recorder writes it; none for any other file.
std::optional<double> wav_seconds(const std::filesystem::path& path);

// The writer thread's body: drains the ring into the open file `fd` until the ring closes or
// the stop flag has been up for the drain window, then writes the final header. Answers the
// seconds written. Closes fd.
std::expected<double, std::string> write(int fd, Consumer ring, uint32_t rate,
                                         std::shared_ptr<std::atomic<bool>> stop);

} // namespace recorder

class Recording {
public:
    using Result = std::expected<double, std::string>;
    struct Writer {
        std::thread thread;
        std::shared_ptr<std::optional<Result>> result;
    };

    // Creates the folder and a new file in it (never an existing one), the ring of 2 * rate
    // samples and the writer thread. Answers the recording and the ring's writing end.
    static std::expected<std::pair<Recording, Producer>, std::string>
    start(const std::filesystem::path& folder, std::string_view label, uint32_t rate,
          std::string voice_id);

    // Asks the writer to finish and waits for it: the seconds written, or "already finished",
    // "the recorder stopped unexpectedly", or the writer's own error.
    Result finish();

    Recording(Recording&& o) noexcept;
    Recording& operator=(Recording&& o) noexcept;
    // An unfinished recording is finished here; the result is discarded.
    ~Recording();

    std::filesystem::path path;
    std::string voice_id;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::optional<Writer> writer;

private:
    Recording() = default;
};

} // namespace engine
