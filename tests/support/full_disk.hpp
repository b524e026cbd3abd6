// A folder on a small tmpfs of its own that a test fills to the last block, so that every
// further write there fails with "No space left on device". Mounting needs the right to mount
// (root, or a user and mount namespace); without it `ok()` is false and the test skips.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

class FullDisk {
public:
    explicit FullDisk(std::filesystem::path folder, const char* size = "size=256k")
        : path_(std::move(folder)) {
        std::filesystem::create_directories(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, size) != 0)
            error_ = "can't mount a small tmpfs here (" + std::string(std::strerror(errno)) + ")";
        else
            mounted_ = true;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

    // Takes every free block; what the folder holds stays readable.
    void fill() {
        int fd =
            ::open((path_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // The last partial block, byte by byte.
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    // Gives the room back.
    void empty() { ::unlink((path_ / ".filler").c_str()); }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace support
