// The process's built-in reader, loaded once on first use from tts/tts.bin (and g2p.bin beside
// it): first the path start-up stored, then, in development and test builds only, the model in
// the source tree the program was built from (a release build, -DBRINDLECAST_RELEASE=ON,
// carries no source-tree path).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tts.hpp"

namespace speech::say {

using ErrorLog =
    std::function<void(std::string_view kind, std::string_view area, std::string_view message)>;

// Stores the location of tts/tts.bin once; later calls are ignored.
void set_model_path(const std::string& path);
// Where background failures go (start-up hands the error log down); standard error otherwise.
void set_error_log(ErrorLog log);

// The shared reader, or nullptr when no candidate loaded. The first call loads (other callers
// wait for it); every later call answers the same outcome without touching the files.
const Tts* model();

// The candidate paths model() tries, in order.
std::vector<std::string> model_candidates();

// What model() does with its candidates: the first that loads and passes Tts::check, each
// failure on one standard-error line ("text model at <path>: <why>"), and one report through
// `log` when none loads.
std::optional<Tts> load_first(const std::vector<std::string>& paths, const ErrorLog& log);

} // namespace speech::say
