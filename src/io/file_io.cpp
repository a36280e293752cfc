#include "io/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sptrend::io {

namespace {

// Reads into `room` until it is full or `read_at_filled` reports the end, retrying a read
// that a signal interrupted. `read_at_filled(data, size, filled)` is one system read.
template <typename Read>
ReadResult read_until_full(std::span<char> room, Read read_at_filled) {
    ReadResult result;
    while (result.bytes < room.size()) {
        const ssize_t n = read_at_filled(room.data() + result.bytes, room.size() - result.bytes, result.bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (n == 0) break;
        result.bytes += static_cast<size_t>(n);
    }
    return result;
}

// The reason of a failed step, in the system's words.
[[noreturn]] void fail(int error) { throw ReplaceError(std::strerror(error)); }

// Writes the temporary file's bytes and permissions and flushes it to the disk; closes it.
void write_temporary(int fd, const std::function<int(int fd)>& write) {
    if (const int error = write(fd)) fail(error);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    // A file on a system that cannot flush it (EINVAL) is as flushed as it gets.
    if (::fsync(fd) != 0 && errno != EINVAL) fail(errno);
}

}  // namespace

ReadResult read_fully(int fd, std::span<char> room) {
    return read_until_full(room, [fd](char* data, size_t size, size_t) { return ::read(fd, data, size); });
}

ReadResult read_fully_at(int fd, std::span<char> room, off_t offset) {
    return read_until_full(room, [fd, offset](char* data, size_t size, size_t filled) {
        return ::pread(fd, data, size, offset + static_cast<off_t>(filled));
    });
}

ReadResult read_some(int fd, std::span<char> room) {
    while (true) {
        const ssize_t n = ::read(fd, room.data(), room.size());
        if (n >= 0) return {static_cast<size_t>(n), 0};
        if (errno != EINTR) return {0, errno};
    }
}

int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

void replace_file(const std::string& path, std::string_view bytes) {
    replace_file_by(path, [bytes](int fd) { return write_fully(fd, bytes); });
}

void replace_file_by(const std::string& path, const std::function<int(int fd)>& write) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) throw ReplaceError("it names a folder, not a file");
    std::string temporary = folder + "." + base + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) fail(errno);
    try {
        write_temporary(fd, write);
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) fail(errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(error);
    }
}

}  // namespace sptrend::io
