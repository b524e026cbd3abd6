/*
 * Starts a program through posix_spawnp and blocks until it ends, giving -1 for a failed start or
 * a death by signal.
 */
#include "tests/support/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace support {

int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The argument list must end in a null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace support
