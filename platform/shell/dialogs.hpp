// Native file dialogs of the shell (GtkFileChooserNative, which goes through the desktop
// portal where there is one).
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace platform::shell {

// Opens a pick-folder dialog on the main thread and waits for the user. Must not be called
// on the main thread, nor while holding a lock the main thread takes. Answers the picked
// folder's local path; none when the user cancelled or picked something that is not a local
// file-system path; an error text when the dialog could not be shown.
std::expected<std::optional<std::string>, std::string>
pick_folder(const std::string& title, const std::optional<std::string>& start);

// Opens a save-file dialog on the main thread and waits for the user, with the same rules as
// pick_folder. `filter_name` and `extension` (without the dot) make its one file filter.
std::expected<std::optional<std::string>, std::string>
save_file(const std::string& title, const std::string& suggested_name,
          const std::string& filter_name, const std::string& extension,
          const std::optional<std::string>& start);

// The user's download folder from the desktop's user-folder settings, when there is one.
std::optional<std::string> download_dir();

} // namespace platform::shell
