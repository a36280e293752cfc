#include "cli/km_figure.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cli/km_figure_layout.h"

namespace sptrend {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its files at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "km_figure_test-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : "";
        EXPECT_FALSE(path_.empty());
    }
    ~ScratchFolder() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
        return names;
    }

private:
    std::string path_;
};

// cairo and fontconfig keep font caches for the life of the process; released at the end so
// that the leak checker of the sanitizer build sees only the program's own allocations.
class FontCacheRelease : public ::testing::Environment {
public:
    void TearDown() override {
        cairo_debug_reset_static_data();
        FcFini();
    }
};
const auto* const font_cache_release = ::testing::AddGlobalTestEnvironment(new FontCacheRelease);

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Draws the figure and writes its file, as the program does once the module has drawn it.
KmFigureRecord draw_file(const std::string& path, std::span<const KaplanMeierCurve> curves,
                         std::span<const std::string> labels, const KmFigureOptions& options) {
    std::string bytes;
    const KmFigureRecord record = draw_km_figure(path, curves, labels, options, bytes);
    save_km_figure(path, bytes);
    return record;
}

struct Rgb {
    int r, g, b;
};

// A PNG read back through cairo, with its pixels addressed in page points.
class Picture {
public:
    explicit Picture(const std::string& path) : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Picture() { cairo_surface_destroy(surface_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }

    // The colour of the pixel under the point (x, y) of the page, in points.
    Rgb at(double x, double y) const {
        const double scale = km_figure_png_dpi / 72;
        const int px = static_cast<int>(std::floor(x * scale));
        const int py = static_cast<int>(std::floor(y * scale));
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        uint32_t pixel = 0;
        std::memcpy(&pixel, data + py * stride + px * 4, sizeof pixel);  // premultiplied ARGB; opaque here
        return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
                static_cast<int>(pixel & 0xff)};
    }

private:
    cairo_surface_t* surface_;
};

// Within a few levels of the colour in each channel: antialiasing leaves the centre of a
// 1.5-point line (over six pixels at 300 dpi) at its full colour.
bool is_colour(Rgb pixel, Rgb colour) {
    return std::abs(pixel.r - colour.r) <= 24 && std::abs(pixel.g - colour.g) <= 24 &&
           std::abs(pixel.b - colour.b) <= 24;
}

constexpr Rgb blue = {0x00, 0x72, 0xB2};    // group 1 of the palette
constexpr Rgb orange = {0xE6, 0x9F, 0x00};  // group 5

// Group 1: 2, 4+, 6, 10+ (S = 3/4 from 2, 3/8 from 6, ending at 10); group 2: 3, 8 (S = 1/2, 0).
struct Fixture {
    std::vector<double> time = {2, 4, 6, 10, 3, 8};
    std::vector<double> status = {1, 0, 1, 0, 1, 1};
    std::vector<int32_t> group = {1, 1, 1, 1, 2, 2};
    std::vector<KaplanMeierCurve> curves = kaplan_meier(time, status, group, 2);
    std::vector<std::string> labels = {"Arm A", "Arm B"};
    KmFigureOptions options;
    Fixture() {
        options.time_label = "Months";
        options.test_lines = {"Lrk, increasing", "saddlepoint p = 0.0123", "normal p = 0.0150"};
    }
};

std::string describe(double x, double y) { return "at (" + std::to_string(x) + ", " + std::to_string(y) + ") pt"; }

TEST(KmFigure, PngShowsTheStepsAndTheCensoringTick) {
    ScratchFolder folder;
    Fixture f;
    const std::string path = folder.file("km.png");
    const KmFigureRecord record = draw_file(path, f.curves, f.labels, f.options);
    const KmFigureLayout& layout = record.layout;
    Picture picture(path);
    ASSERT_TRUE(picture.ok());
    ASSERT_EQ(picture.width(), 2100);  // 7 x 5 inches at 300 dpi
    ASSERT_EQ(picture.height(), 1500);

    // Around the event at 6 the curve of group 1 steps from 3/4 down to 3/8.
    const double before = layout.x_of(5.6), after = layout.x_of(6.4);
    const double high = layout.y_of(0.75), low = layout.y_of(0.375);
    for (double x : {before, after})
        for (double y : {high, low}) {
            ASSERT_FALSE(layout.legend.contains(x, y) || layout.test_box.contains(x, y)) << describe(x, y);
        }
    EXPECT_TRUE(is_colour(picture.at(before, high), blue)) << describe(before, high);
    EXPECT_FALSE(is_colour(picture.at(before, low), blue)) << describe(before, low);
    EXPECT_TRUE(is_colour(picture.at(after, low), blue)) << describe(after, low);
    EXPECT_FALSE(is_colour(picture.at(after, high), blue)) << describe(after, high);
    // The drop itself is vertical at 6, not a slope from one point to the next.
    const double mid = layout.y_of(0.5625);
    EXPECT_TRUE(is_colour(picture.at(layout.x_of(6), mid), blue));
    EXPECT_FALSE(is_colour(picture.at(layout.x_of(5), mid), blue));
    // The curve ends at the last time, 10.
    EXPECT_TRUE(is_colour(picture.at(layout.x_of(9.8), low), blue));

    // The censoring at 4 has a tick rising above the curve at 3/4; there is none at 3.
    const double above = high - 2.6;
    EXPECT_TRUE(is_colour(picture.at(layout.x_of(4), above), blue)) << describe(layout.x_of(4), above);
    EXPECT_FALSE(is_colour(picture.at(layout.x_of(4) + 4, above), blue));
    EXPECT_FALSE(is_colour(picture.at(layout.x_of(3), above), blue));
}

TEST(KmFigure, ConfidenceBandsShadeAroundTheCurve) {
    ScratchFolder folder;
    Fixture f;
    // Between 2 and 6, S = 3/4 with limits about 0.13 and 0.96: a point just under the curve.
    const KaplanMeierRow& row = f.curves[0].rows[0];
    ASSERT_LT(row.lower, 0.6);
    for (bool bands : {false, true}) {
        f.options.confidence_bands = bands;
        const std::string path = folder.file(bands ? "bands.png" : "plain.png");
        const KmFigureRecord record = draw_file(path, f.curves, f.labels, f.options);
        const double x = record.layout.x_of(2.5), y = record.layout.y_of(0.65);
        Picture picture(path);
        ASSERT_TRUE(picture.ok());
        const Rgb pixel = picture.at(x, y);
        const bool white = pixel.r > 250 && pixel.g > 250 && pixel.b > 250;
        EXPECT_EQ(white, !bands) << describe(x, y) << " " << pixel.r << "," << pixel.g << "," << pixel.b;
    }
}

TEST(KmFigure, BeyondFourGroupsCurvesAreDashed) {
    // Group g: g + 1 subjects, one event at 1 and the rest censored at 10, so S = g / (g + 1).
    std::vector<double> time, status;
    std::vector<int32_t> group;
    for (int32_t g = 1; g <= 5; ++g) {
        for (int32_t k = 0; k <= g; ++k) {
            time.push_back(k == 0 ? 1 : 10);
            status.push_back(k == 0 ? 1 : 0);
            group.push_back(g);
        }
    }
    const auto curves = kaplan_meier(time, status, group, 5);
    ScratchFolder folder;
    const std::string path = folder.file("five.png");
    const KmFigureRecord record = draw_file(path, curves, {{"1", "2", "3", "4", "5"}}, {});
    Picture picture(path);
    ASSERT_TRUE(picture.ok());
    // Along each curve's level from 2 to 8: group 1 is solid, group 5 has gaps.
    const auto run = [&](double survival, Rgb colour) {
        int on = 0, off = 0;
        const double y = record.layout.y_of(survival);
        for (double x = record.layout.x_of(2); x < record.layout.x_of(8); x += 0.5) {
            if (record.layout.legend.contains(x, y)) continue;
            ++(is_colour(picture.at(x, y), colour) ? on : off);
        }
        return std::pair(on, off);
    };
    const auto [solid_on, solid_off] = run(0.5, blue);
    EXPECT_GT(solid_on, 100);
    EXPECT_EQ(solid_off, 0);
    const auto [dashed_on, dashed_off] = run(5.0 / 6, orange);
    EXPECT_GT(dashed_on, 30);
    EXPECT_GT(dashed_off, 10);
}

bool has_text(const KmFigureRecord& record, const std::string& text) {
    for (const KmFigureText& t : record.texts)
        if (t.text == text) return true;
    return false;
}

// The figure's text is recorded as it is drawn, with where it is drawn.
TEST(KmFigure, DrawsLegendAxesRiskTableAndTestLines) {
    ScratchFolder folder;
    Fixture f;
    const KmFigureRecord record = draw_file(folder.file("km.svg"), f.curves, f.labels, f.options);
    const KmFigureLayout& layout = record.layout;
    for (const char* text : {"Arm A (n=4)", "Arm B (n=2)", "Months", "Survival probability", "Number at risk",
                             "Lrk, increasing", "saddlepoint p = 0.0123", "normal p = 0.0150", "0.0", "0.4", "1.0"})
        EXPECT_TRUE(has_text(record, text)) << text;

    // The numbers at risk sit on the time ticks, one row per group, counted here from the data.
    ASSERT_GE(layout.time_ticks.size(), 3u);
    EXPECT_EQ(layout.time_ticks.front(), 0);
    for (size_t g = 0; g < 2; ++g) {
        double row_y = -1;
        for (const KmFigureText& t : record.texts)
            if (t.text == f.labels[g] && t.y > layout.plot.bottom) row_y = t.y;
        ASSERT_GT(row_y, layout.plot.bottom) << "risk table row of " << f.labels[g];
        EXPECT_LT(row_y, layout.height);
        for (double tick : layout.time_ticks) {
            int at_risk = 0;
            for (size_t i = 0; i < f.time.size(); ++i)
                if (f.group[i] == static_cast<int32_t>(g + 1) && f.time[i] >= tick) ++at_risk;
            bool found = false;
            for (const KmFigureText& t : record.texts)
                found = found ||
                        (t.y == row_y && std::abs(t.x - layout.x_of(tick)) < 1e-9 && t.text == std::to_string(at_risk));
            EXPECT_TRUE(found) << f.labels[g] << " at " << tick << ": " << at_risk;
        }
    }
    // Every text lies on the page.
    for (const KmFigureText& t : record.texts) {
        EXPECT_GT(t.x, 0) << t.text;
        EXPECT_LT(t.x, layout.width) << t.text;
        EXPECT_GT(t.y, 0) << t.text;
        EXPECT_LE(t.y, layout.height) << t.text;
    }
    // The legend and the test lines do not overlap each other.
    const FigureBox& a = layout.legend;
    const FigureBox& b = layout.test_box;
    EXPECT_TRUE(a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top);
}

TEST(KmFigure, WritesReadableSvgPdfAndPng) {
    ScratchFolder folder;
    Fixture f;
    f.options.width_inches = 6;
    f.options.height_inches = 4;
    for (const char* name : {"km.svg", "km.PDF", "km.png"}) draw_file(folder.file(name), f.curves, f.labels, f.options);
    // Only the three figures: no temporary file is left behind.
    EXPECT_EQ(folder.names().size(), 3u);

    Picture picture(folder.file("km.png"));
    ASSERT_TRUE(picture.ok());
    EXPECT_EQ(picture.width(), 1800);
    EXPECT_EQ(picture.height(), 1200);

    const std::string pdf = contents(folder.file("km.PDF"));
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    const std::regex page("/Type\\s*/Page[^s]");
    EXPECT_EQ(std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()), 1);
    EXPECT_NE(pdf.find("%%EOF"), std::string::npos);

    const std::string svg = contents(folder.file("km.svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("width=\"432pt\""), std::string::npos);  // 6 inches
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint (Debian libxml2-utils) is not installed: the SVG was not parsed";
    EXPECT_EQ(std::system(("xmllint --noout '" + folder.file("km.svg") + "'").c_str()), 0);
}

// The straight pieces of every path of an SVG as cairo writes it ("M x y L x y ...").
size_t svg_line_pieces(const std::string& svg) {
    size_t count = 0;
    for (size_t at = svg.find(" L "); at != std::string::npos; at = svg.find(" L ", at + 1)) ++count;
    return count;
}

// One group of n subjects at times 1..n times `spacing`, events and censorings in turn.
KaplanMeierCurve alternating_curve(int n, double spacing) {
    std::vector<double> time, status;
    for (int i = 1; i <= n; ++i) {
        time.push_back(i * spacing);
        status.push_back(i % 2);
    }
    return kaplan_meier(time, status, std::vector<int32_t>(time.size(), 1), 1).front();
}

// A curve of more distinct times than the plot has device pixel columns is drawn with no
// more than a step and a censoring tick per column, and still runs from S = 1 to its last
// value; a curve of fewer rows keeps every step and every tick, however close.
TEST(KmFigure, DenseCurvesAreDrawnOnePixelColumnAtATime) {
    ScratchFolder folder;
    const std::vector<std::string> labels = {"all"};
    KmFigureOptions options;
    const double columns = options.width_inches * km_figure_png_dpi;

    // Fewer rows than columns, 400 of them within a few pixels: every step and tick is drawn.
    KaplanMeierCurve sparse = alternating_curve(400, 1e-3);
    sparse.rows.push_back({100, 1, 1, 0, 0, 0, 0, 0});
    draw_file(folder.file("sparse.svg"), std::vector<KaplanMeierCurve>{sparse}, labels, options);
    EXPECT_GE(svg_line_pieces(contents(folder.file("sparse.svg"))), 201 * 2 + 200u);

    const std::vector<KaplanMeierCurve> dense = {alternating_curve(200000, 1e-3)};
    options.confidence_bands = true;
    for (const char* name : {"dense.svg", "dense.png"}) {
        const KmFigureRecord record = draw_file(folder.file(name), dense, labels, options);
        if (std::string(name) == "dense.svg") {
            const std::string svg = contents(folder.file(name));
            // A step, a tick and two band rectangles of three pieces each, at most, per column.
            EXPECT_LT(svg_line_pieces(svg), static_cast<size_t>(12 * columns));
            EXPECT_LT(svg.size(), 2'000'000u);  // some 12 MB when every row is drawn
            continue;
        }
        Picture picture(folder.file(name));
        ASSERT_TRUE(picture.ok());
        const KmFigureLayout& layout = record.layout;
        for (double t : {1.0, 100.0, 150.0}) {
            const double x = layout.x_of(t), y = layout.y_of(survival_at(dense[0], t));
            EXPECT_TRUE(is_colour(picture.at(x, y), blue)) << describe(x, y);
        }
    }
}

TEST(KmFigure, ErrorsNameTheFile) {
    ScratchFolder folder;
    Fixture f;
    const auto message = [&](const std::string& path) {
        try {
            draw_file(path, f.curves, f.labels, f.options);
        } catch (const FigureError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    const std::string jpeg = folder.file("km.jpg");
    const std::string wrong = message(jpeg);
    EXPECT_NE(wrong.find(jpeg), std::string::npos) << wrong;
    for (const char* format : {".svg", ".pdf", ".png"}) EXPECT_NE(wrong.find(format), std::string::npos) << wrong;
    EXPECT_NE(message(folder.file("no-extension")).find(".png"), std::string::npos);

    const std::string missing = folder.file("no/such/folder/km.png");
    const std::string cannot = message(missing);
    EXPECT_NE(cannot.find(missing), std::string::npos) << cannot;
    EXPECT_NE(cannot.find("No such file"), std::string::npos) << cannot;

    f.options.height_inches = 0.5;
    EXPECT_NE(message(folder.file("tiny.png")).find("too small"), std::string::npos);
    EXPECT_TRUE(folder.names().empty());  // no file, finished or partial
}

TEST(KmFigure, RoundTicksAndTheirLabels) {
    const struct {
        double high;
        int target;
        std::vector<double> ticks;
    } cases[] = {
        {1022, 6, {0, 200, 400, 600, 800, 1000}},
        {1, 5, {0, 0.2, 0.4, 0.6000000000000001, 0.8, 1}},
        {7, 3, {0, 2, 4, 6}},
        {13.1, 6, {0, 2, 4, 6, 8, 10, 12}},
        {0.03, 3, {0, 0.01, 0.02, 0.03}},
        {36, 4, {0, 10, 20, 30}},
        {0, 5, {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(round_ticks(c.high, c.target), c.ticks) << c.high;
    EXPECT_EQ(tick_label(0.6000000000000001, 0.2), "0.6");
    EXPECT_EQ(tick_label(1, 0.2), "1.0");
    EXPECT_EQ(tick_label(1000, 200), "1000");
    EXPECT_EQ(tick_label(0.03, 0.01), "0.03");
    EXPECT_EQ(tick_label(2.5e-5, 5e-6), "0.000025");
}

// The PNG's chunks after its signature: each one's type and data, its CRC checked here
// bit by bit (not by the table the figure uses).
struct PngChunk {
    std::string type, data;
    bool crc_ok = false;
};
std::vector<PngChunk> png_chunks(const std::string& png) {
    const auto be32 = [&png](size_t at) {
        uint32_t value = 0;
        for (size_t k = 0; k < 4; ++k) value = value << 8 | static_cast<unsigned char>(png[at + k]);
        return value;
    };
    std::vector<PngChunk> chunks;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = be32(at);
        if (at + 12 + length > png.size()) break;
        PngChunk chunk{png.substr(at + 4, 4), png.substr(at + 8, length)};
        uint32_t crc = 0xFFFFFFFFu;
        for (const char c : png.substr(at + 4, 4 + length)) {
            crc ^= static_cast<unsigned char>(c);
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        chunk.crc_ok = (crc ^ 0xFFFFFFFFu) == be32(at + 8 + length);
        chunks.push_back(chunk);
        at += 12 + length;
    }
    return chunks;
}

TEST(KmFigure, PngCarriesItsResolution) {
    ScratchFolder folder;
    Fixture f;
    const struct {
        double dpi;
        int width, height;
        uint32_t per_metre;
    } cases[] = {{km_figure_png_dpi, 2100, 1500, 11811}, {72, 504, 360, 2835}, {600, 4200, 3000, 23622}};
    for (const auto& c : cases) {
        f.options.dpi = c.dpi;
        const std::string path = folder.file("dpi" + std::to_string(static_cast<int>(c.dpi)) + ".png");
        draw_file(path, f.curves, f.labels, f.options);
        Picture picture(path);
        ASSERT_TRUE(picture.ok()) << c.dpi;
        EXPECT_EQ(picture.width(), c.width) << c.dpi;
        EXPECT_EQ(picture.height(), c.height) << c.dpi;
        const std::vector<PngChunk> chunks = png_chunks(contents(path));
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        ASSERT_EQ(chunks[1].type, "pHYs") << c.dpi;
        EXPECT_TRUE(chunks[1].crc_ok);
        const std::string expected = {0, 0, static_cast<char>(c.per_metre >> 8), static_cast<char>(c.per_metre & 0xFF)};
        EXPECT_EQ(chunks[1].data, expected + expected + std::string(1, '\1')) << c.dpi;
        EXPECT_EQ(chunks.back().type, "IEND");
        for (const PngChunk& chunk : chunks) EXPECT_TRUE(chunk.crc_ok) << chunk.type;
    }
}

// An SVG's texts are <text> elements a drawing program can edit, in the font and place they
// are drawn, and no glyph outlines; a PDF keeps cairo's own text (a font).
TEST(KmFigure, SvgTextsAreEditableTextElements) {
    ScratchFolder folder;
    Fixture f;
    f.labels = {"A & B", "<2>"};
    const std::string path = folder.file("km.svg");
    const KmFigureRecord record = draw_file(path, f.curves, f.labels, f.options);
    const std::string svg = contents(path);
    EXPECT_EQ(svg.find("glyph"), std::string::npos);
    const std::regex element(
        "<text x=\"([-0-9.]+)\" y=\"([-0-9.]+)\" font-family=\"sans-serif\" "
        "font-size=\"([0-9.]+)\"[^>]*>([^<]*)</text>");
    std::vector<std::smatch> found;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator(); ++it)
        found.push_back(*it);
    EXPECT_EQ(found.size(), record.texts.size());
    const auto element_of = [&](const std::string& text) -> const std::smatch* {
        for (const std::smatch& m : found)
            if (m[4] == text) return &m;
        return nullptr;
    };
    for (const char* text : {"A &amp; B (n=4)", "&lt;2&gt; (n=2)", "saddlepoint p = 0.0123", "Months"})
        EXPECT_NE(element_of(text), nullptr) << text;
    // The legend entry starts where the record has its left end, on its baseline, at 9 points.
    for (const KmFigureText& t : record.texts) {
        if (t.text != "A & B (n=4)") continue;
        const std::smatch* m = element_of("A &amp; B (n=4)");
        ASSERT_NE(m, nullptr);
        EXPECT_NEAR(std::stod((*m)[1]), t.x - t.width / 2, 1e-3);
        EXPECT_NEAR(std::stod((*m)[2]), t.y, 1e-3);
        EXPECT_EQ((*m)[3], "9");
    }
    EXPECT_NE(svg.find("transform=\"rotate(-90"), std::string::npos);   // the survival axis title
    EXPECT_NE(svg.find("fill=\"rgb(0,114,178)\""), std::string::npos);  // the risk table's row of group 1
    EXPECT_LT(svg.find("</text>"), svg.rfind("</svg>"));

    draw_file(folder.file("km.pdf"), f.curves, f.labels, f.options);
    EXPECT_NE(contents(folder.file("km.pdf")).find("/FontFile"), std::string::npos);
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);
}

TEST(KmFigure, TitlesLegendTitleAndCensorMarks) {
    ScratchFolder folder;
    Fixture f;
    f.options.title = "Overall survival";
    f.options.survival_label = "Alive";
    f.options.legend_title = "arm";
    f.options.censor_marks = false;
    const std::string path = folder.file("km.png");
    const KmFigureRecord record = draw_file(path, f.curves, f.labels, f.options);
    for (const char* text : {"Overall survival", "Alive", "arm: Arm A (n=4)", "arm: Arm B (n=2)"})
        EXPECT_TRUE(has_text(record, text)) << text;
    EXPECT_FALSE(has_text(record, "Survival probability"));
    EXPECT_FALSE(has_text(record, "Arm A (n=4)"));
    for (const KmFigureText& t : record.texts)
        if (t.text == "Overall survival") {
            EXPECT_LT(t.y, record.layout.plot.top);
        }
    // The censoring at 4 has no tick above the curve; the curve itself is there.
    Picture picture(path);
    ASSERT_TRUE(picture.ok());
    const double x = record.layout.x_of(4), y = record.layout.y_of(0.75);
    EXPECT_TRUE(is_colour(picture.at(x, y), blue)) << describe(x, y);
    EXPECT_FALSE(is_colour(picture.at(x, y - 2.6), blue)) << describe(x, y - 2.6);
}

// Whether the box hides any part of the curves: their levels sampled every half point and
// their drops every 1/200 of the survival scale.
bool hides_a_curve(const KmFigureLayout& layout, std::span<const KaplanMeierCurve> curves, const FigureBox& box) {
    for (const KaplanMeierCurve& curve : curves) {
        const double end = curve.rows.empty() ? 0 : curve.rows.back().time;
        for (double x = layout.x_of(0); x <= layout.x_of(end); x += 0.5) {
            const double t = (x - layout.data.left) / (layout.data.right - layout.data.left) * layout.time_max;
            if (box.contains(x, layout.y_of(survival_at(curve, t)))) return true;
        }
        double before = 1;
        for (const KaplanMeierRow& row : curve.rows) {
            for (double s = row.survival; s <= before; s += 0.005)
                if (box.contains(layout.x_of(row.time), layout.y_of(s))) return true;
            before = row.survival;
        }
    }
    return false;
}

bool overlap(const FigureBox& a, const FigureBox& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// What must hold of every layout: every text whole on the page, the boxes on the page, apart
// from each other and from the curves, the texts outside a box none of the box's, and the
// plot at least 60% of the page's width. The legend has `legend_texts`: an entry per group and
// any heading.
void expect_fits(const KmFigureRecord& record, std::span<const KaplanMeierCurve> curves, bool test_box,
                 size_t legend_texts) {
    const KmFigureLayout& layout = record.layout;
    for (const KmFigureText& t : record.texts) {
        const double half_w = t.vertical ? t.size / 2 : t.width / 2;
        const double half_h = t.vertical ? t.width / 2 : t.size / 2;
        EXPECT_GE(t.x - half_w, 0) << t.text;
        EXPECT_LE(t.x + half_w, layout.width) << t.text;
        EXPECT_GE(t.y - half_h, 0) << t.text;
        EXPECT_LE(t.y + half_h / 2, layout.height) << t.text;
    }
    const FigureBox page = {0, 0, layout.width, layout.height};
    std::vector<FigureBox> boxes = {layout.legend};
    if (test_box) boxes.push_back(layout.test_box);
    for (const FigureBox& box : boxes) {
        EXPECT_TRUE(page.contains(box.left, box.top) && page.contains(box.right, box.bottom));
        EXPECT_FALSE(hides_a_curve(layout, curves, box));
        // Only the box's own texts start inside it: no risk table number, tick label or title.
        int inside = 0;
        for (const KmFigureText& t : record.texts) {
            const FigureBox extent = {t.x - t.width / 2, t.y - t.size * 0.75, t.x + t.width / 2, t.y};
            if (!t.vertical && overlap(extent, box)) ++inside;
        }
        const size_t own = &box == &boxes[0] ? legend_texts : 3;
        EXPECT_EQ(inside, static_cast<int>(own));
    }
    if (test_box) {
        EXPECT_FALSE(overlap(layout.legend, layout.test_box));
    }
    EXPECT_GE(layout.plot.right - layout.plot.left, 0.6 * layout.width);
}

// Two groups whose curves pass through every corner: one stays at 1 to its end, where
// all die; the other drops at once to 1/20 and stays there.
struct CornerFixture {
    std::vector<double> time, status;
    std::vector<int32_t> group;
    std::vector<KaplanMeierCurve> curves;
    CornerFixture() {
        for (int k = 0; k < 5; ++k) time.push_back(10), status.push_back(1), group.push_back(1);
        for (int k = 0; k < 20; ++k) time.push_back(k < 19 ? 0.1 : 10), status.push_back(k < 19), group.push_back(2);
        curves = kaplan_meier(time, status, group, 2);
    }
};

TEST(KmFigure, BoxesGoBesideThePlotWhenCurvesFillEveryCorner) {
    ScratchFolder folder;
    Fixture inside;
    const KmFigureRecord usual = draw_file(folder.file("usual.png"), inside.curves, inside.labels, inside.options);
    EXPECT_FALSE(usual.layout.boxes_outside);
    expect_fits(usual, inside.curves, true, 2);

    CornerFixture f;
    const std::string long_label = "a label much too long for any legend, and longer still";
    const std::vector<std::string> labels = {"short", long_label};
    KmFigureOptions options;
    options.legend_title = "arm";
    options.test_lines = inside.options.test_lines;
    for (const char* name : {"corners.png", "corners.svg"}) {
        const KmFigureRecord record = draw_file(folder.file(name), f.curves, labels, options);
        const KmFigureLayout& layout = record.layout;
        EXPECT_TRUE(layout.boxes_outside);
        EXPECT_GE(layout.legend.left, layout.plot.right);
        EXPECT_TRUE(layout.test_box.left >= layout.plot.right || layout.test_box.top >= layout.plot.bottom);
        expect_fits(record, f.curves, true, 3);
        // The long label is shortened, with an ellipsis, in the legend and in the risk table.
        int shortened_texts = 0;
        for (const KmFigureText& t : record.texts) {
            EXPECT_EQ(t.text.find(long_label), std::string::npos) << t.text;
            if (t.text.find("\u2026") != std::string::npos) ++shortened_texts;
        }
        EXPECT_EQ(shortened_texts, 2);
        // Beside the plot the legend title is the legend's heading.
        EXPECT_TRUE(has_text(record, "arm"));
        EXPECT_TRUE(has_text(record, "short (n=5)"));
        bool legend_entry = false;
        for (const KmFigureText& t : record.texts)
            legend_entry = legend_entry || (t.text.rfind("a label", 0) == 0 && t.text.size() > 12 &&
                                            t.text.substr(t.text.size() - 10) == "\u2026 (n=20)");
        EXPECT_TRUE(legend_entry);
    }
}

// Twenty groups drawn on a page large enough: the layout fits as above, each group has a look
// of its own, and on the default page the message names a size that then does fit.
TEST(KmFigure, ManyGroupsFitWhenThePageGivesRoom) {
    std::vector<double> time, status;
    std::vector<int32_t> group;
    constexpr int32_t groups = 20;
    for (int32_t g = 1; g <= groups; ++g)
        for (int k = 1; k <= 10; ++k) {
            time.push_back(k * (1 + 0.3 * g));
            status.push_back(k % 3 != 0);
            group.push_back(g);
        }
    const auto curves = kaplan_meier(time, status, group, groups);
    std::vector<std::string> labels;
    for (int32_t g = 1; g <= groups; ++g) labels.push_back("group " + std::to_string(g));
    Fixture f;
    KmFigureOptions options;
    options.test_lines = f.options.test_lines;
    ScratchFolder folder;
    std::string message;
    try {
        draw_file(folder.file("small.png"), curves, labels, options);
    } catch (const FigureError& error) {
        message = error.what();
    }
    std::smatch size;
    ASSERT_TRUE(std::regex_search(message, size, std::regex("--plot-size ([0-9.]+)x([0-9.]+) would do"))) << message;
    options.width_inches = std::stod(size[1]);
    options.height_inches = std::stod(size[2]);
    EXPECT_GT(options.height_inches, 5);
    const KmFigureRecord record = draw_file(folder.file("suggested.png"), curves, labels, options);
    expect_fits(record, curves, true, groups);

    options.width_inches = 10;
    options.height_inches = 12;
    const KmFigureRecord large = draw_file(folder.file("large.png"), curves, labels, options);
    expect_fits(large, curves, true, groups);

    std::set<std::pair<std::vector<double>, std::vector<double>>> looks;
    for (int32_t g = 1; g <= 200; ++g) {
        const km_layout::Colour c = km_layout::group_colour(g);
        looks.insert({{c.r, c.g, c.b}, km_layout::group_dashes(g)});
    }
    EXPECT_EQ(looks.size(), 200u);
}

// A figure of strata: a panel per stratum in a grid of two columns, below the band of the test
// lines and the one legend, each panel's texts (its title and risk table) inside its own box on
// the page, and a group absent from a stratum left out of that panel.
TEST(KmFigure, PanelsOfStrataHoldTheirOwnTexts) {
    const std::vector<double> time = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<double> status = {1, 0, 1, 1, 0, 1, 1, 0};
    const std::vector<int32_t> both = {1, 2, 1, 2, 1, 2, 1, 2};
    const std::vector<int32_t> first_only = {1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<KaplanMeierStratum> strata = {{"centre=1", kaplan_meier(time, status, both, 2)},
                                                    {"centre=2", kaplan_meier(time, status, first_only, 2)},
                                                    {"centre=3", kaplan_meier(time, status, both, 2)}};
    const std::vector<std::string> labels = {"low", "high"};
    KmFigureOptions options;
    options.width_inches = 8;
    options.height_inches = 8;
    options.legend_title = "dose";
    options.test_lines = {"stratified by centre (3 strata)", "normal p = 0.5 (2-sided)"};
    std::string bytes;
    const KmFigureRecord record = draw_km_figure("panels.svg", {}, labels, options, bytes, strata);
    ASSERT_EQ(record.panels.size(), 3u);
    const double page = 8 * 72;
    double band_bottom = 0;
    for (const KmFigureText& text : record.texts)
        if (text.text.rfind("stratified by", 0) == 0 || text.text.rfind("normal p", 0) == 0) {
            band_bottom = std::max(band_bottom, text.y);
        }
    ASSERT_GT(band_bottom, 0);
    // The legend, once for the panels, in the band: the legend title, then each group.
    int band_legend = 0;
    for (const KmFigureText& text : record.texts) {
        const bool in_band = text.y < record.panels[0].box.top;
        band_legend += in_band && (text.text == "dose:" || text.text == "low" || text.text == "high");
        EXPECT_EQ(text.text.find(" (n="), std::string::npos) << text.text;
    }
    EXPECT_EQ(band_legend, 3);
    for (size_t s = 0; s < record.panels.size(); ++s) {
        const KmFigurePanel& panel = record.panels[s];
        SCOPED_TRACE(panel.label);
        EXPECT_EQ(panel.label, strata[s].label);
        EXPECT_DOUBLE_EQ(panel.box.left, s % 2 == 0 ? 0 : page / 2);
        EXPECT_DOUBLE_EQ(panel.box.right - panel.box.left, page / 2);
        EXPECT_GT(panel.box.top, band_bottom);
        if (s >= 2) {
            EXPECT_DOUBLE_EQ(panel.box.top, record.panels[0].box.bottom);
        }
        int titles = 0, risk_tables = 0, low = 0, high = 0;
        for (const KmFigureText& text : record.texts) {
            if (!panel.box.contains(text.x, text.y)) continue;
            titles += text.text == panel.label;
            risk_tables += text.text == "Number at risk";
            low += text.text == "low";
            high += text.text == "high";
        }
        EXPECT_EQ(titles, 1);
        EXPECT_EQ(risk_tables, 1);
        // The risk table's rows: both groups, but only "low" in the stratum without "high".
        EXPECT_EQ(low, 1);
        EXPECT_EQ(high, s == 1 ? 0 : 1);
    }
    EXPECT_NE(bytes.find(">centre=3</text>"), std::string::npos);
    EXPECT_EQ(bytes.find(">high (n=0)</text>"), std::string::npos);
}

}  // namespace
}  // namespace sptrend
