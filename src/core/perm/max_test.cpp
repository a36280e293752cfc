// The maximum test over several score vectors: its statistic, the permutation covariance of
// the vectors' statistics, the Monte Carlo count on the shared arrangements and the listing of
// every arrangement.
#include "perm/max_test.h"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/compensated_sum.h"

namespace sptrend {

// Computes the largest standardized deviation among several score vectors and its p-value by two
// routes. max_statistic comes first: it gives each vector a mean, a tolerance and a distance D_k,
// and both routes take that result. monte_carlo_max then counts random arrangements through
// monte_carlo_tails, while exact_max_p walks through all of them when arrangement_count finds few
// enough. Vectors are matched by index alone, so both routes need them in the order max_statistic
// saw. permutation_covariance and correlation_of are separate from this path and work on matrices
// stored row by row.
std::vector<double> permutation_covariance(std::span<const int32_t> group_size, std::span<const double> coefficient,
                                           std::span<const std::span<const double>> scores) {
    const size_t K = scores.size();
    std::vector<double> covariance(K * K, 0.0);
    if (K == 0) return covariance;
    const size_t N = scores[0].size();
    for (const auto& score : scores) {
        if (score.size() != N)
            throw std::invalid_argument("permutation_covariance: score vectors of different lengths");
    }
    // With fewer than two rows there is nothing to permute and N - 1 below would not be a positive
    // divisor, so the matrix stays zero.
    if (N < 2) return covariance;
    const double n = static_cast<double>(N);
    CompensatedSum weighted;
    for (size_t g = 0; g < group_size.size(); ++g) weighted.add(static_cast<double>(group_size[g]) * coefficient[g]);
    // This is the mean over rows, not over groups, so the group sizes must sum to N.
    const double coefficient_mean = weighted.value() / n;
    CompensatedSum spread;
    for (size_t g = 0; g < group_size.size(); ++g) {
        const double deviation = coefficient[g] - coefficient_mean;
        spread.add(static_cast<double>(group_size[g]) * deviation * deviation);
    }
    // Deviations from the means, so no difference of large sums cancels (as in the variance).
    std::vector<double> mean(K);
    for (size_t k = 0; k < K; ++k) {
        CompensatedSum sum;
        for (double a : scores[k]) sum.add(a);
        mean[k] = sum.value() / n;
    }
    // The part that depends on the labels is the same for each pair of vectors, so it is formed
    // once. Sizes 2 and 2 with coefficients 0 and 1 give mean 0.5, spread 1 and factor 1/3.
    const double factor = spread.value() / (n - 1.0);
    for (size_t k = 0; k < K; ++k) {
        // Only pairs with l >= k are summed; writing each value to both places makes the matrix
        // exactly symmetric.
        for (size_t l = k; l < K; ++l) {
            CompensatedSum cross;
            for (size_t i = 0; i < N; ++i) cross.add((scores[k][i] - mean[k]) * (scores[l][i] - mean[l]));
            covariance[k * K + l] = covariance[l * K + k] = factor * cross.value();
        }
    }
    return covariance;
}

std::vector<double> correlation_of(std::span<const double> covariance, size_t K) {
    std::vector<double> correlation(K * K, 0.0);
    for (size_t k = 0; k < K; ++k) {
        for (size_t l = 0; l < K; ++l) {
            const double scale = std::sqrt(covariance[k * K + k] * covariance[l * K + l]);
            // Rounding can push the ratio just past 1 in magnitude, hence the clamp. The test on
            // scale avoids dividing by zero when a variance is 0.
            correlation[k * K + l] = k == l        ? 1.0
                                     : scale > 0.0 ? std::clamp(covariance[k * K + l] / scale, -1.0, 1.0)
                                                   : 0.0;
        }
    }
    return correlation;
}

MaxStatistic max_statistic(const PermutationInput& input, std::span<const std::vector<double>> scores,
                           std::span<const double> sd) {
    if (scores.empty() || scores.size() != sd.size()) throw std::invalid_argument("max_statistic: no vectors");
    MaxStatistic max;
    // Starting below any |z| lets the first vector set attained_by even when its z is 0. The
    // strict comparison in the loop leaves ties with the earlier vector.
    max.statistic = -1.0;
    std::vector<double> distance(scores.size());
    for (size_t k = 0; k < scores.size(); ++k) {
        // The direction is arbitrary here: the statistic, mean and tolerance used from these
        // queries are the same for either one.
        max.queries.push_back(perm_detail::make_tail_queries(input, scores[k], Direction::upper));
        distance[k] = std::fabs(max.queries[k].statistic - max.queries[k].mean);
        const double z = sd[k] > 0.0 ? distance[k] / sd[k] : 0.0;
        if (z > max.statistic) {
            max.statistic = z;
            max.attained_by = k;
        }
    }
    // A second pass is needed because M is known only once all vectors are seen. With sd 2 and 3
    // and distances 5 and 6, the z are 2.5 and 2, so M is 2.5 and the distances become 5 and 7.5.
    max.distance.resize(scores.size());
    for (size_t k = 0; k < scores.size(); ++k) {
        // Dividing by sd and multiplying back could round, so the attaining vector keeps its own
        // distance.
        max.distance[k] = k == max.attained_by ? distance[k] : max.statistic * sd[k];
        // A vector of sd 0 never reaches a positive maximum.
        if (!(sd[k] > 0.0)) max.distance[k] = std::numeric_limits<double>::infinity();
    }
    return max;
}

namespace perm_detail {

JointEvent joint_event(const TailQueries& queries, double distance) {
    JointEvent event;
    // With upper at -inf, in_joint holds for every finite value. An infinite distance takes the
    // other path and gives +inf and -inf, which no finite value reaches.
    if (!(distance > queries.tolerance)) {
        event.upper = -std::numeric_limits<double>::infinity();
        event.lower = -std::numeric_limits<double>::infinity();
        return event;
    }
    // The thresholds of the two-sided tail's queries, formed by the same expressions.
    event.upper = queries.mean + distance - queries.tolerance;
    event.lower = queries.mean - distance + queries.tolerance;
    return event;
}

}  // namespace perm_detail

MonteCarloMax monte_carlo_max(const PermutationInput& input, std::span<const std::vector<double>> scores,
                              std::span<const Direction> direction, std::span<const size_t> chosen,
                              const MaxStatistic& max, int64_t B, uint64_t seed, int threads,
                              const std::function<void(double)>& progress) {
    // Each distance belongs to the chosen vector at the same position, so max must come from the
    // chosen vectors in this order.
    if (chosen.empty() || chosen.size() > largest_max_test || chosen.size() != max.distance.size()) {
        throw std::invalid_argument("monte_carlo_max: 1 to 8 chosen vectors, one distance each");
    }
    // The chosen vectors first, so they fall in the first run of eight; each vector's counts do
    // not depend on which others share its run, so the tails are those of the given order.
    std::vector<size_t> order(chosen.begin(), chosen.end());
    // The vectors not chosen follow in their given order: with four vectors and chosen {2, 0},
    // order becomes {2, 0, 1, 3}.
    for (size_t v = 0; v < scores.size(); ++v) {
        if (std::find(chosen.begin(), chosen.end(), v) == chosen.end()) order.push_back(v);
    }
    // A repeated index makes order too long: {1, 1} out of three vectors gives {1, 1, 0, 2}. An
    // index out of range does the same, so this check must precede the reads of scores[v] below.
    if (order.size() != scores.size()) throw std::invalid_argument("monte_carlo_max: a vector chosen twice");
    std::vector<std::vector<double>> ordered_scores;
    std::vector<Direction> ordered_direction;
    for (size_t v : order) {
        ordered_scores.push_back(scores[v]);
        ordered_direction.push_back(direction[v]);
    }
    JointTwoSided joint;
    for (size_t k = 0; k < chosen.size(); ++k) {
        // The index is the position in ordered_scores, not the caller's index.
        joint.vectors.push_back(k);
        joint.distance.push_back(max.distance[k]);
    }
    const std::vector<MonteCarloTail> tails =
        monte_carlo_tails(input, ordered_scores, ordered_direction, B, seed, threads, progress, &joint);
    MonteCarloMax result;
    result.tails.resize(scores.size());
    // Undoes the reordering, so the caller finds each tail under its own index.
    for (size_t k = 0; k < order.size(); ++k) result.tails[order[k]] = tails[k];
    // The count is filled in by monte_carlo_tails, so it is read only after that call.
    result.count = joint.count;
    // Adding one to both keeps p above zero: no hits in 999 arrangements give 0.001. The interval
    // below is for the plain proportion count / B.
    result.p = (static_cast<double>(joint.count) + 1.0) / (static_cast<double>(B) + 1.0);
    const ProportionInterval interval = clopper_pearson(joint.count, B, 0.99);
    result.ci_low = interval.low;
    result.ci_high = interval.high;
    return result;
}

double arrangement_count(std::span<const int32_t> group_size) {
    // prod over g of C(n_1 + ... + n_g, n_g), each built as C(m - k + j, j) for j = 1..k, an
    // integer at every step; beyond 2^62 the count is far over any listing.
    unsigned __int128 count = 1;
    int64_t total = 0;
    constexpr unsigned __int128 beyond = static_cast<unsigned __int128>(1) << 62;
    for (int32_t n : group_size) {
        for (int64_t j = 1; j <= n; ++j) {
            // Multiplying before dividing keeps the division exact. Sizes 2 and 2 run through 1,
            // 1, 3, 6, the last being C(4, 2). The count is at most 2^62 before each product, so
            // 128 bits hold it.
            count = count * static_cast<unsigned __int128>(total + j) / static_cast<unsigned __int128>(j);
            // Each factor (total + j) / j is at least 1, so the count never falls back and
            // stopping early is sound.
            if (count > beyond) return std::numeric_limits<double>::infinity();
        }
        total += n;
    }
    return static_cast<double>(count);
}

namespace {

// The labels of arrangement `rank` in the lexicographic order of the distinct arrangements of
// the multiset (remaining counts in `left`, `total` arrangements of them).
void unrank_labels(uint64_t rank, uint64_t total, std::vector<int32_t> left, std::vector<int32_t>& labels) {
    const size_t N = labels.size();
    // At each position rank stays below total, the number of ways to fill the remaining places.
    // For counts {2, 1} and rank 1 of 3, label 1 covers two arrangements and is taken; then label
    // 1 covers one, rank drops to 0 and label 2 is taken, giving 1, 2, 1.
    for (size_t i = 0; i < N; ++i) {
        const uint64_t rest = N - i;
        for (size_t g = 0; g < left.size(); ++g) {
            if (left[g] == 0) continue;
            // Arrangements of the rest with label g here: total * left_g / rest, an integer.
            const uint64_t with_g = total * static_cast<uint64_t>(left[g]) / rest;
            if (rank < with_g) {
                labels[i] = static_cast<int32_t>(g + 1);
                --left[g];
                total = with_g;
                break;
            }
            rank -= with_g;
        }
    }
}

// Whether the arrangement `labels` reaches the maximum: some vector's U' is in its event.
bool reaches(const PermutationInput& input, std::span<const std::vector<double>> scores,
             std::span<const perm_detail::JointEvent> events, const std::vector<int32_t>& labels) {
    // Returns at the first vector that reaches its event, so an arrangement counts once however
    // many vectors do. Each sum starts afresh in row order, so rounding does not build up from one
    // arrangement to the next.
    for (size_t k = 0; k < scores.size(); ++k) {
        double value = 0.0;
        for (size_t i = 0; i < labels.size(); ++i) {
            value += input.coefficient[static_cast<size_t>(labels[i] - 1)] * scores[k][i];
        }
        if (perm_detail::in_joint(events[k], value)) return true;
    }
    return false;
}

// Unranking is done once per chunk and the other arrangements come from next_permutation. The size
// does not depend on the thread count.
constexpr uint64_t arrangements_per_chunk = 1 << 15;

}  // namespace

std::optional<double> exact_max_p(const PermutationInput& input, std::span<const std::vector<double>> scores,
                                  const MaxStatistic& max, int threads) {
    // More than two starts mean several strata. The listing permutes labels across all rows and
    // would break the fixed counts of each stratum, so no result is given.
    if (!input.stratum_start.empty() && input.stratum_start.size() > 2) return std::nullopt;
    const double total = arrangement_count(input.group_size);
    // Written as a negation so that infinity, and any NaN, is refused before the conversion to an
    // integer below.
    if (!(total <= largest_listing)) return std::nullopt;
    std::vector<perm_detail::JointEvent> events;
    for (size_t k = 0; k < scores.size(); ++k)
        events.push_back(perm_detail::joint_event(max.queries[k], max.distance[k]));
    const uint64_t T = static_cast<uint64_t>(total);
    // Rounds up so a partial last chunk is kept: 40000 arrangements make 2 chunks, the second
    // ending at 40000 through the min below.
    const uint64_t chunks = (T + arrangements_per_chunk - 1) / arrangements_per_chunk;
    const std::vector<int32_t> sizes(input.group_size.begin(), input.group_size.end());
    const size_t N = input.group.size();
    tbb::task_arena arena(threads > 0 ? threads : tbb::info::default_concurrency());
    const uint64_t count = arena.execute([&] {
        return tbb::parallel_reduce(
            tbb::blocked_range<uint64_t>(0, chunks, 1), uint64_t{0},
            [&](const tbb::blocked_range<uint64_t>& range, uint64_t sum) {
                // Each call of the body has its own labels, so threads do not write to a shared
                // buffer.
                std::vector<int32_t> labels(N);
                for (uint64_t chunk = range.begin(); chunk != range.end(); ++chunk) {
                    const uint64_t first = chunk * arrangements_per_chunk;
                    const uint64_t end = std::min(T, first + arrangements_per_chunk);
                    // The ranks follow the same lexicographic order as next_permutation, so chunks
                    // neither overlap nor leave gaps.
                    unrank_labels(first, T, sizes, labels);
                    for (uint64_t r = first; r < end; ++r) {
                        sum += reaches(input, scores, events, labels) ? 1 : 0;
                        // The step after a chunk's last arrangement is not used: unrank_labels
                        // overwrites every label for the next chunk.
                        std::next_permutation(labels.begin(), labels.end());
                    }
                }
                return sum;
            },
            [](uint64_t a, uint64_t b) { return a + b; });
    });
    // Nothing is added to the count, unlike in the Monte Carlo p, because every arrangement has
    // been listed.
    return static_cast<double>(count) / total;
}

}  // namespace sptrend
