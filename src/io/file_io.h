// Reading and writing files for both front ends: the one place that retries a read or a
// write a signal interrupted, and the one writer that replaces a file through a temporary
// file and a rename. The functions report the system's error number and leave the message
// to the caller, who knows which file and which step the user should hear of.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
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

// The file an output named `path` is written to: the name with its symbolic links followed
// (a link stays a link and its target is replaced), or one of the process's own descriptors
// for a name that stands for one (/dev/stdout, /dev/fd/N, /proc/self/fd/N), which is
// written directly. A name whose links cannot be followed (a loop) is a ReplaceError.
struct OutputTarget {
    std::string path;     // the name at the end of the links
    int descriptor = -1;  // the descriptor the name stands for, else -1
};
[[nodiscard]] OutputTarget output_target(const std::string& path);

// A file being written in place of another, made visible only by commit():
//
// - a regular file, or a name where no file is yet, is written to a new file in the same
//   folder under a temporary name, flushed to the disk by finish() and renamed over the name
//   by commit(), so that the file is at every moment either the older one, untouched, or the
//   whole new one. The new file keeps the older one's permissions and, where the process
//   may change it, its owner; a file that is new gets the permissions a newly created file
//   would get. The temporary name is on the list that remove_temporaries_on_signals()
//   clears, from before the file is made to its rename or removal;
// - anything else that exists (a character device, a FIFO, a socket's descriptor, a
//   terminal) cannot be replaced and is written directly: commit() does nothing more.
//
// Every failure is a ReplaceError; a file given up (a failure, or destroyed before commit)
// leaves the older file as it was and its temporary file removed.
class FileReplacement {
public:
    explicit FileReplacement(const std::string& path);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    void write(std::string_view bytes);
    // Flushes and closes the file: after it every byte is on the disk (or on the device).
    void finish();
    // Renames the finished temporary file over the target; nothing for a direct one.
    void commit();
    // Removes the temporary file (nothing for a direct one); the target stays as it was.
    void discard() noexcept;

    // True when the target is written directly, without a temporary file.
    bool direct() const { return direct_; }

private:
    void create_temporary(const struct stat* older);

    bool direct_ = false;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    int slot_ = -1;  // the temporary name's place on the signal list
};

// Replaces the file at `path` by `bytes` through a FileReplacement.
void replace_file(const std::string& path, std::string_view bytes);

// Has SIGINT, SIGTERM and SIGHUP remove every temporary file of a FileReplacement not yet
// committed or discarded, then end the process as the signal would have (its default action,
// raised again). A signal the process was started with ignored stays ignored.
void remove_temporaries_on_signals();

// What the handler does: removes every listed temporary file, with unlink alone (safe in a
// signal handler). For the tests, which check the list.
void remove_listed_temporaries() noexcept;

}  // namespace sptrend::io
