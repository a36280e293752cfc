// End-to-end runs of the command-line mode: real data sets against reference numbers from
// R's survival package (survdiff), every input variant that changes how the file is read,
// the outputs, and every error with its exit status and the message's key words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

// The data sets stay in the source tree. Tests copy what they need into their own working folder
// and name the files relative to it, because the program is run from there.
const fs::path shared_data = fs::path(SPTREND_SOURCE_DIR) / "examples";

// Starts the program inside dir.work, so relative file arguments and outputs resolve there, and
// feeds `input` to its standard input. It judges nothing: a test that expects success or failure
// has to check exit_status, out and err itself.
RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments, std::string input = {}) {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.input = std::move(input);
    return run_sptrend(dir.work, options);
}

// The reference returned points into `document`, so the document must outlive it. When no scheme
// has the name, the result is a null JSON value; reading a field of it with a string key throws,
// which GoogleTest reports as a failure of the running test.
const json& scheme(const json& document, const std::string& name) {
    for (const json& s : document["schemes"]) {
        if (s["name"] == name) return s;
    }
    // Static because it is returned by reference: a local value would be gone by the time the
    // caller reads it.
    static const json none;
    return none;
}

// The tolerance is a fraction of the expected value: 1e-9 against -36.66 allows a difference of
// about 3.7e-8. An expected value of 0 therefore demands an exact match, and a NaN fails because
// its comparison is false.
void expect_relative(double actual, double expected, double tolerance, const std::string& what) {
    EXPECT_LE(std::fabs(actual - expected), tolerance * std::fabs(expected))
        << what << ": " << actual << " vs " << expected;
}

// survdiff(Surv(time, status) ~ group, data, rho) with the trend scores 0, 1, 2, 3:
// U = sum c (expected - observed), its variance c' var c, and survdiff's chi-square.
struct SurvdiffReference {
    const char* name;
    std::vector<std::string> arguments;
    // The program reports a standard deviation where the reference holds a variance, so the tests
    // square `sd` before comparing.
    double lrk_U, lrk_variance, lrk_chi_square;
    double hrf_U, hrf_variance, hrf_chi_square;
    // Used and dropped rows together must make up the rows read, for example 227 + 1 = 228 for the
    // lung data.
    int64_t rows_used, rows_dropped;
    // One value per group in the order of the trend scores; the length also fixes how many groups
    // the report must have.
    std::vector<double> observed, expected;
};

// The entries are positional, so their order must follow the struct's fields. The lung numbers
// show how they hang together: with scores 0 to 3, U = 1(83.528 - 82) + 2(26.147 - 44) + 3(0.172 -
// 1) = -36.661, and both the observed and the expected events add up to 164. The negative sign
// means that the later groups have more events than expected.
const SurvdiffReference survdiff_cases[] = {
    {"lung by ph.ecog, status 1/2",
     {"--group", "ph.ecog", "lung.csv"},
     -36.660573272262809,
     75.188170782510724,
     21.962131682476006,
     -25.844122806551844,
     33.299133894666184,
     23.395293370343012,
     227,
     1,
     {37, 82, 44, 1},
     {54.152697018922929, 83.527564575081882, 26.147353065330211, 0.1723853406649615}},
    {"veteran by celltype, text groups in an order",
     {"--group", "celltype", "--order", "squamous,smallcell,adeno,large", "veteran.csv"},
     -9.8619562854162446,
     178.06381838462465,
     25.403700345785357,
     3.8163458746792394,
     58.086683435620685,
     19.709622458061506,
     137,
     0,
     {31, 45, 26, 26},
     {47.654677672475373, 30.102079326814831, 15.693764614360491, 34.549478386349314}},
    {"pbc by stage, death (2) the event",
     {"--group", "stage", "--event", "2", "pbc.csv"},
     -83.807242693470016,
     122.10919232924655,
     70.076238038237406,
     -68.755272111855902,
     76.927933873981843,
     75.79913819457127,
     412,
     6,
     {2, 23, 48, 84},
     {11.427297497374724, 44.127613487942128, 61.270123225461539, 40.174965789221595}},
};

TEST(E2eCli, RealDataSetsAgreeWithSurvdiff) {
    for (const auto& c : survdiff_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* file : {"lung.csv", "veteran.csv", "pbc.csv"}) fs::copy(shared_data / file, dir.work / file);
        const json document = run_json(dir, c.arguments);
        // Stops here when the key is missing, since operator[] on a const JSON object requires the
        // key to exist.
        ASSERT_TRUE(document.contains("schemes"));
        EXPECT_EQ(document["rows_used"], c.rows_used);
        EXPECT_EQ(document["rows_dropped"], c.rows_dropped);
        EXPECT_EQ(document["rows_read"], c.rows_used + c.rows_dropped);
        const json& lrk = scheme(document, "Lrk");
        const json& hrf = scheme(document, "Hrf");
        expect_relative(lrk["U"], c.lrk_U, 1e-9, "Lrk U");
        expect_relative(std::pow(lrk["sd"].get<double>(), 2), c.lrk_variance, 1e-9, "Lrk variance");
        expect_relative(lrk["chi_square"], c.lrk_chi_square, 1e-9, "Lrk chi-square");
        // The degrees of freedom are the number of groups less one, and every case in the table
        // has four groups.
        EXPECT_EQ(lrk["chi_square_df"], 3);
        expect_relative(hrf["U"], c.hrf_U, 1e-9, "Hrf U");
        expect_relative(std::pow(hrf["sd"].get<double>(), 2), c.hrf_variance, 1e-9, "Hrf variance");
        expect_relative(hrf["chi_square"], c.hrf_chi_square, 1e-9, "Hrf chi-square");
        // The normal p-value in the direction of U from the complementary error function.
        const double z = c.lrk_U / std::sqrt(c.lrk_variance);
        // Taking |z| gives the tail on the side of U, so this p-value is at most 0.5 and the
        // two-sided one is exactly twice it. For the lung data z = -36.661 / 8.671, about -4.23.
        // Using erfc directly keeps the relative precision of such a small tail, which 1 - erf
        // would lose.
        expect_relative(lrk["normal_p"], 0.5 * std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-9, "normal p");
        expect_relative(lrk["normal_p_two_sided"], std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-9, "two-sided");
        EXPECT_EQ(lrk["direction"], c.lrk_U > 0 ? "upper" : "lower");
        // Has to stop the test on a mismatch, because the loop below indexes both lists by the
        // same g.
        ASSERT_EQ(document["groups"].size(), c.observed.size());
        for (size_t g = 0; g < c.observed.size(); ++g) {
            // Observed events are whole counts, which a double holds exactly, so no tolerance is
            // needed here, unlike for the expected events.
            EXPECT_EQ(document["groups"][g]["observed"].get<double>(), c.observed[g]);
            expect_relative(document["groups"][g]["expected"], c.expected[g], 1e-12, "expected events");
        }
        // There are no reference values for the saddlepoint, so every scheme is held to what must
        // be true of any p-value: a status of ok, a range of 0 to 1, and a two-sided value that is
        // twice the one-sided but never above 1 (p = 0.7 gives 1.0, not 1.4).
        for (const json& s : document["schemes"]) {
            SCOPED_TRACE(s["name"].get<std::string>());
            EXPECT_EQ(s["saddlepoint_status"], "ok");
            const double p = s["saddlepoint_p"];
            EXPECT_GE(p, 0.0);
            EXPECT_LE(p, 1.0);
            EXPECT_EQ(s["saddlepoint_p_two_sided"].get<double>(), std::min(1.0, 2 * p));
        }
    }
}

// Six rows, times 1..6, status 1 0 1 1 0 1, groups 1 2 1 2 2 1: under Lrk the scores are
// -5/6, 1/6, -7/12, -1/4, 3/4, 3/4, U = 2/3 and its variance 13/18, exactly.
const char* six_rows = "time,status,group\n1,1,1\n2,0,2\n3,1,1\n4,1,2\n5,0,2\n6,1,1\n";

// Checks the numbers through JSON first, then that the default text report of the same file
// carries the matching words.
TEST(E2eCli, HandCheckableSampleInText) {
    TempDir dir;
    write_file(dir.work / "six.csv", six_rows);
    const json document = run_json(dir, {"six.csv"});
    const json& lrk = scheme(document, "Lrk");
    // With trend scores 0 and 1, U is the sum of the row scores in group 2: 1/6 - 1/4 + 3/4 = 2/3.
    // Counting events gives the same: 1/2 + 1/2 + 2/3 = 5/3 expected in group 2, less the one
    // observed at time 4.
    EXPECT_NEAR(lrk["U"].get<double>(), 2.0 / 3, 1e-15);
    // The variance adds p(1 - p) over the event times, p being group 2's share of the rows at
    // risk: 3/6 at time 1, 2/4 at time 3, 2/3 at time 4 and 0 at time 6, so 1/4 + 1/4 + 2/9 + 0 =
    // 13/18.
    EXPECT_NEAR(std::pow(lrk["sd"].get<double>(), 2), 13.0 / 18, 1e-15);
    EXPECT_NEAR(lrk["normal_p"].get<double>(), 0.5 * std::erfc((2.0 / 3) / std::sqrt(13.0 / 18) / std::sqrt(2.0)),
                1e-15);
    EXPECT_EQ(lrk["direction"], "upper");
    // The reference is given to three decimals, hence the far wider tolerance than for the
    // closed-form values above.
    EXPECT_NEAR(lrk["saddlepoint_p"].get<double>(), 0.222, 1e-3);

    const RunResult text = run_cli(dir, {"six.csv"});
    EXPECT_EQ(text.exit_status, 0) << text;
    for (const char* words : {"6 read, 6 used, 0 dropped", "saddlepoint p", "normal p", "chi-square",
                              "U > 0: the later groups have fewer events than expected under no difference"}) {
        EXPECT_NE(text.out.find(words), std::string::npos) << words << "\n" << text;
    }
    // A clean sample must not cause a warning, even when the run succeeds.
    EXPECT_EQ(text.err, "");
}

// The same sample written in every way the reader accepts gives the same numbers.
TEST(E2eCli, InputVariantsGiveTheSameAnalysis) {
    TempDir dir;
    write_file(dir.work / "six.csv", six_rows);
    // Copies the array out of the document, which is a temporary that ends with this statement.
    const json reference = run_json(dir, {"six.csv"})["schemes"];
    struct Variant {
        const char* name;
        std::string bytes;
        std::vector<std::string> arguments;
    };
    // Each entry must decode to the six rows of six_rows, or the comparison below is meaningless.
    // With --event 9, the codes 3 and 1 both count as censored. The missing-value entry has nine
    // rows, of which three go: one with NA as its time, one with a dot as its status and one with
    // an empty group. The text groups need --order, because without it such groups are refused.
    const std::vector<Variant> variants = {
        {"status 1/2", "time,status,group\n1,2,1\n2,1,2\n3,2,1\n4,2,2\n5,1,2\n6,2,1\n", {}},
        {"TRUE/FALSE", "time,status,group\n1,TRUE,1\n2,FALSE,2\n3,true,1\n4,True,2\n5,false,2\n6,TRUE,1\n", {}},
        {"T/F", "time,status,group\n1,T,1\n2,F,2\n3,t,1\n4,T,2\n5,f,2\n6,T,1\n", {}},
        {"--event with other codes", "time,status,group\n1,9,1\n2,3,2\n3,9,1\n4,9,2\n5,1,2\n6,9,1\n", {"--event", "9"}},
        {"1.0 is 1", "time,status,group\n1,1.0,1\n2,0.0,2\n3,1,1\n4,1.,2\n5,0,2\n6,1,1\n", {}},
        {"semicolons", "time;status;group\n1;1;1\n2;0;2\n3;1;1\n4;1;2\n5;0;2\n6;1;1\n", {}},
        {"tabs", "time\tstatus\tgroup\n1\t1\t1\n2\t0\t2\n3\t1\t1\n4\t1\t2\n5\t0\t2\n6\t1\t1\n", {}},
        {"blanks", "time  status group\n 1 1 1\n2   0 2\n3 1 1\n4 1 2\n5 0 2\n6 1 1\n", {"--sep", "space"}},
        {"quoted, CR LF, BOM, blank lines",
         "\xEF\xBB\xBF\"time\",\"status\",\"group\"\r\n\r\n1,1,\"1\"\r\n2,0,\"2\"\r\n3,1,\"1\"\r\n4,1,\"2\"\r\n5,0,"
         "\"2\"\r\n6,1,\"1\"\r\n",
         {}},
        {"other columns and names",
         "id,t,dead,arm,note\na,1,1,1,\"x, y\"\nb,2,0,2,z\nc,3,1,1,\nd,4,1,2,w\ne,5,0,2,v\nf,6,1,1,u\n",
         {"--time", "t", "--status", "dead", "--group", "arm"}},
        {"missing values dropped",
         "time,status,group\n1,1,1\nNA,1,2\n2,0,2\n3,1,1\n4,1,2\n7,.,1\n5,0,2\n6,1,1\n8,1,\n",
         {}},
        {"text groups in an order",
         "time,status,group\n1,1,lo\n2,0,hi\n3,1,lo\n4,1,hi\n5,0,hi\n6,1,lo\n",
         {"--order", "lo,hi"}},
        {"rows in reverse order", "time,status,group\n6,1,1\n5,0,2\n4,1,2\n3,1,1\n2,0,2\n1,1,1\n", {}},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        // Every variant overwrites the same file, so the arguments differ only where the variant
        // itself needs an option.
        write_file(dir.work / "variant.csv", v.bytes);
        std::vector<std::string> arguments = v.arguments;
        arguments.push_back("variant.csv");
        const json schemes = run_json(dir, arguments)["schemes"];
        ASSERT_EQ(schemes.size(), reference.size());
        for (size_t k = 0; k < schemes.size(); ++k) {
            // Compared for exact equality, not within a tolerance: the variants hold the same
            // data, so any difference in the last digit means that a value was read differently or
            // that the order of the rows leaked into the sums.
            EXPECT_EQ(schemes[k]["U"], reference[k]["U"]) << k;
            EXPECT_EQ(schemes[k]["sd"], reference[k]["sd"]) << k;
            EXPECT_EQ(schemes[k]["saddlepoint_p"], reference[k]["saddlepoint_p"]) << k;
        }
    }
}

TEST(E2eCli, ShuffledRowsGiveTheSameOutput) {
    TempDir dir;
    std::ifstream in(shared_data / "lung.csv");
    std::string header, line;
    // The header is taken off first so that the shuffle cannot move it among the data rows.
    std::getline(in, header);
    std::vector<std::string> rows;
    while (std::getline(in, line)) rows.push_back(line);
    // The unshuffled file is rebuilt from the lines read rather than copied, so that the two files
    // can differ in nothing but row order. This must come before the shuffle, which reorders
    // `rows` in place.
    write_file(
        dir.work / "lung.csv", header + "\n" + [&] {
            std::string all;
            for (const auto& r : rows) all += r + "\n";
            return all;
        }());
    // A fixed seed makes the shuffle repeat from run to run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::shuffle(rows.begin(), rows.end(), random);
    std::string shuffled = header + "\n";
    for (const auto& r : rows) shuffled += r + "\n";
    write_file(dir.work / "shuffled.csv", shuffled);
    const RunResult a = run_cli(dir, {"--group", "ph.ecog", "--format", "csv", "lung.csv"});
    const RunResult b = run_cli(dir, {"--group", "ph.ecog", "--format", "csv", "shuffled.csv"});
    EXPECT_EQ(a.exit_status, 0) << a;
    EXPECT_EQ(a.out, b.out);
    // Two empty outputs would also be equal, so the match above counts only together with this
    // check.
    EXPECT_FALSE(a.out.empty());
}

// The doses 0, 5 and 10 appear out of order in the file, so the score checks also show that
// numeric groups are sorted by value: index 2 must be dose 10, with score 2 by default and 10 with
// --scores values.
TEST(E2eCli, ScoresChangeTheTrendStatistic) {
    TempDir dir;
    write_file(dir.work / "dose.csv", "time,status,dose\n1,1,0\n2,0,10\n3,1,0\n4,1,10\n5,0,5\n6,1,5\n7,1,10\n");
    const json equal = run_json(dir, {"--group", "dose", "dose.csv"});
    const json values = run_json(dir, {"--group", "dose", "--scores", "values", "dose.csv"});
    const json list = run_json(dir, {"--group", "dose", "--scores", "0,2,4", "dose.csv"});
    EXPECT_EQ(equal["groups"][2]["score"], 2.0);
    EXPECT_EQ(values["groups"][2]["score"], 10.0);
    // Scores 0, 5, 10 and 0, 2, 4 are 5 and 2 times 0, 1, 2: U and sd scale, z stays.
    for (size_t k = 0; k < 5; ++k) {
        const double U = equal["schemes"][k]["U"];
        // The relative part follows the size of U; the added 1e-15 keeps the bound usable when U
        // is close to 0.
        EXPECT_NEAR(values["schemes"][k]["U"].get<double>(), 5 * U, 1e-12 * std::fabs(5 * U) + 1e-15);
        EXPECT_NEAR(list["schemes"][k]["U"].get<double>(), 2 * U, 1e-12 * std::fabs(2 * U) + 1e-15);
        // z is U divided by sd, and multiplying all scores by 5 multiplies both by 5, so the
        // factor cancels.
        EXPECT_NEAR(values["schemes"][k]["z"].get<double>(), equal["schemes"][k]["z"].get<double>(), 1e-12);
    }
}

TEST(E2eCli, OutputFileIsWrittenWholeOrNotAtAll) {
    TempDir dir;
    write_file(dir.work / "six.csv", six_rows);
    RunResult result = run_cli(dir, {"--format", "csv", "-o", "out.csv", "six.csv"});
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, "");
    const auto written = read_file(dir.work / "out.csv");
    // The file may be absent, and the checks below dereference the result, so the test has to stop
    // here in that case.
    ASSERT_TRUE(written);
    // rfind with position 0 can match only at the start of the text, so this tests a prefix.
    EXPECT_EQ(written->rfind("name,U,sd,z,direction,normal_p,", 0), 0u) << *written;
    // A header line and one line for each of the five schemes.
    EXPECT_EQ(std::count(written->begin(), written->end(), '\n'), 6);
    // A failed run leaves the older file as it was, and no temporary file behind.
    write_file(dir.work / "bad.csv", "time,status,group\n1,1,1\n");
    // The only row leaves a single group, which makes the analysis fail after the command line has
    // been accepted and -o names a file that already exists.
    result = run_cli(dir, {"--format", "csv", "-o", "out.csv", "bad.csv"});
    EXPECT_EQ(result.exit_status, 1) << result;
    // Compares the optional values, so a file that was deleted fails this just as a changed one
    // does.
    EXPECT_EQ(read_file(dir.work / "out.csv"), written);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.work)) files += entry.is_regular_file();
    // The three are six.csv, out.csv and bad.csv; a temporary file left behind would make four.
    EXPECT_EQ(files, 3u);
    result = run_cli(dir, {"-o", "no/such/folder/out.txt", "six.csv"});
    EXPECT_EQ(result.exit_status, 1) << result;
    EXPECT_NE(result.err.find("no/such/folder/out.txt"), std::string::npos) << result;
}

TEST(E2eCli, StandardInputIsRead) {
    TempDir dir;
    // The argument "-" stands for standard input, so no data file is written in this test.
    const RunResult result = run_cli(dir, {"--format", "csv", "-"}, six_rows);
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 6);
}

struct ErrorCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> arguments;
    // 2 for a command line that is wrong in itself, 1 for a problem that shows only with the
    // files. So --scores 0,x ends with 2, while 0,1,2 is well formed and ends with 1 once the data
    // turn out to have two groups.
    int status;
    std::vector<std::string> words;  // in the message on standard error
};

TEST(E2eCli, ErrorsNameTheProblemAndEndWithTheirStatus) {
    const std::vector<ErrorCase> cases = {
        {"unknown option", six_rows, {"--colour", "red"}, 2, {"--colour", "--help"}},
        {"bad format", six_rows, {"--format", "xml"}, 2, {"--format", "xml"}},
        {"bad scores", six_rows, {"--scores", "0,x"}, 2, {"--scores", "\"x\""}},
        {"bad separator", six_rows, {"--sep", "|"}, 2, {"--sep", "blanks", "space"}},
        {"no file", "", {"missing.csv"}, 1, {"missing.csv", "No such file"}},
        {"missing column", six_rows, {"--group", "arm"}, 1, {"arm", "group"}},
        {"status codes", "time,status,group\n1,3,1\n2,1,2\n3,0,1\n", {}, 1, {"status", "\"3\"", "--event"}},
        {"text groups without order", "time,status,group\n1,1,a\n2,0,b\n", {}, 1, {"--order", "a", "b"}},
        {"one group", "time,status,group\n1,1,1\n2,0,1\n", {}, 1, {"group"}},
        {"negative time", "time,status,group\n1,1,1\n-2,0,2\n", {}, 1, {":3:", "time", "-2"}},
        {"missing value as an error",
         "time,status,group\n1,1,1\nNA,0,2\n3,1,2\n",
         {"--missing", "error"},
         1,
         {":3:", "NA"}},
        {"listed group with no rows", six_rows, {"--order", "1,2,3"}, 1, {"3"}},
        {"scores of the wrong length", six_rows, {"--scores", "0,1,2"}, 1, {"3", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.work / "data.csv", c.bytes);
        std::vector<std::string> arguments = c.arguments;
        // Adds the prepared file unless the case ends with a .csv name of its own, as
        // "missing.csv" does. The test for an empty list must stay first, since back() on an empty
        // vector is undefined.
        if (c.arguments.empty() || c.arguments.back().find(".csv") == std::string::npos)
            arguments.push_back("data.csv");
        const RunResult result = run_cli(dir, arguments);
        EXPECT_EQ(result.exit_status, c.status) << result;
        // Scripts may pipe the output on, so a failed run must put its message on standard error
        // and leave standard output empty.
        EXPECT_EQ(result.out, "") << result;
        for (const auto& word : c.words) EXPECT_NE(result.err.find(word), std::string::npos) << word << "\n" << result;
    }
}

// A row with a field too few names the separator the file was read with; that name is a
// value --sep takes, and with it the file reads as detected.
TEST(E2eCli, TheSeparatorAMessageNamesIsOneSepTakes) {
    TempDir dir;
    write_file(dir.work / "six.csv", six_rows);
    const json reference = run_json(dir, {"six.csv"})["schemes"];
    for (const char separator : {',', ';', '\t', ' '}) {
        SCOPED_TRACE(std::string("separator '") + separator + "'");
        // `good` is a fresh copy in every round, since the replacement below changes it in place.
        std::string good = six_rows;
        std::replace(good.begin(), good.end(), ',', separator);
        // The extra row has two fields where the header has three. It is run without --sep, so the
        // name in the message comes from the program's own detection.
        write_file(dir.work / "short.txt", good + "7" + separator + "1\n");
        const RunResult refused = run_cli(dir, {"short.txt"});
        EXPECT_EQ(refused.exit_status, 1) << refused;
        const size_t named = refused.err.find("(separator ");
        const size_t end = refused.err.find(')', named);
        ASSERT_NE(named, std::string::npos) << refused;
        ASSERT_NE(end, std::string::npos) << refused;
        // "(separator " is 11 characters long, so the name starts at named + 11 and runs up to the
        // closing bracket. Both positions must have been found before they are used in this
        // arithmetic.
        const std::string name = refused.err.substr(named + 11, end - named - 11);

        write_file(dir.work / "good.txt", good);
        // Feeds the name from the message straight back as an option value, this time with the
        // complete file, to show that a user can do the same.
        const json schemes = run_json(dir, {"--sep", name, "good.txt"})["schemes"];
        ASSERT_EQ(schemes.size(), reference.size()) << name;
        for (size_t k = 0; k < schemes.size(); ++k) EXPECT_EQ(schemes[k]["U"], reference[k]["U"]) << name << " " << k;
    }
}

TEST(E2eCli, HelpAndVersion) {
    TempDir dir;
    const RunResult help = run_cli(dir, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char* words : {"--group", "--event", "--order", "--scores", "--format", "Example"}) {
        EXPECT_NE(help.out.find(words), std::string::npos) << words;
    }
    const RunResult version = run_cli(dir, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // Tests the prefix alone, so the check does not have to change with each new version number.
    EXPECT_EQ(version.out.rfind("sptrend ", 0), 0u) << version;
}

// The console program on the bnct sample in data.txt and this mode on the same rows as a
// CSV file agree to the console report's printed digits.
TEST(E2eCli, AgreesWithTheConsoleProgramToItsPrintedDigits) {
    TempDir dir;
    const fs::path fixtures = fs::path(SPTREND_SOURCE_DIR) / "tests" / "fixtures";
    fs::copy(fixtures / "bnct" / "data.txt", dir.work / "data.txt");
    fs::copy(fixtures / "cli" / "bnct.csv", dir.work / "bnct.csv");
    const auto answers = read_file(fixtures / "bnct" / "answers.txt");
    ASSERT_TRUE(answers);
    // This overload takes the answers to the console's questions as standard input. The run leaves
    // its report in reslt.txt in the working folder, which is read next.
    const RunResult console = run_sptrend(dir.work, *answers);
    ASSERT_EQ(console.exit_status, 0) << console;
    const auto report = read_file(dir.work / "reslt.txt");
    ASSERT_TRUE(report);
    const json document = run_json(dir, {"bnct.csv"});

    std::istringstream lines(*report);
    std::string line;
    // Counts the statistics seen so far. A "Statistic=" line moves on to the next scheme, so the
    // p-value lines after it belong to scheme k - 1. This relies on the report and the JSON
    // listing the schemes in the same order.
    size_t k = 0;
    while (std::getline(lines, line)) {
        const size_t at = line.find("Statistic=");
        if (at != std::string::npos) {
            // Guards the index below: a sixth statistic in the report would otherwise read past
            // the five schemes.
            ASSERT_LT(k, 5u);
            const json& s = document["schemes"][k++];
            // The offset 10 is the length of "Statistic="; in the same way 21 and 24 below are the
            // lengths of their labels, and must change with them.
            const double printed = std::stod(line.substr(at + 10));
            // 0.5e-4 is half a unit in the fourth decimal, the rounding of the printed value; the
            // relative part allows for large statistics.
            EXPECT_NEAR(s["U"].get<double>(), printed, 0.5e-4 + 1e-6 * std::fabs(printed)) << line;
        }
        // The console's p-values carry the rounding of its single-precision scores (about
        // 1e-7 relative) below their printed digits.
        const size_t normal = line.find("Normal approximation=");
        if (normal != std::string::npos && k > 0) {
            const double printed = std::stod(line.substr(normal + 21));
            EXPECT_NEAR(document["schemes"][k - 1]["normal_p"].get<double>(), printed, 1e-5 * printed) << line;
        }
        const size_t saddle = line.find("Skovgaard approximation=");
        if (saddle != std::string::npos && k > 0) {
            const double printed = std::stod(line.substr(saddle + 24));
            EXPECT_NEAR(document["schemes"][k - 1]["saddlepoint_p"].get<double>(), printed, 0.5e-8 + 1e-6 * printed)
                << line;
        }
    }
    // Without this, a report in which no line matched would pass with nothing compared.
    EXPECT_EQ(k, 5u);
}

}  // namespace
}  // namespace sptrend::test_support

namespace sptrend::test_support {
namespace {

// The bnct sample: 30 rats in three groups of 10, 5.5e12 arrangements of the labels.
TempDir& bnct_directory() {
    // One folder shared by the tests that call this function, made on the first call. A file that
    // a test adds stays there for the later ones, so it must not reuse the name bnct.csv.
    static TempDir dir;
    // Initialising a static runs the copy once per process. Repeating it would throw, because
    // fs::copy without options refuses to replace an existing file.
    static const bool copied = [] {
        fs::copy(fs::path(SPTREND_SOURCE_DIR) / "tests" / "fixtures" / "cli" / "bnct.csv", dir.work / "bnct.csv");
        return true;
    }();
    (void)copied;
    return dir;
}

TEST(E2eCliPermutation, ExactValuesBesideTheSaddlepointAndItsSuggestion) {
    TempDir& dir = bnct_directory();
    const json exact = run_json(dir, {"--exact", "bnct.csv"});
    for (const json& s : exact["schemes"]) {
        SCOPED_TRACE(s["name"].get<std::string>());
        const double p = s["exact_p"], mid_p = s["exact_mid_p"], two_sided = s["exact_p_two_sided"];
        EXPECT_GT(p, 0.0);
        // The mid-p counts arrangements that tie with the observed statistic by half, where the
        // p-value counts them in full, so it cannot be the larger one.
        EXPECT_LE(mid_p, p);
        EXPECT_GE(two_sided, p);
        EXPECT_GT(s["perm_sd"].get<double>(), 0.0);
        // The saddlepoint approximates the exact mid-p of this real sample within a few per cent.
        EXPECT_NEAR(s["saddlepoint_p"].get<double>() / mid_p, 1.0, 0.05);
    }
    // Its estimate is far under a second, so a run without --exact computes the same values;
    // --no-exact computes and shows nothing of them.
    const json plain = run_json(dir, {"bnct.csv"});
    EXPECT_EQ(plain["schemes"], exact["schemes"]);
    const json skipped = run_json(dir, {"--no-exact", "bnct.csv"});
    // With --no-exact the main key stays, holding null, so a reader of the JSON can look it up in
    // either case; the secondary keys are left out entirely.
    EXPECT_TRUE(skipped["schemes"][0]["exact_p"].is_null());
    EXPECT_FALSE(skipped["schemes"][0].contains("exact_mid_p"));
    EXPECT_FALSE(skipped["schemes"][0].contains("perm_sd"));
    const RunResult text = run_cli(dir, {"--no-exact", "bnct.csv"});
    EXPECT_EQ(text.out.find("exact"), std::string::npos) << text;
}

TEST(E2eCliPermutation, MonteCarloIsReproducibleForEveryThreadCountAndCoversTheExactValue) {
    TempDir& dir = bnct_directory();
    write_file(dir.work / "six.csv", six_rows);
    // Six rows in two groups of three have 20 arrangements of the labels, so the exact value is
    // cheap to compute and serves as the target for the sampled one.
    const json exact = run_json(dir, {"--exact", "six.csv"});
    const RunResult one =
        run_cli(dir, {"--permutations", "20000", "--seed", "11", "--threads", "1", "--format", "json", "six.csv"});
    const RunResult four =
        run_cli(dir, {"--permutations", "20000", "--seed", "11", "--threads", "4", "--format", "json", "six.csv"});
    EXPECT_EQ(one.exit_status, 0) << one;
    // The same seed must draw the same permutations however the work is split, so even the sampled
    // values have to be equal, not just close.
    EXPECT_EQ(analysis_of(one.out), analysis_of(four.out));
    EXPECT_EQ(one.err, "") << "no progress line when standard error is not a terminal";
    const json mc = json::parse(one.out);
    for (size_t k = 0; k < 5; ++k) {
        const json& s = mc["schemes"][k];
        EXPECT_EQ(s["perm_B"], 20000);
        EXPECT_EQ(s["perm_seed"], 11);
        // The 99% interval of a seeded run: it holds the exact p (a miss would be a fault,
        // not chance, since the run is the same every time).
        const double p = exact["schemes"][k]["exact_p"];
        EXPECT_LE(s["perm_ci_low"].get<double>(), p);
        EXPECT_GE(s["perm_ci_high"].get<double>(), p);
        // The standard error of a proportion from 20000 draws is at most 0.5 / sqrt(20000), about
        // 0.0035, so 0.02 leaves more than five of them.
        EXPECT_NEAR(s["perm_p"].get<double>(), p, 0.02);
    }
    const RunResult other_seed =
        run_cli(dir, {"--permutations", "20000", "--seed", "12", "--format", "csv", "six.csv"});
    const RunResult same_seed = run_cli(dir, {"--permutations", "20000", "--seed", "11", "--format", "csv", "six.csv"});
    // Shows that --seed really reaches the generator; a run that ignored it would satisfy the
    // checks above on thread counts.
    EXPECT_NE(other_seed.out, same_seed.out);
}

// A file long enough to be read in ranges of lines on many threads gives the output of one
// thread, and asking for more threads than there are cores only takes the cores, silently.
TEST(E2eCli, ThreadsDoNotChangeTheOutput) {
    TempDir dir;
    std::string text = "\"time\",\"status\",\"group\"\r\n";
    // A small linear generator with a fixed start, so the file is the same on every run. The
    // product wraps modulo 2^64, which is defined for unsigned integers.
    uint64_t state = 7;
    for (int i = 0; i < 30000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Gives times from 1 to 900, status 1 or 2 and groups 0 to 3. The values come from the
        // higher bits because the low bits of such a generator repeat after short periods.
        text += std::to_string(1 + (state >> 40) % 900) + "," + std::to_string(1 + (state >> 20) % 2) + ",\"" +
                std::to_string((state >> 30) % 4) + "\"\r\n";
    }
    write_file(dir.work / "many.csv", text);
    const RunResult one = run_cli(dir, {"--threads", "1", "--format", "json", "many.csv"});
    const RunResult all = run_cli(dir, {"--format", "json", "many.csv"});
    const RunResult too_many = run_cli(dir, {"--threads", "512", "--format", "json", "many.csv"});
    ASSERT_EQ(one.exit_status, 0) << one;
    // Confirms that no row was lost before the outputs are compared with one another.
    EXPECT_EQ(json::parse(one.out)["rows_used"], 30000);
    EXPECT_EQ(analysis_of(all.out), analysis_of(one.out));
    EXPECT_EQ(analysis_of(too_many.out), analysis_of(one.out));
    EXPECT_EQ(too_many.err, "") << too_many;
    // The permutation steps take the same threads.
    const RunResult exact = run_cli(bnct_directory(), {"--threads", "512", "--exact", "bnct.csv"});
    EXPECT_EQ(exact.exit_status, 0) << exact;
    EXPECT_EQ(exact.err, "") << exact;
    const RunResult monte_carlo = run_cli(dir, {"--threads", "512", "--permutations", "2000", "many.csv"});
    EXPECT_EQ(monte_carlo.exit_status, 0) << monte_carlo;
    EXPECT_EQ(monte_carlo.err, "") << monte_carlo;
}

TEST(E2eCliPermutation, ExactBeyondItsMemoryBudgetStopsBeforeStarting) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    // No --exact-memory is given, so the default budget applies, and this file with its four
    // groups goes beyond it.
    const RunResult result = run_cli(dir, {"--exact", "--group", "ph.ecog", "lung.csv"});
    EXPECT_EQ(result.exit_status, 1) << result;
    EXPECT_EQ(result.out, "");
    // The message has to give the size and both ways on: a larger budget, or sampling instead of
    // the exact computation.
    for (const char* words : {"GiB", "--exact-memory", "--permutations"}) {
        EXPECT_NE(result.err.find(words), std::string::npos) << words << "\n" << result;
    }
    const RunResult both = run_cli(dir, {"--exact", "--permutations", "10", "lung.csv"});
    // Status 2 shows that the two options are refused together as a usage error, not as a problem
    // with the data.
    EXPECT_EQ(both.exit_status, 2) << both;
}

TEST(E2eCliKaplanMeier, TableAndFigureBesideAnUnchangedAnalysis) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    const RunResult plain = run_cli(dir, {"--group", "ph.ecog", "--format", "json", "lung.csv"});
    const RunResult drawn = run_cli(dir, {"--group", "ph.ecog", "--format", "json", "--km", "km.csv", "--plot",
                                          "km.svg", "--plot-ci", "--time-label", "Days", "lung.csv"});
    EXPECT_EQ(drawn.exit_status, 0) << drawn;
    // The added outputs must not disturb the results: the table and figure go to their own files,
    // while standard output keeps the same analysis.
    EXPECT_EQ(analysis_of(drawn.out), analysis_of(plain.out));
    const auto table = read_file(dir.work / "km.csv");
    ASSERT_TRUE(table);
    // Pins the column order and the start of the first row: group 0 at time 5, with 63 at risk,
    // one event and none censored.
    EXPECT_EQ(table->rfind("group,time,n_risk,n_event,n_censor,survival,std_err,lower,upper\n0,5,63,1,0,", 0), 0u);
    const auto svg = read_file(dir.work / "km.svg");
    ASSERT_TRUE(svg);
    EXPECT_NE(svg->find("<svg"), std::string::npos);
    for (const char* extension : {"png", "pdf"}) {
        const std::string name = std::string("km.") + extension;
        const RunResult result = run_cli(dir, {"--group", "ph.ecog", "--plot", name, "lung.csv"});
        EXPECT_EQ(result.exit_status, 0) << result;
        const auto bytes = read_file(dir.work / name);
        ASSERT_TRUE(bytes);
        // Both formats are recognised by their first four bytes, which shows that the extension
        // chose the format actually written.
        EXPECT_EQ(bytes->substr(0, 4), std::string(extension) == "png" ? "\x89PNG" : "%PDF");
    }
    // A figure that cannot be written ends with 1 before the analysis: every output is
    // opened before the data file is read, and none is written when one cannot be.
    const RunResult failed = run_cli(dir, {"--group", "ph.ecog", "--plot", "no/such/folder/km.png", "lung.csv"});
    EXPECT_EQ(failed.exit_status, 1) << failed;
    EXPECT_EQ(failed.out, "") << failed;
    EXPECT_NE(failed.err.find("no/such/folder/km.png"), std::string::npos) << failed;
    const RunResult bad_format = run_cli(dir, {"--plot", "km.gif", "lung.csv"});
    // An extension that is not supported is a mistake in the command line, so it ends with 2,
    // unlike the path above that cannot be opened, which ends with 1.
    EXPECT_EQ(bad_format.exit_status, 2) << bad_format;
    EXPECT_NE(bad_format.err.find(".svg"), std::string::npos) << bad_format;
}

}  // namespace
}  // namespace sptrend::test_support

namespace sptrend::test_support {
namespace {

// With standard error on a terminal the Monte Carlo run shows its progress there, and
// clears the line at the end; standard output is the report as without a terminal.
TEST(E2eCliPermutation, ProgressLineOnATerminal) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    int master = -1, terminal = -1;
    // The pseudo-terminal becomes the child's standard error, so the program sees a terminal
    // there, while the test reads what it shows from the master side.
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    // Standard output gets a pipe of its own; on the same terminal the progress text and the
    // report would arrive mixed.
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        ::close(out_pipe[0]);
        ::dup2(out_pipe[1], 1);
        ::dup2(terminal, 2);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        // Four million permutations on one thread keep the run going long enough for the progress
        // line to appear.
        detail::exec_command(dir.work, {"--group", "ph.ecog", "--permutations", "4000000", "--threads", "1", "--format",
                                        "csv", "lung.csv"});
    }
    ::close(terminal);
    ::close(out_pipe[1]);
    std::string shown, out;
    bool shown_open = true, out_open = true;
    // Reads both streams together until both have ended. Reading one to its end first could leave
    // the child blocked on the other once its buffer is full.
    while (shown_open || out_open) {
        // poll ignores an entry whose descriptor is -1, so a stream that has ended drops out while
        // the other is still read.
        pollfd fds[2] = {{shown_open ? master : -1, POLLIN, 0}, {out_open ? out_pipe[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        // A hang-up or error also leads to a read, because that is how drain finds the end of the
        // stream and clears the flag; without it the loop would never finish.
        if (shown_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) detail::drain(master, shown, shown_open);
        if (out_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) detail::drain(out_pipe[0], out, out_open);
    }
    RunResult result;
    // Waits for the child after both streams have ended, so its output is complete by the time its
    // exit status is checked.
    detail::wait_for(pid, result);
    ::close(master);
    ::close(out_pipe[0]);
    EXPECT_EQ(result.exit_status, 0) << shown;
    EXPECT_NE(shown.find("permutations: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("% done, about "), std::string::npos) << shown;
    // A carriage return followed by the terminal's sequence for erasing to the end of the line.
    EXPECT_NE(shown.find("\r\033[K"), std::string::npos) << "the line is cleared at the end";
    EXPECT_EQ(out.rfind("name,U,", 0), 0u) << out;
}

// The figure module is found beside the program or, in an installation, in lib/sptrend
// beside its bin folder; a program without it still writes the analysis, and says which
// module it could not load.
TEST(E2eCliKaplanMeier, FigureModuleBesideTheProgramOrInItsInstallation) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    const fs::path module = fs::path(SPTREND_BINARY).parent_path() / "sptrend-figure.so";
    const fs::path installed = dir.root / "prefix";
    fs::create_directories(installed / "bin");
    fs::create_directories(installed / "lib" / "sptrend");
    // The module is deliberately not copied into bin, so the first run can succeed only by finding
    // it in lib/sptrend.
    fs::copy(SPTREND_BINARY, installed / "bin" / "sptrend");
    fs::copy(module, installed / "lib" / "sptrend" / "sptrend-figure.so");
    RunOptions options;
    options.arguments = {"--group", "ph.ecog", "--plot", "km.svg", "lung.csv"};
    // Runs the copied program instead of the built one, which has the module beside it and would
    // not show the installed layout.
    options.program = (installed / "bin" / "sptrend").string();
    const RunResult drawn = run_sptrend(dir.work, options);
    EXPECT_EQ(drawn.exit_status, 0) << drawn;
    const auto svg = read_file(dir.work / "km.svg");
    ASSERT_TRUE(svg);
    EXPECT_NE(svg->find("<svg"), std::string::npos);

    fs::remove(installed / "lib" / "sptrend" / "sptrend-figure.so");
    // A new figure name, since km.svg from the first run is still there and would hide whether
    // this run wrote anything.
    options.arguments = {"--group", "ph.ecog", "--plot", "km2.svg", "lung.csv"};
    const RunResult alone = run_sptrend(dir.work, options);
    // The exit status reports the figure that could not be made, while the analysis still stands
    // in full on standard output.
    EXPECT_EQ(alone.exit_status, 1) << alone;
    EXPECT_NE(alone.out.find("chi-square"), std::string::npos) << alone;
    EXPECT_NE(alone.err.find("cannot write figure km2.svg: the figure module cannot be loaded"), std::string::npos)
        << alone;
    EXPECT_FALSE(fs::exists(dir.work / "km2.svg"));
}

}  // namespace
}  // namespace sptrend::test_support
