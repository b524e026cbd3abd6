// The soundboard's ready-made sounds: the catalogue and the sound files of the service's sound
// download area, cached in the soundboard cache folder; the rule for sound file names; and the
// user's own sounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech::soundboard {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kMaxCatalog = 33554432; // 32 MiB
inline constexpr uint64_t kMaxSound = 16777216;   // 16 MiB
// Each download of the catalogue or a sound ends within this, however slowly its body comes.
inline constexpr std::chrono::seconds DOWNLOAD_LIMIT{30};

// The sound download area's origin: the build setting BRINDLECAST_SOUNDS_ORIGIN, overridden by
// the environment variable BRINDLECAST_SOUNDS_URL. Empty means no sound service.
std::string origin();

// The name when it is 1 to 79 ASCII letters, digits, "-" and at most one ".", not first;
// otherwise "bad sound file name".
std::expected<std::string, std::string> safe_name(std::string_view name);

// The soundboard cache folder: the application cache folder joined with "soundboard" (not
// created here).
std::expected<std::filesystem::path, std::string> sounds_cache();
// The user's sounds: the application data folder joined with "sounds".
std::expected<std::filesystem::path, std::string> user_sounds();

// The catalogue's JSON text: the cached copy when it parses (refreshed in the background for the
// next call), else downloaded now.
std::expected<std::string, std::string> catalog(const std::filesystem::path& folder);
// Downloads the catalogue, stores it at `path` through a temporary file of its own and a
// rename, and answers its text.
std::expected<std::string, std::string> fetch_catalog(const std::filesystem::path& path);
// A sound file's bytes, from the cache or downloaded and cached (through a temporary file and a
// rename, so a cut write is never served as the sound).
std::expected<Bytes, std::string> clip(const std::filesystem::path& folder, std::string_view name);

} // namespace speech::soundboard
