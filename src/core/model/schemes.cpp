/*
 * Forms a scheme's name from its table label, adding both exponents only for the
 * Fleming-Harrington family.
 */
#include "model/schemes.h"

#include <charconv>

namespace sptrend {

namespace {

// The shortest decimal text that reads back as x.
std::string shortest_decimal(double x) {
    char text[32];
    // A double's shortest form takes at most 24 characters, so it fits; no terminator is written,
    // hence the use of end.
    const auto [end, error] = std::to_chars(text, text + sizeof text, x);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace

std::string scheme_name(const Scheme& scheme) {
    std::string name(scheme_label(scheme.row));
    if (table_row(scheme.row).family == WeightFamily::fleming_harrington) {
        name += "(" + shortest_decimal(scheme.rho) + "," + shortest_decimal(scheme.gamma) + ")";
    }
    return name;
}

}  // namespace sptrend
