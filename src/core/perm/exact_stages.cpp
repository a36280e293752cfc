#include "perm/exact_stages.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <queue>
#include <unordered_map>

#include "model/compensated_sum.h"

namespace sptrend::perm_detail {

SortedScores sort_scores(std::span<const double> score, const Strata& strata) {
    SortedScores sorted;
    sorted.value.assign(score.begin(), score.end());
    sorted.prefix_sum.assign(sorted.value.size() + strata.count(), 0.0);
    for (size_t s = 0; s < strata.count(); ++s) {
        const size_t first = static_cast<size_t>(strata.start[s]);
        const size_t end = static_cast<size_t>(strata.start[s + 1]);
        std::sort(sorted.value.begin() + static_cast<ptrdiff_t>(first),
                  sorted.value.begin() + static_cast<ptrdiff_t>(end));
        double* prefix = sorted.prefix_sum.data() + first + s;
        for (size_t i = first; i < end; ++i) prefix[i - first + 1] = prefix[i - first] + sorted.value[i];
        for (size_t i = first; i < end; ++i) {
            // Exact equality: only identical scores form a block, whose splits then give identical sums.
            if (i == first || sorted.value[i] != sorted.value[i - 1]) {
                sorted.block_start.push_back(static_cast<int32_t>(i));
                sorted.block_stratum.push_back(static_cast<int32_t>(s));
            }
        }
    }
    sorted.block_start.push_back(static_cast<int32_t>(sorted.value.size()));
    return sorted;
}

RestRange rest_range(const Problem& problem, size_t stratum, std::span<const int32_t> room) {
    const double* prefix = problem.sorted->prefix_sum.data() + problem.strata->start[stratum] + stratum;
    RestRange range{0.0, 0.0};
    const int32_t rows = problem.strata->rows(stratum);
    int32_t top = rows;
    for (size_t g : problem.by_coefficient) {
        range.high += problem.coefficient[g] * (prefix[top] - prefix[top - room[g]]);
        top -= room[g];
    }
    top = rows;
    for (auto it = problem.by_coefficient.rbegin(); it != problem.by_coefficient.rend(); ++it) {
        const size_t g = *it;
        range.low += problem.coefficient[g] * (prefix[top] - prefix[top - room[g]]);
        top -= room[g];
    }
    if (stratum + 1 < problem.strata->count()) {
        range.low += problem.later[stratum].low;
        range.high += problem.later[stratum].high;
    }
    return range;
}

namespace {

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

// True when block `block` completes its stratum (its one count vector is then the stratum's
// counts) and another stratum follows in the direction `way`.
bool completes_stratum(const SortedScores& sorted, size_t block, Way way) {
    const size_t blocks = sorted.block_start.size() - 1;
    const int32_t stratum = sorted.block_stratum[block];
    return way == Way::forward ? block + 1 < blocks && sorted.block_stratum[block + 1] != stratum
                               : block > 0 && sorted.block_stratum[block - 1] != stratum;
}

// The counts start again from zero for the next stratum; the sums carry on.
void restart_counts(Stage& stage) {
    for (Node& node : stage.nodes) {
        node.code = 0;
        std::fill(node.count.begin(), node.count.end(), 0);
    }
}

}  // namespace

void next_stage(const Problem& problem, const Stage& stage, size_t block, Way way, tbb::task_arena& arena,
                Stage& next) {
    const SortedScores& sorted = *problem.sorted;
    const int32_t size = sorted.block_start[block + 1] - sorted.block_start[block];
    const double x = sorted.value[static_cast<size_t>(sorted.block_start[block])];
    const size_t G = static_cast<size_t>(problem.G);
    const size_t stratum = static_cast<size_t>(sorted.block_stratum[block]);
    const std::span<const int32_t> group_size = problem.strata->sizes(stratum);

    std::unordered_map<uint64_t, size_t> index;
    next.nodes.clear();
    std::vector<std::vector<Run>> runs;
    std::vector<int32_t> room(G), split(G), child(G), available(G);
    for (const Node& parent : stage.nodes) {
        for (size_t g = 0; g < G; ++g) room[g] = group_size[g] - parent.count[g];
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
                                      for (size_t g = 0; g < G; ++g) rest_room[g] = group_size[g] - node.count[g];
                                      const RestRange rest = rest_range(problem, stratum, rest_room);
                                      node.size = prune_states(*problem.queries, rest, problem.queries->tolerance,
                                                               value, weight, node.size, node.pruned);
                                  }
                              }
                          });
    });
    std::sort(next.nodes.begin(), next.nodes.end(), [](const Node& a, const Node& b) { return a.code < b.code; });
    if (completes_stratum(*problem.sorted, block, way)) restart_counts(next);
}

}  // namespace sptrend::perm_detail
