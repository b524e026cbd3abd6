/*
 * Makes speech samples by running espeak-ng and then sox on files in a temporary folder, and loads
 * a voice folder's converter. Failures come back as an empty vector or nullopt, so callers must
 * check before use.
 */
#include "tests/support/speech.hpp"

#include <atomic>
#include <sndfile.h>
#include <unistd.h>

#include "platform/json/json.hpp"
#include "tests/support/process.hpp"
#include "voice/load.hpp"
#include "voice/voice_file.hpp"

namespace fs = std::filesystem;

namespace support {

std::vector<float> read_wav(const fs::path& path, int* rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    // Sized in single samples, while the read below counts frames: 100 stereo frames need 200
    // floats.
    std::vector<float> x(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    if (rate) *rate = info.samplerate;
    return x;
}

std::vector<float> spoken(const std::string& text, int rate, const std::string& voice) {
    static std::atomic<int> calls{0};
    // The pid and the counter keep parallel processes and threads out of each other's folders.
    fs::path dir = fs::temp_directory_path() /
                   ("bc_speech_" + std::to_string(::getpid()) + "_" + std::to_string(calls++));
    fs::create_directories(dir);
    fs::path raw = dir / "raw.wav", wav = dir / "speech.wav";
    std::vector<std::string> espeak{"espeak-ng"};
    if (!voice.empty()) espeak.insert(espeak.end(), {"-v", voice});
    espeak.insert(espeak.end(), {"-w", raw.string(), text});
    std::vector<float> x;
    int got = 0;
    if (run_program(espeak) == 0 && run_program({"sox", raw.string(), "-r", std::to_string(rate),
                                                 "-c", "1", wav.string()}) == 0)
        x = read_wav(wav, &got);
    fs::remove_all(dir);
    // `got` stays 0 unless both programs ran and the file was read, so this one check also covers
    // their failures.
    if (got != rate) x.clear();
    return x;
}

std::optional<voice::Converter> converter_of(const std::filesystem::path& folder) {
    auto text = platform::json::read_file((folder / "voice.json").string());
    if (!text) return std::nullopt;
    auto vf = voice::VoiceFile::deserialize(*text);
    if (!vf) return std::nullopt;
    auto loaded = voice::load_voice(*vf, folder, 1, {}, false);
    if (!loaded || !loaded->converter) return std::nullopt;
    // Moved out of the local result, which ends here.
    return std::move(loaded->converter);
}

} // namespace support
