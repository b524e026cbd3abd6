/*
 * Loads the built-in text reader and hands out one shared instance. model() asks a static
 * ModelOnce, whose first get runs load_first over the candidate paths and keeps the outcome; later
 * calls return the same pointer, or null again. TtsReader wraps the loaded Tts and repacks its
 * frames for the say pipeline.
 */
#include "speech/model.hpp"

#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/report/report.hpp"

namespace speech::say {
namespace {

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = "couldn't open the file";
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    if (f.bad()) {
        why = "couldn't read the file";
        return std::nullopt;
    }
    return bytes;
}

// "tts/tts.bin" with "g2p.bin" gives "tts/g2p.bin"; a path without a slash gives the bare name.
std::string sibling(const std::string& path, const char* name) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(name) : path.substr(0, slash + 1) + name;
}

} // namespace

std::optional<float> TtsReader::speaker_hz(std::string_view speaker) const {
    auto it = tts_.speaker_hz.find(std::string(speaker));
    if (it == tts_.speaker_hz.end()) return std::nullopt;
    return it->second;
}

std::expected<Frames, std::string> TtsReader::frames(std::string_view text,
                                                     std::string_view speaker, float rate) const {
    speech::Frames f = tts_.frames(text, speaker, rate);
    // bpo travels with the frames so that render_frames can rescale the bins for a voice that
    // divides octaves differently.
    return Frames{std::move(f.phone_feats), std::move(f.frame_bins), std::move(f.log_amp),
                  std::move(f.feats), tts_.bpo};
}

std::vector<std::string> model_candidates() {
    std::vector<std::string> out;
    if (auto p = model_path()) out.push_back(p->string());
#ifdef BC_DEV_MODEL_PATH
    out.push_back(BC_DEV_MODEL_PATH);
#endif
    return out;
}

std::optional<Tts> load_first(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::string why;
        // Read before the model because both share why: a failure on the model itself then
        // overwrites this one in the log line. A missing g2p.bin does not end the attempt here;
        // Tts::load gets an empty optional instead.
        std::optional<std::vector<uint8_t>> g2p = read_file(sibling(path, "g2p.bin"), why);
        std::optional<std::vector<uint8_t>> tts = read_file(path, why);
        if (tts) {
            std::optional<std::span<const uint8_t>> g2p_span;
            // The span only views g2p's buffer, which lives until the end of this round of the
            // loop.
            if (g2p) g2p_span = std::span<const uint8_t>(*g2p);
            auto loaded = Tts::load(*tts, g2p_span);
            // A model that frames() cannot run is refused here, so the say pipeline takes its
            // other road instead of speaking nothing.
            auto usable = loaded ? loaded->check() : std::unexpected(loaded.error());
            if (usable) return std::move(*loaded);
            why = usable.error();
        }
        std::cerr << "text model at " << path << ": " << why << std::endl;
    }
    platform::report::log_error("background", "tts_model", "the built-in reader couldn't load");
    return std::nullopt;
}

const Reader* ModelOnce::get(const std::function<std::vector<std::string>()>& candidates) {
    // Threads that arrive during the first load wait here until it is done, so none sees a
    // half-filled reader_. Later calls never run their candidates function.
    std::call_once(once_, [&] {
        if (auto t = load_first(candidates())) reader_.emplace(std::move(*t));
    });
    // The pointer refers into this object and is good for as long as the object lives.
    return reader_ ? &*reader_ : nullptr;
}

const Reader* model() {
    static ModelOnce MODEL;
    return MODEL.get(model_candidates);
}

} // namespace speech::say
