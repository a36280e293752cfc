#include "console/run_driver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "console/math_error_numbers.h"
#include "console/report_writer.h"
#include "console/run_errors.h"
#include "console/sample_input.h"
#include "io/file_io.h"
#include "numeric/numerical_kernels.h"

namespace sptrend {

namespace {

// A descriptor that is closed when the run leaves its scope, whatever the end.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() { close(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// data.txt is opened for reading and writing where the system allows it, else for
// reading only (the program never writes to it); a missing file is created empty.
int open_data_file(int directory_fd) {
    constexpr int flags = O_CLOEXEC | O_NOCTTY;
    int fd = open_file_at(directory_fd, data_file_name, O_RDWR | O_CREAT | flags);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR || errno == ETXTBSY || errno == EPERM)) {
        const int refusal = errno;
        fd = open_file_at(directory_fd, data_file_name, O_RDONLY | flags);
        // A missing file that the directory does not let us create: the reason is the
        // refusal to create it, not that it is missing.
        if (fd < 0 && errno == ENOENT) errno = refusal;
    }
    if (fd < 0) {
        throw RunTimeError(RunTimeFault::open_failed, FileOperation::open, data_file_name, std::strerror(errno));
    }
    return fd;
}

void write_quietly(int fd, std::string_view text) {
    // Nothing is left to tell of a failure here.
    static_cast<void>(io::write_fully(fd, text));
}

std::string math_error_report(const MathError& error) {
    return "run-time error M" + std::to_string(math_error_number(error.fault())) + ": MATH\r\n- " +
           error.description() + "\r\n";
}

RunTimeError out_of_memory() {
    return RunTimeError(RunTimeFault::out_of_memory, FileOperation::allocate, "run-sized arrays");
}

// A closed standard descriptor would be taken by the next file opened, and the
// prompts would go into data.txt. A placeholder open in the wrong direction keeps the
// slot, and every use of it fails as it would on the closed descriptor.
void hold_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int placeholder = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (placeholder >= 0 && placeholder != fd) {
                ::dup2(placeholder, fd);
                ::close(placeholder);
            }
        }
    }
}

// The storage of the passes grows with G squared (the Hessian and its companions); a
// G beyond the machine's memory is refused before any of it is allocated.
void require_pass_storage(const ConsoleSample& sample) {
    const auto G = static_cast<uint64_t>(sample.G);
    const auto N = static_cast<uint64_t>(sample.N);
    constexpr uint64_t square_matrices = 6;  // A, V, H, H^-1, the LU factors, H0
    constexpr uint64_t row_vectors = 8;      // at_risk, weights, scores, sorted scores, ...
    require_memory((square_matrices * G * G + row_vectors * N + 16 * G) * sizeof(double), "run-sized arrays");
}

// Thrown by the report when a scheme failed its zero test: the run ends there, in order.
struct ZeroSolutionEnd {};

// The records of one scheme, in the report's order, up to where its computation ended.
// A numerical stop ends the run: a math error through its report, a library stop through
// its message and the stop message.
void write_scheme_records(const SchemeResult& result, int32_t N, ReportWriter& report, Console& console) {
    const std::string_view label = scheme_label(result.scheme.row);
    // The library's messages are plain text; shown on the console, each is a line of its own
    // (the blank is the line control that asks for a new line).
    for (const std::string& line : result.library_messages) console.show_line(" " + line);
    auto end_at_stop = [&] {
        const NumericalStop& stop = *result.stop;
        switch (stop.kind) {
            case NumericalStop::Kind::math_error:
                throw MathError(stop.math_fault);
            case NumericalStop::Kind::library_stop:
                console.show_line(" " + stop.library_message);
                throw LibraryStop(stop.library_message);
            case NumericalStop::Kind::out_of_memory:
                throw std::bad_alloc();
        }
    };
    if (!result.completed(SchemeStage::statistic)) end_at_stop();
    report.write_statistic_record(label, N, result.statistic);
    if (!result.completed(SchemeStage::support_bounds)) end_at_stop();
    if (result.bound != BoundHit::none) {
        report.write_bound_record(result.bound, label);
        return;
    }
    if (result.stop) end_at_stop();
    if (result.saddlepoint.status == SaddlepointStatus::zero_solution) {
        // The failure record is the last line of the report; no stop message.
        report.write_saddlepoint_failure_record();
        throw ZeroSolutionEnd{};
    }
    report.write_p_value_records(result.saddlepoint.p, result.normal_p);
}

// Every end of the run but a complete one: its messages, and the exit status.
int end_of_failed_run(const RunIo& io, Console& console) {
    try {
        throw;
    } catch (const RunTimeError& error) {
        write_quietly(io.error_fd, error.report());
    } catch (const MathError& error) {
        write_quietly(io.error_fd, math_error_report(error));
    } catch (const LibraryStop&) {
        // The library's message is shown; the run ends through the stop message, and the
        // exit status says that it failed.
        try {
            console.write_stop_message();
            return 1;
        } catch (const RunTimeError& error) {
            write_quietly(io.error_fd, error.report());
        }
    } catch (const std::bad_alloc&) {
        write_quietly(io.error_fd, out_of_memory().report());
    } catch (const std::length_error&) {
        write_quietly(io.error_fd, out_of_memory().report());
    }
    console.close_line_quietly();
    clear_arithmetic_faults();
    return 1;
}

}  // namespace

double ElapsedClock::elapsed_clock() {
    using namespace std::chrono;
    const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (!started_) {
        started_ = true;
        start_ms_ = now;
        return 0.0;
    }
    return static_cast<double>(now - start_ms_) / 1000.0;
}

int run() {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported as such
    hold_closed_standard_descriptors();
    return run(RunIo{});
}

int run(const RunIo& io, Analysis* analysis) {
    Console console(io.input_fd, io.output_fd);
    clear_arithmetic_faults();
    try {
        ConsoleSample sample;
        {
            OpenFile data_file(open_data_file(io.directory_fd));
            ask_counts(console, sample);
            ask_group_sizes(console, sample);
            DescriptorLines lines(data_file.fd(), data_file_name);
            FreeFormatReader reader(lines, data_file_name);
            read_sample(reader, sample);
        }
        check_sample(sample);
        require_pass_storage(sample);
        const std::vector<std::string> warnings = layout_warnings(sample);
        if (!warnings.empty()) console.close_line();
        for (const auto& warning : warnings) write_quietly(io.error_fd, warning + "\r\n");

        // The computation starts with clear flags: what reading and checking the input
        // raised (an inexact or underflowing conversion) is not a fault of the passes.
        clear_arithmetic_faults();
        ElapsedClock clock;
        clock.elapsed_clock();
        ReportWriter report(io.directory_fd, report_file_name);
        bool zero_solution = false;
        // The schemes run concurrently, one thread each; the records are written in scheme
        // order from their results, exactly as a sequential run writes them.
        AnalysisOptions options;
        options.threads = std::min(available_threads(), static_cast<int>(all_schemes.size()));
        options.keep_scores = false;
        Analysis result = analyse_classic(sample, options, [&](const SchemeResult& scheme) {
            try {
                write_scheme_records(scheme, sample.N, report, console);
                return true;
            } catch (const ZeroSolutionEnd&) {
                zero_solution = true;
                return false;
            }
        });
        if (analysis) *analysis = std::move(result);
        if (!zero_solution) report.write_elapsed_record(clock.elapsed_clock());
        report.close();
        if (zero_solution)
            console.close_line();
        else
            console.write_stop_message();
        return 0;
    } catch (...) {
        return end_of_failed_run(io, console);
    }
}

}  // namespace sptrend
