// The page of a Kaplan-Meier figure: the texts drawn through one painter, and the layout of
// the plot, the legend, the test box and the risk table, with the search for a page size that
// fits when the one given is too small. Shared by the figure's drawing files; not part of the
// program's interface.
#pragma once

#include <cairo.h>

#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "cli/km_figure.h"
#include "cli/km_figure_layout.h"

namespace sptrend::km_layout {

inline constexpr double curve_width = 1.5;
inline constexpr double censor_tick_half = 3.5;
inline constexpr double axis_tick_length = 4;
inline constexpr double data_inset = 6;  // keeps the curves off the axis lines
inline constexpr double outer_margin = 8;

inline constexpr double tick_font = 9;
inline constexpr double title_font = 10;
inline constexpr double plot_title_font = 11;
inline constexpr double legend_font = 9;
inline constexpr double risk_font = 8.5;
inline constexpr double test_font = 8.5;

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
        texts.push_back({text, left + w / 2 + dx, y + dy, w, size_, false});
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
        texts.push_back({text, x + dx, y + dy, w, size_, true});
    }

    std::vector<KmFigureText> texts;
    std::vector<SvgText> svg_texts;
    // Where the origin of the positions given is on the page: a panel's top left corner, drawn
    // with cairo's origin moved there, while the texts are recorded in the page's positions.
    double dx = 0, dy = 0;

private:
    void keep(const std::string& text, double x, double y, const char* anchor, bool vertical) {
        SvgText t{text, x + dx, y + dy, anchor, size_, bold_, vertical};
        double alpha = 1;
        cairo_pattern_get_rgba(cairo_get_source(cr_), &t.r, &t.g, &t.b, &alpha);
        svg_texts.push_back(std::move(t));
    }

    cairo_t* cr_;
    bool svg_text_;
    double size_ = 0;
    bool bold_ = false;
};

inline void set_colour(cairo_t* cr, Colour c, double alpha = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// A legend entry, "ph.ecog: 0 (n=63)" with a legend title, "0 (n=63)" without.
std::string legend_entry(const KmFigureOptions& options, const std::string& label, int64_t n);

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

inline constexpr double legend_sample = 18;  // length of the line sample in the legend
inline constexpr double box_padding = 5;

// A page of panels in a grid, each panel a page of its own as the layout sees it, under a band
// of `band` points across the top: for the size a too-small panel's message suggests.
struct PanelGrid {
    int columns = 1, rows = 1;
    double band = 0;
};

// The layout of the page; on a page too small, the error names a --plot-size at which the
// layout fits (the page that holds `grid` of such panels). `sizes` receives the legend's and
// the risk table's texts as placed.
KmFigureLayout layout_or_a_size_that_fits(Painter& p, std::span<const KaplanMeierCurve> curves,
                                          std::span<const std::string> labels, const KmFigureOptions& options,
                                          Sizes& sizes, const PanelGrid& grid = {});

}  // namespace sptrend::km_layout
