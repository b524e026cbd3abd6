/*
 * Rethrows the stored exception to sort it by type; whatever carries no readable text comes out as
 * "panic".
 */
#include "app/panic_text.hpp"

namespace app {

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "panic";
    } catch (...) {
        return "panic";
    }
}

} // namespace app
