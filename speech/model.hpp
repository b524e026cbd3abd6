// The process's built-in reader behind say::model() (speech/say.hpp), loaded once on first use
// from tts/tts.bin and g2p.bin beside it: first the path start-up stored with
// say::set_model_path, then, in development and test builds only, the model in the source tree
// the program was built from (a release build, -DBRINDLECAST_RELEASE=ON, carries no source-tree
// path).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/say.hpp"
#include "speech/tts.hpp"

namespace speech::say {

// The reader as the say pipeline sees it.
class TtsReader : public Reader {
public:
    explicit TtsReader(Tts tts) : tts_(std::move(tts)) {}
    std::optional<float> speaker_hz(std::string_view speaker) const override;
    std::expected<Frames, std::string> frames(std::string_view text, std::string_view speaker,
                                              float rate) const override;
    const Tts& tts() const { return tts_; }

private:
    Tts tts_;
};

// A reader loaded at most once, from the candidates of the first get(); a failed load is kept
// as it is and never retried. model() is the process's cell over model_candidates().
class ModelOnce {
public:
    const Reader* get(const std::function<std::vector<std::string>()>& candidates);

private:
    std::once_flag once_;
    std::optional<TtsReader> reader_;
};

// The candidate paths model() tries, in order.
std::vector<std::string> model_candidates();

// What model() does with its candidates: the first that loads and passes Tts::check, each
// failure on one standard-error line ("text model at <path>: <why>"), and one background
// report (platform::report::log_error) when none loads.
std::optional<Tts> load_first(const std::vector<std::string>& paths);

} // namespace speech::say
