// The Kaplan-Meier figure: one step curve per group with censoring ticks, a legend, the
// numbers at risk under the time axis and the trend test in a corner, drawn with cairo to
// an SVG, PDF or PNG file.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/km_table.h"
#include "precise/kaplan_meier.h"

namespace sptrend {

// A figure that cannot be written: the message names the file and the reason.
class FigureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class FigureFormat { svg, pdf, png };

// The format named by the file's extension (.svg, .pdf or .png, in any letter case); any
// other extension is a FigureError that names the file and the three formats.
FigureFormat figure_format_of(const std::string& path);

// The default resolution of PNG output, written into the PNG (its pHYs chunk); SVG and PDF
// are drawn in points (1/72 inch).
inline constexpr double km_figure_png_dpi = 300;

// More groups than a figure of the default size shows legibly: the program refuses them
// unless the caller gives the figure's size.
inline constexpr size_t km_figure_max_default_groups = 12;

// More strata than a figure of one panel per stratum shows legibly: the program refuses them.
inline constexpr size_t km_figure_max_panels = 12;

// The columns of a grid of `panels` panels: about as many as its rows, the rows filled first.
inline int km_panel_columns(size_t panels) {
    int columns = 1;
    while (static_cast<size_t>(columns) * static_cast<size_t>(columns) < panels) ++columns;
    return columns;
}
inline int km_panel_rows(size_t panels) {
    const auto columns = static_cast<size_t>(km_panel_columns(panels));
    return static_cast<int>((panels + columns - 1) / columns);
}

struct KmFigureOptions {
    double width_inches = 7;
    double height_inches = 5;
    std::string time_label = "Time";
    std::string survival_label = "Survival probability";
    std::string title;  // above the plot; none when empty
    // Put before each legend entry, "title: label (n=63)"; none when empty.
    std::string legend_title;
    bool censor_marks = true;
    double dpi = km_figure_png_dpi;  // of PNG output, within 10..2400
    // The trend test as the caller words it (scheme, direction, p-values), one line each,
    // shown in a corner of the plot; none when empty.
    std::vector<std::string> test_lines;
    // Pointwise 95% limits as shaded steps behind each curve.
    bool confidence_bands = false;
    // The legend box; false for the panels of a figure of strata, whose band holds one legend
    // for them all (with test_lines empty the layout then places no box).
    bool legend = true;
};

// A rectangle on the page, in points from the top left corner.
struct FigureBox {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool contains(double x, double y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

// Where the parts of the figure are, in points from the page's top left corner.
struct KmFigureLayout {
    double width = 0, height = 0;  // the page
    FigureBox plot;                // the axes' frame: the time axis on its bottom edge, survival on its left
    FigureBox data;                // where time 0..time_max and survival 0..1 are drawn
    double time_max = 1;           // the right end of the time axis: the last time, or a round tick just past it
    std::vector<double> time_ticks;
    std::vector<double> survival_ticks;
    FigureBox legend;
    FigureBox test_box;  // empty (all 0) without test lines
    // Whether the legend and the test box are outside the plot, because each of its corners
    // holds part of a curve.
    bool boxes_outside = false;
    double risk_table_top = 0;
    double dpi = km_figure_png_dpi;  // the device pixels that dense curves are merged to

    // The page position of a time and of a survival probability.
    double x_of(double time) const { return data.left + time / time_max * (data.right - data.left); }
    double y_of(double survival) const { return data.bottom - survival * (data.bottom - data.top); }
};

// One piece of text as drawn: its horizontal centre and its baseline, in points, its width
// along the baseline and its font size (a vertical text's x is its baseline, y its centre).
struct KmFigureText {
    std::string text;
    double x = 0, y = 0;
    double width = 0, size = 0;
    bool vertical = false;
};

// A panel of a figure of strata: where it is on the page, and its layout in points from the
// panel's top left corner.
struct KmFigurePanel {
    std::string label;
    FigureBox box;
    KmFigureLayout layout;
};

// What a drawn figure holds, for the caller and the tests: its layout (of a figure of panels,
// the page's size alone), its panels (none for a figure of one plot) and every text, in the
// page's positions.
struct KmFigureRecord {
    KmFigureLayout layout;
    std::vector<KmFigureText> texts;
    std::vector<KmFigurePanel> panels;
};

// Draws the curves (element g - 1 for group g, labelled `labels[g - 1]`) to `path` in the
// format of its extension. The figure is drawn into memory, and the file replaced whole when
// the drawing is complete (save_km_figure), so a failure leaves an older file as it was and
// no partial one. Throws FigureError.
//
// The drawing is done by the figure module (sptrend-figure.so, with cairo), which the
// program loads only when it draws a figure: a run without one loads none of cairo's twenty
// libraries, which take some 2.5 ms of a process's start. The module is looked for beside
// the program (a build tree), then in ../lib/sptrend beside the program's folder (an
// installation); a module that is in neither place, or cannot be used (load_figure_module),
// is a FigureError that says so.
//
// With `strata`, one panel per stratum in a grid, each drawn as a figure of its own from the
// stratum's curves (the groups present in it) under the stratum's label, and the test lines in
// a band across the page's top; `curves` is then not drawn.
KmFigureRecord write_km_figure(const std::string& path, std::span<const KaplanMeierCurve> curves,
                               std::span<const std::string> labels, const KmFigureOptions& options,
                               std::span<const KaplanMeierStratum> strata = {});

// The drawing by the module, as write_km_figure does it, into `bytes` (the file's whole
// content), for a caller that writes the file itself. Writes no file.
KmFigureRecord draw_km_figure_with_module(const std::string& path, std::span<const KaplanMeierCurve> curves,
                                          std::span<const std::string> labels, const KmFigureOptions& options,
                                          std::string& bytes, std::span<const KaplanMeierStratum> strata = {});

// The drawing itself, as the module does it (linked directly by the tests): the figure that
// `path` names (its format, and the file named in messages) drawn into `bytes`, the file's
// whole content. Writes no file.
KmFigureRecord draw_km_figure(const std::string& path, std::span<const KaplanMeierCurve> curves,
                              std::span<const std::string> labels, const KmFigureOptions& options, std::string& bytes,
                              std::span<const KaplanMeierStratum> strata = {});

// Replaces the file at `path` by a drawn figure's bytes; a failure is a FigureError that
// names the file. Done by the program, not the module.
void save_km_figure(const std::string& path, std::string_view bytes);

// The arguments of the module's entry point, extern "C" void sptrend_draw_km_figure(const
// KmFigureCall&, KmFigureRecord&), which draws as draw_km_figure does and throws as it does.
struct KmFigureCall {
    const std::string& path;
    std::span<const KaplanMeierCurve> curves;
    std::span<const std::string> labels;
    const KmFigureOptions& options;
    std::string& bytes;
    std::span<const KaplanMeierStratum> strata = {};  // one panel each; none for one figure of `curves`
};

// The figure module's entry point, and the reason it cannot be had.
using KmFigureDraw = void (*)(const KmFigureCall&, KmFigureRecord&);
struct FigureModule {
    KmFigureDraw draw = nullptr;  // null when the module cannot be used
    std::string failure;          // why not, naming the file
};

// The module at `path`, checked before it is loaded (a whole shared object of this machine's
// kind: its ELF header, its program headers and the segments they map lie within the file,
// which a truncated copy fails rather than crash the loader) and after (its
// sptrend_figure_module_version() is `version`, the program's).
FigureModule load_figure_module(const std::string& path, std::string_view version);

// The reason the file at `path` is not a whole ELF shared object of this machine's kind,
// empty when it is one; the first of load_figure_module's checks.
std::string figure_module_file_fault(const std::string& path);

// A text of an SVG figure as an editable <text> element: where its anchor is (the left end,
// the centre or the right end of its baseline), its font and its colour.
struct SvgText {
    std::string text;
    double x = 0, y = 0;
    const char* anchor = "start";  // "start", "middle" or "end"
    double size = 0;
    bool bold = false;
    bool vertical = false;  // turned a quarter left about (x, y)
    double r = 0, g = 0, b = 0;
};

// Adds the texts to an SVG document, as <text> elements just before its closing </svg>.
void insert_svg_texts(std::string& svg, std::span<const SvgText> texts);

// Adds a pHYs chunk that gives `dpi` to a PNG file's bytes, just after its IHDR chunk; a PNG
// that has one already is left as it is.
void insert_png_dpi(std::string& png, double dpi);

// `text` cut short with an ellipsis so that `width_of` it is at most `width` (whole UTF-8
// characters only; at least the ellipsis).
template <typename WidthOf>
std::string shortened(const std::string& text, double width, WidthOf width_of) {
    if (width_of(text) <= width) return text;
    size_t end = text.size();
    while (end > 0) {
        --end;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        std::string cut = text.substr(0, end) + "\u2026";
        if (width_of(cut) <= width) return cut;
    }
    return "\u2026";
}

// Axis ticks at multiples of a round step (1, 2 or 5 times a power of ten) from 0 up to
// `high`, about `target` intervals; {0} when high is not positive.
std::vector<double> round_ticks(double high, int target);

// The label of a tick at `value` on an axis stepping by `step`: as many decimals as the step needs.
std::string tick_label(double value, double step);

}  // namespace sptrend
