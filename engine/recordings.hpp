// The recordings folder (chosen by the user or the default chain) and the commands' work on
// the recordings in it: listing, finding one by name, reading, deleting, revealing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/recorder.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"

namespace engine {

// The folder as the page shows it.
struct RecordingsFolder {
    std::string display; // the home prefix shown as "~"
    bool custom = false;
    platform::json::Json to_json() const;
};

// <data folder>/recordings_folder.txt; none when the data folder has no name.
std::optional<std::filesystem::path> recordings_dir_setting();
// The absolute path stored in the setting file, trimmed; none when missing or unusable.
std::optional<std::filesystem::path> chosen_recordings_dir();
// Music/Brindlecast, else Documents/Brindlecast, else <data folder>/recordings.
std::expected<std::filesystem::path, std::string> default_recordings_dir();
// The chosen folder, else the default one. Creates nothing.
std::expected<std::filesystem::path, std::string> recordings_dir();
std::expected<RecordingsFolder, std::string> recordings_folder_info();

// After a folder was picked: a write test, then the setting file. Answers the new folder
// record or the failure text; on failure the setting is unchanged.
std::expected<RecordingsFolder, std::string> use_picked_folder(const std::filesystem::path& p);
// Removes the setting file (errors ignored).
void forget_chosen_folder();

// The user's folder of this kind as the desktop's user-folder settings name it
// ("MUSIC", "DOCUMENTS"), or none.
std::optional<std::filesystem::path> user_dir(const std::string& kind);

namespace recorder {

inline constexpr size_t MAX_LISTED = 2000;

// WAV files (any letter case, not hidden) of the folder, newest first, at most 2000. A folder
// that cannot be read lists nothing.
std::vector<RecordingFile> list(const std::filesystem::path& folder);
// The path of an existing regular file of that name in the folder: "bad recording name"
// for an empty name or one with "/", "\" or ".."; "That recording isn't there anymore."
// when no such file exists.
std::expected<std::filesystem::path, std::string> file_in(const std::filesystem::path& folder,
                                                          const std::string& name);
// The whole file, refused with a clear text when it is larger than the memory available.
std::expected<platform::ipc::Bytes, std::string> read_file(const std::filesystem::path& p);
// Deletes a recording: only a WAV file of the listing's kind inside the folder.
std::expected<void, std::string> remove(const std::filesystem::path& folder,
                                        const std::string& name);
// Opens the folder (the file's folder for a name) in the file manager with xdg-open, which
// runs on by itself. Without a name the folder is created first.
std::expected<void, std::string> reveal(const std::filesystem::path& folder,
                                        const std::optional<std::string>& name);

} // namespace recorder

} // namespace engine
