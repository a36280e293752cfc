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

#include "cli/km_figure_layout.h"
#include "cli/version.h"

namespace sptrend {

namespace {

using km_layout::best_corner;
using km_layout::Colour;
using km_layout::corner_box;
using km_layout::covered_curve_points;
using km_layout::curve_end;
using km_layout::device_pixel;
using km_layout::group_colour;
using km_layout::group_dashes;
using km_layout::inches;
using km_layout::last_in_column;
using km_layout::merges_columns;
using km_layout::text_colour;

constexpr double curve_width = 1.5;
constexpr double censor_tick_half = 3.5;
constexpr double axis_tick_length = 4;
constexpr double data_inset = 6;  // keeps the curves off the axis lines
constexpr double outer_margin = 8;

constexpr double tick_font = 9;
constexpr double title_font = 10;
constexpr double plot_title_font = 11;
constexpr double legend_font = 9;
constexpr double risk_font = 8.5;
constexpr double test_font = 8.5;

// Text drawn through one place, so that every string is also recorded for the caller. For
// an SVG the texts are not drawn by cairo (which writes glyph outlines) but kept, to be
// written as <text> elements.
class Painter {
public:
    Painter(cairo_t* cr, bool svg_text) : cr_(cr), svg_text_(svg_text) {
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
        size_ = size;
        bold_ = bold;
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
        if (svg_text_) {
            keep(text, x, y, align == 0 ? "start" : align == 1 ? "end" : "middle", false);
        } else {
            cairo_move_to(cr_, left, y);
            cairo_show_text(cr_, text.c_str());
        }
        texts.push_back({text, left + w / 2, y, w, size_, false});
    }
    // Draws `text` turned a quarter left, centred on (x, y) along its length, its baseline at x.
    void vertical_text(const std::string& text, double x, double y) {
        const double w = width(text);
        if (svg_text_) {
            keep(text, x, y, "middle", true);
        } else {
            cairo_save(cr_);
            cairo_translate(cr_, x, y);
            cairo_rotate(cr_, -std::numbers::pi / 2);
            cairo_move_to(cr_, -w / 2, 0);
            cairo_show_text(cr_, text.c_str());
            cairo_restore(cr_);
        }
        texts.push_back({text, x, y, w, size_, true});
    }

    std::vector<KmFigureText> texts;
    std::vector<SvgText> svg_texts;

private:
    void keep(const std::string& text, double x, double y, const char* anchor, bool vertical) {
        SvgText t{text, x, y, anchor, size_, bold_, vertical};
        double alpha = 1;
        cairo_pattern_get_rgba(cairo_get_source(cr_), &t.r, &t.g, &t.b, &alpha);
        svg_texts.push_back(std::move(t));
    }

    cairo_t* cr_;
    bool svg_text_;
    double size_ = 0;
    bool bold_ = false;
};

void set_colour(cairo_t* cr, Colour c, double alpha = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// A legend entry, "ph.ecog: 0 (n=63)" with a legend title, "0 (n=63)" without.
std::string legend_entry(const KmFigureOptions& options, const std::string& label, int64_t n) {
    return (options.legend_title.empty() ? "" : options.legend_title + ": ") + label + " (n=" + std::to_string(n) + ")";
}

struct Sizes {
    // The groups' legend entries and risk table row labels, shortened to fit when long.
    std::vector<std::string> legend_entries, row_labels;
    // The legend title as a line of its own above the entries, when the legend is beside the
    // plot; none when it is in the entries.
    std::string legend_heading;
    double legend_w = 0, legend_h = 0;
    double test_w = 0, test_h = 0;
    double risk_row = 0;
};

constexpr double legend_sample = 18;  // length of the line sample in the legend
constexpr double box_padding = 5;

// The texts of the groups: each risk table row label at most 12% of the page wide, so that a
// long label cannot squeeze the plot or the legend beside it, and the legend entries in full.
void group_texts(Painter& p, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                 const KmFigureOptions& options, double page_width, Sizes& sizes) {
    p.font(risk_font);
    sizes.row_labels.clear();
    sizes.legend_entries.clear();
    for (const KaplanMeierCurve& curve : curves) {
        const std::string& label = labels[static_cast<size_t>(curve.group - 1)];
        sizes.row_labels.push_back(
            shortened(label, page_width * 0.12, [&p](const std::string& t) { return p.width(t); }));
        sizes.legend_entries.push_back(legend_entry(options, label, curve.n));
    }
}

// The plot's left edge (room for the survival axis or the risk table's row labels), its
// top and bottom (room above for the title, below for the time axis, the test box when it
// is below the plot, and the risk table), and the risk table's top.
void place_left_and_bottom(Painter& p, std::span<const KaplanMeierCurve> curves, const KmFigureOptions& options,
                           double below_extra, KmFigureLayout& layout, Sizes& sizes) {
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
    for (const std::string& label : sizes.row_labels) row_label_w = std::max(row_label_w, p.width(label));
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
    const double below_axis = axis_tick_length + 3 + tick_h + 8 + title_h + 12 + below_extra;
    const double table_h = sizes.risk_row * (1 + static_cast<double>(curves.size()));
    p.font(plot_title_font, true);
    layout.plot.top = outer_margin + 2 + (options.title.empty() ? 0 : p.ascent() + 8);
    layout.plot.bottom = layout.height - outer_margin - table_h - below_axis;
    layout.risk_table_top = layout.plot.bottom + below_axis;
}

// The plot's right edge, left of `right_end`, and the time axis's ticks and end.
void place_right_and_time_ticks(Painter& p, std::span<const KaplanMeierCurve> curves, double right_end,
                                KmFigureLayout& layout) {
    // Right: room for half the last tick label, which is centred on its tick. The ticks
    // depend on the width, so the margin is taken from a first guess at the ticks.
    layout.plot.right = right_end - outer_margin;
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
        p.font(tick_font);
        const double last_w = p.width(tick_label(layout.time_ticks.back(), step));
        p.font(risk_font);
        double last_count_w = 0;
        for (const KaplanMeierCurve& curve : curves)
            last_count_w = std::max(last_count_w, p.width(std::to_string(at_risk_at(curve, layout.time_ticks.back()))));
        const double last_x_from_right = data_inset + (layout.time_max - layout.time_ticks.back()) / layout.time_max *
                                                          (layout.plot.right - layout.plot.left - 2 * data_inset);
        const double overhang = std::max(last_w, last_count_w) / 2 - last_x_from_right;
        layout.plot.right = right_end - std::max(outer_margin, outer_margin / 2 + overhang);
    }
}

// A page too small for the layout: what does not fit, and a size in points at which that
// part would (a first guess: what is short, added; the other parts may then need more).
struct PageTooSmall : FigureError {
    PageTooSmall(const std::string& what, double width, double height)
        : FigureError(what), width(width), height(height) {}
    double width, height;
};

// The plot's frame and data area, with room kept right of it and below it for the boxes.
void place_frame(Painter& p, std::span<const KaplanMeierCurve> curves, const KmFigureOptions& options,
                 double right_room, double below_room, KmFigureLayout& layout, Sizes& sizes) {
    place_left_and_bottom(p, curves, options, below_room, layout, sizes);
    place_right_and_time_ticks(p, curves, layout.width - right_room, layout);
    // The survival axis title, centred on the plot where it can be, fits between the page's
    // top and the risk table.
    p.font(title_font);
    const double short_h = std::max(60 - (layout.plot.bottom - layout.plot.top),
                                    p.width(options.survival_label) + 6 - (layout.risk_table_top - outer_margin));
    const double short_w = 80 - (layout.plot.right - layout.plot.left);
    if (short_h > 0 || short_w > 0)
        throw PageTooSmall(inches(layout.width) + " x " + inches(layout.height) +
                               " inches is too small for the plot and a risk table of " +
                               std::to_string(curves.size()) + " groups",
                           layout.width + std::max(0.0, short_w), layout.height + std::max(0.0, short_h));
    layout.data = {layout.plot.left + data_inset, layout.plot.top + data_inset, layout.plot.right - data_inset,
                   layout.plot.bottom - data_inset};
}

void measure_boxes(Painter& p, const KmFigureOptions& options, Sizes& sizes) {
    p.font(legend_font);
    double entry_w = 0;
    for (const std::string& entry : sizes.legend_entries) entry_w = std::max(entry_w, p.width(entry));
    sizes.legend_w = 2 * box_padding + legend_sample + 5 + entry_w;
    const size_t lines = sizes.legend_entries.size() + (sizes.legend_heading.empty() ? 0 : 1);
    sizes.legend_h = 2 * box_padding + legend_font * 1.3 * static_cast<double>(lines) - legend_font * 0.3;
    if (!sizes.legend_heading.empty()) {
        p.font(legend_font, true);
        sizes.legend_w = std::max(sizes.legend_w, 2 * box_padding + p.width(sizes.legend_heading));
    }
    if (options.test_lines.empty()) return;
    p.font(test_font);
    double line_w = 0;
    for (const std::string& line : options.test_lines) line_w = std::max(line_w, p.width(line));
    sizes.test_w = 2 * box_padding + line_w;
    sizes.test_h = 2 * box_padding + test_font * 1.3 * static_cast<double>(options.test_lines.size()) - test_font * 0.3;
}

// The legend and the test lines, each in the corner where it hides least of the curves;
// false when a box would hide part of a curve in every corner.
bool place_boxes_inside(std::span<const KaplanMeierCurve> curves, const KmFigureOptions& options,
                        KmFigureLayout& layout, const Sizes& sizes) {
    const int legend_corner = best_corner(layout, curves, sizes.legend_w, sizes.legend_h, -1);
    layout.legend = corner_box(layout, legend_corner, sizes.legend_w, sizes.legend_h);
    int covered = covered_curve_points(layout, curves, layout.legend);
    if (!options.test_lines.empty()) {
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
        covered += covered_curve_points(layout, curves, layout.test_box);
    }
    return covered == 0;
}

// The legend in a column right of the plot, its labels shortened so that the plot keeps 60%
// of the page's width, and the test box under it when it fits the column, else below the
// time axis.
void place_boxes_outside(Painter& p, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                         const KmFigureOptions& options, KmFigureLayout& layout, Sizes& sizes) {
    constexpr double gap = 6;
    const double column_max = layout.plot.right - layout.plot.left - 0.6 * layout.width - outer_margin - 4;
    // Beside the plot the legend title is a heading, so that each entry has the room.
    const auto width_of = [&p](const std::string& t) { return p.width(t); };
    p.font(legend_font, true);
    sizes.legend_heading = shortened(options.legend_title, column_max - 2 * box_padding, width_of);
    p.font(legend_font);
    KmFigureOptions untitled = options;
    untitled.legend_title.clear();
    for (size_t k = 0; k < curves.size(); ++k) {
        const double room =
            column_max - 2 * box_padding - legend_sample - 5 - p.width(legend_entry(untitled, "", curves[k].n));
        const std::string& label = labels[static_cast<size_t>(curves[k].group - 1)];
        sizes.legend_entries[k] = legend_entry(untitled, shortened(label, room, width_of), curves[k].n);
    }
    measure_boxes(p, options, sizes);
    const bool test_right = !options.test_lines.empty() && sizes.test_w <= column_max;
    const bool test_below = !options.test_lines.empty() && !test_right;
    const double column_w = std::max(sizes.legend_w, test_right ? sizes.test_w : 0.0);
    place_frame(p, curves, options, column_w + outer_margin, test_below ? sizes.test_h + gap : 0, layout, sizes);
    layout.boxes_outside = true;
    const double left = layout.width - outer_margin - column_w;
    layout.legend = {left, layout.plot.top, left + sizes.legend_w, layout.plot.top + sizes.legend_h};
    if (test_right) {
        layout.test_box = {left, layout.legend.bottom + gap, left + sizes.test_w,
                           layout.legend.bottom + gap + sizes.test_h};
    } else if (test_below) {
        const double top = layout.risk_table_top - 12 - sizes.test_h;
        layout.test_box = {layout.plot.left, top, layout.plot.left + sizes.test_w, top + sizes.test_h};
    }
    const double column_bottom = std::max(layout.legend.bottom, test_right ? layout.test_box.bottom : 0.0);
    const double over_h = column_bottom - (layout.height - outer_margin);
    const double over_w = layout.test_box.right - (layout.width - outer_margin);
    if (sizes.legend_w > column_max + 1e-9 || over_h > 0 || over_w > 0)
        throw PageTooSmall(inches(layout.width) + " x " + inches(layout.height) +
                               " inches is too small for the legend of " + std::to_string(curves.size()) +
                               " groups beside the plot",
                           layout.width + std::max({0.0, over_w, (sizes.legend_w - column_max) / 0.4}),
                           layout.height + std::max(0.0, over_h));
}

KmFigureLayout compute_layout(Painter& p, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                              const KmFigureOptions& options, Sizes& sizes) {
    KmFigureLayout layout;
    layout.width = options.width_inches * 72;
    layout.height = options.height_inches * 72;
    layout.dpi = options.dpi;
    for (const KaplanMeierCurve& curve : curves) layout.time_max = std::max(layout.time_max, curve_end(curve));
    if (layout.time_max <= 0) layout.time_max = 1;
    const double last_time = layout.time_max;
    group_texts(p, curves, labels, options, layout.width, sizes);
    place_frame(p, curves, options, 0, 0, layout, sizes);
    measure_boxes(p, options, sizes);
    if (!place_boxes_inside(curves, options, layout, sizes)) {
        layout.time_max = last_time;
        layout.test_box = {};
        place_boxes_outside(p, curves, labels, options, layout, sizes);
    }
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
    const double half = p.width(options.survival_label) / 2;
    const double middle = std::clamp((layout.plot.top + layout.plot.bottom) / 2, outer_margin + half,
                                     std::max(outer_margin + half, layout.risk_table_top - 6 - half));
    p.vertical_text(options.survival_label, outer_margin + title_h, middle);
    if (!options.title.empty()) {
        p.font(plot_title_font, true);
        p.text(options.title, (layout.plot.left + layout.plot.right) / 2, outer_margin + p.ascent(), 0.5);
    }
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
void draw_curve(cairo_t* cr, const KmFigureLayout& layout, const KaplanMeierCurve& curve, bool censor_marks) {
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
        if (!merge || device_pixel(layout, x) != drop_column) {
            if (!std::isnan(drop_column)) draw_drop();
            drop_x = x;
            drop_column = device_pixel(layout, x);
        }
        after = row.survival;
    }
    if (!std::isnan(drop_column)) draw_drop();
    cairo_line_to(cr, layout.x_of(curve_end(curve)), layout.y_of(survival));
    cairo_stroke(cr);
    if (!censor_marks) return;

    // When the rows are merged, one censoring tick for the censorings on one device pixel.
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_line_width(cr, 1);
    double tick_column = std::numeric_limits<double>::quiet_NaN(), tick_row = tick_column;
    for (const KaplanMeierRow& row : curve.rows) {
        if (row.n_censor == 0) continue;
        const double x = layout.x_of(row.time), y = layout.y_of(row.survival);
        if (merge && device_pixel(layout, x) == tick_column && device_pixel(layout, y) == tick_row) continue;
        tick_column = device_pixel(layout, x);
        tick_row = device_pixel(layout, y);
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
                 const Sizes& sizes) {
    cairo_t* cr = p.cr();
    draw_box_background(cr, layout.legend);
    p.font(legend_font);
    const double ascent = p.ascent();
    double baseline = layout.legend.top + box_padding + legend_font * 0.8;
    if (!sizes.legend_heading.empty()) {
        p.font(legend_font, true);
        cairo_set_source_rgb(cr, 0, 0, 0);
        p.text(sizes.legend_heading, layout.legend.left + box_padding, baseline, 0);
        p.font(legend_font);
        baseline += legend_font * 1.3;
    }
    for (size_t k = 0; k < curves.size(); ++k) {
        const KaplanMeierCurve& curve = curves[k];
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
        p.text(sizes.legend_entries[k], x + legend_sample + 5, baseline, 0);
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
                     const Sizes& sizes) {
    const double row_height = sizes.risk_row;
    cairo_t* cr = p.cr();
    p.font(risk_font, true);
    cairo_set_source_rgb(cr, 0, 0, 0);
    double baseline = layout.risk_table_top + risk_font;
    p.text("Number at risk", outer_margin, baseline, 0);
    p.font(risk_font);
    double first_count_w = 0;
    for (const KaplanMeierCurve& curve : curves)
        first_count_w = std::max(first_count_w, p.width(std::to_string(curve.n)));
    for (size_t k = 0; k < curves.size(); ++k) {
        const KaplanMeierCurve& curve = curves[k];
        baseline += row_height;
        set_colour(cr, text_colour(curve.group));
        p.text(sizes.row_labels[k], layout.x_of(0) - first_count_w / 2 - 8, baseline, 1);
        for (double t : layout.time_ticks) p.text(std::to_string(at_risk_at(curve, t)), layout.x_of(t), baseline, 0.5);
    }
}

// The layout of the page; on a page too small, the error names a --plot-size at which the
// layout fits, found by growing the page from the first guess of each try (a bounded search:
// every guess adds at least a tenth of an inch to what was short).
KmFigureLayout layout_or_a_size_that_fits(Painter& p, std::span<const KaplanMeierCurve> curves,
                                          std::span<const std::string> labels, const KmFigureOptions& options,
                                          Sizes& sizes) {
    try {
        return compute_layout(p, curves, labels, options, sizes);
    } catch (const PageTooSmall& too_small) {
        KmFigureOptions trial = options;
        double width = too_small.width, height = too_small.height;
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Whole tenths of an inch, as the message writes them, rounded up.
            trial.width_inches = std::ceil(width / 7.2 - 1e-9) / 10;
            trial.height_inches = std::ceil(height / 7.2 - 1e-9) / 10;
            Sizes trial_sizes;
            try {
                compute_layout(p, curves, labels, trial, trial_sizes);
                throw FigureError(std::string(too_small.what()) + "; --plot-size " + inches(trial.width_inches * 72) +
                                  "x" + inches(trial.height_inches * 72) + " would do");
            } catch (const PageTooSmall& still) {
                width =
                    std::max(still.width, trial.width_inches * 72 + (still.width > trial.width_inches * 72 ? 7.2 : 0));
                height = std::max(still.height,
                                  trial.height_inches * 72 + (still.height > trial.height_inches * 72 ? 7.2 : 0));
            }
        }
        throw FigureError(std::string(too_small.what()));
    }
}

// The figure; its texts are kept in `svg_texts`, not drawn, when that is given.
KmFigureRecord draw_figure(cairo_t* cr, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                           const KmFigureOptions& options, std::vector<SvgText>* svg_texts) {
    Painter p(cr, svg_texts != nullptr);
    Sizes sizes;
    KmFigureRecord record;
    record.layout = layout_or_a_size_that_fits(p, curves, labels, options, sizes);
    const KmFigureLayout& layout = record.layout;

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw_axes(p, layout, options);
    if (options.confidence_bands)
        for (const KaplanMeierCurve& curve : curves) draw_band(cr, layout, curve);
    for (const KaplanMeierCurve& curve : curves) draw_curve(cr, layout, curve, options.censor_marks);
    draw_legend(p, layout, curves, sizes);
    draw_test_lines(p, layout, options);
    draw_risk_table(p, layout, curves, sizes);
    record.texts = std::move(p.texts);
    if (svg_texts) *svg_texts = std::move(p.svg_texts);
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
    const double dpi = options.dpi;
    if (!(dpi >= 10 && dpi <= 2400))
        throw FigureError("cannot write figure " + path + ": the resolution must be 10 to 2400 dpi");
    if (format == FigureFormat::png && width * height * dpi * dpi / (72.0 * 72.0) > 4e8)
        throw FigureError("cannot write figure " + path + ": the PNG would have more than 400 million pixels");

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
            scale = dpi / 72;
            surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                                     static_cast<int>(std::lround(options.width_inches * dpi)),
                                                     static_cast<int>(std::lround(options.height_inches * dpi))));
            break;
    }
    file.check(cairo_surface_status(surface.get()));
    KmFigureRecord record;
    std::vector<SvgText> svg_texts;
    {
        std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), scale, scale);
        record = draw_figure(cr.get(), curves, labels, options, format == FigureFormat::svg ? &svg_texts : nullptr);
        file.check(cairo_status(cr.get()));
        cairo_show_page(cr.get());
    }
    if (format == FigureFormat::png)
        file.check(cairo_surface_write_to_png_stream(surface.get(), &FigureBytes::write, &file));
    cairo_surface_finish(surface.get());
    file.check(cairo_surface_status(surface.get()));
    if (format == FigureFormat::svg) insert_svg_texts(bytes, svg_texts);
    if (format == FigureFormat::png) insert_png_dpi(bytes, dpi);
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
