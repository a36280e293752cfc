// Tests of the file plumbing: a write that the device refuses is an error, reads fill their
// room across the short reads of a pipe and stop at the end, a read at an offset leaves the
// descriptor where it was, and replacing a file either leaves the older file untouched and no
// temporary file behind, or puts the whole new one in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "io/file_io.h"
#include "support/temporary_directory.h"

namespace sptrend::io {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TemporaryDirectory;
using test_support::write_file;

// Bytes that differ from one place to the next, so that a piece read at the wrong place shows.
std::string pattern_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(WriteFully, AWriteToAFullDeviceIsAnError) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/full cannot be opened here";
    EXPECT_EQ(write_fully(fd, "one line\r\n"), ENOSPC);
    EXPECT_EQ(write_fully(fd, ""), 0);  // nothing to write is no write
    ::close(fd);
}

TEST(WriteFully, AClosedDescriptorIsAnError) { EXPECT_EQ(write_fully(-1, "x"), EBADF); }

// More bytes than a pipe holds, written by one thread and read by another: the system hands
// them over in pieces, and read_fully joins the pieces until its room is full, then stops at
// the end of the input with fewer bytes than its room.
TEST(ReadFully, FillsItsRoomAcrossTheShortReadsOfAPipeAndStopsAtTheEnd) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const std::string sent = pattern_bytes(size_t{3} << 20);
    int write_error = -1;
    std::thread writer([&] {
        write_error = write_fully(pipe_ends[1], sent);
        ::close(pipe_ends[1]);
    });
    std::string first(size_t{2} << 20, '\0');
    const ReadResult full = read_fully(pipe_ends[0], first);
    std::string rest(size_t{2} << 20, '\0');
    const ReadResult short_read = read_fully(pipe_ends[0], rest);
    const ReadResult at_end = read_fully(pipe_ends[0], rest);
    writer.join();
    ::close(pipe_ends[0]);
    EXPECT_EQ(write_error, 0);
    EXPECT_EQ(full.error, 0);
    EXPECT_EQ(full.bytes, first.size());
    EXPECT_EQ(short_read.error, 0);
    ASSERT_EQ(short_read.bytes, sent.size() - first.size());
    EXPECT_EQ(at_end.bytes, 0u);
    EXPECT_TRUE(first == sent.substr(0, first.size()));
    EXPECT_TRUE(rest.substr(0, short_read.bytes) == sent.substr(first.size()));
}

TEST(ReadFully, AFailedReadIsItsErrorNumber) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char room[8];
    const ReadResult read = read_fully(fd, room);
    EXPECT_EQ(read.error, EBADF);
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_EQ(read_some(fd, room).error, EBADF);
    ::close(fd);
}

// Pieces read at their offsets, as the loader's threads read a window, are the file's bytes
// there, and the descriptor's own position does not move.
TEST(ReadFullyAt, ReadsThePieceAtItsOffsetAndLeavesThePosition) {
    const TemporaryDirectory folder("sptrend-io-");
    const std::string bytes = pattern_bytes(100000);
    write_file(folder / "data.csv", bytes);
    const int fd = ::open((folder / "data.csv").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
    const struct {
        off_t offset;
        size_t room;
        size_t expected;
    } cases[] = {{0, 4096, 4096}, {12345, 50000, 50000}, {99990, 64, 10}, {100000, 64, 0}, {200000, 64, 0}};
    for (const auto& c : cases) {
        std::string room(c.room, '\0');
        const ReadResult read = read_fully_at(fd, room, c.offset);
        EXPECT_EQ(read.error, 0) << c.offset;
        ASSERT_EQ(read.bytes, c.expected) << c.offset;
        EXPECT_TRUE(room.substr(0, read.bytes) ==
                    bytes.substr(static_cast<size_t>(std::min<off_t>(c.offset, 100000)), c.expected))
            << c.offset;
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);
    ::close(fd);
}

// A new file gets the permissions a newly made file gets; a replaced one keeps its own.
TEST(ReplaceFile, PutsTheWholeNewFileInPlaceWithTheOlderOnesPermissions) {
    const TemporaryDirectory folder("sptrend-io-");
    const fs::path target = folder / "out.txt";
    const fs::path fresh = folder / "fresh.txt";
    write_file(target, "an older and longer output\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const mode_t mask = ::umask(022);
    replace_file(target.string(), "new\n");
    replace_file(fresh.string(), "fresh\n");
    ::umask(mask);
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(read_file(fresh), "fresh\n");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    auto names = names_in(folder.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.txt", "out.txt"}));
}

// The size limit of the process makes the write of the new file fail part way, as a full
// disk would (the signal that the limit raises is ignored, so the write returns EFBIG).
TEST(ReplaceFile, AFailedWriteLeavesTheOlderFileAndNoTemporaryFile) {
    const TemporaryDirectory folder("sptrend-io-");
    const fs::path target = folder / "km.csv";
    const std::string older = "the older table\n";
    write_file(target, older);
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const struct rlimit small = {4096, limit.rlim_max};
    const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string reason = "no error";
    try {
        replace_file(target.string(), pattern_bytes(100000));
    } catch (const ReplaceError& error) {
        reason = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(reason, "File too large");
    EXPECT_EQ(read_file(target), older);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"km.csv"});
}

TEST(ReplaceFile, ATargetThatCannotBeWrittenIsAnErrorThatSaysWhy) {
    const TemporaryDirectory folder("sptrend-io-");
    const auto reason_of = [](const std::string& path) {
        try {
            replace_file(path, "x");
        } catch (const ReplaceError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(reason_of((folder / "no/such/folder/out.txt").string()), "No such file or directory");
    EXPECT_EQ(reason_of(folder.path().string() + "/"), "it names a folder, not a file");
    fs::create_directory(folder / "taken");
    EXPECT_EQ(reason_of((folder / "taken").string()), "Is a directory");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"taken"});
}

// Links are followed to the name at their end, relative to their own folder; a descriptor's
// name stands for the descriptor; a loop of links is an error.
TEST(OutputTarget, FollowsLinksAndKnowsTheDescriptorsNames) {
    const TemporaryDirectory folder("sptrend-io-");
    fs::create_directory(folder / "results");
    fs::create_symlink("report.txt", folder / "results" / "latest");
    fs::create_symlink("results/latest", folder / "link");
    fs::create_symlink("loop-b", folder / "loop-a");
    fs::create_symlink("loop-a", folder / "loop-b");
    const struct {
        std::string path;
        std::string target;
        int descriptor;
    } cases[] = {
        {(folder / "link").string(), (folder / "results" / "report.txt").string(), -1},
        {(folder / "plain.txt").string(), (folder / "plain.txt").string(), -1},
        {"/dev/stdout", "/dev/stdout", 1},
        {"/dev/stderr", "/dev/stderr", 2},
        {"/dev/fd/7", "/dev/fd/7", 7},
        {"/proc/self/fd/12", "/proc/self/fd/12", 12},
    };
    for (const auto& c : cases) {
        const OutputTarget target = output_target(c.path);
        EXPECT_EQ(target.path, c.target) << c.path;
        EXPECT_EQ(target.descriptor, c.descriptor) << c.path;
    }
    try {
        static_cast<void>(output_target((folder / "loop-a").string()));
        ADD_FAILURE() << "a loop of links was followed";
    } catch (const ReplaceError& error) {
        EXPECT_EQ(std::string(error.what()), std::strerror(ELOOP));
    }
}

// A temporary file is on the signal handler's list from its making to its rename or removal:
// the handler's step removes a listed one, and nothing of a committed or discarded one.
TEST(FileReplacement, TheTemporaryFileIsListedUntilItIsRenamedOrRemoved) {
    const TemporaryDirectory folder("sptrend-io-");
    write_file(folder / "kept.txt", "kept\n");
    {
        FileReplacement interrupted((folder / "out.txt").string());
        interrupted.write("partial");
        EXPECT_EQ(names_in(folder.path()).size(), 2u);
        remove_listed_temporaries();
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"kept.txt"});
    }
    FileReplacement committed((folder / "done.txt").string());
    committed.write("done\n");
    committed.finish();
    committed.commit();
    FileReplacement discarded((folder / "kept.txt").string());
    discarded.discard();
    remove_listed_temporaries();
    auto names = names_in(folder.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"done.txt", "kept.txt"}));
    EXPECT_EQ(read_file(folder / "kept.txt"), "kept\n");
}

// In a child process: the handlers installed, a temporary file made, the signal raised. The
// temporary file is gone and the child ended by the signal, except for a signal the process
// was started with ignored, which stays ignored.
TEST(FileReplacement, ASignalRemovesTheTemporaryFileAndEndsTheProcessByTheSignal) {
    for (const bool ignored : {false, true}) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const TemporaryDirectory folder("sptrend-io-");
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::signal(signal, ignored ? SIG_IGN : SIG_DFL);
                remove_temporaries_on_signals();
                FileReplacement file((folder / "out.txt").string());
                file.write("partial");
                ::raise(signal);
                ::_exit(names_in(folder.path()).size() == 1 ? 3 : 4);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (ignored) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << signal << ": " << status;
                continue;
            }
            ASSERT_TRUE(WIFSIGNALED(status)) << signal << ": " << status;
            EXPECT_EQ(WTERMSIG(status), signal);
            EXPECT_TRUE(names_in(folder.path()).empty()) << signal;
        }
    }
}

// A target that is not a regular file is written as it is: a device gets the bytes or
// refuses them with its reason, and stays the device.
TEST(FileReplacement, ADeviceIsWrittenDirectly) {
    if (::access("/dev/full", W_OK) != 0 || ::access("/dev/null", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    FileReplacement null("/dev/null");
    EXPECT_TRUE(null.direct());
    null.write("discarded");
    null.finish();
    null.commit();
    FileReplacement full("/dev/full");
    EXPECT_TRUE(full.direct());
    try {
        full.write("refused");
        ADD_FAILURE() << "/dev/full took a write";
    } catch (const ReplaceError& error) {
        EXPECT_EQ(std::string(error.what()), std::strerror(ENOSPC));
    }
    struct stat info {};
    ASSERT_EQ(::stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

}  // namespace
}  // namespace sptrend::io
