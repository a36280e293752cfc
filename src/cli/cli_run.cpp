#include "cli/cli_run.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <streambuf>
#include <vector>

#include "analysis/analysis.h"
#include "cli/cli_options.h"
#include "cli/cli_report.h"
#include "cli/cli_sample.h"
#include "cli/data_error.h"
#include "cli/group_numbering.h"
#include "cli/km_figure.h"
#include "cli/km_table.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/permutation_step.h"
#include "cli/version.h"
#include "precise/kaplan_meier.h"

namespace sptrend::cli {

namespace {

// The data file's descriptor: standard input for "-".
int open_input(const std::string& file) {
    if (file == "-") return STDIN_FILENO;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw DataError(file + ": cannot open the data file: " + std::strerror(errno));
    return fd;
}

std::string dropped_reasons(const DroppedRows& dropped, const SampleOptions& options) {
    std::string text;
    auto add = [&text](size_t count, const std::string& why) {
        if (count == 0) return;
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + " " + why;
    };
    add(dropped.missing_time, "with a missing " + options.time_column);
    add(dropped.missing_status, "with a missing " + options.status_column);
    add(dropped.missing_group, "with a missing " + options.group_column);
    for (size_t k = 0; k < dropped.missing_stratum.size(); ++k)
        add(dropped.missing_stratum[k], "with a missing " + options.strata_columns[k]);
    add(dropped.not_in_order, "of groups not in --order");
    return text;
}

// The dropped rows by column and reason, as the text's words count them.
std::vector<DroppedCount> dropped_counts(const DroppedRows& dropped, const SampleOptions& options) {
    std::vector<DroppedCount> counts;
    auto add = [&counts](const std::string& column, const char* reason, size_t count) {
        if (count > 0) counts.push_back({column, reason, static_cast<int64_t>(count)});
    };
    add(options.time_column, "missing", dropped.missing_time);
    add(options.status_column, "missing", dropped.missing_status);
    add(options.group_column, "missing", dropped.missing_group);
    for (size_t k = 0; k < dropped.missing_stratum.size(); ++k)
        add(options.strata_columns[k], "missing", dropped.missing_stratum[k]);
    add(options.group_column, "not in --order", dropped.not_in_order);
    return counts;
}

const char* scores_origin(ScoreRule rule) {
    switch (rule) {
        case ScoreRule::values:
            return "values";
        case ScoreRule::list:
            return "list";
        case ScoreRule::equal:
            break;
    }
    return "equal";
}

// The log-rank variance of each group's observed - expected: the diagonal of the log-rank
// scheme's covariance, none when the run has no log-rank result.
std::vector<std::optional<double>> log_rank_variances(const Analysis& analysis, size_t groups) {
    std::vector<std::optional<double>> variances(groups);
    for (const SchemeResult& result : analysis.schemes) {
        if (result.scheme.row != WeightScheme::Lrk) continue;
        const SquareMatrix& v = result.null_covariance;
        for (size_t g = 0; g < groups && static_cast<int32_t>(g) < v.order; ++g) {
            const int32_t k = static_cast<int32_t>(g) + 1;
            variances[g] = v(k, k);
        }
        break;
    }
    return variances;
}

// The facts of the run that document it: the version, the arguments, the columns, the
// scores' origin and the dropped rows by column.
void describe_run(const CliOptions& options, const PreparedSample& prepared, CliReport& report) {
    report.version = version_text;
    report.options = options.arguments;
    report.time_column = options.sample.time_column;
    report.status_column = options.sample.status_column;
    report.group_column = options.sample.group_column;
    report.scores_origin = scores_origin(options.sample.scores);
    report.dropped = dropped_counts(prepared.dropped, options.sample);
    report.strata_columns = options.sample.strata_columns;
}

CliReport build_report(const CliOptions& options, const PreparedSample& prepared, const Analysis& analysis,
                       const PermutationStep& permutation) {
    CliReport report;
    describe_run(options, prepared, report);
    report.file = options.file;
    report.rows_read = static_cast<int64_t>(prepared.rows_read);
    report.rows_used = static_cast<int64_t>(prepared.rows_used);
    report.rows_dropped = static_cast<int64_t>(prepared.dropped.total());
    report.dropped_because = dropped_reasons(prepared.dropped, options.sample);
    report.status_coding =
        status_description(prepared.status_coding, prepared.status_values, prepared.status_unlisted_rows);
    for (const StatusValueRole& value : prepared.status_values) {
        report.status_values.push_back(
            {value.value, value.event ? "event" : "censored", static_cast<int64_t>(value.rows)});
    }
    const std::vector<MedianSurvival> medians = median_survivals(prepared.sample, run_threads(options));
    const std::vector<std::optional<double>> variances = log_rank_variances(analysis, analysis.groups.size());
    for (size_t g = 0; g < analysis.groups.size(); ++g) {
        const GroupSummary& summary = analysis.groups[g];
        report.groups.push_back({prepared.group_labels[g], analysis.group_scores[g], summary.size,
                                 static_cast<int64_t>(summary.events), summary.events, summary.expected, variances[g],
                                 g < medians.size() ? medians[g] : MedianSurvival{}});
    }
    // The permutation values are there for every scheme or, when none were asked for, for none.
    for (size_t k = 0; k < analysis.schemes.size(); ++k) {
        const bool permuted = k < permutation.schemes.size();
        report.schemes.push_back(
            scheme_report(analysis.schemes[k], permuted ? permutation.schemes[k] : PermutationValues{}));
    }
    if (!prepared.stratum_labels.empty()) {
        for (SchemeReport& scheme : report.schemes) scheme.stratified = true;
        report.strata = StrataTable(prepared.sample, prepared.stratum_labels, analysis);
    }
    report.combo = permutation.combo;
    report.notes = prepared.notes;
    report.notes.insert(report.notes.end(), permutation.notes.begin(), permutation.notes.end());
    return report;
}

// A stream buffer that hands its bytes to the analysis output (the -o file, or standard output
// when there is none) a block at a time, so that an output of many strata (a matched design's
// JSON) is never held whole. A failed write is the OutputError of the file.
class OutputSink : public std::streambuf {
public:
    explicit OutputSink(OutputFile* file) : file_(file) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

    void finish() { drain(); }

protected:
    int_type overflow(int_type c) override {
        drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override {
        drain();
        return 0;
    }

private:
    void drain() {
        const std::string_view bytes(pbase(), static_cast<size_t>(pptr() - pbase()));
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        if (bytes.empty()) return;
        if (file_)
            file_->write(bytes);
        else
            write_standard_output(bytes);
    }

    OutputFile* file_;
    std::array<char, 1 << 16> buffer_{};
};

// Writes the analysis output in `format`. A writer's failure (an exception of the JSON
// library, say) is an output error, never an exception that leaves the run.
void write_analysis_output(const CliReport& report, const std::string& format, OutputFile* file) {
    OutputSink sink(file);
    std::ostream out(&sink);
    out.exceptions(std::ios::badbit);  // the sink's OutputError, as it was thrown
    for (const OutputWriter& writer : output_writers) {
        if (format != writer.name) continue;
        try {
            writer.write(report, out);
            sink.finish();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const OutputError&) {
            throw;
        } catch (const std::exception& error) {
            throw OutputError("cannot write the " + format + " output: " + error.what());
        }
    }
}

// The run's output files, each open from before the data file is read: a target that
// cannot be written ends the run before the analysis, and no file is replaced before every
// one is written (commit_outputs).
struct RunOutputs {
    std::optional<OutputFile> output, km, plot, groups_csv, strata_csv;
};

void open_outputs(const CliOptions& options, RunOutputs& outputs) {
    if (options.output) outputs.output.emplace(*options.output, "cannot write");
    if (options.km) outputs.km.emplace(*options.km, "cannot write");
    if (options.plot) outputs.plot.emplace(*options.plot, "cannot write figure");
    if (options.groups_csv) outputs.groups_csv.emplace(*options.groups_csv, "cannot write");
    if (options.strata_csv) outputs.strata_csv.emplace(*options.strata_csv, "cannot write");
}

// Two names of one file among the data file and the outputs, as a usage error's message.
std::optional<std::string> same_file_clash(const CliOptions& options) {
    std::vector<NamedFile> files;
    if (options.file != "-") files.push_back({"the data file", options.file, true});
    if (options.output) files.push_back({"-o", *options.output});
    if (options.km) files.push_back({"--km", *options.km});
    if (options.plot) files.push_back({"--plot", *options.plot});
    if (options.groups_csv) files.push_back({"--groups-csv", *options.groups_csv});
    if (options.strata_csv) files.push_back({"--strata-csv", *options.strata_csv});
    return same_file_message(files);
}

// The figure's options from the run's. A figure of strata has a panel per stratum: at the
// default size its page grows to give each panel room, and its test lines say the test is
// stratified.
KmFigureOptions figure_options(const CliOptions& options, const CliReport& report) {
    KmFigureOptions figure;
    figure.width_inches = options.plot_width;
    figure.height_inches = options.plot_height;
    figure.time_label = options.time_label;
    figure.survival_label = options.survival_label;
    figure.title = options.plot_title;
    figure.legend_title = options.legend_title.value_or(options.sample.group_column);
    figure.censor_marks = options.censor_marks;
    figure.dpi = options.dpi;
    figure.confidence_bands = options.plot_ci;
    figure.test_lines = figure_test_lines(report.schemes, options.plot_scheme, default_scores(report.groups));
    if (report.combo) {
        const std::vector<std::string> lines = combo_figure_lines(*report.combo);
        figure.test_lines.insert(figure.test_lines.end(), lines.begin(), lines.end());
    }
    if (report.strata_columns.empty()) return figure;
    const size_t panels = report.strata.size();
    if (!options.plot_size_given) {
        figure.width_inches = std::max(figure.width_inches, 3.5 * km_panel_columns(panels));
        figure.height_inches = std::max(figure.height_inches, 1.0 + 3.2 * km_panel_rows(panels));
    }
    std::string columns;
    for (const std::string& column : report.strata_columns) columns += (columns.empty() ? "" : ", ") + column;
    figure.test_lines.insert(figure.test_lines.begin(), "stratified by " + columns + " (" + std::to_string(panels) +
                                                            (panels == 1 ? " stratum" : " strata") + ")");
    return figure;
}

// The Kaplan-Meier table and figure, into their output files; drawing never changes the
// analysis output. With strata, the estimate of each group within each stratum.
void write_km_outputs(const CliOptions& options, const PreparedSample& prepared, const CliReport& report,
                      RunOutputs& outputs) {
    const SortedSample& sample = prepared.sample;
    const bool stratified = !prepared.stratum_labels.empty();
    const std::vector<KaplanMeierStratum> strata = kaplan_meier_by_stratum(sample, prepared.stratum_labels.all());
    const std::vector<KaplanMeierCurve> curves =
        stratified ? std::vector<KaplanMeierCurve>{} : kaplan_meier(sample.time, sample.status, sample.group, sample.G);
    // Written as its rows are formed, not held whole as text.
    const auto write_block = [&outputs](std::string_view block) { outputs.km->write(block); };
    if (outputs.km && stratified) write_stratified_km_table(strata, prepared.group_labels, write_block);
    if (outputs.km && !stratified) write_km_table(curves, prepared.group_labels, write_block);
    if (outputs.plot) {
        const KmFigureOptions figure = figure_options(options, report);
        std::string bytes;
        try {
            draw_km_figure_with_module(*options.plot, curves, prepared.group_labels, figure, bytes, strata);
        } catch (const FigureError& error) {
            throw OutputError(error.what());
        }
        outputs.plot->write(bytes);
    }
}

// A figure of strata has a panel per stratum: more than it shows legibly are refused, before
// the analysis.
void check_figure_panels(const CliOptions& options, size_t strata) {
    if (!options.plot || options.sample.strata_columns.empty() || strata <= km_figure_max_panels) return;
    throw OutputError("cannot write figure " + *options.plot + ": " + std::to_string(strata) +
                      " strata are more panels than a figure shows legibly (" + std::to_string(km_figure_max_panels) +
                      ", one per stratum); stratify by fewer or coarser columns to draw it, or leave out --plot (--km "
                      "writes the estimates of every stratum)");
}

// A figure of more groups than the default size shows legibly is refused, before the
// analysis, unless --plot-size gives it the room.
void check_figure_groups(const CliOptions& options, size_t groups) {
    if (!options.plot || options.plot_size_given || groups <= km_figure_max_default_groups) return;
    throw OutputError("cannot write figure " + *options.plot + ": " + std::to_string(groups) +
                      " groups are more than a figure shows legibly at the default size (" +
                      std::to_string(km_figure_max_default_groups) +
                      "); choose the groups to show with --order, or give the room with --plot-size WxH");
}

ExitStatus analyse_file(const CliOptions& options) {
    RunOutputs outputs;
    open_outputs(options, outputs);
    const int threads = run_threads(options);
    const int fd = open_input(options.file);
    PreparedSample prepared;
    try {
        LoadThreads load_threads;
        load_threads.threads = threads;
        prepared = load_sample(fd, options.file, options.separator, options.sample, load_threads);
    } catch (...) {
        if (fd != STDIN_FILENO) ::close(fd);
        throw;
    }
    if (fd != STDIN_FILENO) ::close(fd);
    for (const std::string& warning : prepared.warnings) warn(warning);
    if (prepared.dropped.total() > 0) {
        note(std::to_string(prepared.dropped.total()) + " of " + std::to_string(prepared.rows_read) +
             " rows dropped (" + dropped_reasons(prepared.dropped, options.sample) + ")");
    }

    check_group_count(options.file, options.sample.group_column, static_cast<size_t>(prepared.sample.N),
                      static_cast<size_t>(prepared.sample.G), options.max_groups, threads);
    check_figure_groups(options, static_cast<size_t>(prepared.sample.G));
    check_figure_panels(options, prepared.stratum_labels.size());

    AnalysisOptions analysis_options;
    analysis_options.group_scores = prepared.group_scores;
    analysis_options.threads = threads;
    analysis_options.keep_scores = permutation_needs_scores(options, prepared.sample.N);
    analysis_options.added_schemes = options.fleming_harrington;
    const Analysis analysis = analyse_precise(prepared.sample, analysis_options);
    const CliReport report =
        build_report(options, prepared, analysis, permutation_values(options, prepared.sample, analysis));
    if (const std::optional<std::string> line = single_group_strata_line(report.strata)) note(*line);

    write_analysis_output(report, options.format, outputs.output ? &*outputs.output : nullptr);
    if (outputs.groups_csv) {
        std::ostringstream groups;
        write_groups_csv(report, groups);
        outputs.groups_csv->write(groups.str());
    }
    if (outputs.strata_csv) {  // a row a stratum: written a block at a time, as the analysis output
        OutputSink sink(&*outputs.strata_csv);
        std::ostream out(&sink);
        out.exceptions(std::ios::badbit);
        write_strata_csv(report, out);
        sink.finish();
    }
    if (options.km || options.plot) write_km_outputs(options, prepared, report, outputs);
    OutputFile* const files[] = {outputs.output ? &*outputs.output : nullptr, outputs.km ? &*outputs.km : nullptr,
                                 outputs.plot ? &*outputs.plot : nullptr,
                                 outputs.groups_csv ? &*outputs.groups_csv : nullptr,
                                 outputs.strata_csv ? &*outputs.strata_csv : nullptr};
    commit_outputs(files);
    return ExitStatus::ok;
}

// Help and version on standard output, a usage error on standard error; help or version
// that cannot be written is an error of its own (exit 1), said on standard error.
ExitStatus finish_command_line(const CommandLineEnd& end) {
    if (end.status != ExitStatus::ok) {
        std::cerr << end.text << std::flush;
        return end.status;
    }
    try {
        write_standard_output(end.text);
    } catch (const OutputError& error) {
        fail(error.what());
        return ExitStatus::data;
    }
    return end.status;
}

}  // namespace

CliReport analysis_report(const CliOptions& options, const PreparedSample& prepared, const Analysis& analysis,
                          const PermutationStep& permutation) {
    return build_report(options, prepared, analysis, permutation);
}

ExitStatus run_command_line(int argc, const char* const* argv) {
    // A run makes and frees arrays of a row per element. A row array of 2 MiB or more
    // has a block of its own (large_blocks.h); glibc would map any other allocation of
    // over 128 KiB (a smaller array, the exact permutation step's buffers)
    // afresh and unmap it when freed, so that each took pages new to the process, which
    // cost about 1 ms a MiB on one thread on the machines this runs on. Up to 32 MiB such
    // an allocation comes from the heap instead, and the heap is not given back during
    // the run, so the pages of a freed one serve the next.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const ParsedCommandLine parsed = parse_command_line(argc, argv);
    if (const auto* end = std::get_if<CommandLineEnd>(&parsed)) return finish_command_line(*end);
    const CliOptions& options = std::get<CliOptions>(parsed);
    if (const std::optional<std::string> clash = same_file_clash(options)) {
        fail(*clash);
        fail_at("Run 'sptrend --help' for the options.");
        return ExitStatus::usage;
    }
    try {
        return analyse_file(options);
    } catch (const DataError& error) {
        fail_at(error.what());
    } catch (const OutputError& error) {
        fail(error.what());
    } catch (const std::bad_alloc&) {
        fail("not enough memory for this data set");
    } catch (const std::exception& error) {
        // No exception ends the run unreported: an unforeseen one is an error of the run.
        fail(std::string("the run failed: ") + error.what());
    }
    return ExitStatus::data;
}

}  // namespace sptrend::cli
