/*
 * Checks the Kaplan-Meier estimator in three ways: against a sample worked out by hand, against
 * rows taken from R's survfit, and against its own result once the input rows are shuffled. The
 * tests pass parallel vectors of time, status and group through estimate, which gives one curve
 * per group, and then compare the rows of those curves. The first two tests look rows up by their
 * exact time and compare real values with expect_close, where an expected NaN stands for an
 * undefined value. Group labels start at 1 and curves are indexed from 0, so group g is found in
 * curves[g - 1].
 */
#include "precise/kaplan_meier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace sptrend {
namespace {

// Parallel vectors: index i is the same subject in all three, so they must be filled and reordered
// together. A status of 1 is an event and 0 a censoring.
struct Subjects {
    std::vector<double> time;
    std::vector<double> status;
    std::vector<int32_t> group;
};

// Reads a fixture of tests/fixtures/km: a header, then "time,status,group" per line.
Subjects read_fixture(const std::string& name) {
    std::ifstream in(std::string(SPTREND_SOURCE_DIR) + "/tests/fixtures/km/" + name);
    // Not fatal, because the ASSERT macros cannot be used in a function that returns a value.
    // After a failed open the reads below fail too, and the caller gets empty vectors.
    EXPECT_TRUE(in) << name;
    Subjects subjects;
    std::string line;
    // Drops the header, which would otherwise be parsed as a subject.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // The stream operators split at blanks, not at commas: "5,1,1" becomes "5 1 1" and is read
        // as three fields.
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        // The zeros remain for fields missing at the end of a line. Such a line still adds one
        // entry to each vector, which keeps their lengths equal; an empty line would add a subject
        // of group 0.
        double time = 0, status = 0;
        int32_t group = 0;
        fields >> time >> status >> group;
        subjects.time.push_back(time);
        subjects.status.push_back(status);
        subjects.group.push_back(group);
    }
    return subjects;
}

std::vector<KaplanMeierCurve> estimate(const Subjects& s, int32_t G) {
    return kaplan_meier(s.time, s.status, s.group, G);
}

// Compares times exactly, which suits the whole-number times looked up here, since doubles hold
// them without rounding. The pointer refers into curve.rows and is valid only while that curve
// lives unchanged. A time without a row gives null, so callers assert the result before using it.
const KaplanMeierRow* row_at(const KaplanMeierCurve& curve, double time) {
    for (const KaplanMeierRow& row : curve.rows)
        if (row.time == time) return &row;
    return nullptr;
}

// Equal within `relative` of the expected value, or both undefined.
void expect_close(double expected, double actual, double relative, const char* what) {
    // NaN is unequal to everything, itself included, so EXPECT_NEAR could never accept an
    // undefined value.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual << ", expected undefined";
    } else {
        // The tolerance shrinks with the expected value: an expected 0, such as the survival after
        // the last subject's event, must be matched exactly. An actual NaN fails here, because no
        // comparison with it holds.
        EXPECT_NEAR(actual, expected, relative * std::abs(expected)) << what;
    }
}

// The log-log limits in the closed form S^exp(-+ z sigma / log S), sigma^2 the Greenwood sum:
// an independent rewriting of exp(-exp(log(-log S) -+ z sigma / log S)).
double log_log_limit(double survival, double greenwood_sum, double sign) {
    // With sign +1 the exponent exceeds 1, since log S is negative, and the result is the lower
    // limit; with -1 it is the upper one. The survival must lie strictly between 0 and 1: at 1 the
    // division is by zero, and at 0 the logarithm is infinite.
    return std::pow(survival, std::exp(-sign * km_limit_quantile * std::sqrt(greenwood_sum) / std::log(survival)));
}

// Group 1 (n = 8): times 1, 2, 2, 2+, 3+, 4, 5+, 6; group 2 (n = 3): 2+, 3, 3; group 3 empty.
//   group 1, t = 1: n 8, d 1         S = 7/8                 Greenwood sum 1/(8*7) = 1/56
//            t = 2: n 7, d 2, c 1    S = 7/8 * 5/7 = 5/8      sum 1/56 + 2/(7*5) = 3/40
//            t = 3: n 4, c 1         S = 5/8                  sum 3/40
//            t = 4: n 3, d 1         S = 5/8 * 2/3 = 5/12     sum 3/40 + 1/(3*2) = 29/120
//            t = 5: n 2, c 1         S = 5/12                 sum 29/120
//            t = 6: n 1, d 1         S = 0                    std. error and limits undefined
//   group 2, t = 2: n 3, c 1         S = 1, std. error 0, limits undefined
//            t = 3: n 2, d 2         S = 0, all undefined
// The censoring at t = 2 in group 1 is counted at risk for that time's two events.
TEST(KaplanMeier, HandDerivedSampleWithTiesAndCensoring) {
    const Subjects s{
        {1, 2, 2, 2, 3, 4, 5, 6, 2, 3, 3}, {1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2}};
    // Asks for three groups although the labels stop at 2, so that the third curve shows what a
    // group without subjects gives.
    const auto curves = estimate(s, 3);
    // Fatal, because the lines below index curves[0] to curves[2] without a bounds check.
    ASSERT_EQ(curves.size(), 3u);
    EXPECT_EQ(curves[0].n, 8);
    EXPECT_EQ(curves[1].n, 3);
    EXPECT_EQ(curves[2].n, 0);
    EXPECT_TRUE(curves[2].rows.empty());
    EXPECT_EQ(curves[2].group, 3);

    // Holds the Greenwood sum rather than the standard error, since both the error and the limits
    // follow from it. At t = 2 in group 1 the error is 5/8 * sqrt(3/40), about 0.171.
    struct Expected {
        int32_t group;
        double time;
        int64_t n_risk, n_event, n_censor;
        double survival, greenwood_sum;
    };
    // Given as the sum where survival is 0: the product 0 * sqrt(NaN) is still NaN, so an
    // undefined standard error is expected there and not 0.
    const double nan = std::nan("");
    const Expected table[] = {
        {1, 1, 8, 1, 0, 7.0 / 8, 1.0 / 56},
        {1, 2, 7, 2, 1, 5.0 / 8, 3.0 / 40},
        {1, 3, 4, 0, 1, 5.0 / 8, 3.0 / 40},
        {1, 4, 3, 1, 0, 5.0 / 12, 29.0 / 120},
        {1, 5, 2, 0, 1, 5.0 / 12, 29.0 / 120},
        {1, 6, 1, 1, 0, 0, nan},
        {2, 2, 3, 0, 1, 1, 0},
        {2, 3, 2, 2, 0, 0, nan},
    };
    // Counts the table's entries, so that the comparison after the loop also catches rows the
    // estimator adds beyond them.
    size_t rows = 0;
    for (const Expected& e : table) {
        SCOPED_TRACE("group " + std::to_string(e.group) + " time " + std::to_string(e.time));
        const KaplanMeierRow* row = row_at(curves[static_cast<size_t>(e.group - 1)], e.time);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->n_risk, e.n_risk);
        EXPECT_EQ(row->n_event, e.n_event);
        EXPECT_EQ(row->n_censor, e.n_censor);
        // Products of at most three exact ratios: a few units of rounding.
        expect_close(e.survival, row->survival, 1e-15, "survival");
        expect_close(e.survival * std::sqrt(e.greenwood_sum), row->std_err, 1e-15, "std_err");
        // Both ends are excluded. Group 2 at t = 2 has S = 1 with a standard error of 0, yet its
        // limits are undefined.
        const bool limits_defined = e.survival > 0 && e.survival < 1;
        // The tolerance is wider than for the survival, as log, exp and pow add rounding of their
        // own and the closed form applies them in another order.
        expect_close(limits_defined ? log_log_limit(e.survival, e.greenwood_sum, +1) : nan, row->lower, 1e-13, "lower");
        expect_close(limits_defined ? log_log_limit(e.survival, e.greenwood_sum, -1) : nan, row->upper, 1e-13, "upper");
        // Does not rest on log_log_limit: if the sign were swapped both there and in the
        // estimator, the two checks above would pass and these would fail.
        if (limits_defined) {
            EXPECT_LT(row->lower, row->survival);
            EXPECT_GT(row->upper, row->survival);
        }
        ++rows;
    }
    EXPECT_EQ(curves[0].rows.size() + curves[1].rows.size(), rows);

    // The step function and the risk set between and at the distinct times.
    EXPECT_EQ(survival_at(curves[0], 0), 1.0);
    // The drop belongs to the event time itself: at 1 the value is already 7/8, not 1.
    EXPECT_EQ(survival_at(curves[0], 1), 7.0 / 8);
    // Between the times 3 and 4 the value of the row at 3 holds. It is compared with the stored
    // value because 7/8 * 5/7 need not round to exactly 5/8.
    EXPECT_EQ(survival_at(curves[0], 3.5), curves[0].rows[2].survival);
    EXPECT_EQ(survival_at(curves[0], 100), 0.0);
    EXPECT_EQ(at_risk_at(curves[0], 0), 8);
    // Unlike the survival, the risk set changes just after a time: at 2 the three subjects with
    // that time still count, giving 7, and at 2.5 they are gone, giving 4.
    EXPECT_EQ(at_risk_at(curves[0], 2), 7);
    EXPECT_EQ(at_risk_at(curves[0], 2.5), 4);
    EXPECT_EQ(at_risk_at(curves[0], 6.5), 0);
    EXPECT_EQ(at_risk_at(curves[2], 0), 0);
}

// Takes the standard error and limits as R gives them, where Expected above derives them from the
// Greenwood sum.
struct ReferenceRow {
    int32_t group;
    double time;
    int64_t n_risk, n_event, n_censor;
    double survival, std_err, lower, upper;
};

// summary(survfit(Surv(time, status) ~ group, conf.type = "log-log"), censored = TRUE) from R
// survival 3.5-3, 17 significant digits (nan where R gives NA). Per group: the first two rows,
// the first two with tied events, the first censoring at an event time and without one, and
// the last two rows.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The first row can be checked by hand: S = 62/63 = 0.98413, and its standard error is S *
// sqrt(1/(63*62)) = 0.015747. Group 4 is a single subject with an event, so its one row has S = 0
// and the rest undefined.
const ReferenceRow lung_by_ph_ecog[] = {
    {1, 5, 63, 1, 0, 0.98412698412698407, 0.015746535643234812, 0.89262391001175112, 0.99774872107103674},
    {1, 11, 62, 1, 0, 0.96825396825396826, 0.022088645799247859, 0.87897324891365336, 0.9919645769712736},
    {1, 175, 54, 0, 1, 0.85714285714285687, 0.044086671417740531, 0.74344830968474251, 0.92297327964329889},
    {1, 353, 24, 2, 0, 0.53520912809551868, 0.072786253049514096, 0.38385464759878929, 0.66491589432907416},
    {1, 883, 2, 1, 0, 0.077244409523654231, 0.063878644528839346, 0.0080481073348649401, 0.25670096158979827},
    {1, 1010, 1, 0, 1, 0.077244409523654231, 0.063878644528839346, 0.0080481073348649401, 0.25670096158979827},
    {2, 11, 113, 1, 0, 0.99115044247787609, 0.0088103131712273363, 0.93884612961116309, 0.99874866346282232},
    {2, 13, 112, 1, 0, 0.98230088495575218, 0.012403916156829196, 0.93108575649380099, 0.99554389208124139},
    {2, 60, 110, 2, 0, 0.95575221238938046, 0.019345466849625407, 0.8969649668044003, 0.98134063908207014},
    {2, 88, 106, 2, 0, 0.92035398230088483, 0.025469490609195997, 0.8525334605593119, 0.95774240529347043},
    {2, 173, 88, 0, 1, 0.77876106194690242, 0.039047539704966425, 0.69043347902729135, 0.84468701756781817},
    {2, 197, 73, 1, 1, 0.69542247689732772, 0.043658370479543379, 0.60068219842307291, 0.77192800213780099},
    {2, 965, 2, 0, 1, 0.060849425708847549, 0.030846028646036482, 0.018461412943653794, 0.14043864932775482},
    {2, 1022, 1, 0, 1, 0.060849425708847549, 0.030846028646036482, 0.018461412943653794, 0.14043864932775482},
    {3, 11, 50, 1, 0, 0.97999999999999998, 0.01979898987322333, 0.86638556707269121, 0.9971583161607277},
    {3, 12, 49, 1, 0, 0.95999999999999996, 0.027712812921102035, 0.84938737154439103, 0.98984342730417829},
    {3, 92, 40, 0, 1, 0.79999999999999982, 0.056568542494923789, 0.66017075556111471, 0.88700110308664704},
    {3, 105, 37, 1, 1, 0.73846153846153839, 0.062384713882264881, 0.59246466638143858, 0.83895089843381365},
    {3, 707, 2, 1, 0, 0.037112426035502945, 0.034487549520554626, 0.0032603649911860022, 0.15035693130299194},
    {3, 814, 1, 1, 0, 0, nan, nan, nan},
    {4, 118, 1, 1, 0, 0, nan, nan, nan},
};
// Group 4 starts with tied events: two of 35 give S = 33/35 = 0.94286, and one of the remaining 33
// then gives 32/35 = 0.91429.
const ReferenceRow veteran_by_celltype[] = {
    {1, 3, 27, 1, 0, 0.96296296296296291, 0.036344694923159865, 0.76494415414314532, 0.99469848677049277},
    {1, 7, 26, 1, 0, 0.92592592592592593, 0.050401023514057161, 0.73504082282034156, 0.98094273707870761},
    {1, 8, 25, 2, 0, 0.85185185185185186, 0.068367274591918312, 0.65202840409590745, 0.9416550159595326},
    {1, 83, 10, 0, 1, 0.37037037037037035, 0.092934895396182826, 0.19599579633486808, 0.54587222925482148},
    {1, 162, 2, 1, 0, 0.04115226337448559, 0.040149339585761661, 0.0029985596187220563, 0.17340646171913585},
    {1, 186, 1, 1, 0, 0, nan, nan, nan},
    {2, 12, 27, 1, 0, 0.96296296296296291, 0.036344694923159865, 0.76494415414314532, 0.99469848677049277},
    {2, 15, 26, 1, 0, 0.92592592592592593, 0.050401023514057161, 0.73504082282034156, 0.98094273707870761},
    {2, 182, 10, 0, 1, 0.37037037037037035, 0.092934895396182826, 0.19599579633486808, 0.54587222925482148},
    {2, 378, 2, 1, 0, 0.04115226337448559, 0.040149339585761661, 0.0029985596187220563, 0.17340646171913585},
    {2, 553, 1, 1, 0, 0, nan, nan, nan},
    {3, 2, 48, 1, 0, 0.97916666666666663, 0.020615177234440826, 0.86116852240821606, 0.99703884346480309},
    {3, 4, 47, 1, 0, 0.95833333333333326, 0.028842443968465536, 0.84350471516706305, 0.98941348937099227},
    {3, 7, 46, 2, 0, 0.91666666666666663, 0.039892796156514088, 0.79302104495749104, 0.96788032694307113},
    {3, 13, 42, 2, 0, 0.83333333333333326, 0.053791435363991891, 0.69425070551527179, 0.91293456069613022},
    {3, 97, 13, 0, 1, 0.27083333333333331, 0.064142198617747101, 0.15511118169034827, 0.40028300119994514},
    {3, 384, 2, 1, 0, 0.029256687242798358, 0.028332738083421669, 0.0023699948566215973, 0.12703078262976308},
    {3, 392, 1, 1, 0, 0, nan, nan, nan},
    {4, 1, 35, 2, 0, 0.94285714285714284, 0.039234660704319725, 0.7903201642304396, 0.9853947772501026},
    {4, 8, 33, 1, 0, 0.91428571428571426, 0.047318781212047141, 0.75733170515227322, 0.97152245330002318},
    {4, 25, 29, 1, 1, 0.79999999999999993, 0.06761234037828133, 0.62576043515109303, 0.89922983117879052},
    {4, 87, 21, 0, 1, 0.62222222222222234, 0.082839414178160931, 0.43940488164372882, 0.76052547505270973},
    {4, 991, 2, 1, 0, 0.036023391812865499, 0.035222006138879984, 0.0026963039954386926, 0.15455292888612024},
    {4, 999, 1, 1, 0, 0, nan, nan, nan},
};

// Looks only at the rows listed in the reference, so the caller has to check the row counts
// itself. The curves must reach the highest group listed, as the index is unchecked. A missing row
// ends this function but not the calling test.
void expect_reference(const std::vector<KaplanMeierCurve>& curves, std::span<const ReferenceRow> reference) {
    // R's survfit accumulates the same products and sums in the same order; what differs is
    // at most the grouping of a few roundings, far inside 1e-12 relative.
    constexpr double relative = 1e-12;
    for (const ReferenceRow& e : reference) {
        SCOPED_TRACE("group " + std::to_string(e.group) + " time " + std::to_string(e.time));
        const KaplanMeierRow* row = row_at(curves[static_cast<size_t>(e.group - 1)], e.time);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->n_risk, e.n_risk);
        EXPECT_EQ(row->n_event, e.n_event);
        EXPECT_EQ(row->n_censor, e.n_censor);
        expect_close(e.survival, row->survival, relative, "survival");
        expect_close(e.std_err, row->std_err, relative, "std_err");
        expect_close(e.lower, row->lower, relative, "lower");
        expect_close(e.upper, row->upper, relative, "upper");
    }
}

TEST(KaplanMeier, MatchesRSurvfitOnLungByEcogAndVeteranByCellType) {
    const auto lung = estimate(read_fixture("lung_ph_ecog.csv"), 4);
    // Distinct times per group as R lists them: 62, 104, 49 and 1.
    ASSERT_EQ(lung.size(), 4u);
    // These counts cover what the reference leaves out: a lost, split or merged time changes them
    // even when the listed rows agree.
    EXPECT_EQ(lung[0].rows.size(), 62u);
    EXPECT_EQ(lung[1].rows.size(), 104u);
    EXPECT_EQ(lung[2].rows.size(), 49u);
    EXPECT_EQ(lung[3].rows.size(), 1u);
    // The group sizes 63, 113, 50 and 1 add up to the 227 subjects, so none is lost or counted
    // twice.
    EXPECT_EQ(lung[0].n + lung[1].n + lung[2].n + lung[3].n, 227);
    expect_reference(lung, lung_by_ph_ecog);

    const auto veteran = estimate(read_fixture("veteran_celltype.csv"), 4);
    // The sizes equal the numbers at risk in the first rows of groups 1 and 3 of the table.
    EXPECT_EQ(veteran[0].n, 27);
    EXPECT_EQ(veteran[2].n, 48);
    EXPECT_EQ(veteran[3].rows.size(), 33u);
    expect_reference(veteran, veteran_by_celltype);
}

// The same value, undefined values counting as equal.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(KaplanMeier, RowOrderDoesNotMatter) {
    const Subjects original = read_fixture("veteran_celltype.csv");
    const auto expected = estimate(original, 4);
    std::vector<size_t> order(original.time.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // A fixed seed repeats the same orders on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3; ++round) {
        // The order is not reset between rounds, so each round shuffles the previous permutation
        // further.
        std::shuffle(order.begin(), order.end(), random);
        Subjects shuffled;
        // One index picks from all three vectors, which keeps a subject's time, status and group
        // together.
        for (size_t i : order) {
            shuffled.time.push_back(original.time[i]);
            shuffled.status.push_back(original.status[i]);
            shuffled.group.push_back(original.group[i]);
        }
        const auto curves = estimate(shuffled, 4);
        ASSERT_EQ(curves.size(), expected.size());
        for (size_t g = 0; g < curves.size(); ++g) {
            // Fatal, since the loop below uses one index for both vectors of rows.
            ASSERT_EQ(curves[g].rows.size(), expected[g].rows.size());
            for (size_t k = 0; k < curves[g].rows.size(); ++k) {
                const KaplanMeierRow& a = curves[g].rows[k];
                const KaplanMeierRow& b = expected[g].rows[k];
                // Sorted input gives the same sums in the same order: identical bits.
                EXPECT_EQ(a.time, b.time);
                EXPECT_EQ(a.n_risk, b.n_risk);
                EXPECT_EQ(a.n_event, b.n_event);
                EXPECT_EQ(a.survival, b.survival);
                // EXPECT_EQ would reject two NaNs, which occur in both curves where the survival
                // reaches 0.
                EXPECT_TRUE(same(a.std_err, b.std_err));
                EXPECT_TRUE(same(a.lower, b.lower));
                EXPECT_TRUE(same(a.upper, b.upper));
            }
        }
    }
}

}  // namespace
}  // namespace sptrend
