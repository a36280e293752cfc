// Monte Carlo permutations with fewer arrangements than the threads' blocks: every thread
// works (each arrangement's sum split over them), and the output is the same for every
// thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "perm/permutation.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

TEST(MonteCarloThreads, ASmallBGivesTheSameJsonForEveryThreadCount) {
    // 10^5 rows in four groups: some 75000 labels moved per arrangement, several chunks.
    TempDir dir;
    std::mt19937_64 random(17);
    std::ostringstream file;
    file << "time,status,group\n";
    for (int i = 0; i < 100000; ++i)
        file << 1 + random() % 3000 << ',' << (random() % 10 < 7) << ',' << 1 + random() % 4 << '\n';
    write_file(dir.work / "data.csv", file.str());
    std::string first;
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(threads);
        const RunResult run =
            run_cli(dir, {"--permutations", "20", "--threads", threads, "--format", "json", "data.csv"});
        ASSERT_EQ(run.exit_status, 0) << run;
        ASSERT_NE(run.out.find("\"perm_p\""), std::string::npos) << run;
        if (first.empty())
            first = run.out;
        else
            EXPECT_EQ(run.out, first);
    }
}

// The process's processor time over the wall time of a run of 60 arrangements (one block) on
// four threads: below 1 when one thread does the work, well above when the four share it
// (the draws stay on one thread, so not 4).
TEST(MonteCarloThreads, ASmallBKeepsSeveralThreadsBusy) {
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "fewer than four hardware threads";
    const size_t N = 400000;
    std::mt19937_64 random(3);
    std::vector<int32_t> group(N);
    std::vector<int32_t> size(4, 0);
    std::vector<double> score(N);
    for (size_t i = 0; i < N; ++i) {
        group[i] = static_cast<int32_t>(1 + random() % 4);
        ++size[static_cast<size_t>(group[i] - 1)];
        score[i] = static_cast<double>(random() % 1000) / 1000.0 - 0.5;
    }
    const std::vector<double> coefficient = {0, 1, 2, 3};
    const PermutationInput input{group, size, coefficient};
    const std::vector<std::vector<double>> scores(5, score);
    const std::vector<Direction> direction(5, Direction::upper);
    // The best of three runs, as other processes on the machine may hold the cores for one;
    // on one thread the ratio cannot pass 1 in any of them.
    double best = 0.0;
    for (int attempt = 0; attempt < 3 && best <= 1.3; ++attempt) {
        const std::clock_t cpu_start = std::clock();
        const auto wall_start = std::chrono::steady_clock::now();
        const auto tails = monte_carlo_tails(input, scores, direction, 60, 1, 4);
        const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        ASSERT_EQ(tails.size(), 5u);
        EXPECT_EQ(tails[0].B, 60);
        best = std::max(best, cpu / wall);
    }
    EXPECT_GT(best, 1.3) << "processor time over wall time";
}

}  // namespace
}  // namespace sptrend::test_support
