// The fast forms of the passes against the direct forms, bit for bit.
//
// Every sum and product the program carries forward, interleaves or takes from a view
// (risk sets, the two product weights, the single-precision running sum, the numbers at
// risk per group, the null covariance, the one-sweep gradient, Hessian and cumulant, the
// sort) is written here once more in its direct form: the O(N^2) loops over all earlier
// rows, the G-by-N tables, and the loops of the gradient and Hessian with one exp per use.
// Both are run on seeded random samples with tied times and censoring, in a file sorted by
// time, in a shuffled file and in a nearly sorted one, and compared with memcmp, not
// with a tolerance: a fast form that reorders a single addition fails here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "classic/cumulant_model.h"
#include "classic/saddlepoint.h"
#include "classic/trend_test.h"
#include "classic/weight_schemes.h"
#include "console/report_writer.h"
#include "console/run_driver.h"
#include "numeric/numerical_kernels.h"
#include "support/console_run.h"
#include "support/synthetic_sample.h"
#include "support/temporary_directory.h"

namespace sptrend {
namespace {

// ---------------------------------------------------------------------------------------
// Bit comparison.

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Index of the first element whose bits differ, or -1 (also -1 for equal vectors).
template <typename T>
int64_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return static_cast<int64_t>(std::min(a.size(), b.size()));
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<int64_t>(i);
    }
    return -1;
}

#define EXPECT_SAME_BITS(fast, direct, what)                                                                      \
    do {                                                                                                          \
        const int64_t at = first_difference(fast, direct);                                                        \
        EXPECT_EQ(at, -1) << (what) << ": first difference at element " << at << " of " << (fast).size() << " / " \
                          << (direct).size();                                                                     \
    } while (0)

// How a computation ended: "ok", or the fault that ended it.
template <typename F>
std::string outcome_of(F&& computation) {
    std::string outcome = "ok";
    try {
        computation();
    } catch (const MathError& error) {
        outcome = std::string("math error: ") + error.description();
    } catch (const LibraryStop&) {
        outcome = "library stop";
    }
    clear_arithmetic_faults();
    return outcome;
}

// ---------------------------------------------------------------------------------------
// Seeded random samples.

using test_support::SplitMix64;

enum class Layout { sorted, shuffled, nearly_sorted };

const char* layout_name(Layout layout) {
    switch (layout) {
        case Layout::sorted:
            return "sorted";
        case Layout::shuffled:
            return "shuffled";
        case Layout::nearly_sorted:
            return "nearly_sorted";
    }
    return "";
}

// N rows in G groups: exponential times with a trend, rounded to a coarse grid so that
// many times are tied, about 30% censored. Sorted by time (events first at a time) with
// the event count of a tied time on its first row; then, for the other layouts, the rows
// are shuffled, or a few of them moved out of place, with their ties values kept.
ConsoleSample random_sample(int32_t N, int32_t G, uint64_t seed, Layout layout) {
    SplitMix64 random(seed);
    std::vector<test_support::SyntheticRow> rows(static_cast<size_t>(N));
    for (int32_t i = 0; i < N; ++i) {
        const int32_t g = i < G ? i + 1 : static_cast<int32_t>(random.below(static_cast<uint64_t>(G))) + 1;
        const double rate = 1.0 + 0.3 * (g - 1);
        const double survival = random.exponential(rate);
        const double censoring = random.exponential(0.43 * rate);
        rows[static_cast<size_t>(i)] = {test_support::observed_ticks(survival, censoring, 20.0),
                                        survival <= censoring ? 1 : 0, g, 0};
    }
    test_support::lay_out(rows);

    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    if (layout == Layout::shuffled) {
        for (size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[random.below(i + 1)]);
    } else if (layout == Layout::nearly_sorted) {
        for (int k = 0; k < 6; ++k) std::swap(order[random.below(order.size())], order[random.below(order.size())]);
    }

    ConsoleSample sample;
    sample.N = N;
    sample.G = G;
    sample.group_size.assign(static_cast<size_t>(G), 0);
    for (size_t k : order) {
        sample.time.push_back(static_cast<double>(rows[k].time) / 4.0);  // a grid of 1/4
        sample.status.push_back(rows[k].status);
        sample.group.push_back(rows[k].group);
        sample.ties.push_back(static_cast<double>(rows[k].ties));
        ++sample.group_size[static_cast<size_t>(rows[k].group - 1)];
    }
    return sample;
}

// ---------------------------------------------------------------------------------------
// The direct forms, as the formulas are written (1-based i and j in the comments).

// R_i = N - (count of rows j < i with time_i > time_j), the count an 8-byte real.
std::vector<double> direct_at_risk(std::span<const double> time) {
    const size_t N = time.size();
    std::vector<double> at_risk(N);
    for (size_t i = 0; i < N; ++i) {
        double count = 0.0;
        for (size_t j = 0; j < i; ++j) {
            if (time[i] > time[j]) count += 1.0;
        }
        at_risk[i] = static_cast<double>(N) - count;
    }
    return at_risk;
}

// Gwl: for every i, the product over j = 1..i of (1 - ties_j status_j / (R_j + 1)) from 1.
std::vector<double> direct_gwl(const ConsoleSample& s, const std::vector<double>& R) {
    std::vector<double> w(R.size());
    for (size_t i = 0; i < R.size(); ++i) {
        double product = 1.0;
        for (size_t j = 0; j <= i; ++j) product = (1.0 - (s.ties[j] * s.status[j]) / (R[j] + 1.0)) * product;
        w[i] = product;
    }
    return w;
}

// Hrf: for every i, the product over j < i with time_i > time_j of (1 - ties_j status_j / R_j).
std::vector<double> direct_hrf(const ConsoleSample& s, const std::vector<double>& R) {
    std::vector<double> w(R.size());
    for (size_t i = 0; i < R.size(); ++i) {
        double product = 1.0;
        for (size_t j = 0; j < i; ++j) {
            if (s.time[i] > s.time[j]) product = (1.0 - (s.ties[j] * s.status[j]) / R[j]) * product;
        }
        w[i] = product;
    }
    return w;
}

std::vector<double> direct_weights(WeightScheme scheme, const ConsoleSample& s, const std::vector<double>& R) {
    std::vector<double> w(R.size());
    switch (scheme) {
        case WeightScheme::Lrk:
            std::fill(w.begin(), w.end(), 1.0);
            break;
        case WeightScheme::Gwl:
            w = direct_gwl(s, R);
            break;
        case WeightScheme::Ghn:
            w = R;
            break;
        case WeightScheme::Twr:
            for (size_t i = 0; i < R.size(); ++i) w[i] = std::sqrt(R[i]);
            break;
        case WeightScheme::Hrf:
            w = direct_hrf(s, R);
            break;
        case WeightScheme::FH:  // the command line's family: the console forms no such weights
            throw std::invalid_argument("no direct form of a Fleming-Harrington weight here");
    }
    return w;
}

// For every i the running sum from j = 1 in a float, rounded at every step, then the
// subtracted term in 8-byte precision.
std::vector<double> direct_scores(const ConsoleSample& s, const std::vector<double>& R, const std::vector<double>& w) {
    std::vector<double> a(R.size());
    for (size_t i = 0; i < R.size(); ++i) {
        float running = 0.0f;
        for (size_t j = 0; j <= i; ++j) {
            const double term = ((s.ties[j] * s.status[j]) * w[j]) / R[j];
            running = static_cast<float>(term + static_cast<double>(running));
        }
        a[i] = static_cast<double>(running) - w[i] * s.status[i];
    }
    return a;
}

// The G-by-N indicator table Z and the table Y(g, i) = n_g - Z(g, 1) - ... - Z(g, i - 1).
std::vector<std::vector<int32_t>> direct_indicator(const ConsoleSample& s) {
    std::vector<std::vector<int32_t>> Z(static_cast<size_t>(s.G), std::vector<int32_t>(s.group.size(), 0));
    for (size_t i = 0; i < s.group.size(); ++i) Z[static_cast<size_t>(s.group[i] - 1)][i] = 1;
    return Z;
}

std::vector<std::vector<double>> direct_group_at_risk(const ConsoleSample& s) {
    const auto Z = direct_indicator(s);
    std::vector<std::vector<double>> Y(static_cast<size_t>(s.G), std::vector<double>(s.group.size()));
    for (size_t g = 0; g < Y.size(); ++g) {
        for (size_t i = 0; i < s.group.size(); ++i) {
            double y = static_cast<double>(s.group_size[g]);
            for (size_t j = 0; j < i; ++j) y -= static_cast<double>(Z[g][j]);
            Y[g][i] = y;
        }
    }
    return Y;
}

// S_g adds Z(g, i) a_i for every g and every i; U adds A(g, 1) S_g over g.
TrendStatistic direct_trend_statistic(const ConsoleSample& s, const std::vector<double>& a, const SquareMatrix& A) {
    const auto Z = direct_indicator(s);
    TrendStatistic result;
    result.group_score_sum.assign(static_cast<size_t>(s.G), 0.0);
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t g = 0; g < Z.size(); ++g) result.group_score_sum[g] += static_cast<double>(Z[g][i]) * a[i];
    }
    for (int32_t g = 1; g <= s.G; ++g) result.statistic += A(g, 1) * result.group_score_sum[static_cast<size_t>(g - 1)];
    return result;
}

// V with the loops g, h, i = 1..N-1 in that nesting.
SquareMatrix direct_null_covariance(const ConsoleSample& s, const std::vector<double>& R,
                                    const std::vector<double>& w) {
    const auto Y = direct_group_at_risk(s);
    SquareMatrix V(s.G);
    const size_t N = R.size();
    for (int32_t g = 1; g <= s.G; ++g) {
        for (int32_t h = 1; h <= s.G; ++h) {
            for (size_t i = 0; i + 1 < N; ++i) {
                const double f = (R[i] - s.ties[i]) / (R[i] - 1.0);
                const double b_g = Y[static_cast<size_t>(g - 1)][i] / R[i];
                const double b_h = Y[static_cast<size_t>(h - 1)][i] / R[i];
                const double e = ((w[i] * w[i]) * s.ties[i]) * s.status[i];
                if (h == g)
                    V(g, g) += ((f * (1.0 - b_g)) * b_g) * e;
                else
                    V(g, h) -= ((f * b_g) * b_h) * e;
            }
        }
    }
    return V;
}

// The saddlepoint model's direct forms: B(i, j) = d_j a_i formed per use, exp per use.
// They use the program's checked exp and log (the elementary functions, not a fast
// form), so that an iteration that diverges ends in the same fault in both forms.
struct DirectModel {
    int32_t N, G;
    std::vector<double> d;                                      // d_j, j = 1..G-1
    std::vector<double> pi;                                     // pi_g
    std::vector<int32_t> n;                                     // n_g
    std::vector<double> a;                                      // a_i
    double B(size_t i, size_t j) const { return d[j] * a[i]; }  // 0-based i, j
};

DirectModel direct_model(const ConsoleSample& s, const std::vector<double>& a, const SquareMatrix& A) {
    DirectModel m{s.N, s.G, {}, {}, s.group_size, a};
    for (int32_t j = 1; j <= s.G - 1; ++j) m.d.push_back(A(j, 1) - A(s.G, 1));
    for (int32_t g = 1; g <= s.G; ++g)
        m.pi.push_back(static_cast<double>(s.group_size[static_cast<size_t>(g - 1)]) / s.N);
    return m;
}

// Gradient, steps 1-4: the vector S, then each g_j over i, then the statistic component.
std::vector<double> direct_gradient(const DirectModel& m, const std::vector<double>& t, double U) {
    const size_t J = static_cast<size_t>(m.G - 1);
    const size_t N = static_cast<size_t>(m.N);
    const double tG = t[J];
    std::vector<double> g(J + 1, 0.0), S(N, 0.0);
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < J; ++j) S[i] += m.n[j] * checked_exp(tG * m.B(i, j) + t[j]);
        S[i] += m.n[J];
    }
    for (size_t j = 0; j < J; ++j) {
        double sum = 0.0;
        for (size_t i = 0; i < N; ++i) sum += m.n[j] * checked_exp(tG * m.B(i, j) + t[j]) / S[i];
        g[j] = sum - m.n[j];
    }
    double outer = 0.0;
    for (size_t i = 0; i < N; ++i) {
        double inner = 0.0;
        for (size_t j = 0; j < J; ++j) inner += checked_exp(tG * m.B(i, j) + t[j]) * m.B(i, j) * m.n[j];
        outer += inner / S[i];
    }
    g[J] = outer - U;
    return g;
}

// Hessian and Newton step, steps 1-10, with the j loops outside the i loops and the
// exponential formed afresh at every use.
void direct_hessian_step(const DirectModel& m, const std::vector<double>& t_old, std::vector<double>& t_new,
                         SquareMatrix& H, const std::vector<double>& grad) {
    const size_t J = static_cast<size_t>(m.G - 1);
    const size_t N = static_cast<size_t>(m.N);
    const int32_t G = m.G;
    const double tG = t_old[J];
    auto e = [&](size_t i, size_t j) { return checked_exp(tG * m.B(i, j) + t_old[j]); };
    std::vector<double> M(N, 0.0), W(N, 0.0);
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < J; ++j) M[i] += e(i, j) * m.pi[j];
        M[i] += m.pi[J];
    }
    H = SquareMatrix(G);
    for (size_t j = 0; j < J; ++j) {
        const auto jj = static_cast<int32_t>(j + 1);
        for (size_t i = 0; i < N; ++i) {
            H(jj, jj) = H(jj, jj) + (M[i] - e(i, j) * m.pi[j]) * e(i, j) * m.pi[j] / (M[i] * M[i]);
        }
    }
    for (size_t j = 0; j + 1 < J; ++j) {
        for (size_t k = j + 1; k < J; ++k) {
            const auto jj = static_cast<int32_t>(j + 1), kk = static_cast<int32_t>(k + 1);
            for (size_t i = 0; i < N; ++i) {
                H(jj, kk) = H(jj, kk) - checked_exp((m.B(i, k) + m.B(i, j)) * tG + t_old[j] + t_old[k]) * m.pi[j] *
                                            m.pi[k] / (M[i] * M[i]);
            }
            H(kk, jj) = H(jj, kk);
        }
    }
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < J; ++j) W[i] += e(i, j) * m.B(i, j) * m.pi[j];
    }
    for (size_t i = 0; i < N; ++i) {
        double Q = 0.0;
        for (size_t j = 0; j < J; ++j) Q += e(i, j) * (m.B(i, j) * m.B(i, j)) * m.pi[j];
        H(G, G) = H(G, G) + (M[i] * Q - W[i] * W[i]) / (M[i] * M[i]);
    }
    for (size_t j = 0; j < J; ++j) {
        const auto jj = static_cast<int32_t>(j + 1);
        for (size_t i = 0; i < N; ++i) {
            H(jj, G) = H(jj, G) + e(i, j) * (m.B(i, j) * M[i] - W[i]) * m.pi[j] / (M[i] * M[i]);
        }
        H(G, jj) = H(jj, G);
    }
    // The program checks the flags of the Hessian's sums before it inverts it; so does this
    // form, so that a diverging iteration ends in the same math error, not in the library's
    // stop on a matrix of overflowed entries.
    check_arithmetic_faults();
    SquareMatrix inverse(G);
    LibraryMessages warnings;
    DLINRG(G, H.data(), G, inverse.data(), G, warnings);
    for (int32_t j = 1; j <= G; ++j) {
        double s = 0.0;
        for (int32_t k = 1; k <= G; ++k) s += inverse(j, k) * grad[static_cast<size_t>(k - 1)];
        t_new[static_cast<size_t>(j - 1)] = t_old[static_cast<size_t>(j - 1)] - s;
    }
}

// The cumulant at t: E_i = sum over j of exp(B(i, j) t_G + t_j) pi_j, K adds log(E_i + pi_G).
double direct_cumulant(const DirectModel& m, const std::vector<double>& t) {
    const size_t J = static_cast<size_t>(m.G - 1);
    double K = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(m.N); ++i) {
        double E = 0.0;
        for (size_t j = 0; j < J; ++j) E += checked_exp(m.B(i, j) * t[J] + t[j]) * m.pi[j];
        K += checked_log(E + m.pi[J]);
    }
    return K;
}

struct DirectSolution {
    std::vector<double> t_hat;
    SquareMatrix H;
    double K = 0.0;
    int passes = 0;
};

// Newton's method from t = 0 as the solution steps run it: gradient, Hessian and step,
// the componentwise test, and the Hessian once more at the final iterate.
DirectSolution direct_solve(const DirectModel& m, double U) {
    const size_t G = static_cast<size_t>(m.G);
    std::vector<double> t_old(G, 0.0), t_new(G, 0.0), grad;
    DirectSolution solution;
    for (int pass = 1; pass <= newton_pass_limit; ++pass) {
        solution.passes = pass;
        grad = direct_gradient(m, t_new, U);
        direct_hessian_step(m, t_old, t_new, solution.H, grad);
        bool moved = false;
        for (size_t j = 0; j < G && !moved; ++j) moved = std::fabs(t_new[j] - t_old[j]) > newton_tolerance;
        t_old = t_new;
        if (!moved) break;
    }
    direct_hessian_step(m, t_old, t_new, solution.H, grad);
    t_new = t_old;
    solution.t_hat = t_old;
    solution.K = direct_cumulant(m, t_old);
    return solution;
}

// ---------------------------------------------------------------------------------------
// The cases: a few hundred rows, G in {2, 3, 5}, three layouts of the file.

struct Case {
    int32_t N;
    int32_t G;
    uint64_t seed;
    Layout layout;
};

std::string case_label(const Case& c) {
    return std::string(layout_name(c.layout)) + "_G" + std::to_string(c.G) + "_N" + std::to_string(c.N) + "_seed" +
           std::to_string(c.seed);
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return case_label(info.param); }

// A failing case is shown by its name, not as the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << case_label(c); }

class FastForms : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        clear_arithmetic_faults();
        const Case& c = GetParam();
        sample = random_sample(c.N, c.G, c.seed, c.layout);
        trend_matrix = build_trend_matrix(c.G);
    }
    ConsoleSample sample;
    SquareMatrix trend_matrix;
};

TEST_P(FastForms, RiskSetsWeightsScoresAndStatistic) {
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> direct_R = direct_at_risk(sample.time);
    EXPECT_SAME_BITS(at_risk, direct_R, "at_risk");
    const GroupIndicator indicator = build_group_indicator(sample);
    const auto Z = direct_indicator(sample);
    for (int32_t g = 1; g <= sample.G; ++g) {
        for (int64_t i = 1; i <= sample.N; ++i) {
            ASSERT_EQ(indicator(g, i), Z[static_cast<size_t>(g - 1)][static_cast<size_t>(i - 1)]) << g << "," << i;
        }
    }
    for (WeightScheme scheme : all_schemes) {
        SCOPED_TRACE(std::string(scheme_label(scheme)));
        const std::vector<double> weight = compute_weights(scheme, sample, direct_R);
        const std::vector<double> direct_w = direct_weights(scheme, sample, direct_R);
        EXPECT_SAME_BITS(weight, direct_w, "weight");
        const std::vector<double> score = compute_scores(sample, direct_R, direct_w);
        const std::vector<double> direct_a = direct_scores(sample, direct_R, direct_w);
        EXPECT_SAME_BITS(score, direct_a, "score");
        const TrendStatistic fast = compute_trend_statistic(direct_a, indicator, trend_matrix);
        const TrendStatistic direct = direct_trend_statistic(sample, direct_a, trend_matrix);
        EXPECT_SAME_BITS(fast.group_score_sum, direct.group_score_sum, "group_score_sum");
        EXPECT_TRUE(same_bits(fast.statistic, direct.statistic)) << fast.statistic << " " << direct.statistic;
    }
}

TEST_P(FastForms, GroupAtRiskAndNullCovariance) {
    const std::vector<double> R = direct_at_risk(sample.time);
    const GroupIndicator indicator = build_group_indicator(sample);
    const auto Y = direct_group_at_risk(sample);
    GroupAtRisk carried = build_group_at_risk(sample.group_size, indicator);
    for (int64_t i = 1; i <= sample.N; ++i) {
        ASSERT_EQ(carried.row(), i);
        for (int32_t g = 1; g <= sample.G; ++g) {
            ASSERT_TRUE(same_bits(carried(g), Y[static_cast<size_t>(g - 1)][static_cast<size_t>(i - 1)]))
                << "Y(" << g << "," << i << ")";
        }
        carried.advance();
    }
    for (WeightScheme scheme : all_schemes) {
        SCOPED_TRACE(std::string(scheme_label(scheme)));
        const std::vector<double> w = direct_weights(scheme, sample, R);
        const SquareMatrix fast = compute_null_covariance(R, sample.ties, sample.status, w,
                                                          build_group_at_risk(sample.group_size, indicator));
        const SquareMatrix direct = direct_null_covariance(sample, R, w);
        EXPECT_SAME_BITS(fast.values, direct.values, "null_covariance");
    }
}

TEST_P(FastForms, GradientHessianStepAndCumulantFromOneSweep) {
    const std::vector<double> R = direct_at_risk(sample.time);
    const size_t G = static_cast<size_t>(sample.G);
    SplitMix64 random(GetParam().seed ^ 0x5A5A);
    for (WeightScheme scheme : all_schemes) {
        SCOPED_TRACE(std::string(scheme_label(scheme)));
        const std::vector<double> a = direct_scores(sample, R, direct_weights(scheme, sample, R));
        const double U = direct_trend_statistic(sample, a, trend_matrix).statistic;
        const CumulantModel model = build_contrasts(sample.N, sample.G, sample.group_size, a, trend_matrix);
        const DirectModel direct = direct_model(sample, a, trend_matrix);
        double largest = 0.0;
        for (double x : a) largest = std::max(largest, std::fabs(x));

        // t = 0 and points with nuisance components in [-0.5, 0.5] and t_G d_j a_i within
        // about 2 in size.
        for (int point = 0; point < 4; ++point) {
            std::vector<double> t(G, 0.0);
            if (point > 0) {
                for (size_t j = 0; j + 1 < G; ++j) t[j] = random.uniform() - 0.5;
                t[G - 1] = (2.0 * random.uniform() - 1.0) * 2.0 / (largest * static_cast<double>(G));
            }
            SCOPED_TRACE("point " + std::to_string(point));
            const std::vector<double> direct_g = direct_gradient(direct, t, U);
            std::vector<double> direct_t_new(G);
            SquareMatrix direct_H;
            direct_hessian_step(direct, t, direct_t_new, direct_H, direct_g);

            std::vector<double> g(G), t_new(G);
            saddlepoint_gradient(model, t, g, U);
            EXPECT_SAME_BITS(g, direct_g, "saddlepoint_gradient");
            SquareMatrix H(sample.G);
            LibraryMessages warnings;
            hessian_newton_step(model, t, t_new, H, direct_g, warnings);
            EXPECT_SAME_BITS(H.values, direct_H.values, "hessian_newton_step H");
            EXPECT_SAME_BITS(t_new, direct_t_new, "hessian_newton_step tilt_new");

            std::vector<double> pass_g(G), pass_t_new(G);
            SquareMatrix pass_H(sample.G);
            newton_pass(model, t, pass_t_new, pass_H, pass_g, U, warnings);
            EXPECT_SAME_BITS(pass_g, direct_g, "newton_pass gradient");
            EXPECT_SAME_BITS(pass_H.values, direct_H.values, "newton_pass H");
            EXPECT_SAME_BITS(pass_t_new, direct_t_new, "newton_pass tilt_new");

            double K = 0.0;
            SquareMatrix final_H(sample.G);
            std::vector<double> final_t_new(G);
            final_hessian_and_cumulant(model, t, final_t_new, final_H, direct_g, K, warnings);
            EXPECT_SAME_BITS(final_H.values, direct_H.values, "final Hessian");
            EXPECT_SAME_BITS(final_t_new, direct_t_new, "final step");
            EXPECT_TRUE(same_bits(K, direct_cumulant(direct, t))) << K << " " << direct_cumulant(direct, t);
        }
    }
}

TEST_P(FastForms, SaddlepointSolution) {
    const std::vector<double> R = direct_at_risk(sample.time);
    for (WeightScheme scheme : all_schemes) {
        SCOPED_TRACE(std::string(scheme_label(scheme)));
        const std::vector<double> a = direct_scores(sample, R, direct_weights(scheme, sample, R));
        const double U = direct_trend_statistic(sample, a, trend_matrix).statistic;
        const CumulantModel model = build_contrasts(sample.N, sample.G, sample.group_size, a, trend_matrix);
        SaddlepointSolution fast;
        DirectSolution direct;
        // An iteration that diverges must end in the same fault in both forms.
        LibraryMessages warnings;
        const std::string fast_end = outcome_of([&] { fast = solve_saddlepoint(model, U, warnings); });
        const std::string direct_end =
            outcome_of([&] { direct = direct_solve(direct_model(sample, a, trend_matrix), U); });
        ASSERT_EQ(fast_end, direct_end);
        if (fast_end != "ok") continue;
        EXPECT_EQ(fast.newton_passes, direct.passes);
        EXPECT_SAME_BITS(fast.t_hat, direct.t_hat, "t_hat");
        EXPECT_SAME_BITS(fast.H.values, direct.H.values, "Hessian at t_hat");
        EXPECT_TRUE(same_bits(fast.K, direct.K)) << fast.K << " " << direct.K;
    }
}

// The report from the direct forms: the records of every pass in the order a run writes
// them, from the direct risk sets, weights, scores, statistic, covariance and solution;
// the rest (support bounds, normal approximation, determinants, tail) is the program's.
// Returns how it ended: "ok", "zero solution", or the fault that ended it.
std::string write_direct_report(const ConsoleSample& s, const SquareMatrix& A, int directory_fd) {
    ReportWriter report(directory_fd, "direct.txt");
    bool zero_solution = false;
    std::string end = outcome_of([&] {
        const std::vector<double> R = direct_at_risk(s.time);
        for (WeightScheme scheme : all_schemes) {
            const std::vector<double> w = direct_weights(scheme, s, R);
            const std::vector<double> a = direct_scores(s, R, w);
            const double U = direct_trend_statistic(s, a, A).statistic;
            report.write_statistic_record(scheme_label(scheme), s.N, U);
            const BoundHit hit = test_support_bounds(U, compute_support_bounds(a, s.group_size, A));
            if (hit != BoundHit::none) {
                report.write_bound_record(hit, scheme_label(scheme));
                continue;
            }
            const NormalApproximation normal =
                normal_approximation(U, direct_null_covariance(s, R, w), A, direction_of(U, 0.0));
            const CumulantModel model = build_contrasts(s.N, s.G, s.group_size, a, A);
            const DirectSolution solution = direct_solve(direct_model(s, a, A), U);
            const double det_H = determinant(solution.H);
            const double det_0 = determinant(null_nuisance_matrix(model));
            if (solution.t_hat[1] == 0.0) {
                report.write_saddlepoint_failure_record();
                zero_solution = true;
                return;
            }
            const SkovgaardTail tail =
                skovgaard_tail(solution.t_hat, solution.K, det_H, det_0, U, s.group_size, direction_of(U, 0.0));
            report.write_p_value_records(tail.p, normal.normal_p_value);
        }
    });
    report.close();
    return zero_solution && end == "ok" ? "zero solution" : end;
}

TEST_P(FastForms, WholeRunReportEqualsTheDirectForms) {
    const test_support::TemporaryDirectory directory("sptrend_fast_forms_");
    std::string data, answers = std::to_string(sample.N) + "\n" + std::to_string(sample.G) + "\n";
    for (int32_t n_g : sample.group_size) answers += std::to_string(n_g) + "\n";
    for (size_t i = 0; i < sample.time.size(); ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%.17g %.17g %d %.17g\n", sample.time[i], sample.status[i], sample.group[i],
                      sample.ties[i]);
        data += line;
    }
    test_support::write_file(directory / "data.txt", data);

    const test_support::ConsoleRun run = test_support::run_console(directory.path(), answers);
    const int directory_fd = ::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory_fd, 0);
    const std::string direct_end = write_direct_report(sample, trend_matrix, directory_fd);
    ::close(directory_fd);
    // A math error or the library's stop ends the run with status 1, every other end with 0.
    EXPECT_EQ(run.status, direct_end.rfind("math error", 0) == 0 || direct_end == "library stop" ? 1 : 0) << direct_end;

    std::string report = run.report;
    const std::string direct = test_support::read_file(directory / "direct.txt").value_or("");
    // The direct report has no elapsed-time record; the run's is its last line.
    const size_t elapsed = report.rfind("Elapsed Time =");
    if (elapsed != std::string::npos) report.erase(elapsed);
    ASSERT_GT(direct.size(), 0u);
    EXPECT_EQ(report, direct);
}

std::vector<Case> cases() {
    std::vector<Case> result;
    uint64_t seed = 11;
    for (Layout layout : {Layout::sorted, Layout::shuffled, Layout::nearly_sorted}) {
        for (int32_t G : {2, 3, 5}) result.push_back({G == 2 ? 240 : 300, G, seed++, layout});
    }
    // Two shuffled files whose saddlepoint iteration diverges: both forms must end in the
    // same math error.
    result.push_back({300, 3, 102, Layout::shuffled});
    result.push_back({240, 2, 110, Layout::shuffled});
    return result;
}

INSTANTIATE_TEST_SUITE_P(RandomSamples, FastForms, testing::ValuesIn(cases()), case_name);

// ---------------------------------------------------------------------------------------
// The sort of the support bounds: the values in ascending order, the permutation carried
// along as a stable sort of (value, original position) carries it, on inputs with many
// equal values, runs in both directions, and signed zeros.
TEST(FastSort, DsvrgpEqualsAStableSortWithItsPermutation) {
    SplitMix64 random(77);
    std::vector<std::vector<double>> inputs;
    for (int n : {1, 2, 3, 17, 300, 5000}) {
        std::vector<double> values(static_cast<size_t>(n));
        for (auto& x : values) x = std::floor(random.uniform() * 40.0) / 8.0 - 2.0;
        inputs.push_back(values);
        std::vector<double> runs = values;  // two interleaved ascending runs, as scores are
        std::sort(runs.begin(), runs.begin() + n / 2);
        std::sort(runs.begin() + n / 2, runs.end());
        inputs.push_back(runs);
        std::vector<double> descending = values;
        std::sort(descending.rbegin(), descending.rend());
        inputs.push_back(descending);
    }
    inputs.push_back({0.0, -0.0, 1.0, -0.0, 0.0, -1.0});
    for (const auto& ra : inputs) {
        const int n = static_cast<int>(ra.size());
        std::vector<double> rb(ra.size());
        std::vector<int32_t> iperm(ra.size());
        std::iota(iperm.begin(), iperm.end(), 1);
        const std::vector<double> before = ra;
        DSVRGP(n, ra.data(), rb.data(), iperm.data());

        std::vector<int32_t> expected_perm(ra.size());
        std::iota(expected_perm.begin(), expected_perm.end(), 1);
        std::stable_sort(expected_perm.begin(), expected_perm.end(), [&](int32_t x, int32_t y) {
            return ra[static_cast<size_t>(x - 1)] < ra[static_cast<size_t>(y - 1)];
        });
        std::vector<double> expected(ra.size());
        for (size_t i = 0; i < ra.size(); ++i) expected[i] = ra[static_cast<size_t>(expected_perm[i] - 1)];
        EXPECT_SAME_BITS(rb, expected, "sorted values");
        EXPECT_EQ(iperm, expected_perm);
        EXPECT_SAME_BITS(ra, before, "input left unchanged");
    }
}

}  // namespace
}  // namespace sptrend
