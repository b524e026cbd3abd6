// Runs a helper program from a test and waits for it.
#pragma once

#include <string>
#include <vector>

namespace support {

// Runs argv (argv[0] is looked up on PATH unless it holds a slash) with this process's
// environment and waits: its exit status, or -1 when it could not start or did not exit.
int run_program(const std::vector<std::string>& argv);

} // namespace support
