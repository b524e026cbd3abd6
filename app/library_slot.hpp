// The process-wide voice library, created once during start-up: the library folder owns both
// the type and the slot (library::LIBRARY); start-up stores it there and `app::lib` reads it.
#pragma once

#include "library/library.hpp"
