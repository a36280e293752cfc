// Reading and writing files for both front ends: the one place that retries a read or a
// write a signal interrupted, and the one writer that replaces a file through a temporary
// file and a rename. The functions report the system's error number and leave the message
// to the caller, who knows which file and which step the user should hear of.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sptrend::io {

// What a read got: the bytes it put in the room, and the system's error number of the read
// that failed (0 when none did; the bytes before the failure are still counted).
struct ReadResult {
    size_t bytes = 0;
    int error = 0;
};

// Reads from `fd` into `room` until the room is full or the file ends: the room's size is
// the bound, and fewer bytes than that mean the file ended.
[[nodiscard]] ReadResult read_fully(int fd, std::span<char> room);
// The same from `offset` on in the file, leaving the descriptor's own position as it is, so
// that several threads may read pieces of one file side by side.
[[nodiscard]] ReadResult read_fully_at(int fd, std::span<char> room, off_t offset);
// One read of at most the room's size, as the system hands it over (a console gives a
// line at a time); 0 bytes and no error at the file's end.
[[nodiscard]] ReadResult read_some(int fd, std::span<char> room);

// Writes every byte of `bytes` to `fd`: 0, or the system's error number of the write that
// failed (EIO for a write that the system says wrote nothing).
[[nodiscard]] int write_fully(int fd, std::string_view bytes);

// A file that could not be replaced; what() is the reason alone ("No space left on
// device"), for a message that names the file as its caller does.
class ReplaceError : public std::runtime_error {
public:
    explicit ReplaceError(const std::string& reason) : std::runtime_error(reason) {}
};

// Replaces the file at `path` by `bytes`: they are written to a new file in the same folder
// under a temporary name, flushed to the disk and renamed over `path`, so that the file is
// at every moment either the older one, untouched, or the whole new one. The new file gets
// the permissions a newly created file would get. On a failure the temporary file is
// removed and a ReplaceError thrown.
void replace_file(const std::string& path, std::string_view bytes);

// The same with the bytes written by `write(fd)` to the temporary file's descriptor as they
// are formed (a table too large to hold whole as text); it returns 0 or the system's error
// number of the write that failed.
void replace_file_by(const std::string& path, const std::function<int(int fd)>& write);

}  // namespace sptrend::io
