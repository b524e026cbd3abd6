// Pictures of own and community voices, kept on disk once per voice and picture version, and
// pictures of custom-voice jobs, straight from the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "community/service.hpp"

namespace community {

// "my-" and then ASCII letters and digits only.
bool picture_id_ok(std::string_view id);
// ASCII digits only (empty passes).
bool version_ok(std::string_view version);
// ASCII letters and digits only (empty passes).
bool job_ok(std::string_view job);

// A cached copy, or the service's picture (public when shared, own otherwise; when the flag is
// absent the library's record decides), which then replaces every earlier version on disk.
Result<Bytes> voice_picture(const library::Library& lib, const std::string& id,
                            const std::string& version, std::optional<bool> shared);
Result<Bytes> custom_picture(const library::Library& lib, const std::string& job);

} // namespace community
