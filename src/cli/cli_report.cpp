#include "cli/cli_report.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include "numeric/large_arrays.h"
#include "numeric/row_blocks.h"
#include "precise/kaplan_meier.h"

namespace sptrend::cli {

namespace {

std::optional<double> finite(double x) { return std::isfinite(x) ? std::optional<double>(x) : std::nullopt; }

// A probability as the outputs print it: in [0, 1], or missing when it is not a number.
std::optional<double> probability(double p) {
    return std::isfinite(p) ? std::optional<double>(std::clamp(p, 0.0, 1.0)) : std::nullopt;
}

double clamped(double p) { return std::isnan(p) ? p : std::clamp(p, 0.0, 1.0); }

// The permutation values with each probability in [0, 1].
PermutationValues clamped(PermutationValues values) {
    if (values.exact) {
        for (double* p : {&values.exact->p, &values.exact->mid_p, &values.exact->p_two_sided}) *p = clamped(*p);
    }
    if (MonteCarloTail* tail = values.monte_carlo ? &*values.monte_carlo : nullptr) {
        for (double* p : {&tail->p, &tail->mid_p, &tail->p_two_sided, &tail->ci_low, &tail->ci_high}) *p = clamped(*p);
    }
    return values;
}

template <typename T>
Value value(const std::optional<T>& x) {
    return x ? Value(*x) : Value();
}

std::string status_text(const SchemeResult& result) {
    if (result.bound != BoundHit::none) return "bound";
    if (result.stop) {
        switch (result.stop->kind) {
            case NumericalStop::Kind::math_error:
                return std::string("failed: ") + MathError(result.stop->math_fault).description();
            case NumericalStop::Kind::library_stop:
                return "failed: " + result.stop->library_message;
            case NumericalStop::Kind::out_of_memory:
                return "failed: not enough memory";
        }
    }
    const SaddlepointOutcome& saddle = result.saddlepoint;
    if (saddle.status == SaddlepointStatus::ok) return "ok";
    std::string text(saddlepoint_status_text(saddle.status));
    if (!saddle.reason.empty()) text += ": " + saddle.reason;
    return text;
}

// A permutation value of the step that ran: the tail's member, or missing.
template <typename Tail, typename Member>
Value tail_value(const std::optional<Tail>& tail, Member member) {
    return tail ? Value((*tail).*member) : Value();
}

using S = const SchemeReport&;
const auto exact = [](S s) -> const std::optional<PermutationTail>& { return s.permutation.exact; };
const auto monte_carlo = [](S s) -> const std::optional<MonteCarloTail>& { return s.permutation.monte_carlo; };

// The fields in the order JSON and CSV write them. The text table orders its columns by
// their positions, which put the test of equal groups last.
const SchemeField fields[] = {
    {"name", [](S s) { return Value(s.name); }, true, {"scheme", 0, false}},
    {"U", [](S s) { return value(s.U); }, true, {"U", 1, false}},
    {"sd", [](S s) { return value(s.sd); }, true, {"sd", 2, false}},
    {"z", [](S s) { return value(s.z); }, true, {"z", 3, false}},
    {"direction", [](S s) { return Value(direction_text(s.direction)); }, true, {}},
    {"normal_p", [](S s) { return value(s.normal_p); }, true, {"normal p 1-sided", 4, true}},
    {"normal_p_two_sided", [](S s) { return value(s.normal_p_two_sided); }, true, {"normal p 2-sided", 5, true}},
    {"saddlepoint_p", [](S s) { return value(s.saddlepoint_p); }, true, {"saddlepoint p 1-sided", 6, true}},
    {"saddlepoint_p_two_sided",
     [](S s) { return value(s.saddlepoint_p_two_sided); },
     true,
     {"saddlepoint p 2-sided", 7, true}},
    {"saddlepoint_status", [](S s) { return Value(s.saddlepoint_status); }, true, {}},
    {"bound",
     [](S s) {
         if (s.bound == BoundHit::none) return Value();
         return Value(s.bound == BoundHit::lower ? "lower" : "upper");
     },
     true,
     {}},
    {"exact_p", [](S s) { return value(s.exact_p()); }, true, {"exact p 1-sided", 8, true}},
    {"chi_square", [](S s) { return value(s.chi_square); }, true, {"chi-square", 14, false}},
    {"chi_square_df", [](S s) { return value(s.chi_square_df); }, true, {"df", 15, false}},
    {"chi_square_p", [](S s) { return value(s.chi_square_p); }, true, {"chi-square p", 16, true}},
    {"trend_chi_square", [](S s) { return value(s.trend_chi_square); }, true, {"trend chi-square", 17, false}},
    {"trend_chi_square_p", [](S s) { return value(s.trend_chi_square_p); }, true, {"trend chi-square p", 18, true}},
    {"perm_sd", [](S s) { return value(s.permutation.sd); }, false, {}},
    {"exact_mid_p",
     [](S s) { return tail_value(exact(s), &PermutationTail::mid_p); },
     false,
     {"exact mid-p 1-sided", 9, true}},
    {"exact_p_two_sided",
     [](S s) { return tail_value(exact(s), &PermutationTail::p_two_sided); },
     false,
     {"exact p 2-sided", 10, true}},
    {"perm_p", [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::p); }, false, {"perm p 1-sided", 11, true}},
    {"perm_mid_p", [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::mid_p); }, false, {}},
    {"perm_p_two_sided", [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::p_two_sided); }, false, {}},
    {"perm_ci_low",
     [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::ci_low); },
     false,
     {"99% CI low", 12, true}},
    {"perm_ci_high",
     [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::ci_high); },
     false,
     {"high", 13, true}},
    {"perm_B", [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::B); }, false, {}},
    {"heterogeneity_chi_square", [](S s) { return value(s.heterogeneity_chi_square); }, false, {}, true},
    {"heterogeneity_df", [](S s) { return value(s.heterogeneity_df); }, false, {}, true},
    {"heterogeneity_p", [](S s) { return value(s.heterogeneity_p); }, false, {}, true},
    {"perm_seed",
     [](S s) {
         const auto& tail = monte_carlo(s);
         return tail ? Value(static_cast<int64_t>(tail->seed)) : Value();
     },
     false,
     {}},
};

std::string p_text(std::optional<double> p) {
    if (!p) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%#.4g", *p);
    return text;
}

}  // namespace

Direction reported_direction(const SchemeResult& result) { return result.direction; }

std::span<const SchemeField> scheme_fields() { return fields; }

bool field_written(const SchemeField& field, std::span<const SchemeReport> schemes) {
    if (field.with_strata) {
        return std::any_of(schemes.begin(), schemes.end(),
                           [](const SchemeReport& scheme) { return scheme.stratified; });
    }
    if (field.always) return true;
    return std::any_of(schemes.begin(), schemes.end(), [&field](const SchemeReport& scheme) {
        return !std::holds_alternative<std::monostate>(field.value(scheme));
    });
}

SchemeReport scheme_report(const SchemeResult& result, const PermutationValues& permutation) {
    const bool on_bound = result.bound != BoundHit::none;
    // At a bound the exact p-value replaces the approximations of U's p-value; the variance
    // and the test of equal groups still stand where they were computed.
    const double sd = result.standard_deviation();
    const bool has_variance = std::isfinite(sd) && result.completed(SchemeStage::normal_approximation);
    const bool has_normal = !on_bound && has_variance;
    const SaddlepointOutcome& saddle = result.saddlepoint;
    const bool has_saddle = has_normal && !result.stop && std::isfinite(saddle.p);
    SchemeReport report;
    report.name = scheme_name(result.scheme);
    if (result.completed(SchemeStage::statistic)) report.U = finite(result.statistic);
    if (has_variance && sd > 0.0) report.sd = finite(sd);
    if (has_variance) report.z = finite(result.z);
    report.direction = reported_direction(result);
    if (has_normal) {
        report.normal_p = probability(result.normal_p);
        report.normal_p_two_sided = probability(result.normal_p_two_sided);
        // z^2 is chi-square on 1 df; its upper tail is the normal p of both tails.
        if (report.z) report.trend_chi_square = *report.z * *report.z;
        if (report.trend_chi_square) report.trend_chi_square_p = report.normal_p_two_sided;
    }
    if (has_saddle) {
        report.saddlepoint_p = probability(saddle.p);
        report.saddlepoint_p_two_sided = probability(2.0 * saddle.p);
    }
    report.saddlepoint_status = status_text(result);
    report.bound = result.bound;
    if (on_bound) report.bound_probability = probability(result.bound_probability);
    report.chi_square = finite(result.equality.chi_square);
    if (result.equality.degrees_of_freedom > 0) report.chi_square_df = result.equality.degrees_of_freedom;
    report.chi_square_p = probability(result.equality.p);
    report.permutation = clamped(permutation);
    if (!result.stratum_statistic.empty()) {
        report.stratified = true;
        report.heterogeneity_chi_square = finite(result.heterogeneity.chi_square);
        report.heterogeneity_df = result.heterogeneity.degrees_of_freedom;
        report.heterogeneity_p = probability(result.heterogeneity.p);
    }
    return report;
}

namespace {

// U_s and sd_s of one stratum of a scheme: the analysis's per-stratum values, or for a sample
// of one stratum (which is the unstratified sample) the scheme's own.
StratumSchemeValues stratum_values(const SchemeResult& result, size_t s, size_t strata) {
    StratumSchemeValues values;
    double variance = std::numeric_limits<double>::quiet_NaN();
    if (s < result.stratum_statistic.size() && s < result.stratum_variance.size()) {
        values.U = finite(result.stratum_statistic[s]);
        variance = result.stratum_variance[s];
    } else if (strata == 1 && result.stratum_statistic.empty() && result.completed(SchemeStage::statistic)) {
        values.U = finite(result.statistic);
        const double sd = result.standard_deviation();
        variance = sd * sd;
    }
    if (variance > 0.0 && std::isfinite(variance)) {
        values.sd = std::sqrt(variance);
        if (values.U) values.z = *values.U / *values.sd;
    }
    return values;
}

}  // namespace

StrataTable::StrataTable(const SortedSample& sample, const StratumLabels& labels, const Analysis& analysis)
    : labels_(&labels), analysis_(&analysis) {
    if (analysis.strata.size() == labels.size()) return;
    // The analysis summarises the strata of a sample with stratum starts; for any other the
    // rows are counted here.
    whole_.resize(labels.size());
    std::vector<char> present(static_cast<size_t>(sample.G));
    const bool whole = sample.stratum_start.empty();
    for (size_t s = 0; s < whole_.size(); ++s) {
        StratumSummary& summary = whole_[s];
        const auto first = whole ? size_t{0} : static_cast<size_t>(sample.stratum_start[s]);
        const auto last = whole ? static_cast<size_t>(sample.N) : static_cast<size_t>(sample.stratum_start[s + 1]);
        summary.rows = static_cast<int32_t>(last - first);
        std::fill(present.begin(), present.end(), 0);
        for (size_t i = first; i < last; ++i) {
            summary.events += sample.status[i] != 0.0;
            present[static_cast<size_t>(sample.group[i] - 1)] = 1;
        }
        summary.groups_present = static_cast<int32_t>(std::count(present.begin(), present.end(), 1));
    }
}

StratumSchemeValues StrataTable::values(size_t s, size_t k) const {
    return stratum_values(analysis_->schemes[k], s, size());
}

std::optional<std::string> single_group_strata_line(const StrataTable& strata) {
    constexpr size_t named = 12;  // the strata named; past them, their count
    std::string names;
    size_t count = 0;
    for (size_t s = 0; s < strata.size(); ++s) {
        if (strata.groups_present(s) >= 2) continue;
        if (++count <= named) names += (count > 1 ? "; " : "") + strata.label(s);
    }
    if (count == 0) return std::nullopt;
    if (count > named) names += "; and " + std::to_string(count - named) + " more";
    return std::to_string(count) + " of the " + std::to_string(strata.size()) + " strata " +
           (count == 1 ? "holds a single group and adds" : "hold a single group each and add") +
           " nothing to the test: " + names;
}

namespace {

// The first time at which a step function of time is at or below 1/2, as survfit's median
// takes it, from its values at the times where it steps, in ascending time: a value within
// rounding of 1/2 that a later step falls below gives the midpoint of the two times; an
// undefined value is passed over.
class HalfCrossing {
public:
    void step(double time, double y) {
        if (done_ || std::isnan(y)) return;
        if (at_half_) {
            if (y < at_half_value_) finish((at_half_time_ + time) / 2.0);
            return;
        }
        if (!(y < 0.5 + tolerance)) return;
        if (std::abs(y - 0.5) < tolerance) {
            at_half_ = true;
            at_half_time_ = time;
            at_half_value_ = y;
        } else {
            finish(time);
        }
    }

    bool done() const { return done_; }

    std::optional<double> time() const {
        return done_ ? time_ : at_half_ ? std::optional(at_half_time_) : std::nullopt;
    }

private:
    static constexpr double tolerance = 1.4901161193847656e-08;  // sqrt of the double's epsilon
    void finish(double time) {
        done_ = true;
        time_ = time;
    }
    bool done_ = false, at_half_ = false;
    double time_ = 0, at_half_time_ = 0, at_half_value_ = 0;
};

// One group's Kaplan-Meier estimate as its times come: the events and the rows at the
// current time are gathered, and each step of the estimate and of its 95% limits on the log
// scale (survfit's default: S exp(-+ q sqrt(Greenwood's sum))) goes to the crossings.
struct GroupEstimate {
    int64_t at_risk = 0;
    double time = -1;
    int64_t events = 0, rows = 0;
    double survival = 1, greenwood = 0;
    HalfCrossing median, lower, upper;

    bool done() const { return median.done() && lower.done() && upper.done(); }

    void close_time() {
        if (events > 0) {
            const double n = static_cast<double>(at_risk), d = static_cast<double>(events);
            survival *= 1.0 - d / n;
            // Where every subject at risk fails, S is 0 and its limits are undefined from then on.
            greenwood = at_risk > events ? greenwood + d / (n * (n - d)) : std::numeric_limits<double>::quiet_NaN();
            median.step(time, survival);
            // The limits need exp only until both have crossed.
            if (!lower.done() || !upper.done()) {
                const double width = km_limit_quantile * std::sqrt(greenwood);
                const bool limits = survival > 0.0 && !std::isnan(greenwood);
                const double undefined = std::numeric_limits<double>::quiet_NaN();
                lower.step(time, limits ? survival * std::exp(-width) : undefined);
                upper.step(time, limits ? std::min(1.0, survival * std::exp(width)) : undefined);
            }
        }
        at_risk -= rows;
        events = rows = 0;
    }
};

// Each group's median and its limits over rows given in ascending time (the rows of one time
// in any order: they are gathered before the estimate steps).
class MedianPass {
public:
    explicit MedianPass(std::span<const int32_t> group_size) : groups_(group_size.size()), open_(groups_.size()) {
        for (size_t g = 0; g < groups_.size(); ++g) groups_[g].at_risk = group_size[g];
    }

    // A group whose median and limits have all crossed is done; no row counts once every
    // group is.
    bool done() const { return open_ == 0; }

    void row(double time, int32_t group_number, bool event) {
        GroupEstimate& group = groups_[static_cast<size_t>(group_number - 1)];
        if (group.done()) return;
        if (time != group.time) {
            group.close_time();
            group.time = time;
            if (group.done()) {
                --open_;
                return;
            }
        }
        ++group.rows;
        if (event) ++group.events;
    }

    // The rows of a sample sorted by time, until every group is done.
    void rows(const SortedSample& sample) {
        for (size_t i = 0; i < static_cast<size_t>(sample.N) && !done(); ++i)
            row(sample.time[i], sample.group[i], sample.status[i] != 0.0);
    }

    std::vector<MedianSurvival> medians() {
        std::vector<MedianSurvival> medians;
        for (GroupEstimate& group : groups_) {
            if (!group.done()) group.close_time();
            // The lower limit of S falls to 1/2 first: it gives the median's lower limit.
            medians.push_back({group.median.time(), group.lower.time(), group.upper.time()});
        }
        return medians;
    }

private:
    std::vector<GroupEstimate> groups_;
    size_t open_;
};

// The shares of the rows that the slices of ascending time end at, but the last: the medians
// of most samples are reached within the first slices, and the later ones are never sorted.
constexpr std::array<double, 7> slice_shares = {0.5, 0.6, 0.65, 0.7, 0.75, 0.8, 0.9};

// The slices' bounds in ascending order, each met once; the places past them hold infinity,
// which no time exceeds.
struct SliceBounds {
    std::array<double, slice_shares.size()> bound;
    size_t count = 0;
};

// The times that part the rows of a sample into slices at about slice_shares of its rows, read
// off every k-th row's time.
SliceBounds slice_bounds(const SortedSample& sample) {
    const auto N = static_cast<size_t>(sample.N);
    const size_t step = N / 4096 + 1;
    std::vector<double> seen;
    for (size_t i = 0; i < N; i += step) seen.push_back(sample.time[i]);
    std::sort(seen.begin(), seen.end());
    SliceBounds bounds;
    bounds.bound.fill(std::numeric_limits<double>::infinity());
    if (seen.empty()) return bounds;
    for (const double share : slice_shares) {
        const double bound = seen[static_cast<size_t>(share * static_cast<double>(seen.size() - 1))];
        if (bounds.count == 0 || bound > bounds.bound[bounds.count - 1]) bounds.bound[bounds.count++] = bound;
    }
    return bounds;
}

// The medians of a stratified sample's groups pooled over its strata: its rows ascend only
// within each stratum, so they are parted into slices of ascending time (all rows of a time in
// one slice), and each slice is gathered and sorted, in turn, only while some group's median
// or limits have not crossed. The slices are found and gathered a piece of rows at a time
// (side by side when `parallel`), each piece's rows of a slice at its own place.
// A row of a slice: its time's bits (a time >= 0 with no negative zero, whose bits order as
// the times do) and its group and event flag, as (group << 1) | event.
struct SliceRow {
    uint64_t bits;
    int32_t code;
};

// The rows in ascending time (ties in any order): a radix sort on the time's bits, sixteen at a
// time from the lowest, passing over the digits that every row shares.
void sort_slice(std::vector<SliceRow>& rows) {
    std::vector<SliceRow> sorted(rows.size());
    std::vector<size_t> start(size_t{1} << 16);
    for (int shift = 0; shift < 64 && !rows.empty(); shift += 16) {
        std::fill(start.begin(), start.end(), 0);
        for (const SliceRow& row : rows) ++start[(row.bits >> shift) & 0xFFFF];
        if (start[(rows[0].bits >> shift) & 0xFFFF] == rows.size()) continue;
        size_t at = 0;
        for (size_t& place : start) at += std::exchange(place, at);
        for (const SliceRow& row : rows) sorted[start[(row.bits >> shift) & 0xFFFF]++] = row;
        rows.swap(sorted);
    }
}

std::vector<MedianSurvival> pooled_medians(const SortedSample& sample, bool parallel) {
    const auto N = static_cast<size_t>(sample.N);
    const SliceBounds bounds = slice_bounds(sample);
    const size_t slices = bounds.count + 1, pieces = blocks_of(N, row_piece);
    std::vector<uint8_t> slice(N);
    std::vector<size_t> count(pieces * slices, 0);  // piece p's rows in slice k at p * slices + k
    for_row_pieces(N, parallel, [&](size_t begin, size_t end, size_t p) {
        for (size_t i = begin; i < end; ++i) {
            uint8_t k = 0;
            for (const double bound : bounds.bound) k += sample.time[i] > bound ? 1 : 0;
            slice[i] = k;
            ++count[p * slices + k];
        }
    });
    MedianPass pass(sample.group_size);
    for (size_t k = 0; k < slices && !pass.done(); ++k) {
        std::vector<size_t> at(pieces);
        size_t rows = 0;
        for (size_t p = 0; p < pieces; ++p) {
            at[p] = rows;
            rows += count[p * slices + k];
        }
        // On one thread the slice is sorted here; on more the core's sort runs side by side.
        if (!parallel) {
            std::vector<SliceRow> gathered(rows);
            for_row_pieces(N, false, [&](size_t begin, size_t end, size_t p) {
                size_t to = at[p];
                for (size_t i = begin; i < end; ++i) {
                    if (slice[i] != k) continue;
                    gathered[to++] = {std::bit_cast<uint64_t>(sample.time[i]),
                                      (sample.group[i] << 1) | (sample.status[i] != 0.0 ? 1 : 0)};
                }
            });
            sort_slice(gathered);
            for (size_t i = 0; i < rows && !pass.done(); ++i)
                pass.row(std::bit_cast<double>(gathered[i].bits), gathered[i].code >> 1, (gathered[i].code & 1) != 0);
            continue;
        }
        RowVector<double> times = unwritten_rows<double>(rows, true);
        RowVector<int32_t> keys = unwritten_rows<int32_t>(rows, true);
        for_row_pieces(N, true, [&](size_t begin, size_t end, size_t p) {
            size_t to = at[p];
            for (size_t i = begin; i < end; ++i) {
                if (slice[i] != k) continue;
                times[to] = sample.time[i];
                keys[to++] = sorted_sample_key(sample.status[i] != 0.0, sample.group[i], sample.G);
            }
        });
        pass.rows(build_sorted_sample(std::move(times), std::move(keys), sample.G, true));
    }
    return pass.medians();
}

// The most strata whose runs of rows are merged for the medians; more are pooled and sorted.
constexpr int32_t merged_strata = 64;

// The medians of the groups pooled over a few strata: each stratum's rows ascend in time, so
// their runs are merged (a heap of the runs' next rows) as the pass takes the rows, and the
// rows after every group's median and limits have crossed are never reached.
std::vector<MedianSurvival> merged_medians(const SortedSample& sample) {
    struct Run {
        double time;  // of the run's next row
        size_t row, end;
    };
    std::vector<Run> heap;
    for (size_t s = 0; s + 1 < sample.stratum_start.size(); ++s) {
        const auto row = static_cast<size_t>(sample.stratum_start[s]);
        const auto end = static_cast<size_t>(sample.stratum_start[s + 1]);
        if (row < end) heap.push_back({sample.time[row], row, end});
    }
    const auto later = [](const Run& a, const Run& b) { return a.time > b.time; };
    std::make_heap(heap.begin(), heap.end(), later);
    // The run at the top moved on: it sinks to its place.
    const auto sink = [&heap, &later] {
        const size_t n = heap.size();
        size_t at = 0;
        const Run run = heap[0];
        for (size_t child = 1; child < n; child = 2 * at + 1) {
            if (child + 1 < n && later(heap[child], heap[child + 1])) ++child;
            if (!later(run, heap[child])) break;
            heap[at] = heap[child];
            at = child;
        }
        heap[at] = run;
    };
    MedianPass pass(sample.group_size);
    while (!heap.empty() && !pass.done()) {
        Run& run = heap.front();
        pass.row(run.time, sample.group[run.row], sample.status[run.row] != 0.0);
        if (++run.row < run.end) {
            run.time = sample.time[run.row];
        } else {
            heap.front() = heap.back();
            heap.pop_back();
            if (heap.empty()) break;
        }
        sink();
    }
    return pass.medians();
}

}  // namespace

std::vector<MedianSurvival> median_survivals(const SortedSample& sample, int threads) {
    if (sample.stratum_start.empty()) {
        MedianPass pass(sample.group_size);
        pass.rows(sample);
        return pass.medians();
    }
    // On one thread a few strata's runs are merged; on more the slices are sorted side by side,
    // which takes less time than the merge.
    if (threads < 2) return sample.strata() <= merged_strata ? merged_medians(sample) : pooled_medians(sample, false);
    tbb::task_arena arena(threads);
    return arena.execute([&] { return pooled_medians(sample, true); });
}

bool default_scores(std::span<const GroupRow> groups) {
    for (size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].score != static_cast<double>(g)) return false;
    }
    return true;
}

std::string test_name(const std::string& scheme) {
    static const std::pair<const char*, const char*> names[] = {
        {"Lrk", "log-rank"},    {"Gwl", "Peto-Prentice"},      {"Ghn", "Gehan"},
        {"Twr", "Tarone-Ware"}, {"Hrf", "Harrington-Fleming"},
    };
    for (const auto& [abbreviation, name] : names) {
        if (scheme == abbreviation) return std::string(name) + " trend test";
    }
    // FH(r,g) keeps its exponents: "Fleming-Harrington(0,1) trend test".
    if (scheme.rfind("FH", 0) == 0) return "Fleming-Harrington" + scheme.substr(2) + " trend test";
    return scheme + " trend test";
}

std::vector<std::string> figure_test_lines(std::span<const SchemeReport> schemes, const std::string& scheme,
                                           bool plain_words) {
    const auto it = std::find_if(schemes.begin(), schemes.end(),
                                 [&scheme](const SchemeReport& report) { return report.name == scheme; });
    if (it == schemes.end()) return {};
    const SchemeReport& report = *it;
    char statistic[48];
    std::snprintf(statistic, sizeof statistic, "U = %.4g", report.U.value_or(0.0));
    std::vector<std::string> lines = {
        test_name(scheme) + " (" + scheme + "): " + statistic,
        report.direction == Direction::none
            ? std::string(plain_words ? "groups" : "scores") + ": events as expected"
            : std::string(plain_words ? "later groups" : "higher scores") + (report.direction == Direction::upper
                                                                                 ? ": fewer events than expected"
                                                                                 : ": more events than expected"),
    };
    // A figure's reader takes a p-value as two-sided unless it says otherwise: each one says
    // its sides. On a bound the exact p is the probability of U's own extreme, one tail.
    if (report.bound != BoundHit::none) {
        lines.push_back("exact p = " + p_text(report.exact_p()) + " (1-sided, on a bound)");
    } else {
        lines.push_back("saddlepoint p = " + p_text(report.saddlepoint_p_two_sided) + " (2-sided)");
        lines.push_back("normal p = " + p_text(report.normal_p_two_sided) + " (2-sided)");
        if (report.permutation.exact) {
            lines.push_back("exact p = " + p_text(std::min(1.0, report.permutation.exact->p_two_sided)) + " (2-sided)");
        }
    }
    return lines;
}

std::vector<std::string> combo_figure_lines(const ComboReport& combo) {
    std::string names;
    for (const std::string& name : combo.schemes) names += (names.empty() ? "" : ", ") + name;
    char statistic[48];
    std::snprintf(statistic, sizeof statistic, "%.4g", combo.statistic);
    std::vector<std::string> lines = {"max |z| over " + names + " = " + statistic};
    if (combo.perm_p) {
        lines.push_back("max test: permutation p = " + p_text(combo.perm_p) + " (2-sided)");
    } else if (combo.exact_p) {
        lines.push_back("max test: exact p = " + p_text(combo.exact_p) + " (2-sided)");
    } else if (combo.normal_p) {
        lines.push_back("max test: normal p = " + p_text(combo.normal_p) + " (2-sided)");
    }
    return lines;
}

}  // namespace sptrend::cli
