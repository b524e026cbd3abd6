#include "voice/speaker.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/json/json.hpp"

namespace voice {

namespace {
std::mutex speaker_mu;
Speaker current;
} // namespace

namespace {
// The fast estimate: a running median of about 40 frames' memory that moves up to 3 semitones
// per frame's pull, so it crosses an octave in a second and a half of voiced speech.
constexpr double kFastFrames = 40, kFastLimit = 0.25;
// Disagreement: further apart than intonation takes a speaker's recent pitch from their mean,
// for longer than a burst of octave errors lasts.
constexpr double kApartOctaves = 4.0 / 12;
constexpr int64_t kApartFrames = 200;
// The count the mean restarts with: the evidence the fast estimate stands on, so the mean
// settles on the new voice as quickly as it first settled.
constexpr int64_t kRestartCount = 200;
} // namespace

void Speaker::learn(double hz) {
    if (!(hz >= kMinHz && hz <= kMaxHz)) return;
    double x = std::log2(hz);
    if (voiced < INT64_MAX) ++voiced;
    if (!fast)
        fast = x;
    else
        *fast += std::clamp(x - *fast, -kFastLimit, kFastLimit) / kFastFrames;
    if (!log2) {
        log2 = x;
        return;
    }
    // Each frame moves the mean by at most `limit` octaves over n. The limit starts wide, so a
    // wrong first frame is soon forgotten, and narrows to a semitone, where the estimate acts
    // like a running median: a frame an octave off counts no more than one a semitone off.
    double n = static_cast<double>(std::min<int64_t>(voiced, 3000));
    double limit = std::max(1.0 / 12.0, 2.0 / std::sqrt(n));
    *log2 += std::clamp(x - *log2, -limit, limit) / n;

    apart = std::abs(*fast - *log2) > kApartOctaves ? apart + 1 : 0;
    if (apart >= kApartFrames) {
        log2 = fast;
        voiced = kRestartCount;
        apart = 0;
    }
}

std::string speaker_json(const Speaker& s) {
    platform::json::Json j = platform::json::Json::object();
    j["log2"] = s.log2 ? platform::json::Json(*s.log2) : platform::json::Json(nullptr);
    j["voiced"] = s.voiced;
    return platform::json::dump(j);
}

std::optional<Speaker> parse_speaker(std::string_view text) {
    try {
        auto j = platform::json::parse_or_throw(text);
        platform::json::Record r(j, "Speaker");
        Speaker s;
        s.log2 = r.optional<std::optional<double>>(
            "log2", std::nullopt,
            [](const platform::json::Json& v) { return std::optional(platform::json::as_f64(v)); });
        s.voiced = r.required("voiced", platform::json::as_i64);
        // A count below zero or a mean outside the range a voice can have would switch the
        // pitch move off or send it far off; such a file is as good as unreadable.
        if (s.voiced < 0) return std::nullopt;
        if (s.log2 &&
            !(*s.log2 >= std::log2(Speaker::kMinHz) && *s.log2 <= std::log2(Speaker::kMaxHz)))
            return std::nullopt;
        return s;
    } catch (const platform::json::DecodeError&) {
        return std::nullopt;
    }
}

namespace neural {
Speaker speaker() {
    std::lock_guard lk(speaker_mu);
    return current;
}
bool try_publish(const Speaker& s) {
    std::unique_lock lk(speaker_mu, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    current = s;
    return true;
}
void publish(const Speaker& s) {
    std::lock_guard lk(speaker_mu);
    current = s;
}
} // namespace neural

void load_speaker(const std::string& data_dir) {
    std::string path = data_dir + "/speaker_pitch.json";
    if (auto text = platform::json::read_file(path))
        if (auto s = parse_speaker(*text)) neural::publish(*s);
    SPEAKER_FILE.set(path);
}

std::optional<std::string> speaker_file() { return SPEAKER_FILE.get(); }

std::expected<void, std::string> save_speaker() {
    auto path = speaker_file();
    Speaker s = neural::speaker();
    if (!path || !s.log2) return {};
    return platform::json::write_file_atomic(*path, speaker_json(s));
}

} // namespace voice
