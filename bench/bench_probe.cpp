// The benchmark's in-process probe. Runs the whole program on a sample directory (the
// answers to the console from answers.txt, the sample from data.txt, the report into
// reslt.txt) through run(io, &analysis), by the tests' in-process run
// (tests/support/console_run.h), and prints what the report does not show:
//
//   passes=P1,P2,P3,P4,P5 exp_calls=E exp_seconds=T run_seconds=R
//
// P is the number of Newton passes of each scheme ("b" for a pass that ended at a bound,
// "z" for a failed zero test), E the exponentials the five saddlepoint iterations
// evaluated, T the time of a loop of E calls of exp with arguments of the size the
// iteration sees (the shortest of three timings), and R the time of the in-process run.
//
//   bench_probe directory
//
// With --spawn it instead runs the given binary as a whole process in the directory
// (answers.txt on standard input, standard output to /dev/null) and prints
//
//   status=S wall_seconds=W peak_kb=M
//
// the exit status, the wall time from fork to wait, and the child's peak resident size
// from its own resource usage. The probe is small, so the part of the peak that the child
// carries over from the fork is small too (a fork of the Python script would carry its
// interpreter's pages into the figure).
//
//   bench_probe --spawn binary directory [argument ...]
//
// With arguments the binary gets them on its command line and /dev/null on standard input
// (the command-line mode) instead of answers.txt.
//
// With --exp-loop it only times the loop of the given number of exp calls (the shortest
// of three timings) and prints exp_seconds=T, so that the benchmark can time it next to
// each whole-process run, under the same load of the machine.
//
//   bench_probe --exp-loop count
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "classic/cumulant_model.h"
#include "console/run_driver.h"
#include "support/console_run.h"
#include "support/temporary_directory.h"

namespace {

// Seconds of `count` exp calls. The arguments cycle through a small table (it stays in the
// first-level cache) of values in [-4, 4], where the iteration's arguments t_G B(i, j) + t_j
// lie for the benchmark's samples; every result is added up and printed, so no call can be
// left out.
double time_exp_loop(int64_t count, double& checksum) {
    constexpr size_t table_size = 4096;
    std::vector<double> argument(table_size);
    for (size_t k = 0; k < table_size; ++k) {
        argument[k] = -4.0 + 8.0 * static_cast<double>((k * 2654435761u) % table_size) / table_size;
    }
    const auto start = std::chrono::steady_clock::now();
    double sum = 0.0;
    size_t k = 0;
    for (int64_t n = 0; n < count; ++n) {
        sum += std::exp(argument[k]);
        k = (k + 1) & (table_size - 1);
    }
    const auto stop = std::chrono::steady_clock::now();
    checksum += sum;
    return std::chrono::duration<double>(stop - start).count();
}

int spawn(const char* binary, const std::string& directory, char** arguments, int argument_count) {
    const int answers_fd = ::open(argument_count > 0 ? "/dev/null" : (directory + "/answers.txt").c_str(), O_RDONLY);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (answers_fd < 0 || null_fd < 0) {
        std::fprintf(stderr, "bench_probe: cannot open %s/answers.txt or /dev/null\n", directory.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(directory.c_str()) != 0 || ::dup2(answers_fd, 0) < 0 || ::dup2(null_fd, 1) < 0) _exit(127);
        std::vector<char*> argv = {const_cast<char*>(binary)};
        argv.insert(argv.end(), arguments, arguments + argument_count);
        argv.push_back(nullptr);
        ::execv(binary, argv.data());
        _exit(127);
    }
    if (child < 0) {
        std::perror("bench_probe: fork");
        return 1;
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child) {
        std::perror("bench_probe: wait4");
        return 1;
    }
    const auto stop = std::chrono::steady_clock::now();
    std::printf("status=%d wall_seconds=%.6f peak_kb=%ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128,
                std::chrono::duration<double>(stop - start).count(), usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--spawn") return spawn(argv[2], argv[3], argv + 4, argc - 4);
    if (argc == 3 && std::string(argv[1]) == "--exp-loop") {
        const int64_t count = std::strtoll(argv[2], nullptr, 10);
        double checksum = 0.0;
        double exp_seconds = time_exp_loop(count, checksum);
        for (int repeat = 0; repeat < 2; ++repeat) exp_seconds = std::min(exp_seconds, time_exp_loop(count, checksum));
        std::printf("exp_seconds=%.6f checksum=%.17g\n", exp_seconds, checksum);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: bench_probe directory | --spawn binary directory [argument ...] | --exp-loop count\n");
        return 2;
    }
    const std::string directory = argv[1];
    const std::optional<std::string> answers = sptrend::test_support::read_file(directory + "/answers.txt");
    if (!answers) {
        std::fprintf(stderr, "bench_probe: cannot read %s/answers.txt\n", directory.c_str());
        return 1;
    }
    sptrend::Analysis analysis;
    const sptrend::test_support::ConsoleRun run = sptrend::test_support::run_console(directory, *answers, &analysis);
    std::fputs(run.errors.c_str(), stderr);
    if (run.status != 0) {
        std::fprintf(stderr, "bench_probe: the run ended with status %d\n", run.status);
        return 1;
    }

    std::string passes;
    int64_t exp_calls = 0;
    int32_t N = 0;
    for (const auto& group : analysis.groups) N += group.size;
    const auto G = static_cast<int32_t>(analysis.groups.size());
    for (const auto& scheme : analysis.schemes) {
        if (!passes.empty()) passes += ',';
        if (scheme.bound != sptrend::BoundHit::none) {
            passes += 'b';
            continue;
        }
        // Each Newton pass and the final Hessian evaluate the same exponentials.
        exp_calls += (scheme.saddlepoint.newton_passes + 1) * sptrend::exponentials_per_pass(N, G);
        if (scheme.saddlepoint.status == sptrend::SaddlepointStatus::zero_solution)
            passes += 'z';
        else
            passes += std::to_string(scheme.saddlepoint.newton_passes);
    }
    double checksum = 0.0;
    double exp_seconds = time_exp_loop(exp_calls, checksum);
    for (int repeat = 0; repeat < 2; ++repeat) exp_seconds = std::min(exp_seconds, time_exp_loop(exp_calls, checksum));

    std::printf("passes=%s exp_calls=%lld exp_seconds=%.6f run_seconds=%.6f checksum=%.17g\n", passes.c_str(),
                static_cast<long long>(exp_calls), exp_seconds, run.seconds, checksum);
    return 0;
}
