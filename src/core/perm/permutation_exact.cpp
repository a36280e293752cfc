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
// of a tail is thus about 8 N roundoffs (1e-14 at N = 30) down to the smallest normal double
// (about 1e-308); tails that deep become subnormal and lose relative digits.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>
#include <unordered_map>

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

// C(n, k) as a double, capped at `unbounded`.
double capped_binomial(double n, double k) {
    double result = 1.0;
    for (double i = 1.0; i <= k; i += 1.0) {
        result = result * (n - k + i) / i;
        if (result > unbounded) return unbounded;
    }
    return result;
}

double capped_product(double a, double b) { return std::min(a * b, unbounded); }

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
    return bounds;
}

double stage_bytes(double states, double nodes) {
    return std::min(states * bytes_per_state + nodes * bytes_per_count_vector, unbounded);
}

// The cost of meeting after the first `split` blocks: the forward stages are held two at a
// time, then the middle forward stage stays while the backward stages are built two at a time.
SplitCost split_cost(const StageBounds& bounds, size_t split) {
    const size_t blocks = bounds.forward_states.size() - 1;
    const size_t backward_blocks = blocks - split;
    SplitCost cost;
    double forward_peak = stage_bytes(bounds.forward_states[0], bounds.forward_nodes[0]);
    for (size_t k = 1; k <= split; ++k) {
        cost.states = std::min(cost.states + bounds.forward_states[k], unbounded);
        forward_peak = std::max(forward_peak, stage_bytes(bounds.forward_states[k - 1], bounds.forward_nodes[k - 1]) +
                                                  stage_bytes(bounds.forward_states[k], bounds.forward_nodes[k]) +
                                                  bounds.forward_sources[k] * bytes_per_source);
    }
    const double middle = stage_bytes(bounds.forward_states[split], bounds.forward_nodes[split]);
    double backward_peak = stage_bytes(bounds.backward_states[0], bounds.backward_nodes[0]);
    for (size_t k = 1; k <= backward_blocks; ++k) {
        cost.states = std::min(cost.states + bounds.backward_states[k], unbounded);
        backward_peak =
            std::max(backward_peak, stage_bytes(bounds.backward_states[k - 1], bounds.backward_nodes[k - 1]) +
                                        stage_bytes(bounds.backward_states[k], bounds.backward_nodes[k]) +
                                        bounds.backward_sources[k] * bytes_per_source);
    }
    cost.peak_bytes = std::min(std::max(forward_peak, middle + backward_peak), unbounded);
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

// The count vectors of a stage, each with its sorted states.
struct Node {
    uint64_t code = 0;  // sum_g m_g stride_g
    std::vector<int32_t> count;
    std::vector<double> value;       // partial sums, ascending
    std::vector<double> weight;      // their probabilities
    std::array<double, 4> pruned{};  // the mass of the states that left here, per tail event
};

using Stage = std::vector<Node>;

// Where a state of a new count vector comes from: a state list of the previous stage, shifted
// by the block's contribution and weighed by the probability of the block's split.
struct Source {
    const Node* parent;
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

// Merges the sources into one ascending list, adding the weights of sums within the merge
// tolerance of the first sum of their run (which stands for the run).
void merge_sources(const std::vector<Source>& sources, double merge_tolerance, std::vector<double>& value,
                   std::vector<double>& weight) {
    value.clear();
    weight.clear();
    double run_first = 0.0;
    auto emit = [&](double v, double w) {
        if (!value.empty() && v <= run_first + merge_tolerance) {
            weight.back() += w;
        } else {
            value.push_back(v);
            weight.push_back(w);
            run_first = v;
        }
    };
    if (sources.size() == 1) {
        const Source& source = sources[0];
        for (size_t i = 0; i < source.parent->value.size(); ++i) {
            emit(source.parent->value[i] + source.shift, source.parent->weight[i] * source.factor);
        }
        return;
    }
    std::vector<size_t> head(sources.size(), 0);
    if (sources.size() <= 8) {
        for (;;) {
            size_t best = sources.size();
            double best_value = 0.0;
            for (size_t k = 0; k < sources.size(); ++k) {
                if (head[k] == sources[k].parent->value.size()) continue;
                const double v = sources[k].parent->value[head[k]] + sources[k].shift;
                if (best == sources.size() || v < best_value) {
                    best = k;
                    best_value = v;
                }
            }
            if (best == sources.size()) return;
            emit(best_value, sources[best].parent->weight[head[best]] * sources[best].factor);
            ++head[best];
        }
    }
    using Entry = std::pair<double, size_t>;  // (shifted sum, source), smallest first
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    for (size_t k = 0; k < sources.size(); ++k) {
        if (!sources[k].parent->value.empty()) heap.push({sources[k].parent->value[0] + sources[k].shift, k});
    }
    while (!heap.empty()) {
        const auto [v, k] = heap.top();
        heap.pop();
        emit(v, sources[k].parent->weight[head[k]] * sources[k].factor);
        if (++head[k] < sources[k].parent->value.size()) {
            heap.push({sources[k].parent->value[head[k]] + sources[k].shift, k});
        }
    }
}

// Moves the states whose completions, with the rest in [low, high], are each certainly inside or
// certainly outside every tail event into the node's pruned masses; the margin covers rounding.
void prune_states(const TailQueries& queries, RestRange rest, double margin, std::vector<double>& value,
                  std::vector<double>& weight, std::array<double, 4>& pruned) {
    std::array<CompensatedSum, 4> mass{};
    size_t kept = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const double low = value[i] + rest.low;
        const double high = value[i] + rest.high;
        bool decided = true;
        std::array<bool, 4> inside{};
        for (int q = 0; q < queries.count; ++q) {
            const double t = queries.query[static_cast<size_t>(q)].threshold;
            const bool upper = queries.query[static_cast<size_t>(q)].side == Side::at_least ||
                               queries.query[static_cast<size_t>(q)].side == Side::above;
            if (low > t + margin) {
                inside[static_cast<size_t>(q)] = upper;
            } else if (high < t - margin) {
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
    value.resize(kept);
    weight.resize(kept);
    for (size_t q = 0; q < 4; ++q) pruned[q] = mass[q].value();
}

enum class Way { forward, backward };

// The next stage: block `block` joins the forward prefix or the backward suffix.
Stage next_stage(const Problem& problem, const Stage& stage, size_t block, Way way, tbb::task_arena& arena) {
    const SortedScores& sorted = *problem.sorted;
    const int32_t size = sorted.block_start[block + 1] - sorted.block_start[block];
    const double x = sorted.value[static_cast<size_t>(sorted.block_start[block])];
    const size_t G = static_cast<size_t>(problem.G);

    std::unordered_map<uint64_t, size_t> index;
    Stage next;
    std::vector<std::vector<Source>> sources;
    std::vector<int32_t> room(G), split(G), child(G), available(G);
    for (const Node& parent : stage) {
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
            auto [it, inserted] = index.try_emplace(code, next.size());
            if (inserted) {
                Node node;
                node.code = code;
                node.count = child;
                next.push_back(std::move(node));
                sources.emplace_back();
            }
            sources[it->second].push_back({&parent, x * step, factor});
        };
        for_each_split(size, room, split, 0, visit);
    }

    const bool prune = way == Way::forward;
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, next.size()), [&](const tbb::blocked_range<size_t>& range) {
            std::vector<int32_t> rest_room(G);
            for (size_t k = range.begin(); k != range.end(); ++k) {
                Node& node = next[k];
                std::vector<double> value, weight;
                merge_sources(sources[k], problem.merge_tolerance, value, weight);
                if (prune) {
                    for (size_t g = 0; g < G; ++g) rest_room[g] = problem.group_size[g] - node.count[g];
                    const RestRange rest = rest_range(problem, rest_room);
                    prune_states(*problem.queries, rest, problem.queries->tolerance, value, weight, node.pruned);
                }
                node.value.assign(value.begin(), value.end());
                node.weight.assign(weight.begin(), weight.end());
            }
        });
    });
    std::sort(next.begin(), next.end(), [](const Node& a, const Node& b) { return a.code < b.code; });
    return next;
}

// The mass of f + b in the tail event over the forward states (f, wf) and backward states (b, wb)
// of one meeting point, by a two-pointer sweep over the two ascending lists.
double meeting_mass(const perm_detail::TailQuery& query, const Node& forward, const Node& backward,
                    const std::vector<double>& below_sum, const std::vector<double>& above_sum) {
    const auto& f = forward.value;
    const auto& b = backward.value;
    CompensatedSum mass;
    const size_t nb = b.size();
    if (query.side == Side::at_least || query.side == Side::above) {
        // above_sum[j] = wb_j + ... + wb_{nb-1}; j falls as f rises.
        size_t j = nb;
        for (size_t i = 0; i < f.size(); ++i) {
            while (j > 0 && perm_detail::in_tail(query, f[i] + b[j - 1])) --j;
            if (j < nb) mass.add(forward.weight[i] * above_sum[j]);
        }
    } else {
        // below_sum[j] = wb_0 + ... + wb_{j-1}; j rises as f falls.
        size_t j = 0;
        for (size_t i = f.size(); i-- > 0;) {
            while (j < nb && perm_detail::in_tail(query, f[i] + b[j])) ++j;
            if (j > 0) mass.add(forward.weight[i] * below_sum[j]);
        }
    }
    return mass.value();
}

PermutationTail exact_tail(const PermutationInput& input, std::span<const double> score, Direction direction,
                           int threads) {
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
    tbb::task_arena arena(std::max(1, threads));

    Node start;
    start.count.assign(G, 0);
    start.value = {0.0};
    start.weight = {1.0};
    std::array<CompensatedSum, 4> total{};

    Stage forward{start};
    for (size_t block = 0; block < split; ++block) {
        forward = next_stage(problem, forward, block, Way::forward, arena);
        for (const Node& node : forward) {
            for (size_t q = 0; q < 4; ++q) total[q].add(node.pruned[q]);
        }
    }
    Stage backward{start};
    for (size_t block = blocks; block-- > split;) backward = next_stage(problem, backward, block, Way::backward, arena);

    uint64_t full_code = 0;
    for (size_t g = 0; g < G; ++g) full_code += static_cast<uint64_t>(input.group_size[g]) * problem.stride[g];
    std::vector<std::array<double, 4>> meeting(forward.size());
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, forward.size()), [&](const tbb::blocked_range<size_t>& range) {
            std::vector<double> below_sum, above_sum;
            for (size_t k = range.begin(); k != range.end(); ++k) {
                meeting[k] = {0.0, 0.0, 0.0, 0.0};
                const Node& f = forward[k];
                const uint64_t code = full_code - f.code;
                auto it = std::lower_bound(backward.begin(), backward.end(), code,
                                           [](const Node& node, uint64_t c) { return node.code < c; });
                if (it == backward.end() || it->code != code || f.value.empty()) continue;
                const Node& b = *it;
                const size_t nb = b.value.size();
                below_sum.assign(nb + 1, 0.0);
                above_sum.assign(nb + 1, 0.0);
                CompensatedSum running;
                for (size_t j = 0; j < nb; ++j) {
                    running.add(b.weight[j]);
                    below_sum[j + 1] = running.value();
                }
                running = CompensatedSum{};
                for (size_t j = nb; j-- > 0;) {
                    running.add(b.weight[j]);
                    above_sum[j] = running.value();
                }
                for (int q = 0; q < queries.count; ++q) {
                    meeting[k][static_cast<size_t>(q)] =
                        meeting_mass(queries.query[static_cast<size_t>(q)], f, b, below_sum, above_sum);
                }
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
    char text[200];
    std::snprintf(text, sizeof text,
                  "the exact permutation distribution needs up to %.3g bytes (%.3g states), more than the budget of "
                  "%.3g bytes",
                  work.peak_bytes, work.states, memory_budget);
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
    for (size_t v = 0; v < scores.size(); ++v)
        tails.push_back(exact_tail(input, scores[v], direction[v], options.threads));
    return tails;
}

}  // namespace sptrend
