// The text rules of the command-line mode's CSV outputs: quoted fields and numbers that
// read back to the same double.
#pragma once

#include <string>
#include <string_view>

namespace sptrend {

// A CSV field: the text itself, or quoted with doubled quotes when it holds a comma, a quote,
// a line break or leading or trailing blanks.
std::string csv_field(std::string_view text);

// The shortest decimal form of x that reads back to x; empty when x is not finite.
std::string shortest_number(double x);

// Appends shortest_number(x) to `text`, forming no string of its own (a table of millions of
// numbers).
void append_shortest_number(std::string& text, double x);

}  // namespace sptrend
