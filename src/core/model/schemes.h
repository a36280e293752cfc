// The weight schemes, as one table: every per-scheme list of the program (the order a run
// takes the schemes in, their labels, how their weights are formed) reads its rows. A new
// scheme is a row here and the weight function of its family.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace sptrend {

enum class WeightScheme { Lrk = 1, Gwl = 2, Ghn = 3, Twr = 4, Hrf = 5, FH = 6 };

// How a scheme's weight w_i at row i is formed, from the risk sets R and the events.
enum class WeightFamily {
    constant,       // w = 1 (log-rank)
    peto_prentice,  // w = product over rows j <= i of (1 - d_j / (R_j + 1))
    at_risk,        // w = R_i (Gehan-Breslow)
    root_at_risk,   // w = sqrt(R_i) (Tarone-Ware)
    kaplan_meier,   // w = the Kaplan-Meier estimate just before t_i (Harrington-Fleming, rho = 1)
    // w = S^rho (1 - S)^gamma with S the Kaplan-Meier estimate just before t_i: the
    // Fleming-Harrington family, whose exponents a run gives (FH(0,0) is Lrk, FH(1,0) Hrf).
    fleming_harrington,
};

struct SchemeTableRow {
    WeightScheme scheme;
    std::string_view label;  // 3 characters, as the reports show it
    WeightFamily family;
    bool carries_product;  // the weight is a running product over the rows before
    bool standard;         // every run takes it: the console's schemes, the first rows of a report
};

// The schemes, the standard ones in the order a run takes them. The console runs the
// standard rows (its fixed report has a record for each); the command line runs them and
// then the schemes it is asked for of the other rows (a family with parameters).
inline constexpr std::array<SchemeTableRow, 6> scheme_table = {{
    {WeightScheme::Lrk, "Lrk", WeightFamily::constant, false, true},
    {WeightScheme::Gwl, "Gwl", WeightFamily::peto_prentice, true, true},
    {WeightScheme::Ghn, "Ghn", WeightFamily::at_risk, false, true},
    {WeightScheme::Twr, "Twr", WeightFamily::root_at_risk, false, true},
    {WeightScheme::Hrf, "Hrf", WeightFamily::kaplan_meier, true, true},
    {WeightScheme::FH, "FH", WeightFamily::fleming_harrington, true, false},
}};

// The number of standard rows: the first rows of the table.
inline constexpr size_t standard_scheme_count = [] {
    size_t count = 0;
    while (count < scheme_table.size() && scheme_table[count].standard) ++count;
    return count;
}();

// The standard schemes, in the table's order.
inline constexpr std::array<WeightScheme, standard_scheme_count> all_schemes = [] {
    std::array<WeightScheme, standard_scheme_count> schemes{};
    for (size_t k = 0; k < standard_scheme_count; ++k) schemes[k] = scheme_table[k].scheme;
    return schemes;
}();

// The table's row of a scheme (the first row for a value outside the table).
constexpr const SchemeTableRow& table_row(WeightScheme scheme) {
    for (const SchemeTableRow& row : scheme_table) {
        if (row.scheme == scheme) return row;
    }
    return scheme_table[0];
}

// The label of a scheme's row: "Lrk", "Gwl", "Ghn", "Twr", "Hrf" or "FH".
constexpr std::string_view scheme_label(WeightScheme scheme) { return table_row(scheme).label; }

// Whether a scheme's weights depend on the rows before (a running product).
constexpr bool carries_product(WeightScheme scheme) { return table_row(scheme).carries_product; }

// The family of a scheme's weights.
constexpr WeightFamily weight_family(WeightScheme scheme) { return table_row(scheme).family; }

// A scheme as a run takes it: its row of the table and, for the Fleming-Harrington family,
// the exponents of S and 1 - S (finite and >= 0; unused by the other rows).
struct Scheme {
    constexpr Scheme() = default;
    // A standard scheme is its row alone.
    constexpr Scheme(WeightScheme row) : row(row) {}  // NOLINT(google-explicit-constructor)
    constexpr Scheme(WeightScheme row, double rho, double gamma) : row(row), rho(rho), gamma(gamma) {}
    bool operator==(const Scheme&) const = default;

    WeightScheme row = WeightScheme::Lrk;
    double rho = 0.0;
    double gamma = 0.0;
};

// A Fleming-Harrington scheme with its exponents.
constexpr Scheme fleming_harrington(double rho, double gamma) { return {WeightScheme::FH, rho, gamma}; }

// The name reports give a scheme: its row's label, and for the Fleming-Harrington family the
// exponents in their shortest exact decimal form, "FH(0,1)", "FH(0.5,2)".
std::string scheme_name(const Scheme& scheme);

}  // namespace sptrend
