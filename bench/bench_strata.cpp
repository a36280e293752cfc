// Times the stratified precise analysis beside the unstratified one on the same rows: the
// sample built from the rows' columns (sorted by time; within strata for the stratified run)
// and analysed (five schemes: statistics, bounds, saddlepoint).
//
//   bench_strata [threads [R [case]]]   N = 1e6 in 4 groups in 10 strata, then in 2 groups in
//                                       5e5 matched pairs; case 1 or 2 runs only that one
//
// Every time is the best of R runs (default 3). Each line ends with a digest of the bits of
// every scheme's results (U, var U, z, the p-values, the bounds' verdict, the heterogeneity
// and every U_s and var U_s), so that a change to how they are computed shows any bit it moves.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "precise/sorted_sample.h"

namespace {

using namespace sptrend;
using Clock = std::chrono::steady_clock;

struct Rows {
    std::vector<double> time;
    std::vector<char> event;
    std::vector<int32_t> group, stratum;
};

// N rows in G groups, times in days (tied), 30% censored, a mild trend over the groups; the
// strata either S at random, or pairs of consecutive rows, one of group 1 and one of group 2.
Rows generate(int32_t N, int32_t G, int32_t S, bool pairs) {
    std::mt19937_64 random(12345);
    Rows rows;
    for (int32_t i = 0; i < N; ++i) {
        const int32_t g = pairs ? 1 + i % 2 : 1 + static_cast<int32_t>(random() % static_cast<uint64_t>(G));
        const double rate = 1.0 + 0.01 * (g - 1);
        rows.time.push_back(std::floor(1000.0 * std::exponential_distribution<double>(rate)(random)));
        rows.event.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(random) < 0.3 ? 0 : 1);
        rows.group.push_back(g);
        rows.stratum.push_back(pairs ? i / 2 : static_cast<int32_t>(random() % static_cast<uint64_t>(S)));
    }
    return rows;
}

struct Timing {
    double build = 1e300, analysis = 1e300;
};

// Mixes the bits of x into the digest h.
void mix(uint64_t& h, double x) {
    h ^= std::bit_cast<uint64_t>(x);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
}

uint64_t digest(const Analysis& analysis) {
    uint64_t h = 0x243f6a8885a308d3ULL;
    for (const SchemeResult& result : analysis.schemes) {
        for (double x : {result.statistic, result.variance, result.z, result.normal_p, result.normal_p_two_sided,
                         result.bound_probability, result.saddlepoint.p, result.saddlepoint.raw_p,
                         result.equality.chi_square, result.heterogeneity.chi_square, result.heterogeneity.p})
            mix(h, x);
        mix(h, static_cast<double>(result.bound));
        mix(h, static_cast<double>(result.direction));
        for (double x : result.group_score_sum) mix(h, x);
        for (double x : result.stratum_statistic) mix(h, x);
        for (double x : result.stratum_variance) mix(h, x);
    }
    return h;
}

Timing time_run(const Rows& rows, int32_t G, int32_t S, int threads, int repeat, double& check, uint64_t& bits) {
    Timing best;
    AnalysisOptions options;
    options.threads = threads;
    options.keep_scores = false;
    for (int r = 0; r < repeat; ++r) {
        const auto start = Clock::now();
        const SortedSample sample =
            S > 1 ? build_stratified_sample(rows.time, rows.event, rows.group, rows.stratum, G, S, threads > 1)
                  : build_sorted_sample(rows.time, rows.event, rows.group, G, threads > 1);
        const auto built = Clock::now();
        const Analysis analysis = analyse_precise(sample, options);
        const auto done = Clock::now();
        best.build = std::min(best.build, std::chrono::duration<double>(built - start).count());
        best.analysis = std::min(best.analysis, std::chrono::duration<double>(done - built).count());
        check = analysis.schemes[0].saddlepoint.p;
        bits = digest(analysis);
    }
    return best;
}

void compare(const char* name, int32_t N, int32_t G, int32_t S, bool pairs, int threads, int repeat) {
    const Rows rows = generate(N, G, S, pairs);
    double p_plain = 0.0, p_strata = 0.0;
    uint64_t bits_plain = 0, bits_strata = 0;
    const Timing plain = time_run(rows, G, 1, threads, repeat, p_plain, bits_plain);
    const Timing strata = time_run(rows, G, S, threads, repeat, p_strata, bits_strata);
    const double whole_plain = plain.build + plain.analysis, whole_strata = strata.build + strata.analysis;
    std::printf(
        "%-24s threads %2d  unstratified %.3f s (build %.3f)  stratified %.3f s (build %.3f)  ratio %.2f"
        "  [Lrk saddlepoint p %.3g / %.3g, digests %016llx / %016llx]\n",
        name, threads, whole_plain, plain.build, whole_strata, strata.build, whole_strata / whole_plain, p_plain,
        p_strata, static_cast<unsigned long long>(bits_plain), static_cast<unsigned long long>(bits_strata));
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
    const int only = argc > 3 ? std::atoi(argv[3]) : 0;
    if (only != 2) compare("N=1e6, 10 strata", 1000000, 4, 10, false, threads, repeat);
    if (only != 1) compare("N=1e6, 5e5 pairs", 1000000, 2, 500000, true, threads, repeat);
    return 0;
}
