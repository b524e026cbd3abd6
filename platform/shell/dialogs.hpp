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

} // namespace platform::shell
