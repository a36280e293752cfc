// Times the five schemes' saddlepoint p-values of one generated sample in the classic and
// the precise arithmetic (on one thread and on all cores), beside the floor of as many
// scalar and vector exponentials as a precise Newton pass evaluates.
//
//   bench_precise            N = 1e5 with G = 20, then N = 1e6 with G = 4
//   bench_precise N G [R]    one sample of N rows in G groups
//
// Every time is the best of R runs (default 3), each solver's runs one after the other.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#include <sleef.h>
#endif

#include "classic/saddlepoint.h"
#include "classic/trend_test.h"
#include "classic/weight_schemes.h"
#include "numeric/numerical_kernels.h"
#include "precise/precise_saddlepoint.h"
#include "precise/precise_statistics.h"
#include "precise/sorted_sample.h"

namespace {

using namespace sptrend;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// N rows in G groups, sorted by time, 30% censored, a mild trend in the hazard over the
// groups, untied times (ties 1).
ConsoleSample generate(int32_t N, int32_t G) {
    std::mt19937_64 random(12345);
    std::vector<std::pair<double, std::pair<double, int32_t>>> rows;
    for (int32_t i = 0; i < N; ++i) {
        const int32_t g = 1 + static_cast<int32_t>(random() % static_cast<uint64_t>(G));
        const double rate = 1.0 + 0.001 * (g - 1);
        const double time = std::exponential_distribution<double>(rate)(random);
        const double event = std::uniform_real_distribution<double>(0.0, 1.0)(random) < 0.3 ? 0.0 : 1.0;
        rows.push_back({time, {event, g}});
    }
    std::sort(rows.begin(), rows.end());
    ConsoleSample sample;
    sample.N = N;
    sample.G = G;
    sample.group_size.assign(static_cast<size_t>(G), 0);
    for (const auto& row : rows) {
        sample.time.push_back(row.first);
        sample.status.push_back(row.second.first);
        sample.group.push_back(row.second.second);
        sample.ties.push_back(1.0);
        ++sample.group_size[static_cast<size_t>(row.second.second - 1)];
    }
    return sample;
}

// The time of `count` exponentials, scalar and (with AVX2) four lanes at a time.
void exp_floor(int64_t count, double& scalar_seconds, double& vector_seconds) {
    std::vector<double> x(4096), y(4096);
    for (size_t k = 0; k < x.size(); ++k) x[k] = -0.001 * static_cast<double>(k);
    double sink = 0.0;
    auto start = Clock::now();
    for (int64_t done = 0; done < count; done += 4096) {
        for (size_t k = 0; k < x.size(); ++k) y[k] = std::exp(x[k]);
        sink += y[7];
    }
    scalar_seconds = seconds_since(start);
    vector_seconds = NAN;
#if defined(__AVX2__)
    start = Clock::now();
    for (int64_t done = 0; done < count; done += 4096) {
        for (size_t k = 0; k < x.size(); k += 4) _mm256_storeu_pd(&y[k], Sleef_expd4_u10(_mm256_loadu_pd(&x[k])));
        sink += y[7];
    }
    vector_seconds = seconds_since(start);
#endif
    if (sink == 42.0) std::printf("\n");
}

// The best of `repeat` timings of body().
template <typename Body>
double best_seconds(int repeat, const Body& body) {
    double best = INFINITY;
    for (int k = 0; k < std::max(repeat, 1); ++k) {
        const auto start = Clock::now();
        body();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

void run(int32_t N, int32_t G, int repeat) {
    const ConsoleSample sample = generate(N, G);
    // The same rows as the core sorts them for the precise arithmetic (the times are untied, so
    // the order is the same).
    std::vector<char> event(sample.status.size());
    for (size_t i = 0; i < event.size(); ++i) event[i] = sample.status[i] != 0.0 ? 1 : 0;
    const SortedSample sorted = build_sorted_sample(sample.time, event, sample.group, G);
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const SquareMatrix trend_matrix = build_trend_matrix(G);
    const std::vector<double> coefficient = default_group_coefficients(G);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("N = %d, G = %d, %d cores\n", N, G, cores);
    std::printf(
        "scheme | classic s | precise 1 thread s | precise %d threads s | classic/precise1 | precise1/precise%d"
        " | passes classic/precise | p classic | p precise\n",
        cores, cores);
    double total_classic = 0, total_one = 0, total_all = 0;
    int precise_passes = 0;
    for (WeightScheme scheme : all_schemes) {
        clear_arithmetic_faults();
        const std::vector<double> weight = compute_weights(scheme, sample, at_risk);
        const std::vector<double> classic_score = compute_scores(sample, at_risk, weight);
        const double classic_U =
            compute_trend_statistic(classic_score, build_group_indicator(sample), trend_matrix).statistic;
        double classic_p = NAN;
        int classic_passes = 0;
        const double classic_seconds = best_seconds(repeat, [&] {
            try {
                LibraryMessages warnings;
                const SaddlepointResult r = saddlepoint_p_value(N, G, sample.group_size, classic_score, trend_matrix,
                                                                classic_U, direction_of(classic_U, 0.0), warnings);
                classic_p = r.p;
                classic_passes = r.newton_passes;
            } catch (const std::exception& error) {
                std::printf("(classic stopped: %s) ", error.what());
            }
        });

        const PreciseSchemeSums sums = precise_scheme_sums(Scheme{scheme}, sorted, at_risk, coefficient);
        const std::vector<double>& score = sums.score;
        const double U = sums.trend.statistic;
        SaddlepointOutcome one, all;
        const double one_seconds = best_seconds(repeat, [&] {
            one = precise_saddlepoint(score, sample.group_size, coefficient, U, direction_of(U, 0.0), 1);
        });
        const double all_seconds = best_seconds(repeat, [&] {
            all = precise_saddlepoint(score, sample.group_size, coefficient, U, direction_of(U, 0.0), cores);
        });
        if (all.p != one.p) std::printf("THREAD COUNT CHANGED p: %.17g vs %.17g\n", one.p, all.p);
        std::printf("%s | %.4f | %.4f | %.4f | %.2f | %.2f | %d/%d | %.10g | %.10g (%s)\n",
                    std::string(scheme_label(scheme)).c_str(), classic_seconds, one_seconds, all_seconds,
                    classic_seconds / one_seconds, one_seconds / all_seconds, classic_passes, one.newton_passes,
                    classic_p, one.p, std::string(saddlepoint_status_text(one.status)).c_str());
        total_classic += classic_seconds;
        total_one += one_seconds;
        total_all += all_seconds;
        precise_passes += one.newton_passes;
    }
    std::printf("all five | %.4f | %.4f | %.4f | %.2f | %.2f (target >= %.1f)\n", total_classic, total_one, total_all,
                total_classic / total_one, total_one / total_all, 0.7 * cores);
    // A precise sweep calls exp for the G - 1 groups of each row (the last group's term needs
    // none unless an exponent is large); a solution of p passes sweeps p - 1 times, its
    // evaluation at t = 0 being in closed form.
    const int64_t exp_calls = static_cast<int64_t>(N) * (G - 1) * (precise_passes - 5);
    double scalar_seconds = 0, vector_seconds = 0;
    exp_floor(exp_calls, scalar_seconds, vector_seconds);
    std::printf(
        "floor: %lld exp calls (G - 1 per row, per sweep of the five schemes): scalar %.4f s, vector %.4f s\n\n",
        static_cast<long long>(exp_calls), scalar_seconds, vector_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeat = argc == 4 ? std::atoi(argv[3]) : 3;
    if (argc == 3 || argc == 4) {
        run(std::atoi(argv[1]), std::atoi(argv[2]), repeat);
        return 0;
    }
    run(100000, 20, repeat);
    run(1000000, 4, repeat);
    return 0;
}
