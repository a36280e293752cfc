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
// Accuracy: every weight is a sum of products of at most N ratios of counts, each at most 1,
// so it never overflows and carries at most a few N roundoffs relative to its value; the
// tails are sums of positive terms with compensation, never differences. The relative accuracy
// of a tail is thus about 8 N roundoffs (3e-14 at N = 30) down to the smallest normal double
// (about 1e-308); tails that deep become subnormal and lose relative digits.
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <queue>
#include <unordered_map>

#include "numeric/large_blocks.h"
#include "perm/permutation.h"
#include "perm/tail_queries.h"

namespace sptrend {

using perm_detail::CompensatedSum;
using perm_detail::Side;
using perm_detail::TailQueries;

namespace {

constexpr double bytes_per_state = 2.0 * sizeof(double);  // the partial sum and its probability
constexpr double bytes_per_count_vector = 256.0;          // the node, its counts, its index entry
constexpr double bytes_per_source = 24.0;                 // a (parent, shift, factor) of a transition
constexpr double unbounded = 1e300;
// The rounding of the large buffers to huge pages (eight arrays of up to 2 MiB) and small tables.
constexpr double fixed_bytes = 32.0 * 1024 * 1024;

// The sorted scores of one vector and their blocks of equal values.
struct SortedScores {
    std::vector<double> value;         // ascending
    std::vector<double> prefix_sum;    // prefix_sum[i] = value[0] + ... + value[i - 1]
    std::vector<int32_t> block_start;  // first position of each block, then N
};

SortedScores sort_scores(std::span<const double> score) {
    SortedScores sorted;
    sorted.value.assign(score.begin(), score.end());
    std::sort(sorted.value.begin(), sorted.value.end());
    sorted.prefix_sum.assign(sorted.value.size() + 1, 0.0);
    for (size_t i = 0; i < sorted.value.size(); ++i) sorted.prefix_sum[i + 1] = sorted.prefix_sum[i] + sorted.value[i];
    for (size_t i = 0; i < sorted.value.size(); ++i) {
        // Exact equality: only identical scores form a block, whose splits then give identical sums.
        if (i == 0 || sorted.value[i] != sorted.value[i - 1]) sorted.block_start.push_back(static_cast<int32_t>(i));
    }
    sorted.block_start.push_back(static_cast<int32_t>(sorted.value.size()));
    return sorted;
}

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

StageBounds stage_bounds(const SortedScores& sorted, int32_t G) {
    const size_t blocks = sorted.block_start.size() - 1;
    StageBounds bounds;
    bounds.forward_states.assign(blocks + 1, 1.0);
    bounds.forward_nodes.assign(blocks + 1, 1.0);
    bounds.backward_states.assign(blocks + 1, 1.0);
    bounds.backward_nodes.assign(blocks + 1, 1.0);
    bounds.forward_sources.assign(blocks + 1, 0.0);
    bounds.backward_sources.assign(blocks + 1, 0.0);
    const double groups_less_one = static_cast<double>(G - 1);
    for (size_t k = 0; k < blocks; ++k) {
        const double size = static_cast<double>(sorted.block_start[k + 1] - sorted.block_start[k]);
        const double splits = capped_binomial(size + groups_less_one, groups_less_one);
        bounds.forward_states[k + 1] = capped_product(bounds.forward_states[k], splits);
        const double seen = static_cast<double>(sorted.block_start[k + 1]);
        bounds.forward_nodes[k + 1] =
            std::min(bounds.forward_states[k + 1], capped_binomial(seen + groups_less_one, groups_less_one));
        bounds.forward_sources[k + 1] =
            std::min(bounds.forward_states[k + 1], capped_product(bounds.forward_nodes[k], splits));
        const size_t last = blocks - 1 - k;
        const double last_size = static_cast<double>(sorted.block_start[last + 1] - sorted.block_start[last]);
        const double last_splits = capped_binomial(last_size + groups_less_one, groups_less_one);
        bounds.backward_states[k + 1] = capped_product(bounds.backward_states[k], last_splits);
        const double seen_from_end = static_cast<double>(sorted.block_start[blocks] - sorted.block_start[last]);
        bounds.backward_nodes[k + 1] =
            std::min(bounds.backward_states[k + 1], capped_binomial(seen_from_end + groups_less_one, groups_less_one));
        bounds.backward_sources[k + 1] =
            std::min(bounds.backward_states[k + 1], capped_product(bounds.backward_nodes[k], last_splits));
    }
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

// An array of doubles for state lists. Large arrays are aligned to 2 MiB and marked for huge
// pages: the lists are written once, front to back, and with 4 KiB pages the first touch of
// each page (a page fault) costs about as much as the merge that fills it.
struct StateArray {
    struct Release {
        void operator()(double* data) const { std::free(data); }
    };
    static std::unique_ptr<double[], Release> allocate(size_t size) {
        constexpr size_t huge_page = huge_page_bytes;
        const size_t bytes = std::max<size_t>(size * sizeof(double), 1);
        if (bytes < huge_page) return std::unique_ptr<double[], Release>(static_cast<double*>(std::malloc(bytes)));
        const size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* data = std::aligned_alloc(huge_page, rounded);
        if (data != nullptr) madvise(data, rounded, MADV_HUGEPAGE);
        return std::unique_ptr<double[], Release>(static_cast<double*>(data));
    }
};

// Room for the states of one stage, kept from stage to stage.
struct StateBuffer {
    std::unique_ptr<double[], StateArray::Release> value, weight;
    size_t capacity = 0;
    void reserve(size_t size) {
        if (size <= capacity) return;
        value.reset();
        weight.reset();
        value = StateArray::allocate(size);
        weight = StateArray::allocate(size);
        if (!value || !weight) throw std::bad_alloc();
        capacity = size;
    }
};

// A count vector of a stage and its states, ascending in sum, at [offset, offset + size) of
// the stage's buffer.
struct Node {
    uint64_t code = 0;  // sum_g m_g stride_g
    std::vector<int32_t> count;
    size_t offset = 0;
    size_t size = 0;
    std::array<double, 4> pruned{};  // the mass of the states that left here, per tail event
};

struct Stage {
    std::vector<Node> nodes;  // ascending in code
    StateBuffer buffer;
    const double* value(const Node& node) const { return buffer.value.get() + node.offset; }
    const double* weight(const Node& node) const { return buffer.weight.get() + node.offset; }
};

// A sorted list of states entering a merge: sums value[i] + shift with probabilities
// weight[i] * factor. A source of a new count vector is a list of the previous stage, shifted by
// the block's contribution and weighed by the probability of the block's split.
struct Run {
    const double* value;
    const double* weight;
    size_t size;
    double shift;
    double factor;
};

// P(a block of `draws` observations splits as `split`), drawn without replacement from
// `available` per group (summing to the whole). Taken group by group, each partial product is
// itself the probability of a count event, so it stays in (0, 1] and cannot overflow.
double split_probability(std::span<const int32_t> available, std::span<const int32_t> split) {
    double total = 0.0;
    for (int32_t a : available) total += a;
    double probability = 1.0;
    double drawn = 0.0;
    for (size_t g = 0; g < split.size(); ++g) {
        for (int32_t i = 1; i <= split[g]; ++i) {
            probability *= (drawn + i) * (available[g] - i + 1) / (i * (total - drawn - i + 1));
        }
        drawn += split[g];
    }
    return probability;
}

// Calls visit(split) for every split of `size` over the groups with split_g <= room_g.
template <typename Visit>
void for_each_split(int32_t size, std::span<const int32_t> room, std::vector<int32_t>& split, size_t g, Visit& visit) {
    if (g + 1 == room.size()) {
        if (size <= room[g]) {
            split[g] = size;
            visit(split);
        }
        return;
    }
    const int32_t most = std::min(size, room[g]);
    for (int32_t j = 0; j <= most; ++j) {
        split[g] = j;
        for_each_split(size - j, room, split, g + 1, visit);
    }
}

// The bounds of sum c_g a_i over the last observations in sorted order when group g
// takes room_g of them: the largest pairs the largest scores with the largest coefficients.
struct RestRange {
    double low;
    double high;
};

struct Problem {
    const SortedScores* sorted;
    std::span<const int32_t> group_size;
    std::span<const double> coefficient;
    std::vector<size_t> by_coefficient;  // groups by descending coefficient
    std::vector<uint64_t> stride;
    double merge_tolerance;
    const TailQueries* queries;
    int32_t N;
    int32_t G;
};

// The rest is always the top of the sorted scores, since the forward recursion takes them in order.
RestRange rest_range(const Problem& problem, std::span<const int32_t> room) {
    const auto& prefix = problem.sorted->prefix_sum;
    RestRange range{0.0, 0.0};
    int32_t top = problem.N;
    for (size_t g : problem.by_coefficient) {
        range.high +=
            problem.coefficient[g] * (prefix[static_cast<size_t>(top)] - prefix[static_cast<size_t>(top - room[g])]);
        top -= room[g];
    }
    top = problem.N;
    for (auto it = problem.by_coefficient.rbegin(); it != problem.by_coefficient.rend(); ++it) {
        const size_t g = *it;
        range.low +=
            problem.coefficient[g] * (prefix[static_cast<size_t>(top)] - prefix[static_cast<size_t>(top - room[g])]);
        top -= room[g];
    }
    return range;
}

// Merges two sorted runs into `value`, `weight` (which hold room for both). The choice of the
// next state is made without branches: which run holds it is unpredictable.
size_t merge_two(const Run& a, const Run& b, double* value, double* weight) {
    // Copied out of the runs: the stores to the doubles of the output could otherwise alias them.
    const double* const a_value = a.value;
    const double* const a_weight = a.weight;
    const double* const b_value = b.value;
    const double* const b_weight = b.weight;
    const size_t a_size = a.size, b_size = b.size;
    const double a_shift = a.shift, a_factor = a.factor, b_shift = b.shift, b_factor = b.factor;
    size_t i = 0, j = 0, k = 0;
    while (i < a_size && j < b_size) {
        const double va = a_value[i] + a_shift;
        const double vb = b_value[j] + b_shift;
        const bool take_a = va <= vb;
        const double wa = a_weight[i] * a_factor;
        const double wb = b_weight[j] * b_factor;
        value[k] = take_a ? va : vb;
        weight[k] = take_a ? wa : wb;
        ++k;
        i += take_a;
        j += !take_a;
    }
    for (; i < a_size; ++i, ++k) {
        value[k] = a_value[i] + a_shift;
        weight[k] = a_weight[i] * a_factor;
    }
    for (; j < b_size; ++j, ++k) {
        value[k] = b_value[j] + b_shift;
        weight[k] = b_weight[j] * b_factor;
    }
    return k;
}

// Merges many runs (the splits of a large tie block) through a heap.
size_t merge_many(const std::vector<Run>& runs, double* value, double* weight) {
    std::vector<size_t> position(runs.size(), 0);
    using Entry = std::pair<double, size_t>;  // (shifted sum, run), smallest first
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    for (size_t k = 0; k < runs.size(); ++k) {
        if (runs[k].size > 0) heap.push({runs[k].value[0] + runs[k].shift, k});
    }
    size_t out = 0;
    while (!heap.empty()) {
        const auto [v, k] = heap.top();
        heap.pop();
        value[out] = v;
        weight[out] = runs[k].weight[position[k]] * runs[k].factor;
        ++out;
        if (++position[k] < runs[k].size) heap.push({runs[k].value[position[k]] + runs[k].shift, k});
    }
    return out;
}

// Merges the runs into one ascending list at `value`, `weight` (room for all their states), then
// adds together the weights of sums within the merge tolerance of the first sum of their run of
// near-equal sums, which stands for them. Returns the states kept.
size_t merge_runs(const std::vector<Run>& runs, double merge_tolerance, double* value, double* weight) {
    size_t size = 0;
    if (runs.size() <= 8) {
        // A few runs (one per group for an untied score), merged two at a time inside the room
        // of the result: the merge of runs 0..k-1 lies at the end, behind room for the sizes of
        // runs k.., so the merge with run k, written from the front, never overtakes what it
        // has still to read.
        size_t behind = 0;
        for (size_t k = 1; k < runs.size(); ++k) behind += runs[k].size;
        const Run first = runs[0];
        for (size_t i = 0; i < first.size; ++i) {
            value[behind + i] = first.value[i] + first.shift;
            weight[behind + i] = first.weight[i] * first.factor;
        }
        size = first.size;
        for (size_t k = 1; k < runs.size(); ++k) {
            const Run merged{value + behind, weight + behind, size, 0.0, 1.0};
            behind -= runs[k].size;
            size = merge_two(merged, runs[k], value + behind, weight + behind);
        }
    } else {
        size = merge_many(runs, value, weight);
    }
    size_t kept = 0;
    double run_first = 0.0;
    for (size_t i = 0; i < size; ++i) {
        if (kept > 0 && value[i] <= run_first + merge_tolerance) {
            weight[kept - 1] += weight[i];
        } else {
            value[kept] = value[i];
            weight[kept] = weight[i];
            run_first = value[i];
            ++kept;
        }
    }
    return kept;
}

// Moves the states whose completions, with the rest in [low, high], are each certainly inside or
// certainly outside every tail event into the node's pruned masses; the margin covers rounding.
// Returns the states kept.
size_t prune_states(const TailQueries& queries, RestRange rest, double margin, double* value, double* weight,
                    size_t size, std::array<double, 4>& pruned) {
    std::array<CompensatedSum, 4> mass{};
    size_t kept = 0;
    for (size_t i = 0; i < size; ++i) {
        const double low = value[i] + rest.low;
        const double high = value[i] + rest.high;
        bool decided = true;
        std::array<bool, 4> inside{};
        for (int q = 0; q < queries.count; ++q) {
            const perm_detail::TailQuery& query = queries.query[static_cast<size_t>(q)];
            const bool upper = query.side == Side::at_least || query.side == Side::above;
            if (low > query.threshold + margin) {
                inside[static_cast<size_t>(q)] = upper;
            } else if (high < query.threshold - margin) {
                inside[static_cast<size_t>(q)] = !upper;
            } else {
                decided = false;
                break;
            }
        }
        if (decided) {
            for (int q = 0; q < queries.count; ++q) {
                if (inside[static_cast<size_t>(q)]) mass[static_cast<size_t>(q)].add(weight[i]);
            }
        } else {
            value[kept] = value[i];
            weight[kept] = weight[i];
            ++kept;
        }
    }
    for (size_t q = 0; q < 4; ++q) pruned[q] = mass[q].value();
    return kept;
}

enum class Way { forward, backward };

// The next stage: block `block` joins the forward prefix or the backward suffix. `next` keeps
// its buffer from earlier use.
void next_stage(const Problem& problem, const Stage& stage, size_t block, Way way, tbb::task_arena& arena,
                Stage& next) {
    const SortedScores& sorted = *problem.sorted;
    const int32_t size = sorted.block_start[block + 1] - sorted.block_start[block];
    const double x = sorted.value[static_cast<size_t>(sorted.block_start[block])];
    const size_t G = static_cast<size_t>(problem.G);

    std::unordered_map<uint64_t, size_t> index;
    next.nodes.clear();
    std::vector<std::vector<Run>> runs;
    std::vector<int32_t> room(G), split(G), child(G), available(G);
    for (const Node& parent : stage.nodes) {
        for (size_t g = 0; g < G; ++g) room[g] = problem.group_size[g] - parent.count[g];
        auto visit = [&](const std::vector<int32_t>& j) {
            uint64_t code = parent.code;
            double step = 0.0;
            for (size_t g = 0; g < G; ++g) {
                child[g] = parent.count[g] + j[g];
                code += static_cast<uint64_t>(j[g]) * problem.stride[g];
                step += static_cast<double>(j[g]) * problem.coefficient[g];
            }
            // Forward: the block is drawn from what the prefix left; backward: given the counts of
            // the block with the suffix, the block's split is drawn from those counts.
            for (size_t g = 0; g < G; ++g) available[g] = way == Way::forward ? room[g] : child[g];
            const double factor = split_probability(available, j);
            auto [it, inserted] = index.try_emplace(code, next.nodes.size());
            if (inserted) {
                Node node;
                node.code = code;
                node.count = child;
                next.nodes.push_back(std::move(node));
                runs.emplace_back();
            }
            runs[it->second].push_back({stage.value(parent), stage.weight(parent), parent.size, x * step, factor});
        };
        for_each_split(size, room, split, 0, visit);
    }
    // Each count vector gets room for all its source states, in the order of the codes.
    std::vector<size_t> order(next.nodes.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return next.nodes[a].code < next.nodes[b].code; });
    size_t offset = 0;
    for (size_t k : order) {
        next.nodes[k].offset = offset;
        for (const Run& run : runs[k]) offset += run.size;
    }
    next.buffer.reserve(offset);

    const bool prune = way == Way::forward;
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, next.nodes.size()),
                          [&](const tbb::blocked_range<size_t>& range) {
                              std::vector<int32_t> rest_room(G);
                              for (size_t k = range.begin(); k != range.end(); ++k) {
                                  Node& node = next.nodes[k];
                                  double* value = next.buffer.value.get() + node.offset;
                                  double* weight = next.buffer.weight.get() + node.offset;
                                  node.size = merge_runs(runs[k], problem.merge_tolerance, value, weight);
                                  if (prune) {
                                      for (size_t g = 0; g < G; ++g)
                                          rest_room[g] = problem.group_size[g] - node.count[g];
                                      const RestRange rest = rest_range(problem, rest_room);
                                      node.size = prune_states(*problem.queries, rest, problem.queries->tolerance,
                                                               value, weight, node.size, node.pruned);
                                  }
                              }
                          });
    });
    std::sort(next.nodes.begin(), next.nodes.end(), [](const Node& a, const Node& b) { return a.code < b.code; });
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

PermutationTail exact_tail(const PermutationInput& input, std::span<const double> score, Direction direction,
                           tbb::task_arena& arena, Workspace& workspace) {
    const SortedScores sorted = sort_scores(score);
    const TailQueries queries = perm_detail::make_tail_queries(input, score, direction);
    Problem problem;
    problem.sorted = &sorted;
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

    const size_t blocks = sorted.block_start.size() - 1;
    const size_t split = best_split(stage_bounds(sorted, problem.G)).first;

    auto start_stage = [&](Stage& stage) {
        Node start;
        start.count.assign(G, 0);
        start.size = 1;
        stage.nodes = {start};
        stage.buffer.reserve(1);
        stage.buffer.value[0] = 0.0;
        stage.buffer.weight[0] = 1.0;
    };
    std::array<CompensatedSum, 4> total{};

    // The forward stage that ends up holding the middle stays while the backward ones are built.
    Stage* forward_stages = workspace.forward.data();
    start_stage(forward_stages[0]);
    size_t current = 0;
    for (size_t block = 0; block < split; ++block) {
        next_stage(problem, forward_stages[current], block, Way::forward, arena, forward_stages[1 - current]);
        current = 1 - current;
        for (const Node& node : forward_stages[current].nodes) {
            for (size_t q = 0; q < 4; ++q) total[q].add(node.pruned[q]);
        }
    }
    const Stage& forward = forward_stages[current];
    Stage* backward_stages = workspace.backward.data();
    start_stage(backward_stages[0]);
    size_t backward_current = 0;
    for (size_t block = blocks; block-- > split;) {
        next_stage(problem, backward_stages[backward_current], block, Way::backward, arena,
                   backward_stages[1 - backward_current]);
        backward_current = 1 - backward_current;
    }
    const Stage& backward = backward_stages[backward_current];
    // The cumulative sums of the backward weights, node by node at the nodes' offsets, in the
    // buffer of the backward stage before, which is free now.
    size_t backward_states = 0;
    for (const Node& node : backward.nodes) backward_states = std::max(backward_states, node.offset + node.size);
    StateBuffer& cumulative = backward_stages[1 - backward_current].buffer;
    cumulative.reserve(backward_states);

    uint64_t full_code = 0;
    for (size_t g = 0; g < G; ++g) full_code += static_cast<uint64_t>(input.group_size[g]) * problem.stride[g];
    std::vector<std::array<double, 4>> meeting(forward.nodes.size());
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, forward.nodes.size()), [&](const tbb::blocked_range<size_t>& range) {
                for (size_t k = range.begin(); k != range.end(); ++k) {
                    meeting[k] = {0.0, 0.0, 0.0, 0.0};
                    const Node& f = forward.nodes[k];
                    const uint64_t code = full_code - f.code;
                    auto it = std::lower_bound(backward.nodes.begin(), backward.nodes.end(), code,
                                               [](const Node& node, uint64_t c) { return node.code < c; });
                    if (it == backward.nodes.end() || it->code != code || f.size == 0) continue;
                    const Node& b = *it;
                    const size_t nb = b.size;
                    const double* wb = backward.weight(b);
                    // Each backward node meets one forward node, so its room is this task's alone.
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
                    // One sweep for the upper events and one for the lower; an event equal to an
                    // earlier one (the two-sided tail on the side of U) is not swept again.
                    std::array<double, 4> masses{};
                    for (bool upper : {true, false}) {
                        std::array<perm_detail::TailQuery, 4> swept{};
                        std::array<size_t, 4> slot{};
                        size_t count = 0;
                        for (size_t q = 0; q < static_cast<size_t>(queries.count); ++q) {
                            const auto& query = queries.query[q];
                            const bool is_upper = query.side == Side::at_least || query.side == Side::above;
                            if (is_upper != upper) continue;
                            size_t s = 0;
                            while (s < count && (swept[s].side != query.side || swept[s].threshold != query.threshold))
                                ++s;
                            if (s == count) swept[count++] = query;
                            slot[q] = s;
                        }
                        if (count == 0) continue;
                        std::array<double, 4> result{};
                        const std::span<const perm_detail::TailQuery> events(swept.data(), count);
                        if (upper) {
                            meeting_masses<true>(events, forward.value(f), forward.weight(f), f.size, backward.value(b),
                                                 nb, below_sum, above_sum, result);
                        } else {
                            meeting_masses<false>(events, forward.value(f), forward.weight(f), f.size,
                                                  backward.value(b), nb, below_sum, above_sum, result);
                        }
                        for (size_t q = 0; q < static_cast<size_t>(queries.count); ++q) {
                            const auto& query = queries.query[q];
                            const bool is_upper = query.side == Side::at_least || query.side == Side::above;
                            if (is_upper == upper) masses[q] = result[slot[q]];
                        }
                    }
                    meeting[k] = masses;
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
    const int32_t G = static_cast<int32_t>(input.group_size.size());
    for (const auto& score : scores) {
        const SplitCost cost = best_split(stage_bounds(sort_scores(score), G)).second;
        work.states = std::min(work.states + cost.states, unbounded);
        work.peak_bytes = std::max(work.peak_bytes, cost.peak_bytes);
    }
    return work;
}

bool exact_fits(const ExactWork& work, double memory_budget) { return work.peak_bytes <= memory_budget; }

// About 5e7 states a second on one core (bench_permutation shows the rate).
bool exact_is_quick(const ExactWork& work) {
    return exact_fits(work, default_exact_memory_budget) && work.states <= 1.5e8;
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
    std::vector<int32_t> ties;
    for (size_t v = 0; v < scores.size(); ++v) {
        // The buffers fit the stages of one tie pattern; another pattern starts afresh, so that
        // the memory stays within the estimate of each vector.
        std::vector<int32_t> vector_ties = sort_scores(scores[v]).block_start;
        if (vector_ties != ties) workspace = Workspace{};
        ties = std::move(vector_ties);
        tails.push_back(exact_tail(input, scores[v], direction[v], arena, workspace));
    }
    return tails;
}

}  // namespace sptrend
