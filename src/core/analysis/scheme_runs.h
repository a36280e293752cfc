// What the two analyses share: the threads they run on, the schemes run concurrently with
// the groups' table beside them, each scheme's steps with its numerical stop kept, the
// bound verdict, and the results passed to the observer in scheme order.
#pragma once

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "model/square_matrix.h"
#include "model/support_bounds.h"
#include "numeric/numerical_kernels.h"

namespace sptrend::analysis_detail {

// Runs the steps of one scheme; a numerical stop raised in them is kept in the result with
// the step that was under way (`steps` keeps `stage` current), and the floating-point flags
// are clear at both ends, so nothing passes from one scheme to the next. The steps run
// isolated: while a step waits for its own work side by side, this thread takes none of
// another scheme's, whose flags would reach the step's check.
template <typename Steps>
void run_scheme_steps(SchemeResult& result, Steps&& steps) {
    SchemeStage stage = SchemeStage::statistic;
    clear_arithmetic_faults();
    try {
        tbb::this_task_arena::isolate([&] { steps(stage); });
    } catch (const MathError& error) {
        result.stop = NumericalStop{NumericalStop::Kind::math_error, stage, error.fault(), {}};
    } catch (const LibraryStop& stop) {
        result.stop = NumericalStop{NumericalStop::Kind::library_stop, stage, {}, stop.message()};
    } catch (const std::bad_alloc&) {
        result.stop = NumericalStop{NumericalStop::Kind::out_of_memory, stage, {}, {}};
    } catch (const std::length_error&) {
        result.stop = NumericalStop{NumericalStop::Kind::out_of_memory, stage, {}, {}};
    }
    clear_arithmetic_faults();
}

// The trend coefficients as the first column of the trend matrix (the default g - 1 when
// none are given).
inline SquareMatrix trend_matrix_of(int32_t G, const std::vector<double>& group_scores) {
    SquareMatrix matrix = build_trend_matrix(G);
    for (int32_t g = 1; g <= G && !group_scores.empty(); ++g) matrix(g, 1) = group_scores[static_cast<size_t>(g - 1)];
    return matrix;
}

// The bound check's verdict: true when U lies on a bound, with the exact probability there
// (from the scheme's scores, in any order).
inline bool on_support_bound(const SupportBounds& bounds, std::span<const double> score,
                             std::span<const int32_t> group_size, std::span<const double> group_scores,
                             SchemeResult& result) {
    result.bound = test_support_bounds(result.statistic, bounds);
    check_arithmetic_faults();
    if (result.bound == BoundHit::none) return false;
    result.bound_probability = bound_probability(score, group_size, group_scores, result.bound);
    return true;
}

// The threads of one analysis: more than the process may use would only be refused (with a
// warning), so the count is clamped to them; with more than one, an arena of that many.
class AnalysisThreads {
public:
    explicit AnalysisThreads(int asked) : threads_(thread_count(asked)) {
        if (threads_ > 1) arena_.emplace(threads_);
    }
    int count() const { return threads_; }
    template <typename Fn>
    void run(const Fn& fn) {
        if (arena_)
            arena_->execute(fn);
        else
            fn();
    }

private:
    int threads_;
    std::optional<tbb::task_arena> arena_;
};

// Runs `run_scheme(result)` for every standard scheme and then each of `added`, and `summarise()` for the
// groups' table, side by side on the threads when there are several (the schemes share
// nothing but read-only inputs, and each one's arithmetic is that of a sequential run: every
// sum keeps its order, and the floating-point flags belong to the thread that raises them).
// The results reach the observer in scheme order; what comes after a scheme at which it ends
// the analysis is dropped.
template <typename RunScheme, typename Summarise>
void run_schemes(Analysis& analysis, AnalysisThreads& threads, const AnalysisOptions& options,
                 std::span<const Scheme> added, const SchemeObserver& observer, const RunScheme& run_scheme,
                 const Summarise& summarise) {
    std::vector<SchemeResult> results(all_schemes.size() + added.size());
    for (size_t k = 0; k < all_schemes.size(); ++k) results[k].scheme = Scheme{all_schemes[k]};
    for (size_t k = 0; k < added.size(); ++k) results[all_schemes.size() + k].scheme = added[k];
    auto one_scheme = [&](size_t k) {
        run_scheme(results[k]);
        if (!options.keep_scores) std::vector<double>().swap(results[k].score);
    };
    if (threads.count() == 1) {
        for (size_t k = 0; k < results.size(); ++k) one_scheme(k);
        analysis.groups = summarise();
    } else {
        auto task = [&](size_t k) {
            if (k < results.size())
                one_scheme(k);
            else
                analysis.groups = summarise();
        };
        threads.run([&] { tbb::parallel_for(size_t{0}, results.size() + 1, task, tbb::simple_partitioner()); });
    }
    for (SchemeResult& result : results) {
        analysis.schemes.push_back(std::move(result));
        if (observer && !observer(analysis.schemes.back())) break;
    }
}

// The groups' observed and log-rank expected events: the rows of each group, its event rows,
// and the sum over event times of d Y_g / R, with Y_g carried forward row by row (the rows of
// group g from row i on) and `events_of(i)` the events d of row i's time on the one row that
// carries them (0 on every other row); into `groups` (G), with `in_risk_set` room for G
// values, so that a caller summarising many strata in turn allocates nothing for each.
template <typename EventsOf>
void summarise_groups_into(std::span<const int32_t> group_size, std::span<const double> status,
                           std::span<const int32_t> group, std::span<const double> at_risk, const EventsOf& events_of,
                           std::span<GroupSummary> groups, std::span<double> in_risk_set) {
    const size_t G = group_size.size();
    for (size_t g = 0; g < G; ++g) {
        groups[g] = {};
        groups[g].size = group_size[g];
        in_risk_set[g] = group_size[g];
    }
    for (size_t i = 0; i < group.size(); ++i) {
        const auto g = static_cast<size_t>(group[i] - 1);
        groups[g].events += status[i];
        const double events = events_of(i);
        if (events != 0.0) {
            for (size_t h = 0; h < G; ++h) groups[h].expected += events * in_risk_set[h] / at_risk[i];
        }
        in_risk_set[g] -= 1.0;
    }
}

// The same into a table of its own.
template <typename EventsOf>
std::vector<GroupSummary> summarise_groups(std::span<const int32_t> group_size, std::span<const double> status,
                                           std::span<const int32_t> group, std::span<const double> at_risk,
                                           const EventsOf& events_of) {
    std::vector<GroupSummary> groups(group_size.size());
    std::vector<double> in_risk_set(group_size.size());
    summarise_groups_into(group_size, status, group, at_risk, events_of, groups, in_risk_set);
    return groups;
}

// The c_g in use: the options' or 0, 1, ..., G - 1.
inline std::vector<double> group_scores_in_use(int32_t G, const AnalysisOptions& options) {
    std::vector<double> scores = options.group_scores;
    if (scores.empty()) {
        for (int32_t g = 0; g < G; ++g) scores.push_back(static_cast<double>(g));
    }
    return scores;
}

}  // namespace sptrend::analysis_detail
