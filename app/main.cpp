// The process entry: hands control to the application runner.
#include <cstdio>
#include <cstdlib>

#include "app/lib.hpp"

int main(int argc, char** argv) {
    int status = app::run(argc, argv);
    // The exit handler and the shell's clean-up have run. Detached threads (usage events, error
    // reports, setup threads) may still be alive, so the process ends without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
