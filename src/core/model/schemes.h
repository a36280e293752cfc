// The weight schemes, as one table: every per-scheme list of the program (the order a run
// takes the schemes in, their labels, how their weights are formed) reads its rows. A new
// scheme is a row here and the weight function of its family.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace sptrend {

enum class WeightScheme { Lrk = 1, Gwl = 2, Ghn = 3, Twr = 4, Hrf = 5 };

// How a scheme's weight w_i at row i is formed, from the risk sets R and the events.
enum class WeightFamily {
    constant,       // w = 1 (log-rank)
    peto_prentice,  // w = product over rows j <= i of (1 - d_j / (R_j + 1))
    at_risk,        // w = R_i (Gehan-Breslow)
    root_at_risk,   // w = sqrt(R_i) (Tarone-Ware)
    kaplan_meier,   // w = the Kaplan-Meier estimate just before t_i (Harrington-Fleming, rho = 1)
};

struct SchemeTableRow {
    WeightScheme scheme;
    std::string_view label;  // 3 characters, as the reports show it
    WeightFamily family;
    bool carries_product;  // the weight is a running product over the rows before
};

// The schemes in the order a run takes them. The console runs every row (its fixed report
// has a record for each), so a scheme of the command line alone needs a list of its own.
inline constexpr std::array<SchemeTableRow, 5> scheme_table = {{
    {WeightScheme::Lrk, "Lrk", WeightFamily::constant, false},
    {WeightScheme::Gwl, "Gwl", WeightFamily::peto_prentice, true},
    {WeightScheme::Ghn, "Ghn", WeightFamily::at_risk, false},
    {WeightScheme::Twr, "Twr", WeightFamily::root_at_risk, false},
    {WeightScheme::Hrf, "Hrf", WeightFamily::kaplan_meier, true},
}};

// The schemes of the table, in its order.
inline constexpr std::array<WeightScheme, scheme_table.size()> all_schemes = [] {
    std::array<WeightScheme, scheme_table.size()> schemes{};
    for (size_t k = 0; k < scheme_table.size(); ++k) schemes[k] = scheme_table[k].scheme;
    return schemes;
}();

// The table's row of a scheme (the first row for a value outside the table).
constexpr const SchemeTableRow& table_row(WeightScheme scheme) {
    for (const SchemeTableRow& row : scheme_table) {
        if (row.scheme == scheme) return row;
    }
    return scheme_table[0];
}

// The 3-character label of a scheme: "Lrk", "Gwl", "Ghn", "Twr" or "Hrf".
constexpr std::string_view scheme_label(WeightScheme scheme) { return table_row(scheme).label; }

// Whether a scheme's weights depend on the rows before (a running product).
constexpr bool carries_product(WeightScheme scheme) { return table_row(scheme).carries_product; }

// The family of a scheme's weights.
constexpr WeightFamily weight_family(WeightScheme scheme) { return table_row(scheme).family; }

}  // namespace sptrend
