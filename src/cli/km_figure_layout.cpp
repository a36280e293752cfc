#include "cli/km_figure_layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/km_figure_page.h"

namespace sptrend::km_layout {

namespace {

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

}  // namespace

Colour group_colour(int32_t group) { return okabe_ito[static_cast<size_t>(group - 1) % okabe_ito.size()]; }

Colour text_colour(int32_t group) {
    const Colour c = group_colour(group);
    const double luminance = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return luminance > 0.7 ? Colour{c.r * 0.75, c.g * 0.75, c.b * 0.75} : c;
}

std::vector<double> group_dashes(int32_t group) {
    const size_t block = static_cast<size_t>(group - 1) / 4;
    switch (block) {
        case 0:
            return {};
        case 1:
            return {6.0, 3.0};
        case 2:
            return {1.5, 2.5};
        default: {
            std::vector<double> dashes = {7.0, 2.5};
            for (size_t dot = 0; dot + 2 < block; ++dot) dashes.insert(dashes.end(), {1.5, 2.5});
            return dashes;
        }
    }
}

double curve_end(const KaplanMeierCurve& curve) { return curve.rows.empty() ? 0 : curve.rows.back().time; }

double device_pixel(const KmFigureLayout& layout, double page_position) {
    return std::floor(page_position * layout.dpi / 72);
}

bool merges_columns(const KmFigureLayout& layout, const KaplanMeierCurve& curve) {
    return static_cast<double>(curve.rows.size()) > device_pixel(layout, layout.data.right - layout.data.left) + 1;
}

size_t last_in_column(const KmFigureLayout& layout, std::span<const KaplanMeierRow> rows, size_t first, bool merge) {
    if (!merge) return first;
    const double column = device_pixel(layout, layout.x_of(rows[first].time));
    size_t last = first;
    while (last + 1 < rows.size() && device_pixel(layout, layout.x_of(rows[last + 1].time)) == column) ++last;
    return last;
}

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

std::string inches(double points) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::ceil(points / 72 * 10) / 10);
    return text;
}

// The page: the frame, the boxes, the risk table and the search for a size that fits.

std::string legend_entry(const KmFigureOptions& options, const std::string& label, int64_t n) {
    return (options.legend_title.empty() ? "" : options.legend_title + ": ") + label + " (n=" + std::to_string(n) + ")";
}

namespace {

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
    // A panel of a figure of strata has no box of its own: the figure's band holds its legend.
    if (!options.legend && options.test_lines.empty()) return layout;
    measure_boxes(p, options, sizes);
    if (!place_boxes_inside(curves, options, layout, sizes)) {
        layout.time_max = last_time;
        layout.test_box = {};
        place_boxes_outside(p, curves, labels, options, layout, sizes);
    }
    return layout;
}

}  // namespace

// The layout of the page; on a page too small, the error names a --plot-size at which the
// layout fits, found by growing the page from the first guess of each try (a bounded search:
// every guess adds at least a tenth of an inch to what was short).
KmFigureLayout layout_or_a_size_that_fits(Painter& p, std::span<const KaplanMeierCurve> curves,
                                          std::span<const std::string> labels, const KmFigureOptions& options,
                                          Sizes& sizes, const PanelGrid& grid) {
    try {
        return compute_layout(p, curves, labels, options, sizes);
    } catch (const PageTooSmall& too_small) {
        const bool panels = grid.columns * grid.rows > 1;
        const std::string what = (panels ? "a panel of " : "") + std::string(too_small.what());
        KmFigureOptions trial = options;
        double width = too_small.width, height = too_small.height;
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Whole tenths of an inch, as the message writes them, rounded up.
            trial.width_inches = std::ceil(width / 7.2 - 1e-9) / 10;
            trial.height_inches = std::ceil(height / 7.2 - 1e-9) / 10;
            Sizes trial_sizes;
            try {
                compute_layout(p, curves, labels, trial, trial_sizes);
                const double page_width = trial.width_inches * 72 * grid.columns;
                const double page_height = trial.height_inches * 72 * grid.rows + grid.band;
                throw FigureError(what + "; --plot-size " + inches(page_width) + "x" + inches(page_height) +
                                  " would do");
            } catch (const PageTooSmall& still) {
                width =
                    std::max(still.width, trial.width_inches * 72 + (still.width > trial.width_inches * 72 ? 7.2 : 0));
                height = std::max(still.height,
                                  trial.height_inches * 72 + (still.height > trial.height_inches * 72 ? 7.2 : 0));
            }
        }
        throw FigureError(what);
    }
}

}  // namespace sptrend::km_layout
