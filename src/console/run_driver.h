// The run: the dialogue and the data file, the risk sets and trend coefficients, the
// five passes, the elapsed-time record and the stop message, and the one place where
// every end of the run is turned into its messages and exit status.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <span>
#include <vector>

#include "console/report_writer.h"
#include "console/sample_input.h"
#include "stats/trend_test.h"
#include "stats/weight_schemes.h"

namespace sptrend {

enum class PassOutcome { complete, bound_hit, zero_solution };

// The wall clock (UTC, milliseconds): the first reading starts it and returns 0, every
// later one the seconds since then.
class ElapsedClock {
public:
    double elapsed_clock();

private:
    bool started_ = false;
    int64_t start_ms_ = 0;
};

// What a run reads and writes: the console's descriptors and the directory that holds
// data.txt and reslt.txt.
struct RunIo {
    int input_fd = 0;
    int output_fd = 1;
    int error_fd = 2;
    int directory_fd = AT_FDCWD;
};

// Figures of one pass that the report does not show (for the benchmark).
struct SchemeStatistics {
    PassOutcome outcome = PassOutcome::complete;
    int newton_passes = 0;
    int64_t exp_calls = 0;
};

struct RunStatistics {
    std::vector<SchemeStatistics> schemes;
};

// The run-wide inputs of every pass.
struct RunContext {
    const SampleData& sample;
    std::span<const double> at_risk;
    const SquareMatrix& trend_matrix;
};

// One pass of the scheme: weights, scores, statistic record, bound test, and either
// the bound record or the normal and saddlepoint p-values with their records.
PassOutcome run_pass(WeightScheme scheme, const RunContext& context, ReportWriter& report,
                     SchemeStatistics* statistics = nullptr);

// The program: reads the process's standard streams and the working directory, and
// returns the exit status.
int run();
// The same run on the given descriptors and directory.
int run(const RunIo& io, RunStatistics* statistics = nullptr);

}  // namespace sptrend
