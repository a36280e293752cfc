// The console program run in-process in a given directory: the answers typed at the
// console come from a memory file, standard output and standard error go to memory
// files (see memory_file.h), and data.txt and reslt.txt are the directory's. Shared by the tests, the fuzz
// targets and the benchmark's probe; a whole-process run of the binary is
// run_sptrend (e2e_support.h).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/run_driver.h"
#include "console/run_errors.h"
#include "support/memory_file.h"

namespace sptrend::test_support {

// What an in-process run left behind.
struct ConsoleRun {
    int status = -1;           // the exit status run() returned
    std::string console;       // standard output
    std::string errors;        // standard error
    bool have_report = false;  // whether reslt.txt exists after the run
    std::string report;        // its bytes
    double seconds = 0.0;      // the time run() itself took
};

namespace detail {

// An open descriptor that closes itself, so that no early end leaks one.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace detail

// Runs the console program in `directory` (which holds data.txt, when the run is to find
// one) with `answers` typed at the console, as run(io, analysis) does it. Throws when
// the directory or a memory file cannot be opened.
inline ConsoleRun run_console(const std::filesystem::path& directory, std::string_view answers,
                              Analysis* analysis = nullptr) {
    const detail::Descriptor directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory_fd.get() < 0) throw std::runtime_error("cannot open the run directory " + directory.string());
    const detail::Descriptor input(memory_file("answers", answers));
    const detail::Descriptor output(memory_file("stdout", ""));
    const detail::Descriptor error(memory_file("stderr", ""));
    RunIo io;
    io.input_fd = input.get();
    io.output_fd = output.get();
    io.error_fd = error.get();
    io.directory_fd = directory_fd.get();

    ConsoleRun result;
    const auto start = std::chrono::steady_clock::now();
    result.status = run(io, analysis);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.console = read_all(output.get());
    result.errors = read_all(error.get());
    const detail::Descriptor report(::openat(directory_fd.get(), report_file_name, O_RDONLY | O_CLOEXEC));
    if (report.get() >= 0) {
        result.have_report = true;
        result.report = read_all(report.get());
    }
    return result;
}

}  // namespace sptrend::test_support
