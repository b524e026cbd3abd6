// The process-wide voice library, created once during start-up. The library folder owns the
// type; this slot is where start-up stores it and where `app::lib` reads it.
#pragma once

#include "app/set_once.hpp"

namespace library {

class Library;

// Set by the setup step that creates the library; null before that.
extern app::SetOnce<Library> LIBRARY;

} // namespace library
