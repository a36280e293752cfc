/*
 * Turns failed opens and oversized storage requests into exceptions, and builds the report text
 * from what they carry. The constructor only stores the fault, operation, name and detail; the
 * number and the fixed wording are looked up in the fault table when the report is asked for.
 */
#include "console/run_errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace sptrend {

namespace {

const char* operation_name(FileOperation operation) {
    switch (operation) {
        case FileOperation::read:
            return "READ";
        case FileOperation::open:
            return "OPEN";
        case FileOperation::write:
            return "WRITE";
        case FileOperation::allocate:
            return "ALLOCATE";
    }
    return "READ";
}

}  // namespace

void require_memory(uint64_t bytes, const std::string& what) {
    // Worked out once, on the first call, and kept for the run. Without usable figures from the
    // system the limit is 2^34 bytes (16 GiB); a machine with 16 GiB gets 8 GiB.
    static const uint64_t limit = [] {
        long pages = ::sysconf(_SC_PHYS_PAGES);
        long page_size = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return uint64_t{1} << 34;
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 2;
    }();
    if (bytes > limit) {
        throw RunTimeError(RunTimeFault::out_of_memory, FileOperation::allocate, what,
                           std::to_string(bytes / (uint64_t{1024} * 1024)) + " MiB needed, at most " +
                               std::to_string(limit / (uint64_t{1024} * 1024)) + " MiB available");
    }
}

int open_file_at(int directory_fd, const char* name, int flags, unsigned mode) {
    const int fd = ::openat(directory_fd, name, flags, mode);
    if (fd < 0) return -1;
    struct stat info {};
    // A read-only open of a directory succeeds, so the type is checked on the open descriptor.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        // Set after the close, which may itself change errno.
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int open_run_file(int directory_fd, const char* name, int flags, unsigned mode) {
    const int fd = open_file_at(directory_fd, name, flags, mode);
    if (fd < 0) throw RunTimeError(RunTimeFault::open_failed, FileOperation::open, name, std::strerror(errno));
    return fd;
}

RunTimeError::RunTimeError(RunTimeFault fault, FileOperation operation, std::string file, std::string detail)
    : fault_(fault), operation_(operation), file_(std::move(file)), detail_(std::move(detail)) {}

int RunTimeError::number() const { return run_time_error_entry(fault_).number; }

std::string RunTimeError::description() const {
    std::string text = run_time_error_entry(fault_).description;
    if (!detail_.empty()) text += ": " + detail_;
    return text;
}

std::string RunTimeError::report() const {
    // The leading CR LF makes the first line empty; the next reads, for example, "run-time error
    // F6104: ALLOCATE(sample)".
    return "\r\nrun-time error F" + std::to_string(number()) + ": " + operation_name(operation_) + "(" + file_ +
           ")\r\n- " + description() + "\r\n";
}

}  // namespace sptrend
