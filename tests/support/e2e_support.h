// Helpers of the end-to-end tests: a fresh temporary directory per run, files written
// and read byte for byte, the built sptrend binary run there with given standard input
// (capturing standard output, standard error and the exit status under a timeout), and
// a pseudo-terminal session for the interactive dialogue.
//
// Permissions do not stop root: a case that needs them runs the binary as the
// unprivileged account "nobody" when the suite runs as root (RunOptions::run_as).
//
// SPTREND_WRAPPER, when set, is split at blanks and put in front of the binary's path,
// e.g. SPTREND_WRAPPER="valgrind --error-exitcode=99 --log-file=/tmp/vg.%p" (see
// scripts/valgrind). Under a wrapper every timeout is multiplied by
// SPTREND_TIMEOUT_SCALE (default 40), since a wrapped run is much slower.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/temporary_directory.h"

namespace sptrend::test_support {

namespace fs = std::filesystem;

inline std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    const char* wrapper = std::getenv("SPTREND_WRAPPER");
    if (!wrapper) return words;
    std::istringstream in(wrapper);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// True when the binary runs under a wrapper such as valgrind. Two things differ there:
// the wrapper starts with the standard descriptors as given, so a descriptor closed for
// the program is open again when the program starts; and valgrind does not keep the
// floating-point exception flags, so faults the program finds through them go unseen.
inline bool under_wrapper() { return !wrapper_words().empty(); }

// Seconds to allow for something that takes `seconds` when run directly.
inline double scaled_timeout(double seconds) {
    if (wrapper_words().empty()) return seconds;
    const char* scale = std::getenv("SPTREND_TIMEOUT_SCALE");
    return seconds * (scale ? std::atof(scale) : 40.0);
}

// The directory of a run: `work` is the run's working directory, and `root`, the
// temporary directory that holds it, keeps the helper's own files (the standard input of
// a run). Both are removed at the end of the test.
class TempDir {
    TemporaryDirectory directory_{"sptrend-e2e-"};

public:
    TempDir() : root(directory_.path()), work(root / "work") { fs::create_directory(work); }

    fs::path root;
    fs::path work;
};

// Lines joined with CR LF after each, as the program writes them.
inline std::string crlf_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

struct RunResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // the status the process passed to exit, -1 when killed
    int signal = 0;        // the signal that ended it, 0 when it exited
    bool timed_out = false;
    double seconds = 0.0;
};

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    return os << "exit " << r.exit_status << ", signal " << r.signal << (r.timed_out ? ", timed out" : "")
              << "\n--- stdout ---\n"
              << r.out << "\n--- stderr ---\n"
              << r.err;
}

// What the run's standard output is.
enum class Stdout {
    pipe,         // captured
    closed,       // descriptor 1 closed at the start
    broken_pipe,  // a pipe whose read end is closed
};

// An account to run the binary as.
struct UserIds {
    uid_t uid;
    gid_t gid;
};

struct RunOptions {
    std::vector<std::string> arguments;  // the command line after the program's name
    std::string input;                   // standard input: these bytes, then end of file
    Stdout stdout_kind = Stdout::pipe;
    double timeout_seconds = 30.0;
    std::optional<UserIds> run_as;  // run as this account (the suite runs as root)
    std::string program;            // a copy of the program to run in its place, when set
};

namespace detail {

inline std::vector<std::string> command_words(const std::string& program = {}) {
    std::vector<std::string> words = wrapper_words();
    words.push_back(program.empty() ? SPTREND_BINARY : program);
    return words;
}

// In a forked child: gives up root for `user`, supplementary groups included.
inline bool become(const UserIds& user) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

[[noreturn]] inline void exec_command(const fs::path& directory, const std::vector<std::string>& arguments,
                                      const std::optional<UserIds>& run_as = {}, const std::string& program = {}) {
    if (run_as && !become(*run_as)) ::_exit(125);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    std::vector<std::string> words = command_words(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

inline void drain(int fd, std::string& into, bool& open) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

inline void wait_for(pid_t pid, RunResult& result) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace detail

// Runs sptrend in `directory` with the given options.
inline RunResult run_sptrend(const fs::path& directory, const RunOptions& options) {
    // Standard input comes from a file beside the working directory, so that it ends
    // exactly where the given bytes end.
    const fs::path input_path = directory.parent_path() / ("stdin-" + std::to_string(::getpid()));
    write_file(input_path, options.input);
    int input_fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (input_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot set up the run's descriptors");
    }
    if (options.stdout_kind == Stdout::broken_pipe) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input_fd, 0);
        if (options.stdout_kind == Stdout::closed) {
            ::close(1);
        } else {
            ::dup2(out_pipe[1], 1);
        }
        ::dup2(err_pipe[1], 2);
        detail::exec_command(directory, options.arguments, options.run_as, options.program);
    }
    ::close(input_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    std::error_code ignored;
    fs::remove(input_path, ignored);

    RunResult result;
    bool out_open = out_pipe[0] >= 0;
    bool err_open = true;
    const double timeout = scaled_timeout(options.timeout_seconds);
    while (out_open || err_open) {
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (waited > timeout) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR) break;
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            detail::drain(out_pipe[0], result.out, out_open);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            detail::drain(err_pipe[0], result.err, err_open);
    }
    detail::wait_for(pid, result);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
}

inline RunResult run_sptrend(const fs::path& directory, std::string input) {
    RunOptions options;
    options.input = std::move(input);
    return run_sptrend(directory, options);
}

// For a root run of a case that needs permissions to apply: the account "nobody",
// with the test's directory handed over to it (so that the case's permissions are the
// owner's, as for a user running in their own directory). Call after the case has set
// up its files. Nothing, with the reason in `why_not`, when the account is missing or
// cannot reach the binary or the directory.
inline std::optional<UserIds> hand_over_to_unprivileged_user(const TempDir& dir, std::string& why_not) {
    const passwd* entry = ::getpwnam("nobody");
    if (!entry) {
        why_not = "running as root, and there is no account \"nobody\" to run the binary as";
        return std::nullopt;
    }
    const UserIds user{entry->pw_uid, entry->pw_gid};
    std::error_code error;
    for (const auto& entry_path : fs::recursive_directory_iterator(dir.root, error)) {
        if (::lchown(entry_path.path().c_str(), user.uid, user.gid) != 0) error.assign(errno, std::generic_category());
    }
    if (error || ::chown(dir.root.c_str(), user.uid, user.gid) != 0) {
        why_not = "running as root, and the test directory cannot be handed to \"nobody\"";
        return std::nullopt;
    }
    // Whether the account can give up root here and reach the binary and the directory.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(detail::become(user) && ::access(SPTREND_BINARY, X_OK) == 0 && ::access(dir.root.c_str(), X_OK) == 0
                    ? 0
                    : 1);
    }
    RunResult probe;
    if (pid > 0) detail::wait_for(pid, probe);
    if (probe.exit_status != 0) {
        why_not = "running as root, and \"nobody\" cannot execute " + std::string(SPTREND_BINARY) + " or reach " +
                  dir.root.string();
        return std::nullopt;
    }
    return user;
}

// sptrend on a pseudo-terminal: standard input and output are the terminal (with the
// terminal's default settings: echo, line editing, LF shown as CR LF), standard error a
// pipe of its own so that its bytes can be compared exactly.
class PtySession {
public:
    explicit PtySession(const fs::path& directory) {
        int err_pipe[2];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            ::dup2(err_pipe[1], 2);
            detail::exec_command(directory, {});
        }
        ::close(err_pipe[1]);
        err_fd_ = err_pipe[0];
        ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    }
    ~PtySession() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            RunResult ignored;
            detail::wait_for(pid_, ignored);
        }
        if (master_ >= 0) ::close(master_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Reads the terminal until the screen, with carriage returns removed, ends with
    // `text`; false on a timeout or when the program has closed the terminal first.
    bool expect_screen_end(std::string_view text, double timeout_seconds = 10.0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled_timeout(timeout_seconds));
        while (!normalised_screen().ends_with(text)) {
            if (!master_open_ || std::chrono::steady_clock::now() > deadline) return false;
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) detail::drain(master_, screen_, master_open_);
        }
        return true;
    }

    void type(std::string_view keys) {
        while (!keys.empty()) {
            ssize_t n = ::write(master_, keys.data(), keys.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("cannot type on the terminal");
            keys.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Reads the terminal until the program has ended (or the timeout), then its status.
    RunResult finish(double timeout_seconds = 30.0) {
        RunResult result;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled_timeout(timeout_seconds));
        while (master_open_) {
            if (std::chrono::steady_clock::now() > deadline) {
                result.timed_out = true;
                ::kill(pid_, SIGKILL);
                break;
            }
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) detail::drain(master_, screen_, master_open_);
            drain_error();
        }
        detail::wait_for(pid_, result);
        reaped_ = true;
        drain_error();
        result.out = screen_;
        result.err = err_;
        return result;
    }

    // The terminal's output with every carriage return removed: the terminal turns each
    // LF the program writes into CR LF (so CR LF arrives as CR CR LF) and echoes the
    // typed line end as CR LF; without the CRs each line ends in one LF.
    std::string normalised_screen() const {
        std::string text;
        for (char c : screen_) {
            if (c != '\r') text += c;
        }
        return text;
    }

private:
    void drain_error() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(err_fd_, buffer, sizeof buffer)) > 0) err_.append(buffer, static_cast<size_t>(n));
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int err_fd_ = -1;
    bool master_open_ = true;
    bool reaped_ = false;
    std::string screen_;
    std::string err_;
};

// The bytes of the README example.
inline constexpr std::string_view example_data =
    "1 1 1 1\n"
    "2 0 2 1\n"
    "3 1 1 1\n"
    "4 1 2 1\n"
    "5 0 2 1\n"
    "6 1 1 1\n";
inline constexpr std::string_view example_answers = "6\n2\n3\n3\n";

// Standard output of a redirected run that asked for N, G and two group sizes.
inline std::string four_prompts() {
    return crlf_lines({"Enter the total # of points", "Enter # of groups", "Enter # of point in group          1",
                       "Enter # of point in group          2"});
}

// The README example's report without its elapsed-time record.
inline std::string example_report_passes() {
    return crlf_lines({" using Lrk   n=  6   Statistic=   .6667",
                       "",
                       "P_value using cont. Skovgaard approximation=   .22155359",
                       "P_value using the Normal approximation=   .2163837886197597",
                       "",
                       " using Gwl   n=  6   Statistic=   .6000",
                       "",
                       "P_value using cont. Skovgaard approximation=   .16777267",
                       "P_value using the Normal approximation=   .1586552506692072",
                       "",
                       " using Ghn   n=  6   Statistic=  4.0000",
                       "",
                       "P_value using cont. Skovgaard approximation=   .16339936",
                       "P_value using the Normal approximation=   .1508497912391740",
                       "",
                       " using Twr   n=  6   Statistic=  1.6474",
                       "",
                       "P_value using cont. Skovgaard approximation=   .18558729",
                       "P_value using the Normal approximation=   .1772864355163424",
                       "",
                       " using Hrf   n=  6   Statistic=   .7083",
                       "",
                       "P_value using cont. Skovgaard approximation=   .16920685",
                       "P_value using the Normal approximation=   .1607304866470262",
                       ""});
}

// The elapsed-time record: "Elapsed Time =" and the seconds in a field of 12 with 3
// decimals, 26 characters, then CR LF (the layout "Elapsed Time = {0,8}[0-9]*\.[0-9]{3}").
// Its value depends on the machine, so only its
// layout is checked.
inline bool is_elapsed_record(const std::string& line) {
    const std::string_view text = "Elapsed Time =";
    if (line.size() != 28 || !line.starts_with(text) || !line.ends_with("\r\n")) return false;
    const std::string_view field = std::string_view(line).substr(text.size(), 12);
    // Blanks, then digits, then the point and three decimals; no leading zero.
    const size_t point = field.size() - 4;
    if (field[point] != '.') return false;
    size_t i = 0;
    while (i < point && field[i] == ' ') ++i;
    if (i < point && field[i] == '0') return false;
    for (; i < field.size(); ++i) {
        if (i != point && (field[i] < '0' || field[i] > '9')) return false;
    }
    return true;
}

// The run-time error report as the program writes it on standard error.
inline std::string run_time_error(std::string_view number_and_operation, std::string_view description) {
    return "\r\nrun-time error " + std::string(number_and_operation) + "\r\n- " + std::string(description) + "\r\n";
}

// The math error report.
inline std::string math_error(std::string_view number, std::string_view description) {
    return "run-time error " + std::string(number) + ": MATH\r\n- " + std::string(description) + "\r\n";
}

}  // namespace sptrend::test_support
