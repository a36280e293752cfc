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
// are the same to the bit. Every value of the pass is finite (the sample's checks see to it),
// which adding 0 needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
};

// Stratum s's U_s = sum over g of c_g S_g and c^T V_s c from its sums (`group_sums`, G;
// `covariance`, G by G, h major) into `out`, and its sums added to the chunk's.
template <size_t G, typename GroupSums, typename Covariance>
[[gnu::always_inline]] inline void take_stratum_sums(size_t s, const GroupSums& group_sums,
                                                     const Covariance& covariance, size_t event_rows,
                                                     double hazard_total, std::span<const double> coefficient,
                                                     const StratumOutput& out, FixedSums<G>& chunk) {
    CompensatedSum statistic;
    for (size_t g = 0; g < G; ++g) statistic.add_nonzero(coefficient[g] * group_sums[g].value());
    out.statistic[s] = statistic.value();
    CompensatedSum variance;
    for (size_t h = 0; h < G; ++h) {
        for (size_t g = 0; g < G; ++g)
            variance.add_nonzero(coefficient[g] * covariance[h * G + g].value() * coefficient[h]);
    }
    out.variance[s] = variance.value();
    out.event_rows[s] = event_rows;
    for (size_t g = 0; g < G; ++g) chunk.group_sums[g].add_nonzero(group_sums[g]);
    for (size_t k = 0; k < G * G; ++k) chunk.covariance[k].add_nonzero(covariance[k]);
    chunk.hazard_total += hazard_total;
}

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
    // sums added to the chunk's.
    [[gnu::always_inline]] void stratum(size_t s, FixedSums<G>& chunk) const {
        const auto first = static_cast<size_t>(start_[s]);
        const size_t n = static_cast<size_t>(start_[s + 1]) - first;
        const double* time = time_ + first;
        const double* status = status_ + first;
        const int32_t* group = group_ + first;
        const double* at_risk = at_risk_ + first;
        double* runs = out_.runs + first;
        std::array<double, G> count;  // Y_g at the row
        for (size_t g = 0; g < G; ++g) count[g] = static_cast<double>(group_size_[s * G + g]);
        std::array<CompensatedSum, G> group_sums{};
        std::array<CompensatedSum, G * G> covariance{};
        RunningWeight<family> weight;
        CompensatedSum hazard;
        double hazard_total = 0.0;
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
            const double score = hazard.value() - w * row_status;
            hazard_total += hazard.value();
            if (out_.score != nullptr) out_.score[first + i] = score;
            if (row_status != 0.0) {
                runs[event_at++] = score;
            } else {
                runs[censored_at--] = score;
            }
            const auto g_i = static_cast<size_t>(group[i] - 1);
            group_sums[g_i].add(score);
            add_terms(R, d, w * w * d, count, covariance);
            count[g_i] -= 1.0;
        }
        take_stratum_sums<G>(s, group_sums, covariance, event_at, hazard_total, coefficient_, out_, chunk);
    }

private:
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
