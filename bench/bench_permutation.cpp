// The speed of the permutation tails. Prints the Monte Carlo rate (arrangements a second, all
// five score vectors at once) at N = 1000 in four groups for one thread and for more, the time
// of the exact tails of five score vectors on samples of 30 observations, and the Monte Carlo
// time at N = 10^6 in two groups under strata (10 strata; 5 x 10^5 matched pairs) beside the
// same rows unstratified.
//
//   bench_permutation [arrangements [threads...]]
//
// The defaults are 1000000 arrangements and the thread counts 1, 2, 4 and the machine's cores.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "perm/permutation.h"

namespace {

using namespace sptrend;

struct Sample {
    std::vector<int32_t> group;
    std::vector<int32_t> group_size;
    std::vector<double> coefficient;
    std::vector<std::vector<double>> scores;
    std::vector<Direction> direction;
    std::vector<int32_t> stratum_start;
    PermutationInput input() const { return {group, group_size, coefficient, stratum_start}; }
};

// N observations in G groups of equal size, five score vectors: normal scores (untied), or with
// `distinct` > 0 scores rounded onto that many values (tied).
Sample make_sample(int32_t N, int32_t G, int distinct, uint64_t seed) {
    Sample sample;
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    sample.group_size.assign(static_cast<size_t>(G), 0);
    for (int32_t i = 0; i < N; ++i) {
        const int32_t g = i % G + 1;
        sample.group.push_back(g);
        ++sample.group_size[static_cast<size_t>(g - 1)];
    }
    for (int32_t g = 0; g < G; ++g) sample.coefficient.push_back(g);
    for (int v = 0; v < 5; ++v) {
        std::vector<double> score(static_cast<size_t>(N));
        for (double& a : score) {
            a = normal(generator);
            if (distinct > 0) a = std::round(a * distinct / 4.0);
        }
        sample.scores.push_back(score);
        sample.direction.push_back(Direction::upper);
    }
    return sample;
}

// N observations in strata of `rows` rows (0: no strata), two groups alternating (so a pair holds
// one of each), five normal score vectors.
Sample make_stratified_sample(int32_t N, int32_t rows, uint64_t seed) {
    Sample sample = make_sample(N, 2, 0, seed);
    if (rows > 0) {
        for (int32_t first = 0; first < N; first += rows) sample.stratum_start.push_back(first);
        sample.stratum_start.push_back(N);
    }
    return sample;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t B = argc > 1 ? std::atoll(argv[1]) : 1000000;
    std::vector<int> threads;
    for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
    if (threads.empty()) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        threads = {1, 2, 4};
        if (cores > 4) threads.push_back(cores);
    }

    const Sample large = make_sample(1000, 4, 0, 1);
    double one_thread_rate = 0.0;
    for (int t : threads) {
        const auto start = std::chrono::steady_clock::now();
        const auto tails = monte_carlo_tails(large.input(), large.scores, large.direction, B, 12345, t);
        const double seconds = seconds_since(start);
        const double rate = static_cast<double>(B) / seconds;
        if (t == 1) one_thread_rate = rate;
        std::printf("monte_carlo N=1000 G=4 vectors=5 B=%lld threads=%d seconds=%.3f per_second=%.4g",
                    static_cast<long long>(B), t, seconds, rate);
        if (one_thread_rate > 0.0 && t > 1) std::printf(" speedup=%.2f", rate / one_thread_rate);
        std::printf(" p1=%.6f\n", tails[0].p);
    }

    struct ExactCase {
        const char* name;
        int32_t N, G;
        int distinct;
    };
    const ExactCase exact_cases[] = {
        {"untied 10/10/10", 30, 3, 0},
        {"tied (about 12 values) 10/10/10", 30, 3, 12},
        {"untied 15/15", 30, 2, 0},
        {"untied 8/8/8/8", 32, 4, 0},
    };
    for (const ExactCase& c : exact_cases) {
        const Sample sample = make_sample(c.N, c.G, c.distinct, 2);
        const ExactWork work = estimate_exact_work(sample.input(), sample.scores);
        std::printf("exact %s: estimate states=%.3g peak_bytes=%.3g quick=%d fits=%d", c.name, work.states,
                    work.peak_bytes, exact_is_quick(work), exact_fits(work));
        if (!exact_fits(work)) {
            std::printf(" (skipped)\n");
            continue;
        }
        for (int t : {1, threads.back()}) {
            const auto start = std::chrono::steady_clock::now();
            const auto tails = exact_permutation_tails(sample.input(), sample.scores, sample.direction, {.threads = t});
            std::printf(" threads=%d seconds=%.3f", t, seconds_since(start));
            if (t == 1) std::printf(" p1=%.6g", tails[0].p);
        }
        std::printf("\n");
    }
    // The exact tails under strata: the estimate and the time beside the same rows without.
    struct ExactStrataCase {
        const char* name;
        int32_t N, G, rows;
    };
    const ExactStrataCase exact_strata_cases[] = {
        {"untied 30 rows, 3 groups, unstratified", 30, 3, 0}, {"untied 30 rows, 3 groups, 3 strata", 30, 3, 10},
        {"untied 60 rows, 3 groups, 6 strata", 60, 3, 10},    {"untied 40 rows, 2 groups, unstratified", 40, 2, 0},
        {"untied 40 rows, 2 groups, 20 pairs", 40, 2, 2},     {"untied 200 rows, 2 groups, 100 pairs", 200, 2, 2},
    };
    for (const ExactStrataCase& c : exact_strata_cases) {
        Sample sample = make_sample(c.N, c.G, 0, 2);
        if (c.rows > 0) {
            for (int32_t first = 0; first < c.N; first += c.rows) sample.stratum_start.push_back(first);
            sample.stratum_start.push_back(c.N);
        }
        const ExactWork work = estimate_exact_work(sample.input(), sample.scores);
        std::printf("exact %s: estimate states=%.3g seconds=%.3g peak_bytes=%.3g fits=%d", c.name, work.states,
                    estimate_exact_seconds(work), work.peak_bytes, exact_fits(work));
        if (!exact_fits(work) || estimate_exact_seconds(work) > 60.0) {
            std::printf(" (skipped)\n");
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto tails = exact_permutation_tails(sample.input(), sample.scores, sample.direction);
        std::printf(" threads=1 seconds=%.3f p1=%.6g\n", seconds_since(start), tails[0].p);
    }

    // Under strata: the same rows, the labels permuted within 10 strata and within 5 x 10^5
    // pairs, against no strata.
    const int64_t strata_B = 1000;
    struct StrataCase {
        const char* name;
        int32_t rows;
    };
    const StrataCase strata_cases[] = {{"unstratified", 0}, {"10 strata", 100000}, {"matched pairs", 2}};
    for (int t : {1, threads.back()}) {
        double unstratified = 0.0;
        for (const StrataCase& c : strata_cases) {
            const Sample sample = make_stratified_sample(1000000, c.rows, 3);
            const auto start = std::chrono::steady_clock::now();
            const auto tails = monte_carlo_tails(sample.input(), sample.scores, sample.direction, strata_B, 7, t);
            const double seconds = seconds_since(start);
            if (c.rows == 0) unstratified = seconds;
            std::printf(
                "monte_carlo strata N=1e6 G=2 vectors=5 B=%lld threads=%d %s: seconds=%.3f ratio=%.2f "
                "estimate=%.3f p1=%.4f\n",
                static_cast<long long>(strata_B), t, c.name, seconds, seconds / unstratified,
                estimate_monte_carlo_seconds(sample.input(), 5, strata_B, t), tails[0].p);
        }
    }
    return 0;
}
