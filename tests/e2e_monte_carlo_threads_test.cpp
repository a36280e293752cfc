// Monte Carlo permutations with fewer arrangements than the threads' blocks: each
// arrangement's sum is split over the threads in fixed chunks, and the output is the same for
// every thread count (how busy the threads are is measured by scripts/bench, not tested here).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_json.h"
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
    // The same analysis, whatever the threads; the options recorded in the output differ.
    nlohmann::json first;
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(threads);
        const RunResult run =
            run_cli(dir, {"--permutations", "20", "--threads", threads, "--format", "json", "data.csv"});
        ASSERT_EQ(run.exit_status, 0) << run;
        ASSERT_NE(run.out.find("\"perm_p\""), std::string::npos) << run;
        if (first.is_null())
            first = analysis_of(run.out);
        else
            EXPECT_EQ(analysis_of(run.out), first);
    }
}

}  // namespace
}  // namespace sptrend::test_support
