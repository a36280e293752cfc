#include "precise/precise_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "model/compensated_sum.h"
#include "numeric/numerical_kernels.h"
#include "numeric/row_blocks.h"
#include "precise/running_weight.h"
#include "precise/stratum_sums.h"

namespace sptrend {

std::vector<double> default_group_coefficients(int32_t G) {
    std::vector<double> coefficient(static_cast<size_t>(std::max(G, 0)));
    for (size_t g = 0; g < coefficient.size(); ++g) coefficient[g] = static_cast<double>(g);
    return coefficient;
}

namespace {

using statistics_detail::add_covariance_terms;
using statistics_detail::fleming_harrington_weight;
using statistics_detail::RunningWeight;

// The rows of a block of the scheme's pass. The blocks depend on the row count and the
// group count only, so the sums, formed block by block and added in block order, are the
// same for any number of threads. A block holds G by G covariance sums while the blocks are
// formed, so with many groups the blocks are fewer and longer.
size_t scheme_block_rows(size_t N, size_t G) {
    constexpr size_t covariance_budget = size_t{64} << 20;  // bytes for all blocks' covariance sums
    const size_t per_block = std::max<size_t>(G * G * sizeof(CompensatedSum), 1);
    const size_t most_blocks = std::max<size_t>(covariance_budget / per_block, 1);
    return std::max(row_block, (N + most_blocks - 1) / most_blocks);
}

// A stretch of rows that one pass takes on its own: the whole sample, or one stratum. Its
// rows are first .. first + rows - 1 of the sample, `group_size` their groups' rows and
// `at_risk` their risk sets (formed from the stretch's rows alone); the scores go to `runs`,
// the stretch's own part of the runs (`rows` long), and, when asked for, to `score`, the
// sample's scores in row order.
struct RowStretch {
    size_t first = 0;
    size_t rows = 0;
    std::span<const int32_t> group_size;
    std::span<const double> at_risk;
    double* runs = nullptr;
    double* score = nullptr;
};

// One scheme's pass over the blocks of a stretch of rows. What each block needs from the
// blocks before it: the weights' running products, the running sum of the hazard (d w / R),
// each group's rows still at risk and the event rows before it. Side by side, first each
// block forms its own products and counts, then, with its weights known, its part of the
// hazard's sum, and last its scores, its share of the group sums and of the covariance; in
// order, the last step alone gives each block what the next starts from. Every stretch
// starts afresh: its weights, hazard and counts are its own rows', and a pass that takes
// many small stretches in turn keeps its memory from one to the next.
template <WeightScheme scheme>
class SchemePass {
    static constexpr WeightFamily family = weight_family(scheme);

public:
    SchemePass(const Scheme& weights, const SortedSample& sample)
        : weights_(weights), sample_(sample), G_(sample.group_size.size()), scratch_(G_) {}
    SchemePass(const SchemePass&) = delete;  // the accessors point into the pass itself
    SchemePass& operator=(const SchemePass&) = delete;

    // The pass over one stretch; its sums are then read from the accessors below.
    void run(const RowStretch& stretch, bool parallel) {
        start(stretch);
        if (parallel && blocks_ > 1) {
            for_blocks(blocks_, true, [&](size_t b) { own_products_and_counts(b); });
            for (size_t b = 0; b < blocks_; ++b) carry_products_and_counts(b);
            for_blocks(blocks_, true, [&](size_t b) { own_hazard(b); });
            for (size_t b = 0; b < blocks_; ++b) carry_hazard(b);
            for_blocks(blocks_, true, [&](size_t b) {
                BlockScratch scratch(G_);
                sums(b, scratch);
            });
        } else {
            for (size_t b = 0; b < blocks_; ++b) {
                sums(b, scratch_);
                if (b + 1 < blocks_) {
                    carry_products_and_counts(b);
                    carry_hazard(b);
                }
            }
        }
        event_rows_ = events_in_[blocks_ - 1] + block_events_[blocks_ - 1];
        add_blocks();
    }

    // The same for a stretch of one block on this thread, formed straight into the results: a
    // stratum of a few rows costs no more than its rows.
    void run_small(const RowStretch& stretch) {
        stretch_ = stretch;
        N_ = stretch.rows;
        std::copy(stretch.group_size.begin(), stretch.group_size.end(), scratch_.count.begin());
        std::fill(scratch_.group_sums.begin(), scratch_.group_sums.end(), CompensatedSum{});
        std::fill(scratch_.covariance.begin(), scratch_.covariance.end(), CompensatedSum{});
        RunningWeight<family> weight;
        CompensatedSum hazard, own_hazard;
        hazard_total_ = 0.0;
        event_rows_ = 0;
        size_t censored_at = N_ - 1;
        form_rows(0, N_, {weight, hazard, own_hazard, hazard_total_, event_rows_, censored_at}, scratch_);
        // The sums are read where they were formed, until the next stretch.
        group_sums_out_ = &scratch_.group_sums;
        covariance_out_ = &scratch_.covariance;
    }

    const std::vector<CompensatedSum>& group_sums() const { return *group_sums_out_; }
    const std::vector<CompensatedSum>& covariance() const { return *covariance_out_; }  // G by G, h major
    double hazard_total() const { return hazard_total_; }
    size_t event_rows() const { return event_rows_; }

private:
    // What the scores of a block are summed in while they are formed.
    struct BlockScratch {
        explicit BlockScratch(size_t G) : count(G), group_sums(G), covariance(G * G), room(G) {}
        std::vector<double> count;  // Y_g at the row
        std::vector<CompensatedSum> group_sums, covariance;
        std::vector<double> room;
    };

    // The arrays keep their memory from stretch to stretch: every entry is written before it
    // is read but the first block's inputs, which are set here.
    void start(const RowStretch& stretch) {
        stretch_ = stretch;
        N_ = stretch.rows;
        block_rows_ = scheme_block_rows(N_, G_);
        blocks_ = std::max<size_t>((N_ + block_rows_ - 1) / block_rows_, 1);
        weight_in_.resize(blocks_ + 1);
        hazard_in_.resize(blocks_ + 1);
        count_in_.resize((blocks_ + 1) * G_);
        block_weight_.resize(blocks_);
        block_hazard_.resize(blocks_);
        block_rows_of_group_.resize(blocks_ * G_);
        events_in_.resize(blocks_ + 1);
        block_events_.resize(blocks_);
        block_hazard_total_.resize(blocks_);
        block_group_sums_.resize(blocks_ * G_);
        block_covariance_.resize(blocks_ * G_ * G_);
        weight_in_[0] = {};
        hazard_in_[0] = {};
        events_in_[0] = 0;
        std::copy(stretch.group_size.begin(), stretch.group_size.end(), count_in_.begin());
    }

    std::pair<size_t, size_t> rows_of(size_t b) const { return {b * block_rows_, std::min(N_, (b + 1) * block_rows_)}; }
    // Row i of the stretch.
    double time(size_t i) const { return sample_.time[stretch_.first + i]; }
    double status(size_t i) const { return sample_.status[stretch_.first + i]; }
    size_t group_index(size_t i) const { return static_cast<size_t>(sample_.group[stretch_.first + i] - 1); }
    // The stretch's first row starts a time, whatever the row before it holds.
    bool first_of_time(size_t i) const { return i == 0 || time(i) > time(i - 1); }
    // d_i: the events of row i's time on its first row, else 0; the time's rows end with
    // the stretch.
    double events_of(size_t i, bool first) const {
        if (!first) return 0.0;
        size_t last = i;
        while (last < N_ && status(last) != 0.0 && time(last) == time(i)) ++last;
        return static_cast<double>(last - i);
    }
    // w_i from the running weight's value: itself, or for the Fleming-Harrington family
    // S^rho (1 - S)^gamma of the Kaplan-Meier value S.
    double weight_of(double running) const {
        if constexpr (family == WeightFamily::fleming_harrington) {
            return fleming_harrington_weight(running, weights_.rho, weights_.gamma);
        } else {
            return running;
        }
    }

    void own_products_and_counts(size_t b) {
        const auto [begin, end] = rows_of(b);
        RunningWeight<family> weight;
        std::vector<int32_t> rows(G_, 0);  // counted here, then stored, as the sums below are
        size_t events = 0;
        for (size_t i = begin; i < end; ++i) {
            if constexpr (carries_product(scheme)) {
                const bool first = first_of_time(i);
                weight.at(stretch_.at_risk[i], events_of(i, first), first);
            }
            ++rows[group_index(i)];
            events += status(i) != 0.0 ? 1 : 0;
        }
        block_weight_[b] = weight;
        block_events_[b] = events;
        std::copy(rows.begin(), rows.end(), block_rows_of_group_.begin() + static_cast<ptrdiff_t>(b * G_));
    }

    void carry_products_and_counts(size_t b) {
        RunningWeight<family> weight = block_weight_[b];
        weight.carried_product = weight_in_[b].carried_product;
        weight.carried_current = weight_in_[b].carried_current;
        weight_in_[b + 1] = weight.next_block();
        for (size_t g = 0; g < G_; ++g) {
            count_in_[(b + 1) * G_ + g] = count_in_[b * G_ + g] - block_rows_of_group_[b * G_ + g];
        }
        events_in_[b + 1] = events_in_[b] + block_events_[b];
    }

    void own_hazard(size_t b) {
        const auto [begin, end] = rows_of(b);
        RunningWeight<family> weight = weight_in_[b];
        CompensatedSum hazard;
        for (size_t i = begin; i < end; ++i) {
            const bool first = first_of_time(i);
            const double d = events_of(i, first);
            const double w = weight_of(weight.at(stretch_.at_risk[i], d, first));
            hazard.add(d * w / stretch_.at_risk[i]);
        }
        block_hazard_[b] = hazard;
    }

    void carry_hazard(size_t b) {
        hazard_in_[b + 1] = hazard_in_[b];
        hazard_in_[b + 1].add(block_hazard_[b]);
    }

    // What the rows of a block carry from one to the next while their scores are formed.
    struct RowState {
        RunningWeight<family>& weight;
        CompensatedSum& hazard;
        CompensatedSum& own_hazard;
        double& hazard_total;
        size_t& event_at;
        size_t& censored_at;
    };

    // The scores of rows begin .. end - 1, into the runs, the scores and the sums of `scratch`.
    void form_rows(size_t begin, size_t end, RowState state, BlockScratch& scratch) {
        std::vector<double>& count = scratch.count;
        for (size_t i = begin; i < end; ++i) {
            const bool first = first_of_time(i);
            const double d = events_of(i, first);
            const double R = stretch_.at_risk[i];
            const double w = weight_of(state.weight.at(R, d, first));
            const double row_status = status(i);
            const double increment = d * w / R;
            state.hazard.add(increment);
            state.own_hazard.add(increment);
            const double score = state.hazard.value() - w * row_status;
            state.hazard_total += state.hazard.value();
            if (stretch_.score != nullptr) stretch_.score[stretch_.first + i] = score;
            if (row_status != 0.0) {
                stretch_.runs[state.event_at++] = score;
            } else {
                stretch_.runs[state.censored_at--] = score;
            }
            const size_t g_i = group_index(i);
            scratch.group_sums[g_i].add(score);
            add_covariance_terms(R, d, w * w * d, count, scratch.room, scratch.covariance);
            count[g_i] -= 1.0;
        }
    }

    // The block's scores, group sums and covariance; its own products, hazard sum, rows of
    // each group and event rows come out on the way, the same values as the steps above give.
    void sums(size_t b, BlockScratch& scratch) {
        const auto [begin, end] = rows_of(b);
        RunningWeight<family> weight = weight_in_[b];
        CompensatedSum hazard = hazard_in_[b];
        CompensatedSum own_hazard;
        const auto count_at_start = count_in_.begin() + static_cast<ptrdiff_t>(b * G_);
        std::vector<double>& count = scratch.count;
        std::copy(count_at_start, count_at_start + static_cast<ptrdiff_t>(G_), count.begin());
        std::fill(scratch.group_sums.begin(), scratch.group_sums.end(), CompensatedSum{});
        std::fill(scratch.covariance.begin(), scratch.covariance.end(), CompensatedSum{});
        double hazard_total = 0.0;
        size_t event_at = events_in_[b];                        // the next event row's place in the runs
        size_t censored_at = N_ - 1 - (begin - events_in_[b]);  // and the next censored row's
        RowState state{weight, hazard, own_hazard, hazard_total, event_at, censored_at};
        form_rows(begin, end, state, scratch);
        block_weight_[b] = weight;  // the carried products are set again when carried on
        block_hazard_[b] = own_hazard;
        block_hazard_total_[b] = hazard_total;
        block_events_[b] = event_at - events_in_[b];
        for (size_t g = 0; g < G_; ++g) {
            block_rows_of_group_[b * G_ + g] = static_cast<int32_t>(count_at_start[g] - count[g]);
        }
        // Stored once formed: blocks' sums side by side would share cache lines.
        std::copy(scratch.group_sums.begin(), scratch.group_sums.end(),
                  block_group_sums_.begin() + static_cast<ptrdiff_t>(b * G_));
        std::copy(scratch.covariance.begin(), scratch.covariance.end(),
                  block_covariance_.begin() + static_cast<ptrdiff_t>(b * G_ * G_));
    }

    // The blocks' sums in block order; with one block, its own sums.
    void add_blocks() {
        group_sums_out_ = &group_sums_;
        covariance_out_ = &covariance_;
        group_sums_.assign(G_, {});
        covariance_.assign(G_ * G_, {});
        for (size_t b = 0; b < blocks_; ++b) {
            for (size_t g = 0; g < G_; ++g) group_sums_[g].add(block_group_sums_[b * G_ + g]);
            for (size_t k = 0; k < G_ * G_; ++k) covariance_[k].add(block_covariance_[b * G_ * G_ + k]);
        }
        hazard_total_ = 0.0;
        for (size_t b = 0; b < blocks_; ++b) hazard_total_ += block_hazard_total_[b];
    }

    Scheme weights_;
    const SortedSample& sample_;
    size_t G_;
    BlockScratch scratch_;
    RowStretch stretch_;
    size_t N_ = 0, block_rows_ = 0, blocks_ = 0;
    std::vector<RunningWeight<family>> weight_in_;
    std::vector<CompensatedSum> hazard_in_;
    std::vector<double> count_in_;
    std::vector<RunningWeight<family>> block_weight_;
    std::vector<CompensatedSum> block_hazard_;
    std::vector<int32_t> block_rows_of_group_;
    std::vector<size_t> events_in_;  // the event rows before each block
    std::vector<size_t> block_events_;
    std::vector<double> block_hazard_total_;  // each block's sum of its rows' running hazards
    std::vector<CompensatedSum> block_group_sums_;
    std::vector<CompensatedSum> block_covariance_;
    std::vector<CompensatedSum> group_sums_, covariance_;
    const std::vector<CompensatedSum>* group_sums_out_ = &group_sums_;  // the last stretch's sums
    const std::vector<CompensatedSum>* covariance_out_ = &covariance_;
    double hazard_total_ = 0.0;
    size_t event_rows_ = 0;
};

// U = sum over g of c_g S_g and the S_g, from the group sums.
PreciseTrend trend_of(const std::vector<CompensatedSum>& group_sums, std::span<const double> coefficient) {
    PreciseTrend trend;
    CompensatedSum statistic;
    for (size_t g = 0; g < group_sums.size(); ++g) {
        trend.group_score_sum.push_back(group_sums[g].value());
        statistic.add(coefficient[g] * trend.group_score_sum[g]);
    }
    trend.statistic = statistic.value();
    return trend;
}

SquareMatrix covariance_of(const std::vector<CompensatedSum>& sums, size_t G) {
    SquareMatrix covariance(static_cast<int32_t>(G));
    for (size_t k = 0; k < sums.size(); ++k) covariance.values[k] = sums[k].value();
    return covariance;
}

// The pass over the whole of an unstratified sample.
template <WeightScheme scheme>
PreciseSchemeSums whole_sample_sums(const Scheme& weights, const SortedSample& sample, std::span<const double> at_risk,
                                    std::span<const double> coefficient, bool parallel, bool row_scores) {
    PreciseSchemeSums result;
    const size_t N = at_risk.size();
    result.runs = unwritten_rows<double>(N, parallel);  // each row's score goes to one place
    if (row_scores) result.score = large_vector<double>(N, 0.0, parallel);
    SchemePass<scheme> pass(weights, sample);
    pass.run({0, N, sample.group_size, at_risk, result.runs.data(), row_scores ? result.score.data() : nullptr},
             parallel);
    result.event_rows = pass.event_rows();
    result.trend = trend_of(pass.group_sums(), coefficient);
    result.hazard_total = pass.hazard_total();
    result.null_covariance = covariance_of(pass.covariance(), sample.group_size.size());
    return result;
}

// Strata are taken in chunks of consecutive strata of at least this many rows together (a
// larger stratum is a chunk of its own), so that matched pairs cost no task a pair; the
// chunks depend on the strata's sizes alone.
constexpr size_t stratum_chunk_rows = 8192;

// The first stratum of each chunk, and S at the end.
std::vector<size_t> stratum_chunks(std::span<const int32_t> stratum_start) {
    const size_t S = stratum_start.size() - 1;
    std::vector<size_t> chunk_start{0};
    size_t rows = 0;
    for (size_t s = 0; s < S; ++s) {
        rows += static_cast<size_t>(stratum_start[s + 1] - stratum_start[s]);
        if (rows >= stratum_chunk_rows && s + 1 < S) {
            chunk_start.push_back(s + 1);
            rows = 0;
        }
    }
    chunk_start.push_back(S);
    return chunk_start;
}

// c^T V c of covariance sums (G by G) as a compensated sum.
double trend_variance_of(const std::vector<CompensatedSum>& covariance, std::span<const double> coefficient) {
    const size_t G = coefficient.size();
    CompensatedSum variance;
    for (size_t h = 0; h < G; ++h)
        for (size_t g = 0; g < G; ++g) variance.add(coefficient[g] * covariance[h * G + g].value() * coefficient[h]);
    return variance.value();
}

// What the chunks of a stratified pass share: its inputs, where each stratum's results go,
// and where each chunk's sums go (chunk c's at c G and c G G).
struct StrataChunks {
    const Scheme& weights;
    const SortedSample& sample;
    std::span<const double> at_risk;
    std::span<const int32_t> stratum_group_size;
    std::span<const double> coefficient;
    bool parallel;
    statistics_detail::StratumOutput out;
    std::vector<size_t> chunk_start;
    std::vector<CompensatedSum> group_sums, covariance;
    std::vector<double> hazard_total;

    // Stratum s as a stretch of rows.
    RowStretch stretch(size_t s) const {
        const size_t G = sample.group_size.size();
        const auto first = static_cast<size_t>(sample.stratum_start[s]);
        const size_t rows = static_cast<size_t>(sample.stratum_start[s + 1]) - first;
        return {first,    rows, stratum_group_size.subspan(s * G, G), at_risk.subspan(first, rows), out.runs + first,
                out.score};
    }
};

// Chunk c's strata in turn for any number of groups, each through a scheme pass that keeps its
// memory from one stratum to the next.
template <WeightScheme scheme>
void general_chunk(StrataChunks& chunks, size_t c) {
    const size_t G = chunks.sample.group_size.size();
    const std::span<const double> coefficient = chunks.coefficient;
    SchemePass<scheme> pass(chunks.weights, chunks.sample);
    std::vector<CompensatedSum> group_sums(G), covariance(G * G);
    double hazard_total = 0.0;
    for (size_t s = chunks.chunk_start[c]; s < chunks.chunk_start[c + 1]; ++s) {
        const RowStretch stretch = chunks.stretch(s);
        if (stretch.rows <= row_block) {
            pass.run_small(stretch);
        } else {
            pass.run(stretch, chunks.parallel);
        }
        CompensatedSum statistic;
        for (size_t g = 0; g < G; ++g) statistic.add(coefficient[g] * pass.group_sums()[g].value());
        chunks.out.statistic[s] = statistic.value();
        chunks.out.variance[s] = trend_variance_of(pass.covariance(), coefficient);
        chunks.out.event_rows[s] = pass.event_rows();
        for (size_t g = 0; g < G; ++g) group_sums[g].add(pass.group_sums()[g]);
        for (size_t k = 0; k < G * G; ++k) covariance[k].add(pass.covariance()[k]);
        hazard_total += pass.hazard_total();
    }
    std::copy(group_sums.begin(), group_sums.end(), chunks.group_sums.begin() + static_cast<ptrdiff_t>(c * G));
    std::copy(covariance.begin(), covariance.end(), chunks.covariance.begin() + static_cast<ptrdiff_t>(c * G * G));
    chunks.hazard_total[c] = hazard_total;
}

// The same with G groups known here: the strata of at most row_block rows through the small
// strata's pass, a larger one through a scheme pass, with the same sums in the same order; a
// chunk whose sums are not all finite is formed again by general_chunk (the small strata's
// pass leaves out its additions of 0 only while its sums are finite).
template <WeightScheme scheme, size_t G>
void fixed_chunk(StrataChunks& chunks, size_t c) {
    const statistics_detail::SmallStrataPass<scheme, G> small(
        chunks.weights, chunks.sample, chunks.at_risk, chunks.stratum_group_size, chunks.coefficient, chunks.out);
    statistics_detail::FixedSums<G> sums;
    std::unique_ptr<statistics_detail::PairStrata<G>> pairs;
    std::optional<SchemePass<scheme>> pass;
    for (size_t s = chunks.chunk_start[c]; s < chunks.chunk_start[c + 1]; ++s) {
        if (chunks.sample.stratum_start[s + 1] - chunks.sample.stratum_start[s] <= static_cast<int32_t>(row_block)) {
            small.stratum(s, sums, pairs);
            continue;
        }
        if (!pass) pass.emplace(chunks.weights, chunks.sample);
        pass->run(chunks.stretch(s), chunks.parallel);
        double statistic = 0.0, variance = 0.0;
        statistics_detail::trend_of_stratum<G>(pass->group_sums(), pass->covariance(), chunks.coefficient, statistic,
                                               variance);
        statistics_detail::add_stratum<G>(s, pass->group_sums(), pass->covariance(), pass->event_rows(),
                                          pass->hazard_total(), statistic, variance, chunks.out, sums);
    }
    if (!sums.all_finite()) return general_chunk<scheme>(chunks, c);
    std::copy(sums.group_sums.begin(), sums.group_sums.end(),
              chunks.group_sums.begin() + static_cast<ptrdiff_t>(c * G));
    std::copy(sums.covariance.begin(), sums.covariance.end(),
              chunks.covariance.begin() + static_cast<ptrdiff_t>(c * G * G));
    chunks.hazard_total[c] = sums.hazard_total;
}

// The pass over each stratum of a stratified sample on its own, the strata's sums added in
// stratum order: chunks of strata side by side when `parallel`, each chunk's sums added in
// its strata's order and the chunks' in chunk order, so the thread count changes nothing.
// Two to four groups take the pass of a fixed number of groups.
template <WeightScheme scheme>
PreciseSchemeSums stratified_sums(const Scheme& weights, const SortedSample& sample, std::span<const double> at_risk,
                                  std::span<const int32_t> stratum_group_size, std::span<const double> coefficient,
                                  bool parallel, bool row_scores) {
    const size_t N = at_risk.size();
    const size_t G = sample.group_size.size();
    const auto S = static_cast<size_t>(sample.strata());
    PreciseSchemeSums result;
    result.runs = unwritten_rows<double>(N, parallel);
    if (row_scores) result.score = large_vector<double>(N, 0.0, parallel);
    // Arrays of a value a stratum, made for every scheme: a matched design has as many strata as
    // pairs, and the kernel's clearing of their new pages was as much as a pass over the rows.
    result.stratum_statistic = huge_page_vector(S, 0.0, parallel);
    result.stratum_variance = huge_page_vector(S, 0.0, parallel);
    result.stratum_event_rows = unwritten_rows<size_t>(S, parallel);  // every stratum's is written
    StrataChunks chunks{
        weights,
        sample,
        at_risk,
        stratum_group_size,
        coefficient,
        parallel,
        {result.runs.data(), row_scores ? result.score.data() : nullptr, result.stratum_statistic.data(),
         result.stratum_variance.data(), result.stratum_event_rows.data()},
        stratum_chunks(sample.stratum_start),
        {},
        {},
        {}};
    const size_t count = chunks.chunk_start.size() - 1;
    chunks.group_sums.resize(count * G);
    chunks.covariance.resize(count * G * G);
    chunks.hazard_total.assign(count, 0.0);
    for_blocks(count, parallel, [&](size_t c) {
        switch (G) {
            case 2:
                return fixed_chunk<scheme, 2>(chunks, c);
            case 3:
                return fixed_chunk<scheme, 3>(chunks, c);
            case 4:
                return fixed_chunk<scheme, 4>(chunks, c);
            default:
                return general_chunk<scheme>(chunks, c);
        }
    });
    std::vector<CompensatedSum> group_sums(G), covariance(G * G);
    for (size_t c = 0; c < count; ++c) {
        for (size_t g = 0; g < G; ++g) group_sums[g].add(chunks.group_sums[c * G + g]);
        for (size_t k = 0; k < G * G; ++k) covariance[k].add(chunks.covariance[c * G * G + k]);
        result.hazard_total += chunks.hazard_total[c];
    }
    for (size_t s = 0; s < S; ++s) result.event_rows += result.stratum_event_rows[s];
    result.trend = trend_of(group_sums, coefficient);
    result.null_covariance = covariance_of(covariance, G);
    return result;
}

// The pass of the table's row k or a later one whose scheme is `scheme`: each row of the
// scheme table is a pass of its own, with its family's weights.
template <size_t k = 0>
PreciseSchemeSums scheme_sums(const Scheme& scheme, const SortedSample& sample, std::span<const double> at_risk,
                              std::span<const int32_t> stratum_group_size, std::span<const double> coefficient,
                              bool parallel, bool row_scores) {
    if constexpr (k == scheme_table.size()) {
        PreciseSchemeSums none;
        none.null_covariance = SquareMatrix(0);
        return none;
    } else {
        if (scheme.row != scheme_table[k].scheme) {
            return scheme_sums<k + 1>(scheme, sample, at_risk, stratum_group_size, coefficient, parallel, row_scores);
        }
        if (sample.stratum_start.empty()) {
            return whole_sample_sums<scheme_table[k].scheme>(scheme, sample, at_risk, coefficient, parallel,
                                                             row_scores);
        }
        return stratified_sums<scheme_table[k].scheme>(scheme, sample, at_risk, stratum_group_size, coefficient,
                                                       parallel, row_scores);
    }
}

}  // namespace

PreciseSchemeSums precise_scheme_sums(const Scheme& scheme, const SortedSample& sample, std::span<const double> at_risk,
                                      std::span<const double> coefficient, bool parallel, bool row_scores) {
    if (sample.stratum_start.empty())
        return scheme_sums(scheme, sample, at_risk, {}, coefficient, parallel, row_scores);
    const std::vector<int32_t> sizes = stratum_group_sizes(sample);
    return scheme_sums(scheme, sample, at_risk, sizes, coefficient, parallel, row_scores);
}

PreciseSchemeSums precise_stratified_scheme_sums(const Scheme& scheme, const SortedSample& sample,
                                                 std::span<const double> at_risk,
                                                 std::span<const int32_t> stratum_group_size,
                                                 std::span<const double> coefficient, bool parallel, bool row_scores) {
    return scheme_sums(scheme, sample, at_risk, stratum_group_size, coefficient, parallel, row_scores);
}

double precise_trend_variance(const SquareMatrix& null_covariance, std::span<const double> coefficient) {
    CompensatedSum variance;
    const auto G = static_cast<int32_t>(coefficient.size());
    for (int32_t h = 1; h <= G; ++h) {
        for (int32_t g = 1; g <= G; ++g) {
            variance.add(coefficient[static_cast<size_t>(g - 1)] * null_covariance(g, h) *
                         coefficient[static_cast<size_t>(h - 1)]);
        }
    }
    return variance.value();
}

PreciseNormal precise_normal_approximation(double statistic, const SquareMatrix& null_covariance,
                                           std::span<const double> coefficient) {
    PreciseNormal result;
    result.trend_variance = precise_trend_variance(null_covariance, coefficient);
    if (!(result.trend_variance > 0.0) || !std::isfinite(result.trend_variance)) {
        result.z = std::numeric_limits<double>::quiet_NaN();
        result.tails = {result.z, result.z, result.z};
        return result;
    }
    result.z = statistic / std::sqrt(result.trend_variance);
    result.tails = normal_tails(result.z);
    return result;
}

}  // namespace sptrend
