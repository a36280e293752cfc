// The exact permutation tails of the trend statistic, without listing the arrangements.
//
// The distribution of U' depends only on the multiset of scores, so the scores are sorted and
// split into blocks of equal values. A state is (m, s): the group counts m of the observations
// seen so far and their partial sum s. A block of b equal scores x moves a state from m to
// m + j for every split j of b over the groups (j_g at most the room left in group g), adding
// x sum_g j_g c_g, so every split is one state however the tied observations are ordered.
// States of a count vector with sums within a few roundoffs of each other are merged.
//
// The recursion runs from both ends and meets in the middle: forward over the first blocks with
// the unconditional probability P(prefix counts m and prefix sum s), backward over the last
// blocks with the conditional probability P(suffix sum s | suffix counts r). For each count
// vector m in the middle, the forward states of m and the backward states of n - m are two
// sorted lists, and the mass of every tail event is a two-pointer sweep over them. A list of
// G^k states thus needs only k ~ N / 2, which is what makes 30 untied scores in three groups
// take seconds.
//
// Forward states whose every completion is certainly inside or certainly outside each tail
// event (bounds of the rest from the sorted remaining scores and coefficients) leave the
// recursion with their mass, as in the network algorithm.
//
// Under strata U' is the sum of independent parts, one per stratum, so its distribution is the
// convolution of theirs: the blocks are each stratum's sorted scores in turn, a state's counts
// are those of its stratum and start again from zero once the stratum is complete, while the
// partial sums carry on; the bounds of the rest add the later strata's. Where the two ends meet
// inside a stratum, the forward and backward counts add up to that stratum's; where they meet
// between two strata, both are zero.
//
// Accuracy: every weight is a sum of products of at most N ratios of counts, each at most 1,
// so it never overflows and carries at most a few N roundoffs relative to its value; the
// tails are sums of positive terms with compensation, never differences. The relative accuracy
// of a tail is thus about 8 N roundoffs (3e-14 at N = 30) down to the smallest normal double
// (about 1e-308); tails that deep become subnormal and lose relative digits.
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "model/compensated_sum.h"
#include "perm/exact_stages.h"
#include "perm/permutation.h"
#include "perm/tail_queries.h"

namespace sptrend {

using perm_detail::Node;
using perm_detail::Problem;
using perm_detail::Side;
using perm_detail::sort_scores;
using perm_detail::SortedScores;
using perm_detail::Stage;
using perm_detail::StateBuffer;
using perm_detail::TailQueries;
using perm_detail::Way;

namespace {

constexpr double bytes_per_state = 2.0 * sizeof(double);  // the partial sum and its probability
constexpr double bytes_per_count_vector = 256.0;          // the node, its counts, its index entry
constexpr double bytes_per_source = 24.0;                 // a (parent, shift, factor) of a transition
constexpr double unbounded = 1e300;
// The rounding of the large buffers to huge pages (eight arrays of up to 2 MiB) and small tables.
constexpr double fixed_bytes = 32.0 * 1024 * 1024;

// C(n, k) as a double, capped at `unbounded`. The caps are tested before each product, so no
// bound of a huge sample raises the overflow flag.
double capped_binomial(double n, double k) {
    double result = 1.0;
    for (double i = 1.0; i <= k; i += 1.0) {
        if (result > unbounded / (n - k + i)) return unbounded;
        result = result * (n - k + i) / i;
    }
    return result;
}

double capped_product(double a, double b) {
    return b > 0.0 && a > unbounded / b ? unbounded : std::min(a * b, unbounded);
}

// The bounds of the recursion split after block `split`: states and bytes.
struct SplitCost {
    double states = 0.0;
    double peak_bytes = 0.0;
};

// Upper bounds on the states of every stage, from the ends. A stage after blocks of sizes
// b_1..b_k has at most prod C(b_i + G - 1, G - 1) states (one per split of each block) and at
// most C(K + G - 1, G - 1) count vectors, K the observations seen.
struct StageBounds {
    std::vector<double> forward_states, forward_nodes;    // after the first k blocks, k = 0..blocks
    std::vector<double> backward_states, backward_nodes;  // after the last k blocks
    // The (parent list, split) sources of each transition: at most one per state it makes, at
    // most one per count vector and split.
    std::vector<double> forward_sources, backward_sources;
    // Running over the stages from each end: the states made so far and the most sources of one
    // transition, so that the cost of every split is found in constant time.
    std::vector<double> forward_made, backward_made;
    std::vector<double> forward_most_sources, backward_most_sources;
};

// The groups that stratum s holds (one stratum: all G, present or not).
std::vector<double> groups_less_one_of(const perm_detail::Strata& strata) {
    std::vector<double> result(strata.count(), static_cast<double>(strata.groups) - 1.0);
    if (strata.count() == 1) return result;
    for (size_t s = 0; s < strata.count(); ++s) {
        const auto sizes = strata.sizes(s);
        const auto present = std::count_if(sizes.begin(), sizes.end(), [](int32_t n) { return n > 0; });
        result[s] = std::max(0.0, static_cast<double>(present) - 1.0);
    }
    return result;
}

// The arrangements of each stratum's labels, N_s! / prod_g n_sg!, capped.
std::vector<double> arrangements_of(const perm_detail::Strata& strata) {
    std::vector<double> result(strata.count(), 1.0);
    for (size_t s = 0; s < strata.count(); ++s) {
        double left = static_cast<double>(strata.rows(s));
        for (int32_t n : strata.sizes(s)) {
            result[s] = capped_product(result[s], capped_binomial(left, static_cast<double>(n)));
            left -= n;
        }
    }
    return result;
}

// The stages from one end: the states each stage's merge takes in (so its memory and work),
// its count vectors and its sources, after the first k blocks the direction takes. Under
// strata a stage's count vectors are those of its stratum's observations seen so far, a block
// splits over the groups its stratum holds, the block that completes a stratum has its split
// fixed by the counts, and the merge keeps at most the states at the stratum's start times the
// stratum's arrangements (each kept state extends to one of them).
void bound_direction(const SortedScores& sorted, const perm_detail::Strata& strata, bool forward,
                     std::vector<double>& states, std::vector<double>& nodes, std::vector<double>& sources) {
    const size_t blocks = sorted.block_start.size() - 1;
    const bool stratified = strata.count() > 1;
    const std::vector<double> stratum_groups_less_one = groups_less_one_of(strata);
    const std::vector<double> arrangements = stratified ? arrangements_of(strata) : std::vector<double>{};
    states.assign(blocks + 1, 1.0);
    nodes.assign(blocks + 1, 1.0);
    sources.assign(blocks + 1, 0.0);
    auto block_at = [&](size_t k) { return forward ? k : blocks - 1 - k; };
    double kept = 1.0;      // the states the last merge kept
    double at_start = 1.0;  // those at the start of the current stratum
    for (size_t k = 0; k < blocks; ++k) {
        const size_t block = block_at(k);
        const size_t stratum = static_cast<size_t>(sorted.block_stratum[block]);
        const double groups_less_one = stratum_groups_less_one[stratum];
        const double size = static_cast<double>(sorted.block_start[block + 1] - sorted.block_start[block]);
        double splits = capped_binomial(size + groups_less_one, groups_less_one);
        if (stratified) {
            if (k == 0 || sorted.block_stratum[block_at(k - 1)] != sorted.block_stratum[block]) at_start = kept;
            if (k + 1 == blocks || sorted.block_stratum[block_at(k + 1)] != sorted.block_stratum[block]) splits = 1.0;
        }
        states[k + 1] = capped_product(kept, splits);
        kept = stratified ? std::min(states[k + 1], capped_product(at_start, arrangements[stratum])) : states[k + 1];
        const double seen = static_cast<double>(forward ? sorted.block_start[block + 1] - strata.start[stratum]
                                                        : strata.start[stratum + 1] - sorted.block_start[block]);
        nodes[k + 1] = std::min(states[k + 1], capped_binomial(seen + groups_less_one, groups_less_one));
        sources[k + 1] = std::min(states[k + 1], capped_product(nodes[k], splits));
    }
}

StageBounds stage_bounds(const SortedScores& sorted, const perm_detail::Strata& strata) {
    const size_t blocks = sorted.block_start.size() - 1;
    StageBounds bounds;
    bound_direction(sorted, strata, true, bounds.forward_states, bounds.forward_nodes, bounds.forward_sources);
    bound_direction(sorted, strata, false, bounds.backward_states, bounds.backward_nodes, bounds.backward_sources);
    bounds.forward_made.assign(blocks + 1, 0.0);
    bounds.backward_made.assign(blocks + 1, 0.0);
    bounds.forward_most_sources.assign(blocks + 1, 0.0);
    bounds.backward_most_sources.assign(blocks + 1, 0.0);
    for (size_t k = 1; k <= blocks; ++k) {
        bounds.forward_made[k] = std::min(bounds.forward_made[k - 1] + bounds.forward_states[k], unbounded);
        bounds.backward_made[k] = std::min(bounds.backward_made[k - 1] + bounds.backward_states[k], unbounded);
        bounds.forward_most_sources[k] = std::max(bounds.forward_most_sources[k - 1], bounds.forward_sources[k]);
        bounds.backward_most_sources[k] = std::max(bounds.backward_most_sources[k - 1], bounds.backward_sources[k]);
    }
    return bounds;
}

double stage_bytes(double states, double nodes) {
    return std::min(states * bytes_per_state + nodes * bytes_per_count_vector, unbounded);
}

// The cost of meeting after the first `split` blocks: the forward stages are held two at a
// time, then the middle forward stage stays while the backward stages are built two at a time,
// and the meeting holds the last backward stage with its cumulative sums. The four stage buffers
// are kept for the next score vector of the same ties, so each holds its largest stage; the
// peak is all four at once, with the sources of the largest transition.
SplitCost split_cost(const StageBounds& bounds, size_t split) {
    const size_t blocks = bounds.forward_states.size() - 1;
    const size_t backward_blocks = blocks - split;
    SplitCost cost;
    cost.states = std::min(bounds.forward_made[split] + bounds.backward_made[backward_blocks], unbounded);
    const double sources =
        std::max(bounds.forward_most_sources[split], bounds.backward_most_sources[backward_blocks]) * bytes_per_source;
    auto stage = [](const std::vector<double>& states, const std::vector<double>& nodes, size_t k) {
        return stage_bytes(states[k], nodes[k]);
    };
    const double forward_buffers = stage(bounds.forward_states, bounds.forward_nodes, split) +
                                   (split > 0 ? stage(bounds.forward_states, bounds.forward_nodes, split - 1) : 0.0);
    const double last_backward = stage(bounds.backward_states, bounds.backward_nodes, backward_blocks);
    const double before_last_backward =
        backward_blocks > 0 ? stage(bounds.backward_states, bounds.backward_nodes, backward_blocks - 1) : 0.0;
    const double cumulative_sums = bounds.backward_states[backward_blocks] * bytes_per_state;
    cost.peak_bytes = std::min(
        forward_buffers + last_backward + std::max(before_last_backward, cumulative_sums) + sources + fixed_bytes,
        unbounded);
    return cost;
}

// The split with the least memory (then the least work), and its cost.
std::pair<size_t, SplitCost> best_split(const StageBounds& bounds) {
    const size_t blocks = bounds.forward_states.size() - 1;
    size_t best = 0;
    SplitCost best_cost = split_cost(bounds, 0);
    for (size_t split = 1; split <= blocks; ++split) {
        const SplitCost cost = split_cost(bounds, split);
        if (cost.peak_bytes < best_cost.peak_bytes ||
            (cost.peak_bytes == best_cost.peak_bytes && cost.states < best_cost.states)) {
            best = split;
            best_cost = cost;
        }
    }
    return {best, best_cost};
}

// The masses of f + b in tail events of one kind (all upper or all lower) over the forward states
// (f, wf) and the backward states (b, wb) of one meeting point, by one sweep over the two
// ascending lists with a pointer per event. above_sum[j] = wb_j + ... + wb_{nb-1} for j < nb and
// below_sum[j - 1] = wb_0 + ... + wb_{j-1} for j > 0.
template <bool upper>
void meeting_masses(std::span<const perm_detail::TailQuery> queries, const double* f, const double* wf, size_t nf,
                    const double* b, size_t nb, const double* below_sum, const double* above_sum,
                    std::span<double> masses) {
    const size_t count = queries.size();
    std::array<size_t, 4> j{};
    std::array<CompensatedSum, 4> mass{};
    if constexpr (upper) {
        // Each pointer falls as f rises: the first b with f + b in the event.
        for (size_t q = 0; q < count; ++q) j[q] = nb;
        for (size_t i = 0; i < nf; ++i) {
            for (size_t q = 0; q < count; ++q) {
                while (j[q] > 0 && perm_detail::in_tail(queries[q], f[i] + b[j[q] - 1])) --j[q];
                if (j[q] < nb) mass[q].add(wf[i] * above_sum[j[q]]);
            }
        }
    } else {
        // Each pointer rises as f falls: one past the last b with f + b in the event.
        for (size_t i = nf; i-- > 0;) {
            for (size_t q = 0; q < count; ++q) {
                while (j[q] < nb && perm_detail::in_tail(queries[q], f[i] + b[j[q]])) ++j[q];
                if (j[q] > 0) mass[q].add(wf[i] * below_sum[j[q] - 1]);
            }
        }
    }
    for (size_t q = 0; q < count; ++q) masses[q] = mass[q].value();
}

// The stages of the recursion, two in turn for each direction, kept from one score vector to the
// next so that their memory is allocated (and first touched) once.
struct Workspace {
    std::array<Stage, 2> forward;
    std::array<Stage, 2> backward;
};

// The problem of one score vector: its sorted scores and tail events, the groups by
// coefficient, the strides of the count codes and the tolerance of merged sums.
Problem problem_of(const PermutationInput& input, std::span<const double> score, const SortedScores& sorted,
                   const perm_detail::Strata& strata, const TailQueries& queries) {
    Problem problem;
    problem.sorted = &sorted;
    problem.strata = &strata;
    problem.group_size = input.group_size;
    problem.coefficient = input.coefficient;
    problem.N = static_cast<int32_t>(score.size());
    problem.G = static_cast<int32_t>(input.group_size.size());
    problem.queries = &queries;
    const size_t G = static_cast<size_t>(problem.G);
    problem.by_coefficient.resize(G);
    for (size_t g = 0; g < G; ++g) problem.by_coefficient[g] = g;
    std::stable_sort(problem.by_coefficient.begin(), problem.by_coefficient.end(),
                     [&](size_t a, size_t b) { return input.coefficient[a] > input.coefficient[b]; });
    problem.stride.resize(G);
    uint64_t stride = 1;
    for (size_t g = 0; g < G; ++g) {
        problem.stride[g] = stride;
        stride *= static_cast<uint64_t>(input.group_size[g]) + 1;
    }
    double largest_coefficient = 0.0;
    for (double c : input.coefficient) largest_coefficient = std::max(largest_coefficient, std::fabs(c));
    double absolute_sum = 0.0;
    for (double a : score) absolute_sum += std::fabs(a);
    problem.merge_tolerance = 2.0 * std::numeric_limits<double>::epsilon() * largest_coefficient * absolute_sum;
    // The bounds of each stratum's whole part, summed from the last stratum back.
    problem.later.assign(strata.count(), perm_detail::RestRange{0.0, 0.0});
    for (size_t s = strata.count() - 1; s-- > 0;) {
        const perm_detail::RestRange whole = perm_detail::rest_range(problem, s + 1, strata.sizes(s + 1));
        problem.later[s] = {whole.low, whole.high};
    }
    return problem;
}

// The stage before any block: one empty count vector with the sum 0 of probability 1.
void start_stage(Stage& stage, size_t G) {
    Node start;
    start.count.assign(G, 0);
    start.size = 1;
    stage.nodes = {start};
    stage.buffer.reserve(1);
    stage.buffer.value[0] = 0.0;
    stage.buffer.weight[0] = 1.0;
}

// The stages over blocks [from, to) forward, or (to, from] backward, two in turn in `stages`;
// the index of the one that holds the last. Going forward, the masses pruned on the way are
// added to `total`.
size_t run_stages(const Problem& problem, size_t from, size_t to, Way way, tbb::task_arena& arena,
                  std::array<Stage, 2>& stages, std::array<CompensatedSum, 4>& total) {
    start_stage(stages[0], static_cast<size_t>(problem.G));
    size_t current = 0;
    auto step = [&](size_t block) {
        next_stage(problem, stages[current], block, way, arena, stages[1 - current]);
        current = 1 - current;
        if (way != Way::forward) return;
        for (const Node& node : stages[current].nodes) {
            for (size_t q = 0; q < 4; ++q) total[q].add(node.pruned[q]);
        }
    };
    if (way == Way::forward) {
        for (size_t block = from; block < to; ++block) step(block);
    } else {
        for (size_t block = from; block-- > to;) step(block);
    }
    return current;
}

// The masses of the tail events of one kind (upper or lower) at one meeting of a forward node f
// and its backward node b; an event equal to an earlier one (the two-sided tail on the side of
// U) is not swept again.
void meeting_side(const TailQueries& queries, bool upper, const Stage& forward, const Node& f, const Stage& backward,
                  const Node& b, const double* below_sum, const double* above_sum, std::array<double, 4>& masses) {
    std::array<perm_detail::TailQuery, 4> swept{};
    std::array<size_t, 4> slot{};
    size_t count = 0;
    for (size_t q = 0; q < static_cast<size_t>(queries.count); ++q) {
        const auto& query = queries.query[q];
        const bool is_upper = query.side == Side::at_least || query.side == Side::above;
        if (is_upper != upper) continue;
        size_t s = 0;
        while (s < count && (swept[s].side != query.side || swept[s].threshold != query.threshold)) ++s;
        if (s == count) swept[count++] = query;
        slot[q] = s;
    }
    if (count == 0) return;
    std::array<double, 4> result{};
    const std::span<const perm_detail::TailQuery> events(swept.data(), count);
    if (upper) {
        meeting_masses<true>(events, forward.value(f), forward.weight(f), f.size, backward.value(b), b.size, below_sum,
                             above_sum, result);
    } else {
        meeting_masses<false>(events, forward.value(f), forward.weight(f), f.size, backward.value(b), b.size, below_sum,
                              above_sum, result);
    }
    for (size_t q = 0; q < static_cast<size_t>(queries.count); ++q) {
        const auto& query = queries.query[q];
        const bool is_upper = query.side == Side::at_least || query.side == Side::above;
        if (is_upper == upper) masses[q] = result[slot[q]];
    }
}

// The masses of every tail event at the meeting of forward node f with the backward node of the
// complementary counts (none when there is no such node). The cumulative sums of the backward
// weights go to the node's offsets in `cumulative`: each backward node meets one forward node,
// so its room there is this call's alone.
std::array<double, 4> meeting_at(const TailQueries& queries, const Stage& forward, const Node& f, const Stage& backward,
                                 uint64_t full_code, StateBuffer& cumulative) {
    std::array<double, 4> masses{};
    const uint64_t code = full_code - f.code;
    auto it = std::lower_bound(backward.nodes.begin(), backward.nodes.end(), code,
                               [](const Node& node, uint64_t c) { return node.code < c; });
    if (it == backward.nodes.end() || it->code != code || f.size == 0) return masses;
    const Node& b = *it;
    const size_t nb = b.size;
    const double* wb = backward.weight(b);
    double* const below_sum = cumulative.value.get() + b.offset;
    double* const above_sum = cumulative.weight.get() + b.offset;
    CompensatedSum running;
    for (size_t j = 0; j < nb; ++j) {
        running.add(wb[j]);
        below_sum[j] = running.value();
    }
    running = CompensatedSum{};
    for (size_t j = nb; j-- > 0;) {
        running.add(wb[j]);
        above_sum[j] = running.value();
    }
    for (bool upper : {true, false})
        meeting_side(queries, upper, forward, f, backward, b, below_sum, above_sum, masses);
    return masses;
}

// The code the counts of a forward and a backward node meeting after `split` blocks add up to:
// the counts of the stratum both are in, or zero where the split falls between two strata
// (both sides then start from zero counts, of different strata).
uint64_t meeting_code(const Problem& problem, size_t split) {
    const SortedScores& sorted = *problem.sorted;
    const size_t blocks = sorted.block_start.size() - 1;
    if (blocks == 0) return 0;
    // At either end the one side that has taken no block is at the start of the other's stratum.
    const auto forward = static_cast<size_t>(sorted.block_stratum[std::min(split, blocks - 1)]);
    const auto backward = static_cast<size_t>(sorted.block_stratum[split > 0 ? split - 1 : 0]);
    if (forward != backward) return 0;
    const auto sizes = problem.strata->sizes(forward);
    uint64_t code = 0;
    for (size_t g = 0; g < sizes.size(); ++g) code += static_cast<uint64_t>(sizes[g]) * problem.stride[g];
    return code;
}

PermutationTail exact_tail(const PermutationInput& input, const perm_detail::Strata& strata,
                           std::span<const double> score, Direction direction, tbb::task_arena& arena,
                           Workspace& workspace) {
    const SortedScores sorted = sort_scores(score, strata);
    const TailQueries queries = perm_detail::make_tail_queries(input, score, direction);
    const Problem problem = problem_of(input, score, sorted, strata, queries);
    const size_t blocks = sorted.block_start.size() - 1;
    const size_t split = best_split(stage_bounds(sorted, strata)).first;
    std::array<CompensatedSum, 4> total{};

    // The forward stage that ends up holding the middle stays while the backward ones are built.
    const size_t forward_at = run_stages(problem, 0, split, Way::forward, arena, workspace.forward, total);
    const Stage& forward = workspace.forward[forward_at];
    const size_t backward_at = run_stages(problem, blocks, split, Way::backward, arena, workspace.backward, total);
    const Stage& backward = workspace.backward[backward_at];
    // The cumulative sums of the backward weights, node by node at the nodes' offsets, in the
    // buffer of the backward stage before, which is free now.
    size_t backward_states = 0;
    for (const Node& node : backward.nodes) backward_states = std::max(backward_states, node.offset + node.size);
    StateBuffer& cumulative = workspace.backward[1 - backward_at].buffer;
    cumulative.reserve(backward_states);

    const uint64_t full_code = meeting_code(problem, split);
    std::vector<std::array<double, 4>> meeting(forward.nodes.size());
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, forward.nodes.size()), [&](const tbb::blocked_range<size_t>& range) {
                for (size_t k = range.begin(); k != range.end(); ++k) {
                    meeting[k] = meeting_at(queries, forward, forward.nodes[k], backward, full_code, cumulative);
                }
            });
    });
    for (const auto& mass : meeting) {
        for (size_t q = 0; q < 4; ++q) total[q].add(mass[q]);
    }

    PermutationTail tail;
    tail.statistic = queries.statistic;
    tail.p = std::min(1.0, total[0].value());
    const double more = std::min(1.0, total[1].value());
    // mid-p = P(more extreme) + (P(at least as extreme) - P(more extreme)) / 2, written so that
    // no difference of the two tails is formed.
    tail.mid_p = 0.5 * (tail.p + more);
    tail.p_two_sided = queries.two_sided_is_one ? 1.0 : std::min(1.0, total[2].value() + total[3].value());
    return tail;
}

}  // namespace

ExactBudgetExceeded::ExactBudgetExceeded(ExactWork work, double memory_budget)
    : work_(work), memory_budget_(memory_budget) {
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    char text[200];
    std::snprintf(text, sizeof text,
                  "the exact permutation distribution would need about %.3g GiB of memory, more than the budget of "
                  "%.3g GiB",
                  work.peak_bytes / gib, memory_budget / gib);
    message_ = text;
}

ExactWork estimate_exact_work(const PermutationInput& input, std::span<const std::vector<double>> scores) {
    ExactWork work;
    const perm_detail::Strata strata = perm_detail::strata_of(input);
    for (const auto& score : scores) {
        const SplitCost cost = best_split(stage_bounds(sort_scores(score, strata), strata)).second;
        work.states = std::min(work.states + cost.states, unbounded);
        work.peak_bytes = std::max(work.peak_bytes, cost.peak_bytes);
    }
    return work;
}

bool exact_fits(const ExactWork& work, double memory_budget) { return work.peak_bytes <= memory_budget; }

namespace {
// About 5e7 states a second on one core (bench_permutation shows the rate).
constexpr double exact_states_per_second = 5e7;
}  // namespace

double estimate_exact_seconds(const ExactWork& work) { return work.states / exact_states_per_second; }

bool exact_is_quick(const ExactWork& work) {
    return exact_fits(work, default_exact_memory_budget) && estimate_exact_seconds(work) <= 3.0;
}

std::vector<PermutationTail> exact_permutation_tails(const PermutationInput& input,
                                                     std::span<const std::vector<double>> scores,
                                                     std::span<const Direction> direction,
                                                     const ExactOptions& options) {
    const ExactWork work = estimate_exact_work(input, scores);
    if (!exact_fits(work, options.memory_budget)) throw ExactBudgetExceeded(work, options.memory_budget);
    std::vector<PermutationTail> tails;
    tails.reserve(scores.size());
    tbb::task_arena arena(options.threads > 0 ? options.threads : tbb::info::default_concurrency());
    Workspace workspace;
    const perm_detail::Strata strata = perm_detail::strata_of(input);
    std::vector<int32_t> ties;
    for (size_t v = 0; v < scores.size(); ++v) {
        // The buffers fit the stages of one tie pattern; another pattern starts afresh, so that
        // the memory stays within the estimate of each vector.
        std::vector<int32_t> vector_ties = sort_scores(scores[v], strata).block_start;
        if (vector_ties != ties) workspace = Workspace{};
        ties = std::move(vector_ties);
        tails.push_back(exact_tail(input, strata, scores[v], direction[v], arena, workspace));
    }
    return tails;
}

}  // namespace sptrend
