// Stratified samples for the tests: rows gathered with their stratum, built into a sorted
// stratified sample, and the exact distribution of a stratified trend statistic by listing
// every arrangement of the group labels within each stratum (the strata's distributions
// convolved), the independent check of the stratified saddlepoint.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "analysis/analysis.h"
#include "precise/sorted_sample.h"

namespace sptrend::test_support {

struct StratifiedRows {
    std::vector<double> time;
    std::vector<char> event;
    std::vector<int32_t> group;    // 1-based
    std::vector<int32_t> stratum;  // 0-based

    void add(double t, bool e, int32_t g, int32_t s) {
        time.push_back(t);
        event.push_back(e ? 1 : 0);
        group.push_back(g);
        stratum.push_back(s);
    }
    int32_t strata() const { return stratum.empty() ? 0 : *std::max_element(stratum.begin(), stratum.end()) + 1; }
    SortedSample sample(int32_t G) const { return build_stratified_sample(time, event, group, stratum, G, strata()); }
    SortedSample unstratified(int32_t G) const { return build_sorted_sample(time, event, group, G); }
};

// Every value of sum over the rows of c_(label) a_row over the arrangements of the stratum's
// labels (rows first .. end - 1 of the sample, their groups' sizes fixed), each arrangement
// listed once.
inline std::vector<double> stratum_values(const std::vector<double>& score, const SortedSample& sample, size_t first,
                                          size_t end, const std::vector<double>& c) {
    std::vector<int32_t> left(c.size(), 0);
    for (size_t i = first; i < end; ++i) ++left[static_cast<size_t>(sample.group[i] - 1)];
    std::vector<double> values;
    std::function<void(size_t, double)> deal = [&](size_t i, double sum) {
        if (i == end) {
            values.push_back(sum);
            return;
        }
        for (size_t g = 0; g < c.size(); ++g) {
            if (left[g] == 0) continue;
            --left[g];
            deal(i + 1, sum + c[g] * score[i]);
            ++left[g];
        }
    };
    deal(first, 0.0);
    return values;
}

// The exact one-sided mid-p of a scheme's U in its direction, P(beyond) + P(at) / 2, over
// all within-stratum arrangements; the scheme's scores are in row order (kept).
inline double exact_stratified_mid_p(const SortedSample& sample, const SchemeResult& result,
                                     const std::vector<double>& c) {
    std::vector<int32_t> start = sample.stratum_start;
    if (start.empty()) start = {0, sample.N};
    std::vector<double> total = {0.0};
    double scale = 0.0;
    for (size_t i = 0; i < result.score.size(); ++i) {
        double largest = 0.0;
        for (double value : c) largest = std::max(largest, std::fabs(value));
        scale += largest * std::fabs(result.score[i]);
    }
    for (size_t s = 0; s + 1 < start.size(); ++s) {
        const std::vector<double> values =
            stratum_values(result.score, sample, static_cast<size_t>(start[s]), static_cast<size_t>(start[s + 1]), c);
        std::vector<double> next;
        next.reserve(total.size() * values.size());
        for (double a : total)
            for (double b : values) next.push_back(a + b);
        total.swap(next);
    }
    const double tolerance = 1e-9 * scale;
    double beyond = 0.0, at = 0.0;
    const bool upper = result.direction == Direction::upper;
    for (double value : total) {
        if (std::fabs(value - result.statistic) <= tolerance)
            at += 1.0;
        else if (upper ? value > result.statistic : value < result.statistic)
            beyond += 1.0;
    }
    return (beyond + 0.5 * at) / static_cast<double>(total.size());
}

}  // namespace sptrend::test_support
