// The user's pitch statistics: a robust running mean of the log2 pitch of their voiced frames,
// learnt while an AI voice runs live and kept across runs in speaker_pitch.json.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace voice {

struct Speaker {
    // The pitches a speaking voice can have; others are tracking errors, and a file with a mean
    // outside them is refused.
    static constexpr double kMinHz = 50, kMaxHz = 1000;

    std::optional<double> log2;
    int64_t voiced = 0;
    // The fast estimate (not saved): it follows the last half second or so of voiced frames,
    // and `apart` counts the voiced frames it has lately stood far from log2.
    std::optional<double> fast;
    int64_t apart = 0;

    // One voiced frame at the given pitch. The mean is a running one, each frame's pull limited
    // so a burst of octave errors barely moves it, and it turns into an exponential average
    // after about 30 s of speech. A new speaker is another matter: when the fast estimate has
    // stood more than a few semitones from the mean for about 2 s of voiced frames, it is a
    // different voice and not a tracking error, and the mean starts over from the fast one.
    void learn(double hz);
    bool operator==(const Speaker&) const = default;
};

// The file form: the compact object {"log2": number or null, "voiced": integer}.
std::string speaker_json(const Speaker& s);
std::optional<Speaker> parse_speaker(std::string_view text);

namespace neural {
// A copy of the process-wide statistics.
Speaker speaker();
// Replaces them unless another thread holds the lock (the worker never waits).
bool try_publish(const Speaker& s);
void publish(const Speaker& s);
} // namespace neural

// The process-wide path of speaker_pitch.json; unset until load_speaker has run.
class SpeakerFile {
public:
    std::optional<std::string> get() const {
        std::lock_guard lk(mu_);
        return path_;
    }
    void set(std::string path) {
        std::lock_guard lk(mu_);
        path_ = std::move(path);
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> path_;
};
inline SpeakerFile SPEAKER_FILE;

// Reads data_dir/speaker_pitch.json into the process-wide statistics (a missing or unreadable
// file is ignored) and sets SPEAKER_FILE.
void load_speaker(const std::string& data_dir);
// SPEAKER_FILE's path, or none before load_speaker ran.
std::optional<std::string> speaker_file();
// Writes the statistics to SPEAKER_FILE when it is set and log2 is known.
std::expected<void, std::string> save_speaker();

} // namespace voice
