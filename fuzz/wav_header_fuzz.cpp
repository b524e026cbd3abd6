// The length of a recording from any file: the recordings list reads every .wav in the user's
// folder through this header reader. The bytes reach it as a file, as they do there.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/recorder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("wav", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto s = engine::recorder::wav_seconds(path);
    if (s && (!std::isfinite(*s) || *s < 0)) std::abort();
    return 0;
}
