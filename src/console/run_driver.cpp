#include "console/run_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "numeric/numerical_kernels.h"
#include "console/run_errors.h"
#include "saddle/saddlepoint.h"

namespace sptrend {

namespace {

constexpr const char* data_file_name = "data.txt";
constexpr const char* report_file_name = "reslt.txt";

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
    int fd = ::openat(directory_fd, data_file_name, O_RDWR | O_CREAT | flags, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR || errno == ETXTBSY || errno == EPERM)) {
        const int refusal = errno;
        fd = ::openat(directory_fd, data_file_name, O_RDONLY | flags);
        // A missing file that the directory does not let us create: the reason is the
        // refusal to create it, not that it is missing.
        if (fd < 0 && errno == ENOENT) errno = refusal;
    }
    if (fd < 0) {
        throw RunTimeError(RunTimeFault::open_failed, FileOperation::open, data_file_name, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw RunTimeError(RunTimeFault::open_failed, FileOperation::open, data_file_name, std::strerror(EISDIR));
    }
    return fd;
}

void write_quietly(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::string math_error_report(const MathError& error) {
    return "run-time error M" + std::to_string(error.number()) + ": MATH\r\n- " + error.description() + "\r\n";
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
void require_pass_storage(const SampleData& sample) {
    const auto G = static_cast<uint64_t>(sample.G);
    const auto N = static_cast<uint64_t>(sample.N);
    constexpr uint64_t square_matrices = 6;  // A, V, H, H^-1, the LU factors, H0
    constexpr uint64_t row_vectors = 8;      // at_risk, weights, scores, sorted scores, ...
    require_memory((square_matrices * G * G + row_vectors * N + 16 * G) * sizeof(double), "run-sized arrays");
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

PassOutcome run_pass(WeightScheme scheme, const RunContext& context, ReportWriter& report,
                     SchemeStatistics* statistics) {
    const SampleData& sample = context.sample;
    const std::string_view label = scheme_label(scheme);
    const std::vector<double> weight = compute_weights(scheme, sample, context.at_risk);
    const std::vector<double> score = compute_scores(sample, context.at_risk, weight);
    const GroupIndicator group_indicator = build_group_indicator(sample);

    const TrendStatistic trend = compute_trend_statistic(score, group_indicator, context.trend_matrix);
    report.write_statistic_record(label, sample.N, trend.statistic);
    const SupportBounds bounds = compute_support_bounds(score, sample.group_size, context.trend_matrix);
    const BoundHit hit = test_support_bounds(trend.statistic, bounds);
    if (hit != BoundHit::none) {
        report.write_bound_record(hit, label);
        if (statistics) statistics->outcome = PassOutcome::bound_hit;
        return PassOutcome::bound_hit;
    }

    const SquareMatrix null_covariance =
        compute_null_covariance(context.at_risk, sample.ties, sample.status, weight,
                                build_group_at_risk(sample.group_size, group_indicator));
    const NormalApproximation normal = normal_approximation(trend.statistic, null_covariance, context.trend_matrix);
    const SaddlepointResult saddle =
        saddlepoint_p_value(sample.N, sample.G, sample.group_size, score, context.trend_matrix, trend.statistic);
    if (saddle.zero_solution) report.write_saddlepoint_failure_record();
    else report.write_p_value_records(saddle.p, normal.normal_p_value);
    const PassOutcome outcome = saddle.zero_solution ? PassOutcome::zero_solution : PassOutcome::complete;
    if (statistics) {
        statistics->outcome = outcome;
        statistics->newton_passes = saddle.newton_passes;
        statistics->exp_calls = saddle.exp_calls;
    }
    return outcome;
}

int run() {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported as such
    hold_closed_standard_descriptors();
    return run(RunIo{});
}

int run(const RunIo& io, RunStatistics* statistics) {
    Console console(io.input_fd, io.output_fd);
    set_library_message_sink([&console](const std::string& line) { console.show_line(line); });
    struct SinkReset {
        ~SinkReset() { set_library_message_sink(nullptr); }
    } sink_reset;
    clear_arithmetic_faults();

    try {
        SampleData sample;
        OpenFile data_file(open_data_file(io.directory_fd));
        ask_counts(console, sample);
        ask_group_sizes(console, sample);
        {
            DescriptorLines lines(data_file.fd(), data_file_name);
            FreeFormatReader reader(lines, data_file_name);
            read_sample(reader, sample);
        }
        check_sample(sample);
        require_pass_storage(sample);
        const SquareMatrix trend_matrix = build_trend_matrix(sample.G);
        data_file.close();
        const std::vector<std::string> warnings = layout_warnings(sample);
        if (!warnings.empty()) console.close_line();
        for (const auto& warning : warnings) write_quietly(io.error_fd, warning + "\r\n");

        // The computation starts with clear flags: what reading and checking the input
        // raised (an inexact or underflowing conversion) is not a fault of the passes.
        clear_arithmetic_faults();
        ElapsedClock clock;
        clock.elapsed_clock();
        const std::vector<double> at_risk = compute_at_risk(sample.time);
        ReportWriter report(io.directory_fd, report_file_name);
        const RunContext context{sample, at_risk, trend_matrix};
        for (WeightScheme scheme : all_schemes) {
            SchemeStatistics pass_statistics;
            const PassOutcome outcome = run_pass(scheme, context, report, &pass_statistics);
            if (statistics) statistics->schemes.push_back(pass_statistics);
            if (outcome == PassOutcome::zero_solution) {
                // The failure record is the last line of the report; no stop message.
                report.close();
                console.close_line();
                return 0;
            }
        }
        const double elapsed_time = clock.elapsed_clock();
        report.write_elapsed_record(elapsed_time);
        report.close();
        console.write_stop_message();
        return 0;
    } catch (const RunTimeError& error) {
        write_quietly(io.error_fd, error.report());
    } catch (const MathError& error) {
        write_quietly(io.error_fd, math_error_report(error));
    } catch (const LibraryStop&) {
        // The library has shown its message; the run ends through the stop message.
        try {
            console.write_stop_message();
            return 1;  // a failure to the shell: the report lacks the later passes
        } catch (const RunTimeError& error) {
            write_quietly(io.error_fd, error.report());
        }
    } catch (const std::bad_alloc&) {
        write_quietly(io.error_fd,
                      RunTimeError(RunTimeFault::out_of_memory, FileOperation::allocate, "run-sized arrays").report());
    } catch (const std::length_error&) {
        write_quietly(io.error_fd,
                      RunTimeError(RunTimeFault::out_of_memory, FileOperation::allocate, "run-sized arrays").report());
    }
    console.close_line_quietly();
    clear_arithmetic_faults();
    return 1;
}

}  // namespace sptrend
