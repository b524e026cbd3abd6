// Real speech for tests: a sentence spoken by espeak-ng and resampled by sox.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "voice/converter.hpp"

namespace support {

// A WAV file's samples as floats, channels interleaved; empty when it cannot be read. `rate`,
// when given, receives the file's sample rate.
std::vector<float> read_wav(const std::filesystem::path& path, int* rate = nullptr);

// `text` spoken by espeak-ng (in `voice`, or its default voice), as mono at `rate` Hz; empty
// when either tool is missing or fails.
std::vector<float> spoken(const std::string& text, int rate, const std::string& voice = {});

// The converter of a voice folder (its voice.json), loaded as the say pipeline's callers load
// it: quality 1, no tweaks; none when it does not load.
std::optional<voice::Converter> converter_of(const std::filesystem::path& folder);

} // namespace support
