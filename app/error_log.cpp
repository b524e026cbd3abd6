#include "app/error_log.hpp"

#include <cstdio>
#include <string>

namespace app {

// The de-duplicating reporter comes with the error log proper; this writes the line.
void log_error(std::string_view kind, std::string_view area, std::string_view message) {
    std::string line = std::string(kind) + " error in " + std::string(area) + ": " +
                       std::string(message) + "\n";
    std::fputs(line.c_str(), stderr);
}

} // namespace app
