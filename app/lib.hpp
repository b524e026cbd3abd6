// The application runner: start-up, setup, the event loop and shutdown.
#pragma once

namespace app {

int run(int argc, char** argv);

} // namespace app
