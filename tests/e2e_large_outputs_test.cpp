// End-to-end runs of the command-line mode's writers on what once crashed them: labels and
// file names that are not UTF-8 in the JSON output, and a figure module that is damaged,
// missing or of another version.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

size_t occurrences(const std::string& text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A Latin-1 label ("B\xe9b\xe9") and file name ("caf\xe9.csv"): every writer ends with 0, the
// JSON parses back with U+FFFD for each byte that is not UTF-8, with one warning; the text
// and CSV outputs keep the bytes as they are.
TEST(E2eLargeOutputs, JsonOfBytesThatAreNotUtf8) {
    TempDir dir;
    const std::string file = "caf\xe9.csv";
    write_file(dir.work / file,
               "time,status,group\n1,1,A\n2,1,B\xe9\x62\xe9\n3,0,A\n4,1,B\xe9\x62\xe9\n5,1,A\n6,0,B\xe9\x62\xe9\n");
    const std::string order = "A,B\xe9\x62\xe9";
    const RunResult json = run_cli(dir, {"--order", order, "--format", "json", file});
    ASSERT_EQ(json.exit_status, 0) << json;
    EXPECT_EQ(json.signal, 0);
    EXPECT_EQ(occurrences(json.err, "not UTF-8"), 1u) << json.err;
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(json.out)) << json.out;
    EXPECT_EQ(document["file"], "caf\xef\xbf\xbd.csv");
    EXPECT_EQ(document["groups"][1]["label"],
              "B\xef\xbf\xbd"
              "b\xef\xbf\xbd");
    EXPECT_EQ(document["groups"][0]["label"], "A");

    // Valid UTF-8 is written as it is, without a warning.
    write_file(dir.work / "utf8.csv",
               "time,status,group\n1,1,A\n2,1,\xc3\xa9t\xc3\xa9\n3,0,A\n4,1,\xc3\xa9t\xc3\xa9\n");
    const RunResult utf8 = run_cli(dir, {"--order", "A,\xc3\xa9t\xc3\xa9", "--format", "json", "utf8.csv"});
    ASSERT_EQ(utf8.exit_status, 0) << utf8;
    EXPECT_EQ(utf8.err.find("UTF-8"), std::string::npos) << utf8.err;
    EXPECT_EQ(nlohmann::json::parse(utf8.out)["groups"][1]["label"], "\xc3\xa9t\xc3\xa9");

    // The text output, for a person, shows such bytes escaped and says once why; the CSV
    // outputs, data for a program, keep the file's bytes.
    const RunResult text = run_cli(dir, {"--order", order, "--format", "text", file});
    EXPECT_EQ(text.exit_status, 0) << text;
    EXPECT_EQ(occurrences(text.err, "not UTF-8"), 1u) << text.err;
    EXPECT_NE(text.out.find("\nB\\xE9b\\xE9 "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("file: caf\\xE9.csv\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("\xe9"), std::string::npos) << text.out;
    const RunResult csv = run_cli(dir, {"--order", order, "--format", "csv", "--km", "km.csv", file});
    EXPECT_EQ(csv.exit_status, 0) << csv;
    EXPECT_EQ(csv.err.find("UTF-8"), std::string::npos) << csv.err;
    const auto table = read_file(dir.work / "km.csv");
    ASSERT_TRUE(table);
    EXPECT_NE(table->find("\nB\xe9\x62\xe9,2,"), std::string::npos) << *table;
}

// A copy of the program beside a truncated module, a module of another version and none: each
// run ends with 1 after the analysis output, with a message naming the module's file (or,
// when there is none, both places it was looked for), and no figure.
TEST(E2eLargeOutputs, DamagedStaleOrMissingFigureModule) {
    TempDir dir;
    write_file(dir.work / "six.csv", "time,status,group\n1,1,1\n2,1,2\n3,0,1\n4,1,2\n5,1,1\n6,0,2\n");
    const fs::path bin = dir.root / "prefix" / "bin";
    fs::create_directories(bin);
    fs::copy(SPTREND_BINARY, bin / "sptrend");
    const auto module = read_file(fs::path(SPTREND_BINARY).parent_path() / "sptrend-figure.so");
    const auto stale = read_file(STALE_FIGURE_MODULE);
    ASSERT_TRUE(module && stale);
    const std::string beside = (bin / "sptrend-figure.so").string();
    const struct {
        const char* name;
        std::optional<std::string> bytes;  // the module beside the program; none when missing
        std::vector<std::string> words;    // in the message
    } cases[] = {
        {"truncated", module->substr(0, module->size() / 3), {beside, "truncated"}},
        {"stale", *stale, {beside, "0.0.1-stale"}},
        {"missing", std::nullopt, {beside, (bin / "../lib/sptrend/sptrend-figure.so").string()}},
    };
    for (const auto& c : cases) {
        fs::remove(beside);
        if (c.bytes) write_file(beside, *c.bytes);
        RunOptions options;
        options.arguments = {"--plot", "km.png", "six.csv"};
        options.program = (bin / "sptrend").string();
        const RunResult result = run_sptrend(dir.work, options);
        EXPECT_EQ(result.signal, 0) << c.name << ": " << result;
        EXPECT_EQ(result.exit_status, 1) << c.name << ": " << result;
        EXPECT_NE(result.out.find("chi-square"), std::string::npos) << c.name << ": " << result;
        EXPECT_NE(result.err.find("cannot write figure km.png: "), std::string::npos) << c.name << ": " << result;
        for (const std::string& word : c.words)
            EXPECT_NE(result.err.find(word), std::string::npos) << c.name << ": " << word << "\n" << result;
        EXPECT_FALSE(fs::exists(dir.work / "km.png")) << c.name;
    }
}

}  // namespace
}  // namespace sptrend::test_support
