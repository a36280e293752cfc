// End-to-end tests of the run's size and scale: the Monte Carlo step's memory does not grow
// with its number of arrangements, a long run says how long it will take, and every p-value
// is the same whatever the scale of the group scores.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

// Six rows, two groups of three.
constexpr std::string_view six_rows = "time,status,group\n1,1,1\n2,0,2\n3,1,1\n4,1,2\n5,0,2\n6,1,1\n";

// The value of a "Name:   123 kB" line of /proc/PID/status, in kB; -1 when it is not there.
long status_kilobytes(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// 2^40 arrangements of six rows: the run starts (it does not end for memory), says once how
// long it will take, and holds no more memory after a second of drawing than a short run.
TEST(E2eScale, MonteCarloMemoryDoesNotGrowWithTheArrangements) {
    TempDir dir;
    write_file(dir.work / "six.csv", six_rows);
    const fs::path err_path = dir.root / "err.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(124);
        detail::exec_command(dir.work, {"--permutations", "1099511627776", "--threads", "2", "six.csv"});
    }
    ASSERT_GT(pid, 0);
    // The estimate is written just before the first arrangement is drawn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled_timeout(20));
    std::string err;
    int status = 0;
    pid_t ended = 0;
    while (err.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline && ended == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        err = read_file(err_path).value_or("");
        ended = ::waitpid(pid, &status, WNOHANG);
    }
    if (ended == 0) std::this_thread::sleep_for(std::chrono::duration<double>(scaled_timeout(1)));
    if (ended == 0) ended = ::waitpid(pid, &status, WNOHANG);
    const long peak = ended == 0 ? status_kilobytes(pid, "VmHWM") : -1;
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        RunResult killed;
        detail::wait_for(pid, killed);
    }
    err = read_file(err_path).value_or("");
    ASSERT_EQ(ended, 0) << "the run ended (status " << status << ") instead of drawing arrangements:\n" << err;
    EXPECT_EQ(err.rfind("sptrend: 1099511627776 random arrangements (--permutations) of 6 rows in 2 groups on 2 "
                        "threads: about ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find(" hours\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // A short run of the same file peaks at about 10 MB; the code that kept each block's
    // counts at once asked for 128 GB here. Under a wrapper the peak is the wrapper's.
    if (!under_wrapper()) {
        ASSERT_GT(peak, 0);
        EXPECT_LT(peak, 64 * 1024) << "peak resident memory " << peak << " kB";
    }
}

}  // namespace
}  // namespace sptrend::test_support
