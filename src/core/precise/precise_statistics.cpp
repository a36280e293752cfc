#include "precise/precise_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/compensated_sum.h"
#include "numeric/numerical_kernels.h"
#include "numeric/row_blocks.h"

namespace sptrend {

std::vector<double> default_group_coefficients(int32_t G) {
    std::vector<double> coefficient(static_cast<size_t>(std::max(G, 0)));
    for (size_t g = 0; g < coefficient.size(); ++g) coefficient[g] = static_cast<double>(g);
    return coefficient;
}

namespace {

// Adds one row's terms f e b_g (delta_gh - b_h) to the covariance's sums (G by G, h major),
// with the row's risk set R, its events d, e = w^2 d, and count[g] = Y_g at the row; `b` is
// room for G values.
void add_covariance_terms(double R, double d, double e, const std::vector<double>& count, std::vector<double>& b,
                          std::vector<CompensatedSum>& sums) {
    // A row without events adds nothing. A risk set of one (R_i = 1) would make f a
    // division by 0, but its only member's b is 1 and b (1 - b) = 0, so it adds nothing
    // either; the last row of a sorted file is such a row.
    if (e == 0.0 || R <= 1.0) return;
    const size_t G = count.size();
    const double f = (R - d) / (R - 1.0);
    for (size_t g = 0; g < G; ++g) b[g] = count[g] / R;
    for (size_t h = 0; h < G; ++h) {
        for (size_t g = 0; g < G; ++g) {
            // (1 - b_g) rather than b_g - b_g^2 keeps the diagonal term's precision.
            const double term = g == h ? f * e * b[g] * (1.0 - b[g]) : -(f * e * b[g] * b[h]);
            sums[h * G + g].add(term);
        }
    }
}

// The weight of row i of a sorted sample for the family, formed in row order within a block
// of rows: `carried_*` are the running products the rows before the block leave, the rest is
// the block's own, so that a block's weights can be formed once the blocks before it have
// given their products, without their rows. In the first block the carried products are 1
// and every weight is the one the rows from the start would form. A new family is one more
// branch here.
template <WeightFamily family>
struct RunningWeight {
    // kaplan_meier also stands for fleming_harrington below: both carry the same product.
    double carried_product = 1.0;  // peto_prentice, kaplan_meier: the factors of the rows before the block
    double carried_current = 1.0;  // kaplan_meier: the weight of the time the block starts in
    double product = 1.0;          // peto_prentice: the block's factors through row i; kaplan_meier: before row i
    double current = 1.0;          // kaplan_meier: the block's factors before the current time's first row
    bool time_started = false;     // kaplan_meier: a time starts in the block at or before row i

    // The weight of row i, with R its risk set and d its events (d_i).
    double at(double R, double d, bool first_of_time) {
        if constexpr (family == WeightFamily::constant) {
            return 1.0;
        } else if constexpr (family == WeightFamily::peto_prentice) {
            const double x = d / (R + 1.0);
            product = (1.0 - x) * product;
            return carried_product * product;
        } else if constexpr (family == WeightFamily::at_risk) {
            return R;
        } else if constexpr (family == WeightFamily::root_at_risk) {
            return checked_sqrt(R);
        } else {
            // kaplan_meier and fleming_harrington: the Kaplan-Meier product over the rows of
            // earlier times (the Fleming-Harrington weight is formed from it by the pass);
            // row i's own factor joins the product after its weight is taken.
            if (first_of_time) {
                current = product;
                time_started = true;
            }
            const double y = d / R;
            product = (1.0 - y) * product;
            return time_started ? carried_product * current : carried_current;
        }
    }

    // The carried products of the next block, this block's rows having been formed.
    RunningWeight next_block() const {
        RunningWeight next;
        next.carried_product = carried_product * product;
        next.carried_current = time_started ? carried_product * current : carried_current;
        return next;
    }
};

// x^e with the exponents 0 and 1 exact (x^0 = 1 for every x, 0^0 included), so that FH(0,0)
// is the log-rank weight and FH(1,0) the Kaplan-Meier weight to the last bit.
double power_of(double x, double e) {
    if (e == 0.0) return 1.0;
    if (e == 1.0) return x;
    return checked_pow(x, e);
}

// The Fleming-Harrington weight S^rho (1 - S)^gamma of the Kaplan-Meier value S.
double fleming_harrington_weight(double S, double rho, double gamma) {
    return power_of(S, rho) * power_of(1.0 - S, gamma);
}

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

// One scheme's pass over the blocks of rows. What each block needs from the blocks before
// it: the weights' running products, the running sum of the hazard (d w / R), each group's
// rows still at risk and the event rows before it. Side by side, first each block forms its
// own products and counts, then, with its weights known, its part of the hazard's sum, and
// last its scores, its share of the group sums and of the covariance; in order, the last
// step alone gives each block what the next starts from.
template <WeightScheme scheme>
class SchemePass {
    static constexpr WeightFamily family = weight_family(scheme);

public:
    SchemePass(const Scheme& spec, const SortedSample& sample, std::span<const double> at_risk, bool row_scores)
        : spec_(spec),
          sample_(sample),
          at_risk_(at_risk),
          N_(at_risk.size()),
          G_(sample.group_size.size()),
          block_rows_(scheme_block_rows(N_, G_)),
          blocks_(std::max<size_t>((N_ + block_rows_ - 1) / block_rows_, 1)),
          row_scores_(row_scores),
          weight_in_(blocks_ + 1),
          hazard_in_(blocks_ + 1),
          count_in_((blocks_ + 1) * G_),
          block_weight_(blocks_),
          block_hazard_(blocks_),
          block_rows_of_group_(blocks_ * G_, 0),
          events_in_(blocks_ + 1, 0),
          block_events_(blocks_, 0),
          block_hazard_total_(blocks_, 0.0),
          block_group_sums_(blocks_ * G_),
          block_covariance_(blocks_ * G_ * G_) {
        std::copy(sample.group_size.begin(), sample.group_size.end(), count_in_.begin());
    }

    PreciseSchemeSums run(std::span<const double> coefficient, bool parallel) {
        result_.runs = unwritten_rows<double>(N_, parallel);  // each row's score goes to one place
        if (row_scores_) result_.score = large_vector<double>(N_, 0.0, parallel);
        if (parallel && blocks_ > 1) {
            for_blocks(blocks_, true, [&](size_t b) { own_products_and_counts(b); });
            for (size_t b = 0; b < blocks_; ++b) carry_products_and_counts(b);
            for_blocks(blocks_, true, [&](size_t b) { own_hazard(b); });
            for (size_t b = 0; b < blocks_; ++b) carry_hazard(b);
            for_blocks(blocks_, true, [&](size_t b) { sums(b); });
        } else {
            for (size_t b = 0; b < blocks_; ++b) {
                sums(b);
                if (b + 1 < blocks_) {
                    carry_products_and_counts(b);
                    carry_hazard(b);
                }
            }
        }
        result_.event_rows = events_in_[blocks_ - 1] + block_events_[blocks_ - 1];
        add_blocks(coefficient);
        return std::move(result_);
    }

private:
    std::pair<size_t, size_t> rows_of(size_t b) const { return {b * block_rows_, std::min(N_, (b + 1) * block_rows_)}; }
    bool first_of_time(size_t i) const { return i == 0 || sample_.time[i] > sample_.time[i - 1]; }
    // d_i: the events of row i's time on its first row, else 0.
    double events_of(size_t i, bool first) const { return first ? events_at_time(sample_, i) : 0.0; }
    // w_i from the running weight's value: itself, or for the Fleming-Harrington family
    // S^rho (1 - S)^gamma of the Kaplan-Meier value S.
    double weight_of(double running) const {
        if constexpr (family == WeightFamily::fleming_harrington) {
            return fleming_harrington_weight(running, spec_.rho, spec_.gamma);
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
                weight.at(at_risk_[i], events_of(i, first), first);
            }
            ++rows[static_cast<size_t>(sample_.group[i] - 1)];
            events += sample_.status[i] != 0.0 ? 1 : 0;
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
            const double w = weight_of(weight.at(at_risk_[i], d, first));
            hazard.add(d * w / at_risk_[i]);
        }
        block_hazard_[b] = hazard;
    }

    void carry_hazard(size_t b) {
        hazard_in_[b + 1] = hazard_in_[b];
        hazard_in_[b + 1].add(block_hazard_[b]);
    }

    // The block's scores, group sums and covariance; its own products, hazard sum, rows of
    // each group and event rows come out on the way, the same values as the steps above give.
    void sums(size_t b) {
        const auto [begin, end] = rows_of(b);
        RunningWeight<family> weight = weight_in_[b];
        CompensatedSum hazard = hazard_in_[b];
        CompensatedSum own_hazard;
        const auto count_at_start = count_in_.begin() + static_cast<ptrdiff_t>(b * G_);
        std::vector<double> count(count_at_start, count_at_start + static_cast<ptrdiff_t>(G_));  // Y_g at the row
        std::vector<CompensatedSum> group_sums(G_);
        std::vector<CompensatedSum> covariance(G_ * G_);
        std::vector<double> room(G_);
        double hazard_total = 0.0;
        size_t event_at = events_in_[b];                        // the next event row's place in the runs
        size_t censored_at = N_ - 1 - (begin - events_in_[b]);  // and the next censored row's
        for (size_t i = begin; i < end; ++i) {
            const bool first = first_of_time(i);
            const double d = events_of(i, first);
            const double w = weight_of(weight.at(at_risk_[i], d, first));
            const double status = sample_.status[i];
            const double increment = d * w / at_risk_[i];
            hazard.add(increment);
            own_hazard.add(increment);
            const double score = hazard.value() - w * status;
            hazard_total += hazard.value();
            if (row_scores_) result_.score[i] = score;
            if (status != 0.0) {
                result_.runs[event_at++] = score;
            } else {
                result_.runs[censored_at--] = score;
            }
            const auto g_i = static_cast<size_t>(sample_.group[i] - 1);
            group_sums[g_i].add(score);
            add_covariance_terms(at_risk_[i], d, w * w * d, count, room, covariance);
            count[g_i] -= 1.0;
        }
        block_weight_[b] = weight;  // the carried products are set again when carried on
        block_hazard_[b] = own_hazard;
        block_hazard_total_[b] = hazard_total;
        block_events_[b] = event_at - events_in_[b];
        for (size_t g = 0; g < G_; ++g) {
            block_rows_of_group_[b * G_ + g] = static_cast<int32_t>(count_at_start[g] - count[g]);
        }
        // Stored once formed: blocks' sums side by side would share cache lines.
        std::copy(group_sums.begin(), group_sums.end(), block_group_sums_.begin() + static_cast<ptrdiff_t>(b * G_));
        std::copy(covariance.begin(), covariance.end(),
                  block_covariance_.begin() + static_cast<ptrdiff_t>(b * G_ * G_));
    }

    // The blocks' sums in block order; with one block, its own sums.
    void add_blocks(std::span<const double> coefficient) {
        std::vector<CompensatedSum> group_sums(G_), covariance(G_ * G_);
        for (size_t b = 0; b < blocks_; ++b) {
            for (size_t g = 0; g < G_; ++g) group_sums[g].add(block_group_sums_[b * G_ + g]);
            for (size_t k = 0; k < G_ * G_; ++k) covariance[k].add(block_covariance_[b * G_ * G_ + k]);
        }
        CompensatedSum statistic;
        for (size_t g = 0; g < G_; ++g) {
            result_.trend.group_score_sum.push_back(group_sums[g].value());
            statistic.add(coefficient[g] * result_.trend.group_score_sum[g]);
        }
        result_.trend.statistic = statistic.value();
        for (size_t b = 0; b < blocks_; ++b) result_.hazard_total += block_hazard_total_[b];
        result_.null_covariance = SquareMatrix(static_cast<int32_t>(G_));
        for (size_t k = 0; k < covariance.size(); ++k) result_.null_covariance.values[k] = covariance[k].value();
    }

    Scheme spec_;
    const SortedSample& sample_;
    std::span<const double> at_risk_;
    size_t N_, G_, block_rows_, blocks_;
    bool row_scores_;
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
    PreciseSchemeSums result_;
};

// The pass of the table's row k or a later one whose scheme is `scheme`: each row of the
// scheme table is a pass of its own, with its family's weights.
template <size_t k = 0>
PreciseSchemeSums scheme_sums(const Scheme& scheme, const SortedSample& sample, std::span<const double> at_risk,
                              std::span<const double> coefficient, bool parallel, bool row_scores) {
    if constexpr (k == scheme_table.size()) {
        return PreciseSchemeSums{{}, {}, 0, {}, SquareMatrix(0)};
    } else {
        if (scheme.row != scheme_table[k].scheme) {
            return scheme_sums<k + 1>(scheme, sample, at_risk, coefficient, parallel, row_scores);
        }
        return SchemePass<scheme_table[k].scheme>(scheme, sample, at_risk, row_scores).run(coefficient, parallel);
    }
}

}  // namespace

PreciseSchemeSums precise_scheme_sums(const Scheme& scheme, const SortedSample& sample, std::span<const double> at_risk,
                                      std::span<const double> coefficient, bool parallel, bool row_scores) {
    return scheme_sums(scheme, sample, at_risk, coefficient, parallel, row_scores);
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
