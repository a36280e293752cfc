// The Kaplan-Meier estimate as a CSV table, one row per group and distinct time.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "precise/kaplan_meier.h"
#include "precise/sorted_sample.h"

namespace sptrend {

// The table's header line, without the line end.
inline constexpr std::string_view km_table_header = "group,time,n_risk,n_event,n_censor,survival,std_err,lower,upper";

// Writes the header and the rows of every curve in group order; `labels[g - 1]` names group g.
// Numbers are in their shortest form that reads back to the same double; undefined values are
// empty fields. Lines end in "\n".
void write_km_table(std::ostream& out, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels);

// The same table handed to `write_block` as its rows are formed, a block of some hundred
// kilobytes at a time, so that a table of millions of rows is never held whole as text.
void write_km_table(std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                    const std::function<void(std::string_view block)>& write_block);

// The Kaplan-Meier estimate of each group within one stratum, from the stratum's rows alone.
struct KaplanMeierStratum {
    std::string label;                     // "sex=1"
    std::vector<KaplanMeierCurve> curves;  // element g - 1 for group g; a group absent from the stratum has n = 0
};

// The curves of each stratum of a stratified sample, `labels[s]` naming stratum s (one label
// for a sample of one stratum, whose rows are the whole sample); none without labels.
std::vector<KaplanMeierStratum> kaplan_meier_by_stratum(const SortedSample& sample,
                                                        std::span<const std::string> labels);

// The stratified table's header line: the stratum's label before each row of the table above.
inline constexpr std::string_view km_table_stratified_header =
    "stratum,group,time,n_risk,n_event,n_censor,survival,std_err,lower,upper";

// The table of each stratum's curves in stratum order, then group order, as write_km_table
// writes one (a block at a time), with the stratum's label in a first column.
void write_stratified_km_table(std::span<const KaplanMeierStratum> strata, std::span<const std::string> labels,
                               const std::function<void(std::string_view block)>& write_block);

// The size of the blocks the descriptor's table is written in.
inline constexpr size_t km_table_block = size_t{1} << 18;

}  // namespace sptrend
