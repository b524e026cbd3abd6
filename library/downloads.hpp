// The download command's table of running downloads, the record of the last failed download,
// and the bodies of the download and sample commands.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "library/library.hpp"
#include "platform/json/json.hpp"

namespace library {

// Managed state: the cancel flag of each voice that downloads, present exactly while its
// download_voice call runs.
struct Downloads {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
};
// The table in the shell's managed state (registered there, empty, when start-up has not).
std::shared_ptr<Downloads> downloads();

// A copy of the record of the most recent failed download, for feedback reports.
std::optional<Json> last_download_failure();

// download_voice: null when installed, else the page's failure record.
std::expected<void, DownloadFailure>
download_voice(const std::shared_ptr<Library>& lib, const std::string& id,
               const std::optional<std::filesystem::path>& res);
// cancel_download: raises the flag of that voice's running download, if any.
void cancel_download(const std::string& id);
// voice_sample: the sample's bytes, else the error text (reported as voice_sample_failed).
std::expected<std::string, std::string> voice_sample(const std::shared_ptr<Library>& lib,
                                                     const std::string& id);

} // namespace library
