// The process-wide voice library slot lives with the library itself.
#pragma once

#include "library/library.hpp"
