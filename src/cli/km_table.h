// The Kaplan-Meier estimate as a CSV table, one row per group and distinct time.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "precise/kaplan_meier.h"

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

// The size of the blocks the descriptor's table is written in.
inline constexpr size_t km_table_block = size_t{1} << 18;

}  // namespace sptrend
