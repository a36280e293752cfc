#include "io/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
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

// The list of temporary files that a signal removes. A signal handler may do little: it
// reads fixed arrays of characters and calls unlink, and a name is on the list (its state
// `listed`) only while its characters are complete. The states are lock-free atomics, which a
// handler may read; the names are written before the file is made and taken off the list
// after its rename or removal.
constexpr int list_size = 16;
enum ListState : int { unused = 0, being_written = 1, listed = 2 };
struct ListedName {
    std::atomic<int> state{unused};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
ListedName temporary_list[list_size];

void write_listed_name(ListedName& entry, const std::string& path) {
    std::memcpy(entry.path, path.c_str(), path.size() + 1);
    entry.state.store(listed, std::memory_order_release);
}

// Puts `path` on the list: its place there.
int list_temporary(const std::string& path) {
    if (path.size() >= PATH_MAX) fail(ENAMETOOLONG);
    for (int slot = 0; slot < list_size; ++slot) {
        int expected = unused;
        if (temporary_list[slot].state.compare_exchange_strong(expected, being_written)) {
            write_listed_name(temporary_list[slot], path);
            return slot;
        }
    }
    throw ReplaceError("too many files being written at once");
}

// Puts another name in the place `slot` (a second try at a temporary name).
void relist_temporary(int slot, const std::string& path) {
    if (path.size() >= PATH_MAX) fail(ENAMETOOLONG);
    temporary_list[slot].state.store(being_written, std::memory_order_release);
    write_listed_name(temporary_list[slot], path);
}

void unlist_temporary(int slot) { temporary_list[slot].state.store(unused, std::memory_order_release); }

extern "C" void remove_temporaries_and_end(int signal) {
    remove_listed_temporaries();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // Blocked while its handler runs, the signal is delivered again, to its default action,
    // when the handler returns.
    ::raise(signal);
}

// Six letters or digits that differ from one call to the next and from one process to the
// next, for a temporary name.
std::string temporary_suffix() {
    static std::atomic<uint64_t> calls{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    for (int k = 0; k < 6; ++k, x /= alphabet.size()) suffix += alphabet[x % alphabet.size()];
    return suffix;
}

// The name of a process's own descriptor: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N
// and /proc/self/fd/N stand for descriptors 0, 1, 2 and N; -1 for any other name.
int descriptor_named(const std::string& path) {
    if (path == "/dev/stdin") return STDIN_FILENO;
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(folder)) continue;
        const std::string_view number = std::string_view(path).substr(folder.size());
        int fd = -1;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
        if (!number.empty() && error == std::errc() && end == number.data() + number.size()) return fd;
    }
    return -1;
}

// Gives the new file the older one's owner, where the process may (root may; an owner may
// choose one of its groups), and its permissions.
void keep_owner_and_permissions(int fd, const struct stat& older) {
    if (::fchown(fd, older.st_uid, older.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), older.st_gid) != 0) {
        // Not allowed: the new file is the process's own, as any file it makes.
    }
    if (::fchmod(fd, older.st_mode & 07777) != 0) {
        // A system without permissions (some shared folders) keeps its own.
    }
}

void give_new_file_permissions(int fd) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) {
        // As above: the folder's system decides.
    }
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

OutputTarget output_target(const std::string& path) {
    std::string name = path;
    for (int links = 0;; ++links) {
        if (const int fd = descriptor_named(name); fd >= 0) return {name, fd};
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {name, -1};
        if (links == 40) fail(ELOOP);
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlink(name.c_str(), link.data(), link.size());
        if (length < 0) fail(errno);
        link.resize(static_cast<size_t>(length));
        // A relative link is relative to the folder it is in.
        const size_t slash = name.rfind('/');
        if (!link.starts_with('/') && slash != std::string::npos) link.insert(0, name, 0, slash + 1);
        name = link;
    }
}

FileReplacement::FileReplacement(const std::string& path) {
    if (path.empty() || path.ends_with('/')) throw ReplaceError("it names a folder, not a file");
    const OutputTarget target = output_target(path);
    target_ = target.path;
    if (target.descriptor >= 0) {
        direct_ = true;
        fd_ = ::fcntl(target.descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) fail(errno);
        return;
    }
    struct stat older {};
    const bool exists = ::stat(target_.c_str(), &older) == 0;
    if (exists && !S_ISREG(older.st_mode)) {
        // A device, a FIFO or a folder cannot be replaced by a regular file without
        // destroying it: it is written as it is (a folder refuses).
        direct_ = true;
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail(errno);
        return;
    }
    create_temporary(exists ? &older : nullptr);
}

void FileReplacement::create_temporary(const struct stat* older) {
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    for (int attempt = 0;; ++attempt) {
        std::string name = folder;
        name.append(".").append(base).append(".").append(temporary_suffix());
        if (slot_ < 0)
            slot_ = list_temporary(name);
        else
            relist_temporary(slot_, name);
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd_ >= 0) {
            temporary_ = name;
            break;
        }
        if (errno != EEXIST || attempt == 100) {
            const int error = errno;
            unlist_temporary(slot_);
            slot_ = -1;
            fail(error);
        }
    }
    if (older)
        keep_owner_and_permissions(fd_, *older);
    else
        give_new_file_permissions(fd_);
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::write(std::string_view bytes) {
    if (fd_ < 0) fail(EBADF);
    if (const int error = write_fully(fd_, bytes)) fail(error);
}

void FileReplacement::finish() {
    if (fd_ < 0) fail(EBADF);
    // A file on a system that cannot flush it (EINVAL) is as flushed as it gets; a device
    // or a descriptor written directly has had its bytes with each write.
    if (!direct_ && ::fsync(fd_) != 0 && errno != EINVAL) fail(errno);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) fail(errno);
}

void FileReplacement::commit() {
    if (fd_ >= 0) fail(EBADF);  // not finished
    if (direct_ || temporary_.empty()) return;
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
    temporary_.clear();
    unlist_temporary(slot_);
    slot_ = -1;
}

void FileReplacement::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    if (slot_ >= 0) unlist_temporary(slot_);
    slot_ = -1;
}

void replace_file(const std::string& path, std::string_view bytes) {
    FileReplacement file(path);
    file.write(bytes);
    file.finish();
    file.commit();
}

void remove_listed_temporaries() noexcept {
    for (ListedName& entry : temporary_list) {
        if (entry.state.load(std::memory_order_acquire) == listed) ::unlink(entry.path);
    }
}

void remove_temporaries_on_signals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction older {};
        if (::sigaction(signal, nullptr, &older) != 0 || older.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_end;
        sigemptyset(&action.sa_mask);
        for (const int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace sptrend::io
