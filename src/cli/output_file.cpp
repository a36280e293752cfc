#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sptrend::cli {

namespace {

void write_all(int fd, std::string_view contents, const std::string& name) {
    while (!contents.empty()) {
        const ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw OutputError("cannot write " + name + ": " + std::strerror(n < 0 ? errno : EIO));
        contents.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void replace_file(const std::string& path, std::string_view contents) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) throw OutputError("cannot write " + path + ": it names a folder, not a file");
    std::string temporary = (slash == std::string::npos ? "" : folder) + "." + base + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw OutputError("cannot write " + path + ": " + std::strerror(errno));
    try {
        write_all(fd, contents, path);
        // The new file gets the permissions a newly created file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        if (::fsync(fd) != 0 && errno != EINVAL)
            throw OutputError("cannot write " + path + ": " + std::strerror(errno));
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) throw OutputError("cannot write " + path + ": " + std::strerror(errno));
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw OutputError("cannot write " + path + ": " + std::strerror(error));
    }
}

void write_standard_output(std::string_view contents) { write_all(STDOUT_FILENO, contents, "standard output"); }

}  // namespace sptrend::cli
