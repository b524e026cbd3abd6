#include "app/library_slot.hpp"

namespace library {

app::SetOnce<Library> LIBRARY;

} // namespace library
