// A scheme's pass over the small strata of a stratified sample with a fixed number of groups:
// each stratum of at most row_block rows formed in one go, its sums and those of its chunk of
// strata held in fixed arrays. A matched design has a stratum for every two or three rows, so
// what a stratum costs beside its rows (its sums started, read and added to the chunk's) is
// what the pass costs: here it is a few additions on values the compiler keeps at hand, with
// no scratch arrays to fill and no loop over a group count known only at run time.
//
// Every sum takes the same terms in the same order as the general pass over one block of a
// stratum's rows and the additions of its sums that follow, but for the terms that are 0 (a
// group without rows in the stratum, a coefficient of 0, the compensation of a sum of one
// term), which change no sum and are left out (CompensatedSum::add_nonzero): the results
// are the same to the bit. That holds while the sums are finite, as they are for any sample
// that passes its checks; a chunk whose sums or U_s, var U_s are not is formed again by the
// general pass.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "model/compensated_sum.h"
#include "model/schemes.h"
#include "precise/running_weight.h"
#include "precise/sorted_sample.h"

namespace sptrend::statistics_detail {

// What a stratum's pass writes: the runs and, when asked for, the scores in row order (both
// indexed by the sample's rows), and its U_s, c^T V_s c and event rows (by stratum).
struct StratumOutput {
    double* runs = nullptr;
    double* score = nullptr;
    double* statistic = nullptr;
    double* variance = nullptr;
    size_t* event_rows = nullptr;
};

// The sums of G groups that a chunk of strata adds its strata's into, in stratum order.
template <size_t G>
struct FixedSums {
    std::array<CompensatedSum, G> group_sums{};
    std::array<CompensatedSum, G * G> covariance{};  // h major
    double hazard_total = 0.0;
    bool finite = true;  // every U_s and var U_s added so far is finite

    // Whether every sum and every U_s and var U_s of the chunk is finite.
    bool all_finite() const {
        bool all = finite;
        for (const CompensatedSum& sum : group_sums) all = all && std::isfinite(sum.value());
        for (const CompensatedSum& sum : covariance) all = all && std::isfinite(sum.value());
        return all;
    }
};

// U_s = sum over g of c_g S_g and c^T V_s c of a stratum's sums (`group_sums`, G;
// `covariance`, G by G, h major).
template <size_t G, typename GroupSums, typename Covariance>
[[gnu::always_inline]] inline void trend_of_stratum(const GroupSums& group_sums, const Covariance& covariance,
                                                    std::span<const double> coefficient, double& statistic,
                                                    double& variance) {
    CompensatedSum U;
    for (size_t g = 0; g < G; ++g) U.add_nonzero(coefficient[g] * group_sums[g].value());
    statistic = U.value();
    CompensatedSum V;
    for (size_t h = 0; h < G; ++h) {
        for (size_t g = 0; g < G; ++g) V.add_nonzero(coefficient[g] * covariance[h * G + g].value() * coefficient[h]);
    }
    variance = V.value();
}

// Stratum s's U_s, c^T V_s c and event rows into `out`, and its sums added to the chunk's.
template <size_t G, typename GroupSums, typename Covariance>
[[gnu::always_inline]] inline void add_stratum(size_t s, const GroupSums& group_sums, const Covariance& covariance,
                                               size_t event_rows, double hazard_total, double statistic,
                                               double variance, const StratumOutput& out, FixedSums<G>& chunk) {
    out.statistic[s] = statistic;
    out.variance[s] = variance;
    out.event_rows[s] = event_rows;
    chunk.finite = chunk.finite && std::isfinite(statistic) && std::isfinite(variance);
    for (size_t g = 0; g < G; ++g) chunk.group_sums[g].add_nonzero(group_sums[g]);
    for (size_t k = 0; k < G * G; ++k) chunk.covariance[k].add_nonzero(covariance[k]);
    chunk.hazard_total += hazard_total;
}

// What one stratum's pass forms beside its scores.
template <size_t G>
struct StratumSums {
    std::array<CompensatedSum, G> group_sums{};
    std::array<CompensatedSum, G * G> covariance{};
    double hazard_total = 0.0;
    size_t event_rows = 0;
    double statistic = 0.0, variance = 0.0;  // U_s and c^T V_s c
};

// A stratum of two rows as the pass met it: what its results depend on (how its times
// compare, its statuses, groups, risk sets and group sizes) and its results, its scores in row
// order and as its runs hold them. Everything a stratum's pass forms comes from these inputs
// alone, so a stratum with the same inputs has the same results to the bit.
template <size_t G>
struct PairStratum {
    bool formed = false;
    int comparison = 0;
    std::array<double, 2> status{}, at_risk{};
    std::array<int32_t, 2> group{};
    std::array<int32_t, G> size{};
    std::array<double, 2> score{}, runs{};
    StratumSums<G> sums;
};

// The two-row strata a chunk has met, by how their times compare, their statuses and groups:
// a matched design's pairs take few of these, and each is formed once.
template <size_t G>
using PairStrata = std::array<PairStratum<G>, size_t{12} * G * G>;  // 3 comparisons, 2 by 2 statuses, G by G groups

// The pass of `scheme` over strata of at most row_block rows each, in a sample of G groups,
// with each stratum's `at_risk` from its own rows (compute_at_risk_of_strata) and its group
// sizes `stratum_group_size` (stratum_group_sizes).
template <WeightScheme scheme, size_t G>
class SmallStrataPass {
    static constexpr WeightFamily family = weight_family(scheme);

public:
    SmallStrataPass(const Scheme& weights, const SortedSample& sample, std::span<const double> at_risk,
                    std::span<const int32_t> stratum_group_size, std::span<const double> coefficient,
                    const StratumOutput& out)
        : rho_(weights.rho),
          gamma_(weights.gamma),
          start_(sample.stratum_start.data()),
          time_(sample.time.data()),
          status_(sample.status.data()),
          group_(sample.group.data()),
          at_risk_(at_risk.data()),
          group_size_(stratum_group_size.data()),
          coefficient_(coefficient),
          out_(out) {}

    // Stratum s: its rows' scores into the runs (its event rows' from its first row, its
    // censored rows' from its last) and the scores, its U_s, var U_s and event rows, and its
    // sums added to the chunk's. A stratum of two rows is taken from `pairs` (made when first
    // needed) when one with its inputs was formed before, and is kept there otherwise.
    [[gnu::always_inline]] void stratum(size_t s, FixedSums<G>& chunk, std::unique_ptr<PairStrata<G>>& pairs) const {
        const auto first = static_cast<size_t>(start_[s]);
        const size_t n = static_cast<size_t>(start_[s + 1]) - first;
        const int32_t* size = group_size_ + s * G;
        if (n == 2) {
            if (!pairs) pairs = std::make_unique<PairStrata<G>>();
            const PairStratum<G>& pair = pair_of(first, size, *pairs);
            out_.runs[first] = pair.runs[0];
            out_.runs[first + 1] = pair.runs[1];
            if (out_.score != nullptr) {
                out_.score[first] = pair.score[0];
                out_.score[first + 1] = pair.score[1];
            }
            add_stratum<G>(s, pair.sums.group_sums, pair.sums.covariance, pair.sums.event_rows, pair.sums.hazard_total,
                           pair.sums.statistic, pair.sums.variance, out_, chunk);
            return;
        }
        StratumSums<G> sums;
        form(first, n, size, out_.runs + first, out_.score == nullptr ? nullptr : out_.score + first, sums);
        add_stratum<G>(s, sums.group_sums, sums.covariance, sums.event_rows, sums.hazard_total, sums.statistic,
                       sums.variance, out_, chunk);
    }

private:
    // The two-row stratum of rows first and first + 1 with group sizes `size`, formed once.
    const PairStratum<G>& pair_of(size_t first, const int32_t* size, PairStrata<G>& pairs) const {
        const double t_1 = time_[first], t_2 = time_[first + 1];
        const int comparison = t_2 > t_1 ? 1 : t_2 == t_1 ? 2 : 0;
        const std::array<double, 2> status{status_[first], status_[first + 1]};
        const std::array<double, 2> at_risk{at_risk_[first], at_risk_[first + 1]};
        const std::array<int32_t, 2> group{group_[first], group_[first + 1]};
        const auto place =
            ((static_cast<size_t>(comparison) * 2 + (status[0] != 0.0 ? 1 : 0)) * 2 + (status[1] != 0.0 ? 1 : 0)) * G *
                G +
            static_cast<size_t>(group[0] - 1) * G + static_cast<size_t>(group[1] - 1);
        PairStratum<G>& pair = pairs[place];
        bool same = pair.formed && pair.comparison == comparison && pair.group == group;
        for (size_t k = 0; k < 2; ++k) {
            same = same && std::bit_cast<uint64_t>(pair.status[k]) == std::bit_cast<uint64_t>(status[k]) &&
                   std::bit_cast<uint64_t>(pair.at_risk[k]) == std::bit_cast<uint64_t>(at_risk[k]);
        }
        for (size_t g = 0; g < G; ++g) same = same && pair.size[g] == size[g];
        if (same) return pair;
        pair.formed = true;
        pair.comparison = comparison;
        pair.status = status;
        pair.at_risk = at_risk;
        pair.group = group;
        std::copy(size, size + G, pair.size.begin());
        pair.sums = {};
        form(first, 2, size, pair.runs.data(), pair.score.data(), pair.sums);
        return pair;
    }

    // The pass over the n rows from `first` with group sizes `size`: the runs and the scores
    // (`score` by the stratum's rows, when asked for) and the stratum's sums.
    [[gnu::always_inline]] void form(size_t first, size_t n, const int32_t* size, double* runs, double* score,
                                     StratumSums<G>& sums) const {
        const double* time = time_ + first;
        const double* status = status_ + first;
        const int32_t* group = group_ + first;
        const double* at_risk = at_risk_ + first;
        std::array<double, G> count;  // Y_g at the row
        for (size_t g = 0; g < G; ++g) count[g] = static_cast<double>(size[g]);
        RunningWeight<family> weight;
        CompensatedSum hazard;
        size_t event_at = 0, censored_at = n - 1;  // the next event row's and censored row's places
        for (size_t i = 0; i < n; ++i) {
            // d_i: the events of row i's time on its first row (the stratum's first row starts
            // a time), else 0; the time's rows end with the stratum.
            const bool first_of_time = i == 0 || time[i] > time[i - 1];
            double d = 0.0;
            if (first_of_time) {
                size_t last = i;
                while (last < n && status[last] != 0.0 && time[last] == time[i]) ++last;
                d = static_cast<double>(last - i);
            }
            const double R = at_risk[i];
            const double w = weight_of(weight.at(R, d, first_of_time));
            const double row_status = status[i];
            hazard.add(d * w / R);
            const double row_score = hazard.value() - w * row_status;
            sums.hazard_total += hazard.value();
            if (score != nullptr) score[i] = row_score;
            if (row_status != 0.0) {
                runs[event_at++] = row_score;
            } else {
                runs[censored_at--] = row_score;
            }
            const auto g_i = static_cast<size_t>(group[i] - 1);
            sums.group_sums[g_i].add(row_score);
            add_terms(R, d, w * w * d, count, sums.covariance);
            count[g_i] -= 1.0;
        }
        sums.event_rows = event_at;
        trend_of_stratum<G>(sums.group_sums, sums.covariance, coefficient_, sums.statistic, sums.variance);
    }

    double weight_of(double running) const {
        if constexpr (family == WeightFamily::fleming_harrington) {
            return fleming_harrington_weight(running, rho_, gamma_);
        } else {
            return running;
        }
    }

    // add_covariance_terms for G groups.
    static void add_terms(double R, double d, double e, const std::array<double, G>& count,
                          std::array<CompensatedSum, G * G>& sums) {
        if (e == 0.0 || R <= 1.0) return;
        const double f = (R - d) / (R - 1.0);
        std::array<double, G> b;
        for (size_t g = 0; g < G; ++g) b[g] = count[g] / R;
        for (size_t h = 0; h < G; ++h) {
            for (size_t g = 0; g < G; ++g) {
                const double term = g == h ? f * e * b[g] * (1.0 - b[g]) : -(f * e * b[g] * b[h]);
                sums[h * G + g].add_nonzero(term);
            }
        }
    }

    double rho_, gamma_;
    const int32_t* start_;
    const double* time_;
    const double* status_;
    const int32_t* group_;
    const double* at_risk_;
    const int32_t* group_size_;
    std::span<const double> coefficient_;
    StratumOutput out_;
};

}  // namespace sptrend::statistics_detail
