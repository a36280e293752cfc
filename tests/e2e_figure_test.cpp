// End-to-end tests of the figure's options: its texts, its resolution, and the refusal of a
// figure of more groups than the default page shows legibly.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

const fs::path shared_data = fs::path(SPTREND_SOURCE_DIR) / "examples";

// Runs the program with dir.work as its directory, so the tests can name inputs and figures
// without a path once they have put them there.
RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

// The pixels per metre of a PNG's pHYs chunk, 0 when it has none.
uint32_t png_pixels_per_metre(const std::string& png) {
    const size_t at = png.find("pHYs");
    // The 13 bytes are the chunk's type (4), its horizontal and vertical densities (4 each) and
    // the unit byte. A chunk cut short therefore gives 0 instead of a read past the end.
    if (at == std::string::npos || at + 13 > png.size()) return 0;
    uint32_t value = 0;
    // PNG integers are big-endian: the bytes 00 00 2E 23 give 46 * 256 + 35 = 11811. Without the
    // cast, a byte of 0x80 or above could be sign-extended and overwrite the higher bits.
    for (size_t k = 0; k < 4; ++k) value = value << 8 | static_cast<unsigned char>(png[at + 4 + k]);
    return value;
}

TEST(E2eFigure, TitlesAndLegendTitleAreSvgTextAndTheAnalysisIsUnchanged) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    // The same analysis without a figure, as the baseline for standard output.
    const RunResult plain = run_cli(dir, {"--group", "ph.ecog", "lung.csv"});
    const RunResult drawn = run_cli(
        dir, {"--group", "ph.ecog", "--plot", "km.svg", "--plot-title", "Lung & ECOG", "--ylab", "Alive", "lung.csv"});
    ASSERT_EQ(drawn.exit_status, 0) << drawn;
    EXPECT_EQ(drawn.out, plain.out);
    const auto svg = read_file(dir.work / "km.svg");
    ASSERT_TRUE(svg);
    // The ampersand of the title must arrive escaped, or the SVG would not be well-formed XML. No
    // option sets the time axis here, so its default label is expected.
    for (const char* text : {">ph.ecog: 0 (n=63)</text>", ">ph.ecog: 3 (n=1)</text>", ">Lung &amp; ECOG</text>",
                             ">Alive</text>", ">Time</text>"})
        EXPECT_NE(svg->find(text), std::string::npos) << text;
    EXPECT_EQ(svg->find(">Survival probability</text>"), std::string::npos);

    // An empty legend title is not the same as none given: the entries lose their "ph.ecog: "
    // prefix and show the bare group value.
    const RunResult untitled = run_cli(
        dir, {"--group", "ph.ecog", "--plot", "bare.svg", "--legend-title", "", "--no-censor-marks", "lung.csv"});
    ASSERT_EQ(untitled.exit_status, 0) << untitled;
    const auto bare = read_file(dir.work / "bare.svg");
    ASSERT_TRUE(bare);
    EXPECT_NE(bare->find(">0 (n=63)</text>"), std::string::npos);
    EXPECT_EQ(bare->find("ph.ecog: 0"), std::string::npos);
    // A censoring tick is a path piece of its own: without them the drawing is smaller.
    EXPECT_LT(bare->size() + 1000, svg->size());
}

TEST(E2eFigure, ThePngCarriesItsResolution) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    // Dots per inch divided by 0.0254 and rounded: 150 gives 5905.5, so 5906, and 600 gives 23622.
    // Without --dpi the expected 11811 corresponds to 300.
    const struct {
        std::vector<std::string> dpi;
        uint32_t per_metre;
    } cases[] = {{{}, 11811}, {{"--dpi", "150"}, 5906}, {{"--dpi", "600"}, 23622}};
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--group", "ph.ecog", "--plot", "km.png", "lung.csv"};
        arguments.insert(arguments.end(), c.dpi.begin(), c.dpi.end());
        const RunResult result = run_cli(dir, arguments);
        ASSERT_EQ(result.exit_status, 0) << result;
        const auto png = read_file(dir.work / "km.png");
        ASSERT_TRUE(png);
        EXPECT_EQ(png_pixels_per_metre(*png), c.per_metre) << c.per_metre;
    }
    // Two numbers outside the accepted range and a word: each is a usage error, status 2, that
    // names the option.
    for (const char* wrong : {"5", "3000", "many"}) {
        const RunResult result = run_cli(dir, {"--group", "ph.ecog", "--plot", "x.png", "--dpi", wrong, "lung.csv"});
        EXPECT_EQ(result.exit_status, 2) << result;
        EXPECT_NE(result.err.find("--dpi"), std::string::npos) << result;
    }
}

// Thirteen groups are refused on the default page, before the analysis, with the options
// that help; a page given by --plot-size draws them.
TEST(E2eFigure, MoreThanTwelveGroupsNeedThePlotSize) {
    TempDir dir;
    {
        // The inner block closes the stream, so the rows are on disk before the program reads
        // them.
        std::ofstream out(dir.work / "many.csv");
        out << "time,status,arm\n";
        // Six rows per group, 78 in all; k = 3 and k = 6 are censored, leaving four events in each
        // group.
        for (int g = 1; g <= 13; ++g)
            for (int k = 1; k <= 6; ++k) out << k * g << "," << (k % 3 != 0) << "," << g << "\n";
    }
    const RunResult refused = run_cli(dir, {"--group", "arm", "--plot", "many.png", "many.csv"});
    EXPECT_EQ(refused.exit_status, 1) << refused;
    EXPECT_EQ(refused.out, "");
    for (const char* words : {"many.png", "13 groups", "--order", "--plot-size"})
        EXPECT_NE(refused.err.find(words), std::string::npos) << words << "\n" << refused;
    EXPECT_EQ(refused.err.find("--cut"), std::string::npos) << refused;
    // This also ensures that the many.png read further down comes from the run with --plot-size.
    EXPECT_FALSE(fs::exists(dir.work / "many.png"));

    // Leaving group 13 out of --order brings the figure to exactly twelve groups, the most the
    // default page accepts.
    const RunResult twelve =
        run_cli(dir, {"--group", "arm", "--order", "1,2,3,4,5,6,7,8,9,10,11,12", "--plot", "twelve.png", "many.csv"});
    EXPECT_EQ(twelve.exit_status, 0) << twelve;
    const RunResult sized = run_cli(dir, {"--group", "arm", "--plot", "many.png", "--plot-size", "9x9", "many.csv"});
    EXPECT_EQ(sized.exit_status, 0) << sized;
    const auto png = read_file(dir.work / "many.png");
    ASSERT_TRUE(png);
    // A PNG starts with the byte 0x89, and the three letters follow it.
    EXPECT_EQ(png->substr(1, 3), "PNG");
}

}  // namespace
}  // namespace sptrend::test_support
