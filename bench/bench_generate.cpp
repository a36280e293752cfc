// Writes a seeded synthetic sample for the benchmark into a directory: data.txt in the
// layout the program expects and answers.txt with the console answers (N, G, n_1..n_G).
//
//   bench_generate N G seed directory
//
// Survival times are exponential with a mean of one year and a log-hazard that grows by
// beta per group step; censoring times are exponential with a rate chosen so that about
// 30% of the rows are censored. The observed time is the smaller of the two, in days,
// rounded up to a whole day, which gives tied times. beta is scaled with N and G so that
// the log-rank trend statistic sits near z = 2.5 at every size: the p-values stay in a
// range where both approximations are of interest, and the Newton iteration starts a
// comparable distance from its solution at every N.
//
// Rows are sorted by time, events before censorings at equal times; the ties column holds
// the number of events at a time on the first row of that time, 0 on its other rows, and 1
// on a row whose time is its own. The drawing is the tests' synthetic_sample
// (tests/support/synthetic_sample.h).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/synthetic_sample.h"
#include "support/temporary_directory.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_generate N G seed directory\n");
        return 2;
    }
    const int64_t N = std::atoll(argv[1]);
    const int G = std::atoi(argv[2]);
    const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    const std::string directory = argv[4];
    if (N < 1 || G < 1 || N < G) {
        std::fprintf(stderr, "bench_generate: need N >= G >= 1\n");
        return 2;
    }

    // Each row's group is drawn uniformly, so the sizes are near N / G but not equal, as
    // in real data. (With sizes that make every share n_g / N an exact binary fraction,
    // such as four equal groups, the Gehan scores are whole numbers, the first Newton step
    // leaves the nuisance components exactly 0, and at large N that step is already below
    // the tolerance: the run stops at the zero test.)
    //
    // The log-rank z is about beta * sd(group score) * sqrt(events), with about 0.7 N
    // events and sd = sqrt((G^2 - 1) / 12) for equal groups.
    const double score_sd = std::sqrt((static_cast<double>(G) * G - 1.0) / 12.0);
    sptrend::test_support::SyntheticDesign design;
    design.N = N;
    design.G = G;
    design.log_hazard_step = G > 1 ? 2.5 / (score_sd * std::sqrt(0.7 * static_cast<double>(N))) : 0.0;
    design.censoring_ratio = 0.3 / 0.7;
    design.ticks_per_unit = 365.0;
    const sptrend::test_support::SyntheticSample sample = sptrend::test_support::synthetic_sample(design, seed);
    try {
        sptrend::test_support::write_file(directory + "/data.txt", sptrend::test_support::data_text(sample));
        sptrend::test_support::write_file(directory + "/answers.txt", sptrend::test_support::answers_text(sample));
    } catch (const std::exception&) {
        std::fprintf(stderr, "bench_generate: cannot write into %s\n", directory.c_str());
        return 1;
    }
    return 0;
}
