// Memory files as stand-ins for the console streams and data.txt: one filled with given
// bytes, and everything a descriptor's file holds read back. Shared by the tests, the fuzz
// targets and the benchmark's probe.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace sptrend::test_support {

// A memory file holding `text`, positioned at its start. Throws when it cannot be made.
inline int memory_file(const char* name, std::string_view text) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    for (size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write a memory file");
        }
        written += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Everything the descriptor's file holds, read from its start. Throws on a read error.
inline std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) throw std::runtime_error("cannot read back a file");
        if (n == 0) return text;
        text.append(block, static_cast<size_t>(n));
    }
}

}  // namespace sptrend::test_support
