// How a figure's groups look and where its curves pass, for its layout and its drawing: the
// groups' colours and line styles, the device pixels that dense curves are merged to, and
// how much of the curves a box in a corner would hide.
// Shared by the figure's drawing files; not part of the program's interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/km_figure.h"

namespace sptrend::km_layout {

struct Colour {
    double r, g, b;
};

// The colour of group `group` (from 1): the Okabe-Ito palette, repeating after eight.
Colour group_colour(int32_t group);

// The group's colour for text: the palette's light yellow is darkened to stay legible on white.
Colour text_colour(int32_t group);

// The dash pattern of group `group`'s curve, none for a solid line. Groups 1-4 are solid;
// each further block of four takes the next pattern, so colour is never the only cue that
// tells two curves apart. Blocks 1-3 are dashes, dots and dash-dot; block 3 + k is a dash
// followed by k + 1 dots, so that no two blocks share a pattern and, as the eight colours
// repeat every two blocks, no two groups look alike however many there are.
std::vector<double> group_dashes(int32_t group);

double curve_end(const KaplanMeierCurve& curve);

// The device pixel column or row that a page position (in points) falls in: the PNG's pixel
// in every format (for SVG and PDF at the default resolution, finer than a screen's).
double device_pixel(const KmFigureLayout& layout, double page_position);

// Whether the curve's rows are merged to one step, one censoring tick and two band steps per
// device pixel column: when it has more distinct times than the data area has columns, so that
// a curve of millions of them costs what the page's width does. A curve of fewer rows is
// drawn as its rows give it, vertex for vertex.
bool merges_columns(const KmFigureLayout& layout, const KaplanMeierCurve& curve);

// The last of the rows from `first` on whose times fall in the pixel column of rows[first]
// when the rows are merged, else `first`.
size_t last_in_column(const KmFigureLayout& layout, std::span<const KaplanMeierRow> rows, size_t first, bool merge);

// How much of the curves a box would hide: the number of points, sampled every two points
// along each curve, that fall inside it.
int covered_curve_points(const KmFigureLayout& layout, std::span<const KaplanMeierCurve> curves, const FigureBox& box);

// The corner of the data area, inset by a margin, for a box of the given size; corner 0 is
// top right, then bottom left, top left, bottom right.
FigureBox corner_box(const KmFigureLayout& layout, int corner, double w, double h);

// The corner (not `taken`) where a box of this size hides the fewest curve points; the
// earlier corner in the order above wins a tie.
int best_corner(const KmFigureLayout& layout, std::span<const KaplanMeierCurve> curves, double w, double h, int taken);

// A length in points as inches for a message, rounded up to a tenth: "7.5".
std::string inches(double points);

}  // namespace sptrend::km_layout
