#include "cli/km_figure_layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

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

}  // namespace sptrend::km_layout
