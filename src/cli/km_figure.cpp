#include "cli/km_figure.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numbers>

#include "cli/version.h"

namespace sptrend {

namespace {

struct Colour {
    double r, g, b;
};

// The Okabe-Ito palette, ordered so that the first four, the usual case, contrast most with
// white and with each other under the common colour-vision deficiencies; yellow comes last.
constexpr std::array<Colour, 8> okabe_ito = {{
    {0x00 / 255.0, 0x72 / 255.0, 0xB2 / 255.0},  // blue
    {0xD5 / 255.0, 0x5E / 255.0, 0x00 / 255.0},  // vermillion
    {0x00 / 255.0, 0x9E / 255.0, 0x73 / 255.0},  // bluish green
    {0xCC / 255.0, 0x79 / 255.0, 0xA7 / 255.0},  // reddish purple
    {0xE6 / 255.0, 0x9F / 255.0, 0x00 / 255.0},  // orange
    {0x56 / 255.0, 0xB4 / 255.0, 0xE9 / 255.0},  // sky blue
    {0x00 / 255.0, 0x00 / 255.0, 0x00 / 255.0},  // black
    {0xF0 / 255.0, 0xE4 / 255.0, 0x42 / 255.0},  // yellow
}};

Colour group_colour(int32_t group) { return okabe_ito[static_cast<size_t>(group - 1) % okabe_ito.size()]; }

// Groups 1-4 are solid; each further block of four takes the next dash pattern, so colour
// is never the only cue that tells two curves apart (up to sixteen groups).
std::vector<double> group_dashes(int32_t group) {
    switch ((static_cast<size_t>(group - 1) / 4) % 4) {
        case 0:
            return {};
        case 1:
            return {6.0, 3.0};
        case 2:
            return {1.5, 2.5};
        default:
            return {7.0, 2.5, 1.5, 2.5};
    }
}

constexpr double curve_width = 1.5;
constexpr double censor_tick_half = 3.5;
constexpr double axis_tick_length = 4;
constexpr double data_inset = 6;  // keeps the curves off the axis lines
constexpr double outer_margin = 8;

constexpr double tick_font = 9;
constexpr double title_font = 10;
constexpr double legend_font = 9;
constexpr double risk_font = 8.5;
constexpr double test_font = 8.5;

// Text drawn through one place, so that every string is also recorded for the caller.
class Painter {
public:
    explicit Painter(cairo_t* cr) : cr_(cr) {
        cairo_font_options_t* font_options = cairo_font_options_create();
        // Unhinted metrics: the same layout at every resolution and in every format.
        cairo_font_options_set_hint_metrics(font_options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(font_options, CAIRO_HINT_STYLE_NONE);
        cairo_set_font_options(cr_, font_options);
        cairo_font_options_destroy(font_options);
        font(tick_font);
    }
    cairo_t* cr() const { return cr_; }

    void font(double size, bool bold = false) {
        cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr_, size);
    }
    double width(const std::string& text) const {
        cairo_text_extents_t extents;
        cairo_text_extents(cr_, text.c_str(), &extents);
        return extents.x_advance;
    }
    double ascent() const {
        cairo_font_extents_t extents;
        cairo_font_extents(cr_, &extents);
        return extents.ascent;
    }
    // Draws `text` with its baseline at y; `align` 0 puts x at the left end, 0.5 at the
    // centre, 1 at the right end.
    void text(const std::string& text, double x, double y, double align) {
        const double w = width(text);
        const double left = x - align * w;
        cairo_move_to(cr_, left, y);
        cairo_show_text(cr_, text.c_str());
        texts.push_back({text, left + w / 2, y});
    }
    // Draws `text` turned a quarter left, centred on (x, y) along its length, its baseline at x.
    void vertical_text(const std::string& text, double x, double y) {
        const double w = width(text);
        cairo_save(cr_);
        cairo_translate(cr_, x, y);
        cairo_rotate(cr_, -std::numbers::pi / 2);
        cairo_move_to(cr_, -w / 2, 0);
        cairo_show_text(cr_, text.c_str());
        cairo_restore(cr_);
        texts.push_back({text, x, y});
    }

    std::vector<KmFigureText> texts;

private:
    cairo_t* cr_;
};

void set_colour(cairo_t* cr, Colour c, double alpha = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// The group's colour for text: the palette's light yellow is darkened to stay legible on white.
Colour text_colour(int32_t group) {
    const Colour c = group_colour(group);
    const double luminance = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return luminance > 0.7 ? Colour{c.r * 0.75, c.g * 0.75, c.b * 0.75} : c;
}

std::string legend_entry(const std::string& label, int64_t n) { return label + " (n=" + std::to_string(n) + ")"; }

double curve_end(const KaplanMeierCurve& curve) { return curve.rows.empty() ? 0 : curve.rows.back().time; }

// The device pixel column or row that a page position (in points) falls in: the PNG's pixel,
// 1/150 inch, in every format (finer than a screen's at full size for SVG and PDF).
double device_pixel(double page_position) { return std::floor(page_position * km_figure_png_dpi / 72); }

// Whether the curve's rows are merged to one step, one censoring tick and two band steps per
// device pixel column: when it has more distinct times than the data area has columns, so that
// a curve of millions of them costs what the page's width does. A curve of fewer rows is
// drawn as its rows give it, vertex for vertex.
bool merges_columns(const KmFigureLayout& layout, const KaplanMeierCurve& curve) {
    return static_cast<double>(curve.rows.size()) > device_pixel(layout.data.right - layout.data.left) + 1;
}

// The last of the rows from `first` on whose times fall in the pixel column of rows[first]
// when the rows are merged, else `first`.
size_t last_in_column(const KmFigureLayout& layout, std::span<const KaplanMeierRow> rows, size_t first, bool merge) {
    if (!merge) return first;
    const double column = device_pixel(layout.x_of(rows[first].time));
    size_t last = first;
    while (last + 1 < rows.size() && device_pixel(layout.x_of(rows[last + 1].time)) == column) ++last;
    return last;
}

// How much of the curves a box would hide: the number of points, sampled every two points
// along each curve, that fall inside it.
int covered_curve_points(const KmFigureLayout& layout, std::span<const KaplanMeierCurve> curves, const FigureBox& box) {
    int covered = 0;
    for (const KaplanMeierCurve& curve : curves) {
        if (curve.rows.empty()) continue;
        const double end = curve_end(curve);
        for (double x = layout.data.left; x <= layout.x_of(end); x += 2) {
            const double t = (x - layout.data.left) / (layout.data.right - layout.data.left) * layout.time_max;
            if (box.contains(x, layout.y_of(survival_at(curve, t)))) ++covered;
        }
        // The drops: a box over a vertical step hides it too. The rows of one pixel column
        // are one drop, from the survival before the first to the survival after the last.
        const bool merge = merges_columns(layout, curve);
        double before = 1;
        for (size_t k = 0; k < curve.rows.size();) {
            const size_t last = last_in_column(layout, curve.rows, k, merge);
            const double x = layout.x_of(curve.rows[k].time);
            const double after = curve.rows[last].survival;
            for (double s = after; s <= before; s += 0.01)
                if (box.contains(x, layout.y_of(s))) ++covered;
            before = after;
            k = last + 1;
        }
    }
    return covered;
}

// The corner of the data area, inset by a margin, for a box of the given size; corner 0 is
// top right, then bottom left, top left, bottom right.
FigureBox corner_box(const KmFigureLayout& layout, int corner, double w, double h) {
    constexpr double margin = 4;
    const bool right = corner == 0 || corner == 3;
    const bool top = corner == 0 || corner == 2;
    FigureBox box;
    box.left = right ? layout.plot.right - margin - w : layout.plot.left + margin + 2;
    box.top = top ? layout.plot.top + margin : layout.plot.bottom - margin - h;
    box.right = box.left + w;
    box.bottom = box.top + h;
    return box;
}

// The corner (not `taken`) where a box of this size hides the fewest curve points; the
// earlier corner in the order above wins a tie.
int best_corner(const KmFigureLayout& layout, std::span<const KaplanMeierCurve> curves, double w, double h, int taken) {
    int best = -1;
    int best_cover = 0;
    for (int corner = 0; corner < 4; ++corner) {
        if (corner == taken) continue;
        const int cover = covered_curve_points(layout, curves, corner_box(layout, corner, w, h));
        if (best < 0 || cover < best_cover) {
            best = corner;
            best_cover = cover;
        }
    }
    return best;
}

struct Sizes {
    double legend_w = 0, legend_h = 0;
    double test_w = 0, test_h = 0;
    double risk_row = 0;
};

constexpr double legend_sample = 18;  // length of the line sample in the legend
constexpr double box_padding = 5;

// The plot's left edge (room for the survival axis or the risk table's row labels), its
// top and bottom (room below for the time axis and the risk table), and the risk table's top.
void place_left_and_bottom(Painter& p, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                           KmFigureLayout& layout, Sizes& sizes) {
    // Left: the y axis title and tick labels, or the risk table's row labels beside the
    // numbers at time 0, whichever needs more room.
    layout.survival_ticks = round_ticks(1, 5);
    p.font(tick_font);
    double y_label_w = 0;
    for (double s : layout.survival_ticks) y_label_w = std::max(y_label_w, p.width(tick_label(s, 0.2)));
    p.font(title_font);
    const double title_h = p.ascent();
    p.font(risk_font);
    double row_label_w = 0;
    for (const KaplanMeierCurve& curve : curves)
        row_label_w = std::max(row_label_w, p.width(labels[static_cast<size_t>(curve.group - 1)]));
    double first_count_w = 0;
    for (const KaplanMeierCurve& curve : curves)
        first_count_w = std::max(first_count_w, p.width(std::to_string(curve.n)));
    sizes.risk_row = risk_font * 1.35;
    const double left_axis = outer_margin + title_h + 6 + y_label_w + 3 + axis_tick_length;
    const double left_table = outer_margin + row_label_w + 8 + first_count_w / 2 - data_inset;
    layout.plot.left = std::max(left_axis, left_table);

    // Bottom, from the axis down: ticks, tick labels, the title, then the risk table.
    p.font(tick_font);
    const double tick_h = p.ascent();
    const double below_axis = axis_tick_length + 3 + tick_h + 8 + title_h + 12;
    const double table_h = sizes.risk_row * (1 + static_cast<double>(curves.size()));
    layout.plot.top = outer_margin + 2;
    layout.plot.bottom = layout.height - outer_margin - table_h - below_axis;
    layout.risk_table_top = layout.plot.bottom + below_axis;
}

// The plot's right edge and the time axis's ticks and end.
void place_right_and_time_ticks(Painter& p, std::span<const KaplanMeierCurve> curves, KmFigureLayout& layout) {
    // Right: room for half the last tick label, which is centred on its tick. The ticks
    // depend on the width, so the margin is taken from a first guess at the ticks.
    layout.plot.right = layout.width - outer_margin;
    const double last_time = layout.time_max;
    for (int pass = 0; pass < 2; ++pass) {
        const double plot_w = layout.plot.right - layout.plot.left - 2 * data_inset;
        layout.time_max = last_time;
        layout.time_ticks = round_ticks(layout.time_max, std::max(2, static_cast<int>(plot_w / 65)));
        const double step = layout.time_ticks.size() > 1 ? layout.time_ticks[1] : 1;
        // A last time just short of a round tick (999 before 1000) takes the axis to that tick.
        const double next_tick = static_cast<double>(layout.time_ticks.size()) * step;
        if (next_tick > layout.time_max && next_tick <= layout.time_max * 1.05) {
            layout.time_ticks.push_back(next_tick);
            layout.time_max = next_tick;
        }
        const double last_w = p.width(tick_label(layout.time_ticks.back(), step));
        p.font(risk_font);
        double last_count_w = 0;
        for (const KaplanMeierCurve& curve : curves)
            last_count_w = std::max(last_count_w, p.width(std::to_string(at_risk_at(curve, layout.time_ticks.back()))));
        p.font(tick_font);
        const double last_x_from_right = data_inset + (layout.time_max - layout.time_ticks.back()) / layout.time_max *
                                                          (layout.plot.right - layout.plot.left - 2 * data_inset);
        const double overhang = std::max(last_w, last_count_w) / 2 - last_x_from_right;
        layout.plot.right = layout.width - std::max(outer_margin, outer_margin / 2 + overhang);
    }
}

// The legend and the test lines, each in the corner where it hides least of the curves.
void place_legend_and_test_lines(Painter& p, std::span<const KaplanMeierCurve> curves,
                                 std::span<const std::string> labels, const KmFigureOptions& options,
                                 KmFigureLayout& layout, Sizes& sizes) {
    // The legend and the test lines each go to the corner where they hide least of the curves.
    p.font(legend_font);
    double entry_w = 0;
    for (const KaplanMeierCurve& curve : curves)
        entry_w = std::max(entry_w, p.width(legend_entry(labels[static_cast<size_t>(curve.group - 1)], curve.n)));
    sizes.legend_w = 2 * box_padding + legend_sample + 5 + entry_w;
    sizes.legend_h = 2 * box_padding + legend_font * 1.3 * static_cast<double>(curves.size()) - legend_font * 0.3;
    const int legend_corner = best_corner(layout, curves, sizes.legend_w, sizes.legend_h, -1);
    layout.legend = corner_box(layout, legend_corner, sizes.legend_w, sizes.legend_h);
    if (!options.test_lines.empty()) {
        p.font(test_font);
        double line_w = 0;
        for (const std::string& line : options.test_lines) line_w = std::max(line_w, p.width(line));
        sizes.test_w = 2 * box_padding + line_w;
        sizes.test_h =
            2 * box_padding + test_font * 1.3 * static_cast<double>(options.test_lines.size()) - test_font * 0.3;
        // Besides the free corners, the test lines may stack beside the legend in its corner,
        // which is often the emptiest part of the plot.
        const int test_corner = best_corner(layout, curves, sizes.test_w, sizes.test_h, legend_corner);
        layout.test_box = corner_box(layout, test_corner, sizes.test_w, sizes.test_h);
        FigureBox stacked = corner_box(layout, legend_corner, sizes.test_w, sizes.test_h);
        const bool legend_on_top = legend_corner == 0 || legend_corner == 2;
        const double shift =
            legend_on_top ? layout.legend.bottom + 4 - stacked.top : layout.legend.top - 4 - stacked.bottom;
        stacked.top += shift;
        stacked.bottom += shift;
        if (stacked.top >= layout.plot.top && stacked.bottom <= layout.plot.bottom &&
            covered_curve_points(layout, curves, stacked) <= covered_curve_points(layout, curves, layout.test_box))
            layout.test_box = stacked;
    }
}

KmFigureLayout compute_layout(Painter& p, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                              const KmFigureOptions& options, Sizes& sizes) {
    KmFigureLayout layout;
    layout.width = options.width_inches * 72;
    layout.height = options.height_inches * 72;
    for (const KaplanMeierCurve& curve : curves) layout.time_max = std::max(layout.time_max, curve_end(curve));
    if (layout.time_max <= 0) layout.time_max = 1;
    place_left_and_bottom(p, curves, labels, layout, sizes);
    place_right_and_time_ticks(p, curves, layout);
    if (layout.plot.bottom - layout.plot.top < 60 || layout.plot.right - layout.plot.left < 80)
        throw FigureError(std::to_string(options.width_inches) + " x " + std::to_string(options.height_inches) +
                          " inches is too small for the plot and a risk table of " + std::to_string(curves.size()) +
                          " groups; --plot-size " +
                          tick_label(std::ceil(options.width_inches * 10 +
                                               std::max(0.0, 80 - (layout.plot.right - layout.plot.left)) / 7.2) / 10,
                                     0.1) +
                          "x" +
                          tick_label(std::ceil(options.height_inches * 10 +
                                               std::max(0.0, 60 - (layout.plot.bottom - layout.plot.top)) / 7.2) / 10,
                                     0.1) +
                          " would do");
    layout.data = {layout.plot.left + data_inset, layout.plot.top + data_inset, layout.plot.right - data_inset,
                   layout.plot.bottom - data_inset};

    place_legend_and_test_lines(p, curves, labels, options, layout, sizes);
    return layout;
}

void draw_axes(Painter& p, const KmFigureLayout& layout, const KmFigureOptions& options) {
    cairo_t* cr = p.cr();
    // Light lines at the survival ticks, behind everything else.
    cairo_set_source_rgb(cr, 0.91, 0.91, 0.91);
    cairo_set_line_width(cr, 0.6);
    for (double s : layout.survival_ticks) {
        cairo_move_to(cr, layout.plot.left, layout.y_of(s));
        cairo_line_to(cr, layout.plot.right, layout.y_of(s));
    }
    cairo_stroke(cr);

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.8);
    cairo_move_to(cr, layout.plot.left, layout.plot.top);
    cairo_line_to(cr, layout.plot.left, layout.plot.bottom);
    cairo_line_to(cr, layout.plot.right, layout.plot.bottom);
    for (double s : layout.survival_ticks) {
        cairo_move_to(cr, layout.plot.left, layout.y_of(s));
        cairo_rel_line_to(cr, -axis_tick_length, 0);
    }
    for (double t : layout.time_ticks) {
        cairo_move_to(cr, layout.x_of(t), layout.plot.bottom);
        cairo_rel_line_to(cr, 0, axis_tick_length);
    }
    cairo_stroke(cr);

    p.font(tick_font);
    const double tick_h = p.ascent();
    for (double s : layout.survival_ticks)
        p.text(tick_label(s, 0.2), layout.plot.left - axis_tick_length - 3, layout.y_of(s) + tick_h * 0.36, 1);
    const double step = layout.time_ticks.size() > 1 ? layout.time_ticks[1] : 1;
    const double tick_baseline = layout.plot.bottom + axis_tick_length + 3 + tick_h;
    for (double t : layout.time_ticks) p.text(tick_label(t, step), layout.x_of(t), tick_baseline, 0.5);

    p.font(title_font);
    const double title_h = p.ascent();
    p.text(options.time_label, (layout.plot.left + layout.plot.right) / 2, tick_baseline + 8 + title_h, 0.5);
    p.vertical_text("Survival probability", outer_margin + title_h, (layout.plot.top + layout.plot.bottom) / 2);
}

// Shaded steps between the lower and upper limits wherever both are defined, from each
// distinct time to the next.
void draw_band(cairo_t* cr, const KmFigureLayout& layout, const KaplanMeierCurve& curve) {
    const std::span<const KaplanMeierRow> rows = curve.rows;
    const bool merge = merges_columns(layout, curve);
    auto shade = [&](double t0, double t1, double lower, double upper) {
        if (std::isnan(lower) || std::isnan(upper)) return;
        const double x0 = layout.x_of(t0);
        cairo_rectangle(cr, x0, layout.y_of(upper), layout.x_of(t1) - x0, layout.y_of(lower) - layout.y_of(upper));
    };
    for (size_t k = 0; k + 1 < rows.size();) {
        // The rows before the last of one pixel column are one step spanning them all, the
        // last its own step to the next time.
        const size_t last = last_in_column(layout, rows, k, merge);
        if (last > k) {
            double lower = std::numeric_limits<double>::quiet_NaN(), upper = lower;
            for (size_t j = k; j < last; ++j) {
                if (std::isnan(rows[j].lower) || std::isnan(rows[j].upper)) continue;
                lower = std::isnan(lower) ? rows[j].lower : std::min(lower, rows[j].lower);
                upper = std::isnan(upper) ? rows[j].upper : std::max(upper, rows[j].upper);
            }
            shade(rows[k].time, rows[last].time, lower, upper);
        }
        if (last + 1 < rows.size()) shade(rows[last].time, rows[last + 1].time, rows[last].lower, rows[last].upper);
        k = last + 1;
    }
    set_colour(cr, group_colour(curve.group), 0.16);
    cairo_fill(cr);
}

// The product-limit curve from S = 1 at time 0: horizontal to each event time, then down
// to the new estimate, and on to the group's last time.
void draw_curve(cairo_t* cr, const KmFigureLayout& layout, const KaplanMeierCurve& curve) {
    if (curve.rows.empty()) return;
    set_colour(cr, group_colour(curve.group));
    cairo_set_line_width(cr, curve_width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    const std::vector<double> dashes = group_dashes(curve.group);
    cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), 0);
    // When the rows are merged, the events of one pixel column are one drop, at the first
    // one's time, from the survival before it to the survival after the last.
    const bool merge = merges_columns(layout, curve);
    double survival = 1;
    double drop_x = 0, drop_column = std::numeric_limits<double>::quiet_NaN(), after = 1;
    auto draw_drop = [&] {
        cairo_line_to(cr, drop_x, layout.y_of(survival));
        survival = after;
        cairo_line_to(cr, drop_x, layout.y_of(survival));
    };
    cairo_move_to(cr, layout.x_of(0), layout.y_of(1));
    for (const KaplanMeierRow& row : curve.rows) {
        if (row.n_event == 0) continue;
        const double x = layout.x_of(row.time);
        if (!merge || device_pixel(x) != drop_column) {
            if (!std::isnan(drop_column)) draw_drop();
            drop_x = x;
            drop_column = device_pixel(x);
        }
        after = row.survival;
    }
    if (!std::isnan(drop_column)) draw_drop();
    cairo_line_to(cr, layout.x_of(curve_end(curve)), layout.y_of(survival));
    cairo_stroke(cr);

    // When the rows are merged, one censoring tick for the censorings on one device pixel.
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_line_width(cr, 1);
    double tick_column = std::numeric_limits<double>::quiet_NaN(), tick_row = tick_column;
    for (const KaplanMeierRow& row : curve.rows) {
        if (row.n_censor == 0) continue;
        const double x = layout.x_of(row.time), y = layout.y_of(row.survival);
        if (merge && device_pixel(x) == tick_column && device_pixel(y) == tick_row) continue;
        tick_column = device_pixel(x);
        tick_row = device_pixel(y);
        cairo_move_to(cr, x, y - censor_tick_half);
        cairo_rel_line_to(cr, 0, 2 * censor_tick_half);
    }
    cairo_stroke(cr);
}

void draw_box_background(cairo_t* cr, const FigureBox& box) {
    cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.88);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
}

void draw_legend(Painter& p, const KmFigureLayout& layout, std::span<const KaplanMeierCurve> curves,
                 std::span<const std::string> labels) {
    cairo_t* cr = p.cr();
    draw_box_background(cr, layout.legend);
    p.font(legend_font);
    const double ascent = p.ascent();
    double baseline = layout.legend.top + box_padding + legend_font * 0.8;
    for (const KaplanMeierCurve& curve : curves) {
        const double x = layout.legend.left + box_padding;
        set_colour(cr, group_colour(curve.group));
        cairo_set_line_width(cr, curve_width);
        const std::vector<double> dashes = group_dashes(curve.group);
        cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), 0);
        cairo_move_to(cr, x, baseline - ascent * 0.35);
        cairo_rel_line_to(cr, legend_sample, 0);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_set_source_rgb(cr, 0, 0, 0);
        p.text(legend_entry(labels[static_cast<size_t>(curve.group - 1)], curve.n), x + legend_sample + 5, baseline, 0);
        baseline += legend_font * 1.3;
    }
}

void draw_test_lines(Painter& p, const KmFigureLayout& layout, const KmFigureOptions& options) {
    if (options.test_lines.empty()) return;
    draw_box_background(p.cr(), layout.test_box);
    p.font(test_font);
    cairo_set_source_rgb(p.cr(), 0, 0, 0);
    double baseline = layout.test_box.top + box_padding + test_font * 0.8;
    for (const std::string& line : options.test_lines) {
        p.text(line, layout.test_box.left + box_padding, baseline, 0);
        baseline += test_font * 1.3;
    }
}

// The numbers at risk at each time tick, centred on the tick, one row per group in its colour.
void draw_risk_table(Painter& p, const KmFigureLayout& layout, std::span<const KaplanMeierCurve> curves,
                     std::span<const std::string> labels, double row_height) {
    cairo_t* cr = p.cr();
    p.font(risk_font, true);
    cairo_set_source_rgb(cr, 0, 0, 0);
    double baseline = layout.risk_table_top + risk_font;
    p.text("Number at risk", outer_margin, baseline, 0);
    p.font(risk_font);
    double first_count_w = 0;
    for (const KaplanMeierCurve& curve : curves)
        first_count_w = std::max(first_count_w, p.width(std::to_string(curve.n)));
    for (const KaplanMeierCurve& curve : curves) {
        baseline += row_height;
        set_colour(cr, text_colour(curve.group));
        p.text(labels[static_cast<size_t>(curve.group - 1)], layout.x_of(0) - first_count_w / 2 - 8, baseline, 1);
        for (double t : layout.time_ticks) p.text(std::to_string(at_risk_at(curve, t)), layout.x_of(t), baseline, 0.5);
    }
}

KmFigureRecord draw_figure(cairo_t* cr, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                           const KmFigureOptions& options) {
    Painter p(cr);
    Sizes sizes;
    KmFigureRecord record;
    record.layout = compute_layout(p, curves, labels, options, sizes);
    const KmFigureLayout& layout = record.layout;

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw_axes(p, layout, options);
    if (options.confidence_bands)
        for (const KaplanMeierCurve& curve : curves) draw_band(cr, layout, curve);
    for (const KaplanMeierCurve& curve : curves) draw_curve(cr, layout, curve);
    draw_legend(p, layout, curves, labels);
    draw_test_lines(p, layout, options);
    draw_risk_table(p, layout, curves, labels, sizes.risk_row);
    record.texts = std::move(p.texts);
    return record;
}

// The figure's file as cairo writes it: the bytes in memory, for the caller to write.
class FigureBytes {
public:
    FigureBytes(const std::string& path, std::string& bytes) : path_(path), bytes_(bytes) { bytes_.clear(); }

    // cairo's stream callback: appends `data` to the bytes. No exception may pass through
    // cairo's C code, so a failure to grow the bytes is cairo's out-of-memory status.
    static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
        auto* file = static_cast<FigureBytes*>(closure);
        try {
            file->bytes_.append(reinterpret_cast<const char*>(data), length);
        } catch (const std::bad_alloc&) {
            return CAIRO_STATUS_NO_MEMORY;
        }
        return CAIRO_STATUS_SUCCESS;
    }

    // Reports a cairo status that is not success.
    void check(cairo_status_t status) const {
        if (status != CAIRO_STATUS_SUCCESS) fail(cairo_status_to_string(status));
    }

    [[noreturn]] void fail(const std::string& reason) const {
        throw FigureError("cannot write figure " + path_ + ": " + reason);
    }

private:
    const std::string& path_;
    std::string& bytes_;
};

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

}  // namespace

KmFigureRecord draw_km_figure(const std::string& path, std::span<const KaplanMeierCurve> curves,
                              std::span<const std::string> labels, const KmFigureOptions& options, std::string& bytes) {
    const FigureFormat format = figure_format_of(path);
    const double width = options.width_inches * 72;
    const double height = options.height_inches * 72;
    if (!(width > 0 && height > 0 && width < 1e5 && height < 1e5))
        throw FigureError("cannot write figure " + path + ": the size must be positive and at most 1000 inches");

    FigureBytes file(path, bytes);
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
    double scale = 1;
    switch (format) {
        case FigureFormat::svg:
            surface.reset(cairo_svg_surface_create_for_stream(&FigureBytes::write, &file, width, height));
            break;
        case FigureFormat::pdf:
            surface.reset(cairo_pdf_surface_create_for_stream(&FigureBytes::write, &file, width, height));
            break;
        case FigureFormat::png:
            scale = km_figure_png_dpi / 72;
            surface.reset(cairo_image_surface_create(
                CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround(options.width_inches * km_figure_png_dpi)),
                static_cast<int>(std::lround(options.height_inches * km_figure_png_dpi))));
            break;
    }
    file.check(cairo_surface_status(surface.get()));
    KmFigureRecord record;
    {
        std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), scale, scale);
        record = draw_figure(cr.get(), curves, labels, options);
        file.check(cairo_status(cr.get()));
        cairo_show_page(cr.get());
    }
    if (format == FigureFormat::png)
        file.check(cairo_surface_write_to_png_stream(surface.get(), &FigureBytes::write, &file));
    cairo_surface_finish(surface.get());
    file.check(cairo_surface_status(surface.get()));
    return record;
}

// The version the module was built with, which the program compares with its own before it
// draws with the module.
extern "C" const char* sptrend_figure_module_version() { return cli::version_text; }

// The module's entry point, found by its name when the program loads the module.
extern "C" void sptrend_draw_km_figure(const KmFigureCall& call, KmFigureRecord& record) {
    record = draw_km_figure(call.path, call.curves, call.labels, call.options, call.bytes);
}

}  // namespace sptrend
