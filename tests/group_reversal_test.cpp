// Reversing the order of the groups (group g becomes group G + 1 - g, the coefficients stay
// 0, 1, ..., G - 1) turns U into sum_g (G - g) S_g = (G - 1) sum_g S_g - U, and the scores of
// rows sorted by time sum to 0, so U becomes -U: the upper tail of the one order is the lower
// tail of the other. The identity holds in every scheme, for the normal and the saddlepoint
// tails of the analysis, the exact tails of the permutation recursion and the listing of every
// assignment; a tail taken on the wrong side, or a direction decided from anything but the
// sign of U, breaks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "model/schemes.h"
#include "perm/permutation.h"
#include "support/exact_enumeration.h"
#include "support/precise_oracle.h"
#include "support/survival_layout.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

using test_support::PermutationSample;

// The analysis as the command line runs it: the precise arithmetic on rows sorted by time,
// events first, with the coefficients 0, 1, ..., G - 1, keeping the scores for the
// permutation tails.
Analysis analyse_as_the_command_line(const SortedSample& sample) {
    AnalysisOptions options;
    options.keep_scores = true;
    return analyse_precise(sample, options);
}

// The sample laid out as the command line lays it out, in the given order of the groups or
// the reverse.
SortedSample sample_of(const PermutationSample& s, bool reversed) {
    std::vector<double> time;
    std::vector<int32_t> group;
    for (size_t i = 0; i < s.status.size(); ++i) {
        time.push_back(static_cast<double>(i + 1));
        group.push_back(reversed ? s.G + 1 - s.group[i] : s.group[i]);
    }
    return test_support::sorted_copy(test_support::laid_out_sample(time, s.status, group, s.G));
}

struct ReversalCase {
    size_t sample;  // in test_support::permutation_samples
    WeightScheme scheme;
};

std::string case_label(const ReversalCase& c) {
    const std::string name =
        std::string(test_support::permutation_samples[c.sample].name) + " " + std::string(scheme_label(c.scheme));
    std::string label;  // the name's letters and digits, each run of other characters one '_'
    for (char ch : name) {
        if (std::isalnum(static_cast<unsigned char>(ch)))
            label += ch;
        else if (!label.ends_with('_'))
            label += '_';
    }
    return label;
}

void PrintTo(const ReversalCase& c, std::ostream* os) { *os << case_label(c); }

std::vector<ReversalCase> every_sample_and_scheme() {
    std::vector<ReversalCase> cases;
    for (size_t k = 0; k < test_support::permutation_samples.size(); ++k) {
        for (WeightScheme scheme : all_schemes) cases.push_back({k, scheme});
    }
    return cases;
}

// Two computations of one probability from the same sums in other orders agree to a few
// roundings of each: the exact recursion is good to about 8 N roundings of its tail, so two of
// its tails agree to 16 N. The normal and saddlepoint tails of the precise arithmetic are held
// to the same bound (on these samples they meet it with a margin of 4 or more); a tail on the
// wrong side misses it by far, since no tail here is near 1/2.
double agreement(int32_t N, double p) { return 16.0 * N * (DBL_EPSILON / 2.0) * p; }

class GroupReversal : public test_support::CleanFlagsTest, public testing::WithParamInterface<ReversalCase> {};

TEST_P(GroupReversal, NegatesUAndSwapsTheOneSidedTails) {
    const PermutationSample& s = test_support::permutation_samples[GetParam().sample];
    const auto k =
        static_cast<size_t>(std::find(all_schemes.begin(), all_schemes.end(), GetParam().scheme) - all_schemes.begin());
    const SortedSample forward_sample = sample_of(s, false);
    const SortedSample reversed_sample = sample_of(s, true);
    const Analysis forward_analysis = analyse_as_the_command_line(forward_sample);
    const Analysis reversed_analysis = analyse_as_the_command_line(reversed_sample);
    const SchemeResult& forward = forward_analysis.schemes.at(k);
    const SchemeResult& reversed = reversed_analysis.schemes.at(k);
    ASSERT_FALSE(forward.stop || reversed.stop);
    const int32_t N = forward_sample.N;

    // The rows are the same, so are their scores; U changes sign by more than its rounding.
    ASSERT_EQ(reversed.score, forward.score);
    const std::vector<double>& score = forward.score;
    double scale = 0.0;
    for (double a : score) scale += std::fabs(a) * (s.G - 1);
    const double rounding = 8.0 * N * (DBL_EPSILON / 2.0) * scale;
    ASSERT_GT(std::fabs(forward.statistic), 1000.0 * rounding) << "U must lie off the centre";
    EXPECT_NEAR(reversed.statistic, -forward.statistic, rounding);

    // The normal and the saddlepoint tails, each in the direction of its own U.
    EXPECT_NEAR(reversed.z, -forward.z, agreement(N, std::fabs(forward.z)));
    EXPECT_NEAR(reversed.normal_p, forward.normal_p, agreement(N, forward.normal_p));
    ASSERT_EQ(forward.saddlepoint.status, SaddlepointStatus::ok) << forward.saddlepoint.reason;
    ASSERT_EQ(reversed.saddlepoint.status, SaddlepointStatus::ok) << reversed.saddlepoint.reason;
    EXPECT_NEAR(reversed.saddlepoint.p, forward.saddlepoint.p, agreement(N, forward.saddlepoint.p));

    // The exact tails on both sides: the upper tail of the one order is the lower tail of the
    // other, and the same as the lower tail of the negated scores in the first order.
    const PermutationInput forward_input{forward_sample.group, forward_sample.group_size,
                                         forward_analysis.group_scores};
    const PermutationInput reversed_input{reversed_sample.group, reversed_sample.group_size,
                                          reversed_analysis.group_scores};
    std::vector<double> negated = score;
    for (double& a : negated) a = -a;
    const std::vector<std::vector<double>> twice = {score, score};
    const std::vector<std::vector<double>> negated_twice = {negated, negated};
    const std::vector<Direction> upper_lower = {Direction::upper, Direction::lower};
    const std::vector<Direction> lower_upper = {Direction::lower, Direction::upper};
    const std::vector<PermutationTail> forward_tails = exact_permutation_tails(forward_input, twice, upper_lower);
    for (const std::vector<PermutationTail>& swapped :
         {exact_permutation_tails(reversed_input, twice, lower_upper),
          exact_permutation_tails(forward_input, negated_twice, lower_upper)}) {
        for (size_t j = 0; j < 2; ++j) {
            const PermutationTail& a = forward_tails[j];
            const PermutationTail& b = swapped[j];
            EXPECT_NEAR(b.statistic, -a.statistic, rounding) << j;
            EXPECT_NEAR(b.p, a.p, agreement(N, a.p)) << j;
            EXPECT_NEAR(b.mid_p, a.mid_p, agreement(N, a.mid_p)) << j;
            EXPECT_NEAR(b.p_two_sided, a.p_two_sided, agreement(N, a.p_two_sided)) << j;
        }
    }
    // The two one-sided tails are not the same number, or swapping them would go unseen.
    EXPECT_GT(std::fabs(forward_tails[0].p - forward_tails[1].p), 0.1);

    // The listing of every assignment counts the same arrangements beyond and at U in both
    // orders, and its tail is the recursion's tail on the side of U.
    const test_support::ExactTail listed_forward =
        test_support::enumerate_tail(score, forward_sample.group_size, forward.statistic);
    const test_support::ExactTail listed_reversed =
        test_support::enumerate_tail(score, reversed_sample.group_size, reversed.statistic);
    EXPECT_EQ(listed_reversed.assignments, listed_forward.assignments);
    EXPECT_EQ(listed_reversed.beyond, listed_forward.beyond);
    EXPECT_EQ(listed_reversed.at, listed_forward.at);
    const size_t side = forward.statistic > 0.0 ? 0 : 1;
    EXPECT_NEAR(listed_forward.p(), forward_tails[side].p, agreement(N, listed_forward.p()));
}

INSTANTIATE_TEST_SUITE_P(ExactEnumerationSamples, GroupReversal, testing::ValuesIn(every_sample_and_scheme()),
                         [](const testing::TestParamInfo<ReversalCase>& info) { return case_label(info.param); });

}  // namespace
}  // namespace sptrend
