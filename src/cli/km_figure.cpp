/*
 * Draws Kaplan-Meier figures with cairo into a string that ends up holding a whole SVG, PDF or PNG
 * document. draw_km_figure checks the request, opens a surface for the format and hands its
 * context to draw_figure for one plot or to draw_panels for a grid of strata. Both paint the page
 * white, obtain a layout in points, and pass it to shared helpers for axes, bands, curves and risk
 * table, where later parts cover earlier ones. The text helpers share one Painter, so each sets
 * its font before it measures or places text. Texts of an SVG and the resolution of a PNG are
 * inserted after cairo has finished writing.
 */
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
#include "cli/km_figure_page.h"
#include "cli/version.h"

namespace sptrend {

namespace {

using km_layout::axis_tick_length;
using km_layout::best_corner;
using km_layout::box_padding;
using km_layout::censor_tick_half;
using km_layout::Colour;
using km_layout::corner_box;
using km_layout::covered_curve_points;
using km_layout::curve_end;
using km_layout::curve_width;
using km_layout::device_pixel;
using km_layout::group_colour;
using km_layout::group_dashes;
using km_layout::inches;
using km_layout::last_in_column;
using km_layout::layout_or_a_size_that_fits;
using km_layout::legend_font;
using km_layout::legend_sample;
using km_layout::merges_columns;
using km_layout::outer_margin;
using km_layout::Painter;
using km_layout::PanelGrid;
using km_layout::plot_title_font;
using km_layout::risk_font;
using km_layout::set_colour;
using km_layout::Sizes;
using km_layout::test_font;
using km_layout::text_colour;
using km_layout::tick_font;
using km_layout::title_font;

// Needs a finished layout, since all positions come from it. Page y grows downwards, so a survival
// of 1 has the smallest y.
void draw_axes(Painter& p, const KmFigureLayout& layout, const KmFigureOptions& options) {
    cairo_t* cr = p.cr();
    // Light lines at the survival ticks, behind everything else.
    cairo_set_source_rgb(cr, 0.91, 0.91, 0.91);
    cairo_set_line_width(cr, 0.6);
    for (double s : layout.survival_ticks) {
        cairo_move_to(cr, layout.plot.left, layout.y_of(s));
        cairo_line_to(cr, layout.plot.right, layout.y_of(s));
    }
    // Stroking also clears the path, so the black axes below start a new one and the grid keeps
    // its own colour and width.
    cairo_stroke(cr);

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.8);
    cairo_move_to(cr, layout.plot.left, layout.plot.top);
    cairo_line_to(cr, layout.plot.left, layout.plot.bottom);
    cairo_line_to(cr, layout.plot.right, layout.plot.bottom);
    for (double s : layout.survival_ticks) {
        cairo_move_to(cr, layout.plot.left, layout.y_of(s));
        // A negative x offset and, for the time ticks below, a positive y offset put the tick
        // marks outside the frame.
        cairo_rel_line_to(cr, -axis_tick_length, 0);
    }
    for (double t : layout.time_ticks) {
        cairo_move_to(cr, layout.x_of(t), layout.plot.bottom);
        cairo_rel_line_to(cr, 0, axis_tick_length);
    }
    cairo_stroke(cr);

    p.font(tick_font);
    const double tick_h = p.ascent();
    // Lowering the baseline by about a third of the ascent centres the digits on their tick.
    for (double s : layout.survival_ticks)
        p.text(tick_label(s, 0.2), layout.plot.left - axis_tick_length - 3, layout.y_of(s) + tick_h * 0.36, 1);
    // The second tick equals the step as long as the first is 0: ticks 0, 20, 40 give 20. A lone
    // tick has no step to measure, so 1 stands in.
    const double step = layout.time_ticks.size() > 1 ? layout.time_ticks[1] : 1;
    const double tick_baseline = layout.plot.bottom + axis_tick_length + 3 + tick_h;
    for (double t : layout.time_ticks) p.text(tick_label(t, step), layout.x_of(t), tick_baseline, 0.5);

    p.font(title_font);
    const double title_h = p.ascent();
    p.text(options.time_label, (layout.plot.left + layout.plot.right) / 2, tick_baseline + 8 + title_h, 0.5);
    const double half = p.width(options.survival_label) / 2;
    // The label is centred on the plot, but moved down if it would pass the top margin and up if
    // it would come within 6 points of the risk table. On a page too short for both, std::max
    // raises the upper bound to the lower one, because std::clamp is undefined when its bounds
    // cross.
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
        // An undefined limit leaves a gap in the band and keeps NaN out of the path.
        if (std::isnan(lower) || std::isnan(upper)) return;
        const double x0 = layout.x_of(t0);
        // The upper limit is higher on the page and so has the smaller y. With data.top 50 and
        // data.bottom 250, limits 0.8 and 0.9 give a rectangle from y 70 with height 90 - 70 = 20.
        cairo_rectangle(cr, x0, layout.y_of(upper), layout.x_of(t1) - x0, layout.y_of(lower) - layout.y_of(upper));
    };
    // Writing the test as k + 1 keeps an empty curve from wrapping size() - 1 round to a huge
    // number. A final row on its own draws nothing, as it has no next time to reach.
    for (size_t k = 0; k + 1 < rows.size();) {
        // The rows before the last of one pixel column are one step spanning them all, the
        // last its own step to the next time.
        const size_t last = last_in_column(layout, rows, k, merge);
        if (last > k) {
            // NaN here means that no row with limits has been met yet. The merged step takes the
            // lowest lower and the highest upper limit: rows 0.70 to 0.90, undefined, and 0.66 to
            // 0.88 give 0.66 to 0.90. If no row has limits, both stay NaN and shade skips the
            // step.
            double lower = std::numeric_limits<double>::quiet_NaN(), upper = lower;
            for (size_t j = k; j < last; ++j) {
                if (std::isnan(rows[j].lower) || std::isnan(rows[j].upper)) continue;
                lower = std::isnan(lower) ? rows[j].lower : std::min(lower, rows[j].lower);
                upper = std::isnan(upper) ? rows[j].upper : std::max(upper, rows[j].upper);
            }
            shade(rows[k].time, rows[last].time, lower, upper);
        }
        // The next time may be far to the right, so this step uses the last row's own limits, not
        // the wider merged ones. The band ends at the curve's last time.
        if (last + 1 < rows.size()) shade(rows[last].time, rows[last + 1].time, rows[last].lower, rows[last].upper);
        k = last + 1;
    }
    // All rectangles form one path filled once, so edges shared by neighbours are not painted
    // twice.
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
    // An empty pattern passes a count of 0, which turns dashing off and gives a solid line.
    cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), 0);
    // When the rows are merged, the events of one pixel column are one drop, at the first
    // one's time, from the survival before it to the survival after the last.
    const bool merge = merges_columns(layout, curve);
    // The height at which the pen stands; it changes in draw_drop and nowhere else.
    double survival = 1;
    // A drop is held back until its foot is known: drop_x is its place, after its foot, and a NaN
    // drop_column means none is pending. Say estimates 0.9 and 0.8 share a column and 0.6 lies in
    // the next. The first sets drop_x, the second just moves after to 0.8, the third draws the
    // drop from 1 to 0.8 and becomes pending, and the call after the loop draws 0.8 to 0.6.
    double drop_x = 0, drop_column = std::numeric_limits<double>::quiet_NaN(), after = 1;
    auto draw_drop = [&] {
        cairo_line_to(cr, drop_x, layout.y_of(survival));
        survival = after;
        cairo_line_to(cr, drop_x, layout.y_of(survival));
    };
    cairo_move_to(cr, layout.x_of(0), layout.y_of(1));
    for (const KaplanMeierRow& row : curve.rows) {
        // A time with censorings alone leaves the estimate as it was, so it adds no corner to the
        // line.
        if (row.n_event == 0) continue;
        const double x = layout.x_of(row.time);
        // NaN is unequal to every number, so the first event starts a drop even when merging.
        if (!merge || device_pixel(layout, x) != drop_column) {
            // The pending drop must be drawn before drop_x and after are overwritten with the new
            // one.
            if (!std::isnan(drop_column)) draw_drop();
            drop_x = x;
            drop_column = device_pixel(layout, x);
        }
        after = row.survival;
    }
    // Draws the last pending drop. A curve without events has none and runs flat at 1 to its end.
    if (!std::isnan(drop_column)) draw_drop();
    cairo_line_to(cr, layout.x_of(curve_end(curve)), layout.y_of(survival));
    cairo_stroke(cr);
    if (!censor_marks) return;

    // When the rows are merged, one censoring tick for the censorings on one device pixel.
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_line_width(cr, 1);
    // Starting at NaN makes the first censoring differ from the remembered pixel, so it gets its
    // tick.
    double tick_column = std::numeric_limits<double>::quiet_NaN(), tick_row = tick_column;
    for (const KaplanMeierRow& row : curve.rows) {
        if (row.n_censor == 0) continue;
        const double x = layout.x_of(row.time), y = layout.y_of(row.survival);
        // Remembering just the latest tick is enough, because times rise and survival never does,
        // so marks on one pixel follow each other. The row is compared too: a censoring in the
        // same column but below a drop keeps its own tick.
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
    // Keeps the rectangle as the current path, so the stroke below outlines the same box. The
    // white is slightly transparent, and a curve beneath still shows faintly.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
}

// Expects sizes from the same layout call as layout, with legend_entries in the order of curves.
// The box is already fixed by then, so a change to the row spacing here does not resize it.
void draw_legend(Painter& p, const KmFigureLayout& layout, std::span<const KaplanMeierCurve> curves,
                 const Sizes& sizes) {
    cairo_t* cr = p.cr();
    draw_box_background(cr, layout.legend);
    p.font(legend_font);
    // Measured in the regular font that the entries use, before the heading switches to bold.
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
        // Raises the line sample to about the middle of the letters beside it.
        cairo_move_to(cr, x, baseline - ascent * 0.35);
        cairo_rel_line_to(cr, legend_sample, 0);
        cairo_stroke(cr);
        // Dashing stays set on the context, so it is turned off here to keep later strokes, such
        // as the outline of the test box, solid.
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_set_source_rgb(cr, 0, 0, 0);
        p.text(sizes.legend_entries[k], x + legend_sample + 5, baseline, 0);
        baseline += legend_font * 1.3;
    }
}

void draw_test_lines(Painter& p, const KmFigureLayout& layout, const KmFigureOptions& options) {
    // Without lines the layout leaves test_box all zero, so there is no box to draw.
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
    // Counts are centred on the tick at time 0, so half of each lies to its left. The widest group
    // size sets one right edge for all row labels: a width of 24 points ends them 12 + 8 = 20
    // points left of time 0.
    double first_count_w = 0;
    for (const KaplanMeierCurve& curve : curves)
        first_count_w = std::max(first_count_w, p.width(std::to_string(curve.n)));
    for (size_t k = 0; k < curves.size(); ++k) {
        const KaplanMeierCurve& curve = curves[k];
        // Moves down before drawing, as the heading holds the first line.
        baseline += row_height;
        set_colour(cr, text_colour(curve.group));
        p.text(sizes.row_labels[k], layout.x_of(0) - first_count_w / 2 - 8, baseline, 1);
        for (double t : layout.time_ticks) p.text(std::to_string(at_risk_at(curve, t)), layout.x_of(t), baseline, 0.5);
    }
}

// The figure; its texts are kept in `svg_texts`, not drawn, when that is given.
KmFigureRecord draw_figure(cairo_t* cr, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                           const KmFigureOptions& options, std::vector<SvgText>* svg_texts) {
    // The flag has the painter keep texts for insertion into the SVG instead of drawing them.
    Painter p(cr, svg_texts != nullptr);
    Sizes sizes;
    KmFigureRecord record;
    // Must come before the drawing: it also fills sizes, which the legend and the risk table read.
    record.layout = layout_or_a_size_that_fits(p, curves, labels, options, sizes);
    const KmFigureLayout& layout = record.layout;

    // An image surface starts fully transparent, so without this a PNG would have no background.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw_axes(p, layout, options);
    // All bands go down before the first curve, so no group's shading covers another group's line.
    if (options.confidence_bands)
        for (const KaplanMeierCurve& curve : curves) draw_band(cr, layout, curve);
    for (const KaplanMeierCurve& curve : curves) draw_curve(cr, layout, curve, options.censor_marks);
    draw_legend(p, layout, curves, sizes);
    draw_test_lines(p, layout, options);
    draw_risk_table(p, layout, curves, sizes);
    // Taken last, since each text helper above adds to the painter's lists.
    record.texts = std::move(p.texts);
    if (svg_texts) *svg_texts = std::move(p.svg_texts);
    return record;
}

// The groups drawn in some panel: each with its line sample and label, after the legend
// title, along lines of the band that wrap at the page's width; the baseline of the last.
double draw_band_legend(Painter& p, std::span<const KaplanMeierStratum> strata, std::span<const std::string> labels,
                        const KmFigureOptions& options, double width, double baseline) {
    cairo_t* cr = p.cr();
    p.font(legend_font);
    // The baseline passed in belongs to the line above, so the legend first steps down to its own.
    baseline += legend_font * 1.6;
    double x = outer_margin;
    if (!options.legend_title.empty()) {
        const std::string heading = options.legend_title + ":";
        cairo_set_source_rgb(cr, 0, 0, 0);
        p.text(heading, x, baseline, 0);
        x += p.width(heading) + 8;
    }
    for (size_t g = 0; g < labels.size(); ++g) {
        // Each stratum must hold a curve for every label, at the same index; a group absent from a
        // stratum has n = 0 there.
        const bool drawn = std::any_of(strata.begin(), strata.end(),
                                       [g](const KaplanMeierStratum& stratum) { return stratum.curves[g].n > 0; });
        if (!drawn) continue;
        // Groups count from 1 while labels count from 0, so labels[2] belongs to group 3.
        const auto group = static_cast<int32_t>(g + 1);
        const double entry_w = legend_sample + 5 + p.width(labels[g]);
        // Wraps an entry that would cross the right margin: with the margin at 490, one of width
        // 100 at x = 400 would end at 500 and moves down. The second test keeps an entry wider
        // than the page from leaving an empty line before it.
        if (x + entry_w > width - outer_margin && x > outer_margin) {
            x = outer_margin;
            baseline += legend_font * 1.4;
        }
        set_colour(cr, group_colour(group));
        cairo_set_line_width(cr, curve_width);
        const std::vector<double> dashes = group_dashes(group);
        cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), 0);
        cairo_move_to(cr, x, baseline - p.ascent() * 0.35);
        cairo_rel_line_to(cr, legend_sample, 0);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_set_source_rgb(cr, 0, 0, 0);
        p.text(labels[g], x + legend_sample + 5, baseline, 0);
        x += entry_w + 14;
    }
    return baseline;
}

// The panels' band across the page's top: the title, the test lines, then the legend of the
// groups; its height.
double draw_panel_band(Painter& p, std::span<const KaplanMeierStratum> strata, std::span<const std::string> labels,
                       const KmFigureOptions& options, double width) {
    // Tracks the last baseline used; each item steps down before it draws, so an absent title or
    // test line takes no space.
    double baseline = outer_margin;
    cairo_set_source_rgb(p.cr(), 0, 0, 0);
    if (!options.title.empty()) {
        p.font(plot_title_font, true);
        baseline += p.ascent();
        p.text(options.title, width / 2, baseline, 0.5);
        baseline += 6;
    }
    p.font(test_font);
    for (const std::string& line : options.test_lines) {
        baseline += test_font * 1.3;
        p.text(line, outer_margin, baseline, 0);
    }
    // The 8 points leave room below the last baseline. draw_panels starts its grid at this height,
    // so the band has to be drawn before a panel can be placed.
    return draw_band_legend(p, strata, labels, options, width, baseline) + 8;
}

// One panel: the stratum's curves of the groups present in it, drawn as a figure of its own
// with the stratum's label as its title, with cairo's origin at the panel's corner.
KmFigurePanel draw_panel(Painter& p, const KaplanMeierStratum& stratum, std::span<const std::string> labels,
                         const KmFigureOptions& options, const FigureBox& box, const PanelGrid& grid) {
    cairo_t* cr = p.cr();
    // Leaving out absent groups shifts the indexes but not the group numbers. With groups 1 and 3
    // present, group 3 is at index 1 and still gets the colour and dashes that the band's legend
    // shows for it.
    std::vector<KaplanMeierCurve> curves;
    for (const KaplanMeierCurve& curve : stratum.curves)
        if (curve.n > 0) curves.push_back(curve);
    KmFigureOptions panel = options;
    // Boxes are in points and options in inches: a box 252 points wide gives 3.5 inches.
    panel.width_inches = (box.right - box.left) / 72;
    panel.height_inches = (box.bottom - box.top) / 72;
    panel.title = stratum.label;
    // The test lines and the legend are in the band already, so the panel's layout places no box
    // for either.
    panel.test_lines.clear();
    panel.legend = false;
    // Cairo's translation below moves the drawing; the painter needs the same offset to record
    // texts in page positions. The two must agree.
    p.dx = box.left;
    p.dy = box.top;
    cairo_save(cr);
    cairo_translate(cr, box.left, box.top);
    Sizes sizes;
    const KmFigureLayout layout = layout_or_a_size_that_fits(p, curves, labels, panel, sizes, grid);
    draw_axes(p, layout, panel);
    if (options.confidence_bands)
        for (const KaplanMeierCurve& curve : curves) draw_band(cr, layout, curve);
    for (const KaplanMeierCurve& curve : curves) draw_curve(cr, layout, curve, options.censor_marks);
    draw_risk_table(p, layout, curves, sizes);
    // Undoes the translation along with the colour, dash and line width, so the next panel starts
    // from the page's corner.
    cairo_restore(cr);
    p.dx = p.dy = 0;
    return {stratum.label, box, layout};
}

// One panel per stratum in a grid under a band that holds the title and the test lines.
KmFigureRecord draw_panels(cairo_t* cr, std::span<const KaplanMeierStratum> strata, std::span<const std::string> labels,
                           const KmFigureOptions& options, std::vector<SvgText>* svg_texts) {
    Painter p(cr, svg_texts != nullptr);
    KmFigureRecord record;
    record.layout.width = options.width_inches * 72;
    record.layout.height = options.height_inches * 72;
    record.layout.dpi = options.dpi;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const double band = draw_panel_band(p, strata, labels, options, record.layout.width);
    // Five strata give 3 columns, as 2 × 2 is too few, and (5 + 2) / 3 = 2 rows. At least one
    // stratum is required: none would give 0 rows and a division by zero below.
    const PanelGrid grid{km_panel_columns(strata.size()), km_panel_rows(strata.size()), band};
    const double panel_w = record.layout.width / grid.columns;
    // A page too short for the band leaves the panels a sliver, which their layout refuses.
    const double panel_h = std::max(1.0, (record.layout.height - band) / grid.rows);
    for (size_t s = 0; s < strata.size(); ++s) {
        // Rows fill from left to right. With 3 columns, index 4 is row 1, column 1; on a page of
        // 504 by 360 points with a band of 60, its panel is 168 by 150 with its corner at (168,
        // 210).
        const size_t row = s / static_cast<size_t>(grid.columns), column = s % static_cast<size_t>(grid.columns);
        const double left = static_cast<double>(column) * panel_w;
        const double top = band + static_cast<double>(row) * panel_h;
        record.panels.push_back(
            draw_panel(p, strata[s], labels, options, {left, top, left + panel_w, top + panel_h}, grid));
    }
    record.texts = std::move(p.texts);
    if (svg_texts) *svg_texts = std::move(p.svg_texts);
    return record;
}

// The figure's file as cairo writes it: the bytes in memory, for the caller to write.
class FigureBytes {
public:
    // Keeps references, so the path and the string must outlive this object. Clearing the string
    // matters because write just appends.
    FigureBytes(const std::string& path, std::string& bytes) : path_(path), bytes_(bytes) { bytes_.clear(); }

    // cairo's stream callback: appends `data` to the bytes. No exception may pass through
    // cairo's C code, so a failure to grow the bytes is cairo's out-of-memory status.
    static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
        // The closure is the FigureBytes pointer given to cairo together with this callback.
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
        // A cairo object keeps its first error and ignores later calls, so one check after a run
        // of drawing is enough.
        if (status != CAIRO_STATUS_SUCCESS) fail(cairo_status_to_string(status));
    }

    // Throws, so it must not be called from write, which runs beneath cairo's C code.
    [[noreturn]] void fail(const std::string& reason) const {
        throw FigureError("cannot write figure " + path_ + ": " + reason);
    }

private:
    const std::string& path_;
    std::string& bytes_;
};

// Drops one reference. A context holds its own reference to its surface while it lives.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

}  // namespace

KmFigureRecord draw_km_figure(const std::string& path, std::span<const KaplanMeierCurve> curves,
                              std::span<const std::string> labels, const KmFigureOptions& options, std::string& bytes,
                              std::span<const KaplanMeierStratum> strata) {
    // Throws for an unknown extension. This and the checks below run before FigureBytes clears the
    // string, so a refused request leaves the caller's bytes untouched.
    const FigureFormat format = figure_format_of(path);
    const double width = options.width_inches * 72;
    const double height = options.height_inches * 72;
    if (!(width > 0 && height > 0 && width < 1e5 && height < 1e5))
        throw FigureError("cannot write figure " + path + ": the size must be positive and at most 1000 inches");
    const double dpi = options.dpi;
    // Negating the accepted range also refuses NaN, which fails every comparison; the size test
    // above works the same way.
    if (!(dpi >= 10 && dpi <= 2400))
        throw FigureError("cannot write figure " + path + ": the resolution must be 10 to 2400 dpi");
    // The product is the pixel count: 7 by 5 inches at 300 dpi is 504 × 360 × 300² / 72², or 3.15
    // million. SVG and PDF pages have no pixel grid, so the limit is for PNG.
    if (format == FigureFormat::png && width * height * dpi * dpi / (72.0 * 72.0) > 4e8)
        throw FigureError("cannot write figure " + path + ": the PNG would have more than 400 million pixels");

    // Declared before the surface so that it is destroyed after it, since cairo may still call
    // write while a surface is being closed.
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
            // Lets the drawing code work in points for PNG too: at 300 dpi a point is about 4.17
            // pixels. The surface itself is sized in whole pixels.
            scale = dpi / 72;
            surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                                     static_cast<int>(std::lround(options.width_inches * dpi)),
                                                     static_cast<int>(std::lround(options.height_inches * dpi))));
            break;
    }
    // Cairo returns a surface in an error state rather than null, so a failed creation shows up
    // here.
    file.check(cairo_surface_status(surface.get()));
    KmFigureRecord record;
    std::vector<SvgText> svg_texts;
    {
        // The block releases the context before the surface is written out and finished.
        std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), scale, scale);
        std::vector<SvgText>* const kept = format == FigureFormat::svg ? &svg_texts : nullptr;
        // With strata given, curves is ignored and each panel uses its stratum's own.
        record = strata.empty() ? draw_figure(cr.get(), curves, labels, options, kept)
                                : draw_panels(cr.get(), strata, labels, options, kept);
        // Reports an error from the drawing calls above before anything is done with the page.
        file.check(cairo_status(cr.get()));
        cairo_show_page(cr.get());
    }
    // An image surface has no stream, so its bytes are produced here, while the surface can still
    // be read.
    if (format == FigureFormat::png)
        file.check(cairo_surface_write_to_png_stream(surface.get(), &FigureBytes::write, &file));
    // For SVG and PDF this sends the rest of the document through write, so bytes is incomplete
    // until it returns. The check after it catches a failed write, and the insertions below need
    // the whole document.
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
    // The document goes straight into the caller's string through call.bytes. If drawing throws,
    // record keeps its old value, because the assignment comes last.
    record = draw_km_figure(call.path, call.curves, call.labels, call.options, call.bytes, call.strata);
}

}  // namespace sptrend
