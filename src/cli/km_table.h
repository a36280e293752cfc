// The Kaplan-Meier estimate as a CSV table, one row per group and distinct time.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/kaplan_meier.h"

namespace sptrend {

// The table's header line, without the line end.
inline constexpr std::string_view km_table_header = "group,time,n_risk,n_event,n_censor,survival,std_err,lower,upper";

// Writes the header and the rows of every curve in group order; `labels[g - 1]` names group g.
// Numbers are in their shortest form that reads back to the same double; undefined values are
// empty fields. Lines end in "\n".
void write_km_table(std::ostream& out, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels);

// A CSV field: the text itself, or quoted with doubled quotes when it holds a comma, a quote,
// a line break or leading or trailing blanks.
std::string csv_field(std::string_view text);

// The shortest decimal form of x that reads back to x; empty when x is not finite.
std::string shortest_number(double x);

}  // namespace sptrend
