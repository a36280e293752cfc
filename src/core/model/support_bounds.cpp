#include "model/support_bounds.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <vector>

#include "model/compensated_sum.h"
#include "numeric/large_arrays.h"
#include "numeric/numerical_kernels.h"
#include "numeric/row_blocks.h"

namespace sptrend {

namespace {

// Sum of the scores at sorted ranks first+1 .. first+size, in ascending rank.
double block_sum(std::span<const double> sorted_scores, int64_t first, int64_t size) {
    double sum = 0.0;
    for (int64_t r = first; r < first + size; ++r) sum += sorted_scores[static_cast<size_t>(r)];
    return sum;
}

}  // namespace

SupportBounds compute_support_bounds(std::span<const double> score, std::span<const int32_t> group_size,
                                     const SquareMatrix& trend_matrix) {
    const int32_t n = static_cast<int32_t>(score.size());
    std::vector<double> sorted_scores(score.size());
    std::vector<int32_t> permutation(score.size());
    std::iota(permutation.begin(), permutation.end(), 1);
    DSVRGP(n, score.data(), sorted_scores.data(), permutation.data());
    double absolute_sum = 0.0;
    for (double a : score) absolute_sum += std::fabs(a);
    return support_bounds_of_sorted(sorted_scores, absolute_sum, group_size, trend_matrix);
}

namespace {

// The bounds from `rank_sum(first, size)`, the sum of the scores at sorted ranks
// first+1 .. first+size, over n scores whose magnitudes sum to `absolute_sum`.
template <typename RankSum>
SupportBounds bounds_from_rank_sums(int64_t n, double absolute_sum, std::span<const int32_t> group_size,
                                    const SquareMatrix& trend_matrix, const RankSum& rank_sum) {
    const int32_t G = trend_matrix.order;
    std::vector<double> trend_scores(static_cast<size_t>(G));
    std::vector<double> sorted_trend_scores(static_cast<size_t>(G));
    std::vector<int32_t> trend_permutation(static_cast<size_t>(G));
    for (int32_t g = 1; g <= G; ++g) trend_scores[static_cast<size_t>(g - 1)] = trend_matrix(g, 1);
    std::iota(trend_permutation.begin(), trend_permutation.end(), 1);
    DSVRGP(G, trend_scores.data(), sorted_trend_scores.data(), trend_permutation.data());
    auto t = [&](int32_t g) { return sorted_trend_scores[static_cast<size_t>(g - 1)]; };
    // The size of the group with the g-th smallest trend score (the group order itself
    // when the trend scores ascend, as the default ones do).
    auto size_of = [&](int32_t g) -> int64_t {
        return group_size[static_cast<size_t>(trend_permutation[static_cast<size_t>(g - 1)] - 1)];
    };

    // Upper bound: the ascending sorted scores cut into blocks of the sizes of the groups
    // in ascending order of their trend scores, block g paired with the g-th smallest.
    SupportBounds bounds;
    int64_t first = 0;
    for (int32_t g = 1; g <= G; ++g) {
        const int64_t size = size_of(g);
        bounds.support_upper += t(g) * rank_sum(first, size);
        first += size;
    }
    // Lower bound: the smallest scores belong with the largest trend score, so the
    // sorted scores are cut into blocks in the opposite order, block b paired with the
    // b-th largest trend score. When the sizes are symmetric these are the blocks of the
    // upper bound, summed in the same order.
    first = 0;
    for (int32_t b = 1; b <= G; ++b) {
        const int64_t size = size_of(G - b + 1);
        bounds.support_lower += t(G - b + 1) * rank_sum(first, size);
        first += size;
    }

    // U and a bound on which it lies are the same sum of products c_g a_i, taken in
    // different orders (rows for U, ranks for the bound). Each a_i passes through at most
    // N additions in its group's or block's sum, one multiplication by its trend score
    // and at most G additions over the groups, so by the usual bound on recursive
    // summation (which holds for any order of the additions) each computed value lies
    // within gamma(N + G) * sum |c_g a_i| of the exact sum, with gamma(m) = m u / (1 - m u)
    // and u = 2^-53. That sum is at most max |c_g| * sum |a_i| (max |c_g| = G - 1 for the
    // default scores), and the two computed values lie within twice that.
    double largest_trend_score = 0.0;
    for (double c : trend_scores) largest_trend_score = std::max(largest_trend_score, std::fabs(c));
    const double unit_roundoff = DBL_EPSILON / 2.0;
    const double m = static_cast<double>(n) + static_cast<double>(G);
    const double gamma = m * unit_roundoff / (1.0 - m * unit_roundoff);
    bounds.bound_tolerance = 2.0 * gamma * largest_trend_score * absolute_sum;
    check_arithmetic_faults();
    return bounds;
}

// The sum of values[begin, end) in pieces cut at the multiples of row_block, added in
// order: the same bits whether the pieces are summed side by side or not.
double sum_in_pieces(std::span<const double> values, size_t begin, size_t end, bool parallel) {
    if (begin >= end) return 0.0;
    const size_t first_piece = begin / row_block;
    const size_t pieces = (end - 1) / row_block - first_piece + 1;
    std::vector<double> piece_sum(pieces, 0.0);
    auto sum_piece = [&](size_t k) {
        const size_t from = std::max(begin, (first_piece + k) * row_block);
        const size_t to = std::min(end, (first_piece + k + 1) * row_block);
        double sum = 0.0;
        for (size_t i = from; i < to; ++i) sum += values[i];
        piece_sum[k] = sum;
    };
    for_blocks(pieces, parallel, sum_piece);
    double sum = 0.0;
    for (double part : piece_sum) sum += part;
    return sum;
}

}  // namespace

SupportBounds support_bounds_of_sorted(std::span<const double> sorted_scores, double absolute_sum,
                                       std::span<const int32_t> group_size, const SquareMatrix& trend_matrix) {
    return bounds_from_rank_sums(static_cast<int64_t>(sorted_scores.size()), absolute_sum, group_size, trend_matrix,
                                 [&](int64_t first, int64_t size) { return block_sum(sorted_scores, first, size); });
}

std::optional<SupportBounds> support_bounds_of_ascending_runs(std::span<const double> runs, size_t event_rows,
                                                              std::span<const int32_t> group_size,
                                                              const SquareMatrix& trend_matrix, bool parallel) {
    const size_t N = runs.size();
    if (event_rows > N) return std::nullopt;
    // Each block of the runs on its own: whether its scores are finite, the event run
    // ascends and the censored run (stored from the back) descends within it, and the sum of
    // its scores' magnitudes. The quiet comparisons raise no flag for a NaN.
    const size_t blocks = (N + row_block - 1) / row_block;
    std::vector<char> block_in_order(blocks, 1);
    std::vector<double> block_absolute_sum(blocks, 0.0);
    for_row_blocks(N, parallel, [&](size_t begin, size_t end, size_t b) {
        bool in_order = true;
        double absolute_sum = 0.0;
        for (size_t i = begin; i < end; ++i) {
            in_order &= std::isfinite(runs[i]);
            if (i > 0 && i < event_rows) in_order &= std::isgreaterequal(runs[i], runs[i - 1]);
            if (i > event_rows) in_order &= std::islessequal(runs[i], runs[i - 1]);
            absolute_sum += std::fabs(runs[i]);
        }
        block_in_order[b] = in_order;
        block_absolute_sum[b] = absolute_sum;
    });
    double absolute_sum = 0.0;
    for (size_t b = 0; b < blocks; ++b) {
        if (!block_in_order[b]) return std::nullopt;
        absolute_sum += block_absolute_sum[b];
    }
    const size_t censored_rows = N - event_rows;
    auto event_score = [&](size_t i) { return runs[i]; };
    auto censored_score = [&](size_t j) { return runs[N - 1 - j]; };  // the j-th smallest censored score
    // The k smallest scores are the first i of the event run and the first k - i of the
    // censored run, for the least i at which the next event score is no smaller than the
    // last censored one taken.
    auto events_among_smallest = [&](size_t k) {
        size_t low = k > censored_rows ? k - censored_rows : 0;
        size_t high = std::min(k, event_rows);
        while (low < high) {
            const size_t i = low + (high - low) / 2;
            if (censored_score(k - i - 1) > event_score(i)) {
                low = i + 1;
            } else {
                high = i;
            }
        }
        return low;
    };
    return bounds_from_rank_sums(
        static_cast<int64_t>(N), absolute_sum, group_size, trend_matrix, [&](int64_t first, int64_t size) {
            const auto k1 = static_cast<size_t>(first), k2 = static_cast<size_t>(first + size);
            const size_t i1 = events_among_smallest(k1), i2 = events_among_smallest(k2);
            // Censored ranks j1 .. j2 - 1 are the places N - j2 .. N - j1 - 1 from the front.
            return sum_in_pieces(runs, i1, i2, parallel) + sum_in_pieces(runs, N - (k2 - i2), N - (k1 - i1), parallel);
        });
}

namespace {

// The scores of one stratum's two runs in ascending order, merged into `sorted`; sorted
// outright should a run not ascend.
void merge_runs(std::span<const double> runs, size_t event_rows, std::vector<double>& sorted) {
    const size_t n = runs.size();
    sorted.resize(n);
    bool in_order = true;
    for (size_t i = 1; i < event_rows; ++i) in_order = in_order && std::isgreaterequal(runs[i], runs[i - 1]);
    for (size_t i = event_rows + 1; i < n; ++i) in_order = in_order && std::islessequal(runs[i], runs[i - 1]);
    if (!in_order) {
        std::copy(runs.begin(), runs.end(), sorted.begin());
        std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::isless(a, b); });
        return;
    }
    size_t e = 0, c = n;  // the next event score from the front, the next censored one from the back
    for (size_t k = 0; k < n; ++k) {
        const bool take_event = e < event_rows && (c == event_rows || !(runs[c - 1] < runs[e]));
        sorted[k] = take_event ? runs[e++] : runs[--c];
    }
}

// merge_runs on a stratum of two rows (event_rows at most 2), into two locals: the same order,
// and the same comparison where the general merge makes one that can raise a flag. Two event
// rows are swapped only out of order (then sorted: swapped when the second is less), no event
// row always in order (the censored run read from the back) but when the first is less (then
// sorted), one event row when the censored score is less.
void merge_pair(const double* runs, size_t event_rows, double sorted[2]) {
    const double a = runs[0], b = runs[1];
    const bool swap = event_rows == 1 ? b < a : event_rows == 2 ? std::isless(b, a) : std::islessequal(b, a);
    sorted[0] = swap ? b : a;
    sorted[1] = swap ? a : b;
}

}  // namespace

namespace {

// A stratum's terms of the upper and of the lower bound, in the order they are added (its
// scores `merged` in ascending order, `size` its group sizes, `order` the groups in ascending
// order of their trend scores `trend`): the upper bound deals the ascending scores to the
// groups in ascending order of their trend scores, the lower bound in descending order.
void stratum_bound_terms(std::span<const double> merged, const int32_t* size, std::span<const size_t> order,
                         std::span<const double> trend, double* upper, double* lower) {
    const size_t G = order.size();
    size_t from = 0;
    for (size_t k = 0; k < G; ++k) {
        const auto n = static_cast<size_t>(size[order[k]]);
        upper[k] = trend[order[k]] * block_sum(merged, static_cast<int64_t>(from), static_cast<int64_t>(n));
        from += n;
    }
    from = 0;
    for (size_t k = G; k-- > 0;) {
        const auto n = static_cast<size_t>(size[order[k]]);
        lower[G - 1 - k] = trend[order[k]] * block_sum(merged, static_cast<int64_t>(from), static_cast<int64_t>(n));
        from += n;
    }
}

// The rows from which a stratum's terms are formed before the strata's sums, side by side:
// a stratum of a block of rows or more.
constexpr int32_t stratum_terms_ahead_rows = static_cast<int32_t>(row_block);

// The strata whose terms are formed in one task, the large ones left out.
constexpr size_t strata_piece = 4096;

// The pieces of strata whose terms are formed in one round, into a buffer kept in cache.
constexpr size_t strata_round_pieces = 16;

// The strata's sums of the bounds and of the scores' magnitudes.
struct StrataBoundSums {
    CompensatedSum lower, upper;
    double absolute_sum = 0.0;
};

// Strata of matched pairs only, added in turn in one loop that calls nothing, so that the
// sums stay in registers: each pair merged in two locals and its terms formed and added as
// stratum_bound_terms forms them.
void add_pairs(std::span<const double> runs, std::span<const int32_t> start, std::span<const size_t> event_rows,
               std::span<const int32_t> group_size, std::span<const size_t> order, std::span<const double> trend,
               StrataBoundSums& sums) {
    const size_t G = order.size();
    CompensatedSum lower = sums.lower, upper = sums.upper;
    double absolute_sum = sums.absolute_sum;
    for (size_t s = 0; s + 1 < start.size(); ++s) {
        const double* stratum = runs.data() + start[s];
        double pair[2];
        merge_pair(stratum, event_rows[s], pair);
        absolute_sum += std::fabs(stratum[0]);
        absolute_sum += std::fabs(stratum[1]);
        const int32_t* size = group_size.data() + s * G;
        size_t from = 0;
        for (size_t k = 0; k < G; ++k) {
            const auto n = static_cast<size_t>(size[order[k]]);
            upper.add(trend[order[k]] * block_sum(pair, static_cast<int64_t>(from), static_cast<int64_t>(n)));
            from += n;
        }
        from = 0;
        for (size_t k = G; k-- > 0;) {
            const auto n = static_cast<size_t>(size[order[k]]);
            lower.add(trend[order[k]] * block_sum(pair, static_cast<int64_t>(from), static_cast<int64_t>(n)));
            from += n;
        }
    }
    sums = {lower, upper, absolute_sum};
}

// The bounds from the strata's sums: as for one sample, with each score passing through its
// stratum's sums and then those of the strata, at most N + S + G additions.
SupportBounds bounds_of_strata_sums(const StrataBoundSums& sums, std::span<const double> trend, size_t N, size_t S) {
    const size_t G = trend.size();
    SupportBounds bounds;
    bounds.support_lower = sums.lower.value();
    bounds.support_upper = sums.upper.value();
    double largest_trend_score = 0.0;
    for (double c : trend) largest_trend_score = std::max(largest_trend_score, std::fabs(c));
    const double unit_roundoff = DBL_EPSILON / 2.0;
    const double m = static_cast<double>(N) + static_cast<double>(S) + static_cast<double>(G);
    const double gamma = m * unit_roundoff / (1.0 - m * unit_roundoff);
    bounds.bound_tolerance = 2.0 * gamma * largest_trend_score * sums.absolute_sum;
    return bounds;
}

}  // namespace

SupportBounds support_bounds_of_strata(std::span<const double> runs, std::span<const int32_t> stratum_start,
                                       std::span<const size_t> stratum_event_rows,
                                       std::span<const int32_t> stratum_group_size, const SquareMatrix& trend_matrix,
                                       bool parallel) {
    const auto G = static_cast<size_t>(trend_matrix.order);
    const size_t S = stratum_start.size() - 1;
    // The groups in ascending order of their trend scores.
    std::vector<size_t> order(G);
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<double> trend(G);
    for (size_t g = 0; g < G; ++g) trend[g] = trend_matrix(static_cast<int32_t>(g) + 1, 1);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return trend[a] < trend[b]; });
    auto stratum_of = [&](size_t s) {
        const auto first = static_cast<size_t>(stratum_start[s]);
        return runs.subspan(first, static_cast<size_t>(stratum_start[s + 1]) - first);
    };
    auto is_pair = [&](size_t s) { return stratum_start[s + 1] - stratum_start[s] == 2 && stratum_event_rows[s] <= 2; };
    // Every stratum's terms of the bounds, formed side by side (a large stratum on its own, the
    // others in pieces of a fixed number of strata), then added in stratum order: each term is
    // the same wherever it is formed, so the sums are the same on every thread count. Strata
    // of matched pairs only are added as they are formed, in registers, on every thread count:
    // the adding in stratum order is the longest part of their sums either way, and the
    // pieces side by side would only add to it the sweep of the magnitudes and a buffer.
    auto is_ahead = [&](size_t s) {
        return !is_pair(s) && stratum_start[s + 1] - stratum_start[s] >= stratum_terms_ahead_rows;
    };
    std::vector<size_t> ahead;
    for (size_t s = 0; s < S; ++s) {
        if (is_ahead(s)) ahead.push_back(s);
    }
    auto form = [&](size_t s, double* upper, std::vector<double>& sorted) {
        const int32_t* size = stratum_group_size.data() + s * G;
        if (is_pair(s)) {
            double pair[2];
            merge_pair(runs.data() + stratum_start[s], stratum_event_rows[s], pair);
            stratum_bound_terms(std::span<const double>(pair, 2), size, order, trend, upper, upper + G);
        } else {
            merge_runs(stratum_of(s), stratum_event_rows[s], sorted);
            stratum_bound_terms(sorted, size, order, trend, upper, upper + G);
        }
    };
    StrataBoundSums sums;
    bool pairs_only = true;
    for (size_t s = 0; s < S; ++s) pairs_only = pairs_only && is_pair(s);
    if (pairs_only) {
        add_pairs(runs, stratum_start, stratum_event_rows, stratum_group_size, order, trend, sums);
    } else {
        std::vector<double> ahead_terms(ahead.size() * 2 * G);
        for_blocks(ahead.size(), parallel, [&](size_t k) {
            std::vector<double> sorted;
            form(ahead[k], ahead_terms.data() + 2 * G * k, sorted);
        });
        for (auto i = static_cast<size_t>(stratum_start[0]); i < static_cast<size_t>(stratum_start[S]); ++i)
            sums.absolute_sum += std::fabs(runs[i]);
        // The other strata in rounds of pieces, each round's terms into one buffer, whose
        // terms are then added before the next round forms its own.
        const size_t round = strata_round_pieces * strata_piece;
        std::vector<double> terms(std::min(S, round) * 2 * G);
        size_t next_ahead = 0;
        for (size_t first = 0; first < S; first += round) {
            const size_t last = std::min(S, first + round);
            for_blocks(blocks_of(last - first, strata_piece), parallel, [&](size_t piece) {
                std::vector<double> sorted;
                for (size_t s = first + piece * strata_piece; s < std::min(last, first + (piece + 1) * strata_piece);
                     ++s) {
                    if (!is_ahead(s)) form(s, terms.data() + 2 * G * (s - first), sorted);
                }
            });
            for (size_t s = first; s < last; ++s) {
                const double* stratum_terms =
                    is_ahead(s) ? ahead_terms.data() + 2 * G * next_ahead++ : terms.data() + 2 * G * (s - first);
                for (size_t k = 0; k < G; ++k) sums.upper.add(stratum_terms[k]);
                for (size_t k = 0; k < G; ++k) sums.lower.add(stratum_terms[G + k]);
            }
        }
    }
    SupportBounds bounds = bounds_of_strata_sums(sums, trend, runs.size(), S);
    check_arithmetic_faults();
    return bounds;
}

BoundHit test_support_bounds(double statistic, const SupportBounds& bounds) {
    if (std::fabs(statistic - bounds.support_lower) <= bounds.bound_tolerance) return BoundHit::lower;
    if (std::fabs(statistic - bounds.support_upper) <= bounds.bound_tolerance) return BoundHit::upper;
    return BoundHit::none;
}

}  // namespace sptrend
