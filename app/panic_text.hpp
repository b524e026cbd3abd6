// The text a caught exception carries, for answers and panic reports.
#pragma once

#include <exception>
#include <string>

namespace app {

// What e says: std::exception's what(), a thrown std::string or C string, and "panic" for any
// other payload or a null C string. e must not be null.
std::string exception_text(std::exception_ptr e);

} // namespace app
