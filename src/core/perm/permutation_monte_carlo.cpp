// Monte Carlo tails of the trend statistic from random arrangements of the group labels.
//
// The B arrangements are cut into blocks of a fixed size; block k draws from its own generator,
// seeded from the seed and k alone, and starts from the same position list, so each
// arrangement is fixed by (seed, k) whichever thread runs it. The counts are integers, summed
// per block and the blocks' counts added round by round (a fixed number of blocks at a time,
// so the memory does not grow with B), so the result is the same for every thread count.
//
// When the blocks are fewer than the threads (a small B), the blocks run one after the other
// and the sum of each arrangement is split over the threads in chunks of a fixed size, added
// in chunk order; the sequential path adds its chunks in the same order, so U' and the counts
// are the same on either path. The arrangements are still drawn by the block's one generator.
//
// An arrangement is drawn by a partial Fisher-Yates shuffle: the N - n_L positions that do not
// go to the largest group L are a uniform random ordered subset of the positions, and the
// labels of the other groups are laid on them in a fixed order. With c_L the coefficient of L,
//   U' = c_L sum_i a_i + sum over the chosen positions of (c_g - c_L) a_i,
// which is N - n_L random draws and products per arrangement instead of N.
//
// Under strata the labels are shuffled within each stratum: stratum s lays the labels of all
// but its own largest group on a random ordered subset of its rows, so U' is the sum of the
// strata's parts, sum_s N_s - n_{s,L_s} draws. The chosen positions of all strata lie in one
// list, each with the slot it shuffles into and the rows left to draw from, so an arrangement
// is one pass over that list whatever the number of strata.
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "perm/max_test.h"
#include "perm/permutation.h"
#include "perm/strata.h"
#include "perm/tail_queries.h"

namespace sptrend {

using perm_detail::TailQueries;

namespace {

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// xoshiro256**, seeded through SplitMix64 from the run's seed and the block number.
class BlockGenerator {
public:
    BlockGenerator(uint64_t seed, uint64_t block) {
        uint64_t mix = seed;
        uint64_t state = splitmix64(mix) ^ (block * 0xD1B54A32D192ED03ULL);
        for (auto& word : state_) word = splitmix64(state);
    }
    uint64_t next() {
        const uint64_t result = rotate(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotate(state_[3], 45);
        return result;
    }
    // Uniform on 0..range-1 (Lemire's multiply-and-reject, without bias).
    uint64_t below(uint64_t range) {
        unsigned __int128 product = static_cast<unsigned __int128>(next()) * range;
        uint64_t low = static_cast<uint64_t>(product);
        if (low < range) {
            const uint64_t threshold = (0 - range) % range;
            while (low < threshold) {
                product = static_cast<unsigned __int128>(next()) * range;
                low = static_cast<uint64_t>(product);
            }
        }
        return static_cast<uint64_t>(product >> 64);
    }

private:
    static uint64_t rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t state_[4];
};

// The t-th chosen position under strata: it swaps slot `slot` with one of the `rows` rows from
// there to the end of its stratum.
struct Draw {
    int32_t slot;
    uint32_t rows;
};

struct Layout {
    int32_t N = 0;
    int32_t chosen = 0;         // N - n_L (under strata, the sum over the strata)
    std::vector<double> step;   // c_g - c_L of the t-th chosen position's label
    std::vector<Draw> draw;     // under strata, each chosen position's draw (empty without)
    std::vector<double> score;  // a_v(i) at [i * V + v]
    std::vector<double> base;   // c_L sum_i a_v(i) (under strata, summed over the strata)
    std::vector<TailQueries> queries;
    perm_detail::Strata strata;
    std::vector<size_t> largest;  // L_s, the largest group of each stratum
    // The events of a JointTwoSided by vector of this run (none when it is not counted here).
    std::vector<std::pair<int, perm_detail::JointEvent>> joint;
};

// The counts of one block: three per vector and one for the joint event, after them.
constexpr size_t counts_per_run(size_t vectors) { return 3 * vectors + 1; }

// Draws the t-th chosen position of an arrangement (a step of the partial Fisher-Yates shuffle of
// its stratum) and returns the row it lands on.
template <bool Stratified>
inline size_t draw_position(const Layout& layout, BlockGenerator& generator, std::vector<int32_t>& position, size_t t,
                            size_t N) {
    if constexpr (Stratified) {
        const Draw draw = layout.draw[t];
        const size_t slot = static_cast<size_t>(draw.slot);
        const size_t pick = slot + static_cast<size_t>(generator.below(draw.rows));
        std::swap(position[slot], position[pick]);
        return static_cast<size_t>(position[slot]);
    } else {
        const size_t pick = t + static_cast<size_t>(generator.below(N - t));
        std::swap(position[t], position[pick]);
        return static_cast<size_t>(position[t]);
    }
}

// The chosen positions of an arrangement are summed in chunks of this many, the chunks' parts
// added in order: the unit the work of one arrangement is split into when the blocks are
// fewer than the threads, and the same order when it is not, so U' does not depend on it.
constexpr size_t positions_per_chunk = 16384;

// The split path draws this many positions (arrangements x chosen) ahead: 32 MiB of them.
constexpr int64_t positions_per_batch = int64_t{1} << 23;

// Adds the tail events of the arrangement whose sums (without the base) are `sum`.
void count_tails(const Layout& layout, int count, const double* sum, int64_t* local) {
    for (int v = 0; v < count; ++v) {
        const double value = layout.base[static_cast<size_t>(v)] + sum[v];
        const TailQueries& q = layout.queries[static_cast<size_t>(v)];
        int64_t* c = local + static_cast<ptrdiff_t>(3) * v;
        c[0] += perm_detail::in_tail(q.query[0], value);
        c[1] += perm_detail::in_tail(q.query[1], value);
        if (q.count == 4) c[2] += perm_detail::in_tail(q.query[2], value) || perm_detail::in_tail(q.query[3], value);
    }
    if (layout.joint.empty()) return;
    int reached = 0;
    for (const auto& [v, event] : layout.joint)
        reached |= static_cast<int>(perm_detail::in_joint(event, layout.base[static_cast<size_t>(v)] + sum[v]));
    local[static_cast<ptrdiff_t>(3) * count] += reached;
}

// Counts per score vector: [0] at least as extreme, [1] more extreme, [2] two-sided.
template <int V, bool Stratified>
void run_block(const Layout& layout, int vectors, uint64_t seed, uint64_t block, int64_t arrangements,
               std::vector<int32_t>& position, int64_t* counts) {
    const int count = V > 0 ? V : vectors;
    const size_t N = static_cast<size_t>(layout.N);
    for (size_t i = 0; i < N; ++i) position[i] = static_cast<int32_t>(i);
    BlockGenerator generator(seed, block);
    // Counted here and stored once: the blocks' counts lie side by side, and stores per
    // arrangement would make the threads share their cache lines.
    int64_t local[8 * 3 + 1] = {};
    double sum[8];
    const size_t chosen = static_cast<size_t>(layout.chosen);
    for (int64_t r = 0; r < arrangements; ++r) {
        for (int v = 0; v < count; ++v) sum[v] = 0.0;
        // Summed chunk by chunk, as the split path sums them, so both give the same U'.
        for (size_t first = 0; first < chosen; first += positions_per_chunk) {
            double part[8] = {};
            const size_t end = std::min(chosen, first + positions_per_chunk);
            for (size_t t = first; t < end; ++t) {
                const size_t row = draw_position<Stratified>(layout, generator, position, t, N);
                const double step = layout.step[t];
                const double* a = &layout.score[row * static_cast<size_t>(count)];
                for (int v = 0; v < count; ++v) part[v] += step * a[v];
            }
            for (int v = 0; v < count; ++v) sum[v] += part[v];
        }
        count_tails(layout, count, sum, local);
    }
    for (int k = 0; k <= 3 * count; ++k) counts[k] = local[k];
}

// The part of chunk `chunk` of one drawn arrangement (its chosen positions in `drawn`).
template <int V>
void chunk_part(const Layout& layout, int vectors, const int32_t* drawn, size_t chunk, double* part) {
    const int count = V > 0 ? V : vectors;
    const size_t first = chunk * positions_per_chunk;
    const size_t end = std::min(static_cast<size_t>(layout.chosen), first + positions_per_chunk);
    double local[8] = {};
    for (size_t t = first; t < end; ++t) {
        const double step = layout.step[t];
        const double* a = &layout.score[static_cast<size_t>(drawn[t]) * static_cast<size_t>(count)];
        for (int v = 0; v < count; ++v) local[v] += step * a[v];
    }
    for (int v = 0; v < count; ++v) part[v] = local[v];
}

void chunk_part_for(const Layout& layout, int vectors, const int32_t* drawn, size_t chunk, double* part) {
    switch (vectors) {
        case 1:
            return chunk_part<1>(layout, vectors, drawn, chunk, part);
        case 2:
            return chunk_part<2>(layout, vectors, drawn, chunk, part);
        case 5:
            return chunk_part<5>(layout, vectors, drawn, chunk, part);
        default:
            return chunk_part<0>(layout, vectors, drawn, chunk, part);
    }
}

// Draws `arrangements` arrangements in a row from the generator, each one's chosen positions
// copied to `drawn` (chosen values apiece).
template <bool Stratified>
void draw_arrangements(const Layout& layout, BlockGenerator& generator, std::vector<int32_t>& position,
                       int64_t arrangements, std::vector<int32_t>& drawn) {
    const size_t N = static_cast<size_t>(layout.N);
    const size_t chosen = static_cast<size_t>(layout.chosen);
    for (int64_t r = 0; r < arrangements; ++r) {
        int32_t* out = &drawn[static_cast<size_t>(r) * chosen];
        for (size_t t = 0; t < chosen; ++t) {
            out[t] = static_cast<int32_t>(draw_position<Stratified>(layout, generator, position, t, N));
        }
    }
}

// One block with the work of each arrangement split over the arena's threads: the calling
// thread draws the arrangements of the next batch from the block's one generator while the
// others sum the chunks of the current one; the chunks' parts are added in chunk order, so U'
// is the one run_block finds, for every thread count.
void run_block_split(const Layout& layout, int vectors, uint64_t seed, uint64_t block, int64_t arrangements,
                     std::vector<int32_t>& position, int64_t* counts) {
    const size_t N = static_cast<size_t>(layout.N);
    const size_t chosen = static_cast<size_t>(layout.chosen);
    const size_t chunks = (chosen + positions_per_chunk - 1) / positions_per_chunk;
    const size_t V = static_cast<size_t>(vectors);
    for (size_t i = 0; i < N; ++i) position[i] = static_cast<int32_t>(i);
    BlockGenerator generator(seed, block);
    const int64_t batch = std::max<int64_t>(1, std::min<int64_t>(arrangements, positions_per_batch / chosen));
    std::vector<int32_t> drawn[2] = {std::vector<int32_t>(static_cast<size_t>(batch) * chosen),
                                     std::vector<int32_t>(static_cast<size_t>(batch) * chosen)};
    std::vector<double> part(static_cast<size_t>(batch) * chunks * V);
    int64_t local[8 * 3 + 1] = {};
    int64_t size = std::min(batch, arrangements);
    auto draw = [&](int64_t count, std::vector<int32_t>& out) {
        if (layout.draw.empty()) return draw_arrangements<false>(layout, generator, position, count, out);
        draw_arrangements<true>(layout, generator, position, count, out);
    };
    draw(size, drawn[0]);
    for (int64_t done = 0, current = 0; size > 0; current ^= 1) {
        done += size;
        const int64_t next_size = std::min(batch, arrangements - done);
        tbb::task_group group;
        group.run([&] {
            tbb::parallel_for(size_t{0}, static_cast<size_t>(size) * chunks, [&](size_t k) {
                chunk_part_for(layout, vectors, &drawn[current][(k / chunks) * chosen], k % chunks, &part[k * V]);
            });
        });
        if (next_size > 0) draw(next_size, drawn[current ^ 1]);
        group.wait();
        for (int64_t r = 0; r < size; ++r) {
            double sum[8] = {};
            for (size_t c = 0; c < chunks; ++c) {
                for (size_t v = 0; v < V; ++v) sum[v] += part[(static_cast<size_t>(r) * chunks + c) * V + v];
            }
            count_tails(layout, vectors, sum, local);
        }
        size = next_size;
    }
    for (size_t k = 0; k < counts_per_run(V); ++k) counts[k] = local[k];
}

template <bool Stratified>
void run_block_of(const Layout& layout, int vectors, uint64_t seed, uint64_t block, int64_t arrangements,
                  std::vector<int32_t>& position, int64_t* counts) {
    switch (vectors) {
        case 1:
            return run_block<1, Stratified>(layout, vectors, seed, block, arrangements, position, counts);
        case 2:
            return run_block<2, Stratified>(layout, vectors, seed, block, arrangements, position, counts);
        case 3:
            return run_block<3, Stratified>(layout, vectors, seed, block, arrangements, position, counts);
        case 4:
            return run_block<4, Stratified>(layout, vectors, seed, block, arrangements, position, counts);
        case 5:
            return run_block<5, Stratified>(layout, vectors, seed, block, arrangements, position, counts);
        default:
            return run_block<0, Stratified>(layout, vectors, seed, block, arrangements, position, counts);
    }
}

void run_block_for(const Layout& layout, int vectors, uint64_t seed, uint64_t block, int64_t arrangements,
                   std::vector<int32_t>& position, int64_t* counts) {
    if (layout.draw.empty()) return run_block_of<false>(layout, vectors, seed, block, arrangements, position, counts);
    run_block_of<true>(layout, vectors, seed, block, arrangements, position, counts);
}

// The tail of one vector from its counts: at least as extreme, more extreme, and two-sided.
MonteCarloTail tail_of_counts(const TailQueries& q, const int64_t* count, int64_t B, uint64_t seed) {
    const double draws = static_cast<double>(B) + 1.0;
    MonteCarloTail tail;
    tail.statistic = q.statistic;
    tail.B = B;
    tail.seed = seed;
    tail.p = (static_cast<double>(count[0]) + 1.0) / draws;
    // The observed arrangement is one more draw from the same distribution, equal to
    // itself, so it counts once in p and, as a tie, half in the mid-p.
    tail.mid_p = (static_cast<double>(count[1]) + 0.5 * (static_cast<double>(count[0] - count[1]) + 1.0)) / draws;
    tail.p_two_sided = q.two_sided_is_one ? 1.0 : (static_cast<double>(count[2]) + 1.0) / draws;
    const ProportionInterval interval = clopper_pearson(count[0], B, 0.99);
    tail.ci_low = interval.low;
    tail.ci_high = interval.high;
    return tail;
}

// The scores of vectors first.. first + V - 1, row by row, their statistics' part carried by
// the largest group of each stratum, and their tail events.
void lay_out_vectors(const PermutationInput& input, std::span<const std::vector<double>> scores,
                     std::span<const Direction> direction, int first, size_t V, Layout& layout) {
    const size_t N = static_cast<size_t>(layout.N);
    layout.score.assign(N * V, 0.0);
    layout.base.assign(V, 0.0);
    layout.queries.clear();
    for (size_t v = 0; v < V; ++v) {
        const auto& score = scores[static_cast<size_t>(first) + v];
        for (size_t i = 0; i < N; ++i) layout.score[i * V + v] = score[i];
        for (size_t s = 0; s < layout.strata.count(); ++s) {
            double total = 0.0;
            for (int32_t i = layout.strata.start[s]; i < layout.strata.start[s + 1]; ++i)
                total += score[static_cast<size_t>(i)];
            const double part = input.coefficient[layout.largest[s]] * total;
            layout.base[v] = s == 0 ? part : layout.base[v] + part;
        }
        layout.queries.push_back(
            perm_detail::make_tail_queries(input, score, direction[static_cast<size_t>(first) + v]));
    }
}

// Each stratum's largest group and the chosen positions of all strata: the steps c_g - c_L and,
// under strata, where each position draws from. Once per run, so an arrangement does no
// setup per stratum.
void lay_out_strata(const PermutationInput& input, Layout& layout) {
    layout.strata = perm_detail::strata_of(input);
    const size_t G = layout.strata.groups;
    const bool stratified = layout.strata.count() > 1;
    for (size_t s = 0; s < layout.strata.count(); ++s) {
        const auto size = layout.strata.sizes(s);
        size_t largest = 0;
        for (size_t g = 1; g < G; ++g) {
            if (size[g] > size[largest]) largest = g;
        }
        layout.largest.push_back(largest);
        const int32_t start = layout.strata.start[s];
        int32_t k = 0;  // the stratum's chosen positions so far
        for (size_t g = 0; g < G; ++g) {
            if (g == largest) continue;
            for (int32_t j = 0; j < size[g]; ++j, ++k) {
                layout.step.push_back(input.coefficient[g] - input.coefficient[largest]);
                if (stratified) layout.draw.push_back({start + k, static_cast<uint32_t>(layout.strata.rows(s) - k)});
            }
        }
    }
    layout.chosen = static_cast<int32_t>(layout.step.size());
}

// The events of `joint` on the first run's vectors.
void lay_out_joint(const JointTwoSided& joint, Layout& layout) {
    if (joint.vectors.size() != joint.distance.size()) throw std::invalid_argument("a joint event's distances");
    for (size_t k = 0; k < joint.vectors.size(); ++k) {
        const size_t v = joint.vectors[k];
        if (v >= layout.queries.size()) throw std::invalid_argument("a joint event's vector is not in the first run");
        layout.joint.emplace_back(static_cast<int>(v), perm_detail::joint_event(layout.queries[v], joint.distance[k]));
    }
}

// The blocks run in rounds of this many; each round's counts are added to the totals before
// the next starts, so the memory held is that of one round whatever B is. The counts are
// integers, so the totals do not depend on how the rounds are cut either.
constexpr int64_t blocks_per_round = 4096;

// The counts of the B arrangements for the laid-out vectors, three per vector, the blocks run
// on the arena's threads; `report` (on every thread) is told each block that is done.
std::vector<int64_t> count_arrangements(const Layout& layout, int vectors, int64_t B, uint64_t seed,
                                        tbb::task_arena& arena, const std::function<void(int64_t)>& report) {
    const size_t V = static_cast<size_t>(vectors);
    const size_t N = static_cast<size_t>(layout.N);
    const int64_t blocks = B / monte_carlo_block_size + (B % monte_carlo_block_size != 0 ? 1 : 0);
    std::vector<int64_t> totals(counts_per_run(V), 0);
    std::vector<int64_t> round_counts(static_cast<size_t>(std::min(blocks, blocks_per_round)) * counts_per_run(V));
    std::atomic<int64_t> blocks_done{0};
    // Fewer blocks than threads: the blocks one after the other, each split over the threads.
    if (blocks < arena.max_concurrency() && static_cast<size_t>(layout.chosen) > positions_per_chunk) {
        std::vector<int32_t> position(N);
        std::vector<int64_t> counts(counts_per_run(V));
        for (int64_t block = 0; block < blocks; ++block) {
            const int64_t arrangements = std::min(monte_carlo_block_size, B - block * monte_carlo_block_size);
            arena.execute([&] {
                run_block_split(layout, vectors, seed, static_cast<uint64_t>(block), arrangements, position,
                                counts.data());
            });
            for (size_t k = 0; k < counts_per_run(V); ++k) totals[k] += counts[k];
            report(blocks_done.fetch_add(1) + 1);
        }
        return totals;
    }
    for (int64_t round_first = 0; round_first < blocks; round_first += blocks_per_round) {
        const int64_t round_end = std::min(blocks, round_first + blocks_per_round);
        arena.execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<int64_t>(round_first, round_end, 1), [&](const tbb::blocked_range<int64_t>& range) {
                    std::vector<int32_t> position(N);
                    for (int64_t block = range.begin(); block != range.end(); ++block) {
                        const int64_t arrangements =
                            std::min(monte_carlo_block_size, B - block * monte_carlo_block_size);
                        run_block_for(layout, vectors, seed, static_cast<uint64_t>(block), arrangements, position,
                                      &round_counts[static_cast<size_t>(block - round_first) * counts_per_run(V)]);
                        report(blocks_done.fetch_add(1) + 1);
                    }
                });
        });
        for (int64_t block = 0; block < round_end - round_first; ++block) {
            for (size_t k = 0; k < counts_per_run(V); ++k)
                totals[k] += round_counts[static_cast<size_t>(block) * counts_per_run(V) + k];
        }
    }
    return totals;
}

}  // namespace

std::vector<MonteCarloTail> monte_carlo_tails(const PermutationInput& input,
                                              std::span<const std::vector<double>> scores,
                                              std::span<const Direction> direction, int64_t B, uint64_t seed,
                                              int threads, const std::function<void(double)>& progress,
                                              JointTwoSided* joint) {
    const int vectors_total = static_cast<int>(scores.size());
    Layout layout;
    layout.N = static_cast<int32_t>(input.group.size());
    lay_out_strata(input, layout);

    const int64_t blocks = B / monte_carlo_block_size + (B % monte_carlo_block_size != 0 ? 1 : 0);
    tbb::task_arena arena(threads > 0 ? threads : tbb::info::default_concurrency());
    std::vector<MonteCarloTail> tails;
    // Runs at most eight vectors at a time (the accumulators of a block live in registers).
    for (int first = 0; first < vectors_total; first += 8) {
        const int vectors = std::min(8, vectors_total - first);
        lay_out_vectors(input, scores, direction, first, static_cast<size_t>(vectors), layout);
        layout.joint.clear();
        if (joint && first == 0) lay_out_joint(*joint, layout);
        const auto caller = std::this_thread::get_id();
        auto last_report = std::chrono::steady_clock::now();
        // The share done, reported from the calling thread at most every 100 ms.
        auto report_progress = [&](int64_t done) {
            if (!progress || std::this_thread::get_id() != caller) return;
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report < std::chrono::milliseconds(100)) return;
            last_report = now;
            progress((static_cast<double>(first) + static_cast<double>(done) / static_cast<double>(blocks) * vectors) /
                     static_cast<double>(vectors_total));
        };
        const std::vector<int64_t> counts = count_arrangements(layout, vectors, B, seed, arena, report_progress);
        for (size_t v = 0; v < static_cast<size_t>(vectors); ++v) {
            tails.push_back(tail_of_counts(layout.queries[v], &counts[v * 3], B, seed));
        }
        if (joint && first == 0) joint->count = counts[3 * static_cast<size_t>(vectors)];
    }
    if (progress) progress(1.0);
    return tails;
}

double estimate_monte_carlo_seconds(const PermutationInput& input, int vectors, int64_t B, int threads) {
    // The labels each arrangement moves: those of all but the largest group of each stratum.
    double moved = 0.0;
    const perm_detail::Strata strata = perm_detail::strata_of(input);
    for (size_t s = 0; s < strata.count(); ++s) {
        const auto size = strata.sizes(s);
        const int32_t largest = size.empty() ? 0 : *std::max_element(size.begin(), size.end());
        moved += static_cast<double>(strata.rows(s)) - static_cast<double>(largest);
    }
    // Nanoseconds per arrangement of one run of up to eight vectors.
    auto run_cost = [moved](double V) { return moved * (1.0 + 0.45 * V) + 10.0 + 5.0 * V; };
    double nanoseconds = 0.0;
    for (int first = 0; first < vectors; first += 8) nanoseconds += run_cost(std::min(8, vectors - first));
    const double blocks = std::ceil(static_cast<double>(B) / static_cast<double>(monte_carlo_block_size));
    const double threads_used = static_cast<double>(threads > 0 ? threads : tbb::info::default_concurrency());
    // Fewer blocks than threads split each arrangement over the threads instead.
    const bool split = blocks < threads_used && moved > static_cast<double>(positions_per_chunk);
    const double workers = split ? threads_used : std::min(threads_used, std::max(1.0, blocks));
    return nanoseconds * 1e-9 * static_cast<double>(B) / workers;
}

}  // namespace sptrend
