// End-to-end runs on files that are not plain UTF-8 tables, written as spreadsheets and R
// write them: a UTF-16 "Unicode text" export with its byte order mark (read), an .xlsx workbook
// (a zip archive) and other binary files, and a title line above the header (--skip).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

// A small table of two groups with events and censoring in each.
std::string plain_table(char separator = ',') {
    std::string text = std::string("time") + separator + "status" + separator + "group\n";
    for (int i = 0; i < 16; ++i) {
        text += std::to_string(3 + (i * 7) % 40) + separator + std::to_string(i % 3 == 2 ? 0 : 1) + separator +
                std::to_string(i % 2) + "\n";
    }
    return text;
}

// The text as UTF-16 with its byte order mark, as a spreadsheet's "Unicode text" writes it
// (the text here is ASCII, one code unit per character).
std::string utf16(const std::string& text, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char c : text) {
        out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
}

RunResult run(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

// A file that is not a text table is refused by what it is, before any column is looked
// for, on one thread and on several.
TEST(E2eEncodings, NonTextFilesAreRefusedByWhatTheyAre) {
    TempDir dir;
    const std::string xlsx = std::string("PK\x03\x04\x14\x00\x06\x00", 8) + "[Content_Types].xml";
    // An .rds file: gzip's header, then compressed bytes.
    std::string rds("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    for (int i = 0; i < 2000; ++i) rds += static_cast<char>((i * 37 + i / 7) % 256);
    struct Case {
        const char* name;
        std::string bytes;
        const char* words;
    };
    // UTF-16 without a byte order mark: every other byte a NUL.
    const std::string bare_utf16 = utf16(plain_table('\t'), true).substr(2);
    const std::vector<Case> cases = {
        {"bare16.txt", bare_utf16, "UTF-16 text without a byte order mark"},
        {"book.xlsx", xlsx, "not a text table: the file is a zip archive"},
        {"data.rds", rds, "not a text table: the file is gzip-compressed"},
    };
    for (const Case& c : cases) {
        write_file(dir.work / c.name, c.bytes);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + " threads " + threads);
            const RunResult result = run(dir, {c.name, "--threads", threads});
            EXPECT_NE(result.exit_status, 0) << result;
            EXPECT_NE(result.err.find(c.words), std::string::npos) << result;
            EXPECT_EQ(result.err.find("column"), std::string::npos) << result;
            EXPECT_TRUE(result.out.empty()) << result;
        }
    }
}

// A UTF-16 file with its byte order mark, as a spreadsheet saves "Unicode text" (tabs,
// CR LF), reads as the same table in UTF-8, little- and big-endian, with a label beyond
// ASCII (a surrogate pair among them).
TEST(E2eEncodings, Utf16FilesAreRead) {
    TempDir dir;
    std::string plain = plain_table('\t');
    std::string crlf;
    for (const char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file(dir.work / "plain.txt", plain);
    const json reference = run_json(dir, {"plain.txt"});
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        write_file(dir.work / "u16.txt", utf16(crlf, little));
        const json got = run_json(dir, {"u16.txt"});
        EXPECT_EQ(got["rows_used"], reference["rows_used"]);
        ASSERT_EQ(got["schemes"].size(), reference["schemes"].size());
        EXPECT_EQ(got["schemes"][0]["U"], reference["schemes"][0]["U"]);
        EXPECT_EQ(got["schemes"][0]["sd"], reference["schemes"][0]["sd"]);
    }
    // "é" (U+00E9) and a surrogate pair (U+1F600) in a text group, UTF-16LE code units.
    std::string units("\xFF\xFE", 2);
    const auto add = [&](const std::string& ascii) {
        for (const char c : ascii) units += std::string{c, '\0'};
    };
    add("time\tstatus\tgroup\r\n");
    for (int i = 0; i < 8; ++i) {
        add(std::to_string(i + 1) + "\t" + std::to_string(i % 3 != 2) + "\t");
        units += i % 2 ? std::string("\xE9\x00", 2) : std::string("\x3D\xD8\x00\xDE", 4);
        add("\r\n");
    }
    write_file(dir.work / "labels.txt", units);
    const RunResult labels = run(dir, {"labels.txt", "--order", "\xF0\x9F\x98\x80,\xC3\xA9", "--format", "json"});
    ASSERT_EQ(labels.exit_status, 0) << labels;
    EXPECT_EQ(json::parse(labels.out)["groups"][1]["label"], "\xC3\xA9");

    // Standard input, given as a file, reads alike.
    RunOptions piped;
    piped.arguments = {"-", "--format", "json"};
    piped.input = utf16(crlf, true);
    const RunResult standard_input = run_sptrend(dir.work, piped);
    ASSERT_EQ(standard_input.exit_status, 0) << standard_input;
    EXPECT_EQ(json::parse(standard_input.out)["schemes"][0]["U"], reference["schemes"][0]["U"]);
}

// A title line above the header, as a report's export writes it, is read past with
// --skip; the analysis is the plain file's, on one thread and in ranges of a long file.
TEST(E2eEncodings, SkipReadsPastTitleLines) {
    TempDir dir;
    write_file(dir.work / "plain.csv", plain_table());
    const json reference = run_json(dir, {"plain.csv"});
    write_file(dir.work / "titled.csv", "Survival data, exported 2024-05-01\r\n\r\n" + plain_table());
    const json titled = run_json(dir, {"titled.csv", "--skip", "2"});
    EXPECT_EQ(titled["rows_used"], reference["rows_used"]);
    EXPECT_EQ(titled["schemes"][0]["U"], reference["schemes"][0]["U"]);
    EXPECT_EQ(titled["schemes"][0]["sd"], reference["schemes"][0]["sd"]);

    std::string long_plain = plain_table();
    for (int copy = 0; copy < 3000; ++copy) long_plain += plain_table().substr(18);
    write_file(dir.work / "long.csv", long_plain);
    write_file(dir.work / "long_titled.csv", "Title\n" + long_plain);
    const json long_reference = run_json(dir, {"long.csv", "--threads", "1"});
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const json got = run_json(dir, {"long_titled.csv", "--skip", "1", "--threads", threads});
        EXPECT_EQ(got["rows_used"], long_reference["rows_used"]);
        EXPECT_EQ(got["schemes"][0]["U"], long_reference["schemes"][0]["U"]);
    }

    // Without --skip the title is taken for the header; the message says how to skip it.
    const RunResult unskipped = run(dir, {"titled.csv"});
    EXPECT_NE(unskipped.exit_status, 0) << unskipped;
    EXPECT_NE(unskipped.err.find("--skip"), std::string::npos) << unskipped;
}

// A Latin-1 file, as an older spreadsheet saves "CSV": the messages show its labels with
// the bytes that are not UTF-8 escaped, never as raw bytes; a UTF-8 label reads as written.
TEST(E2eEncodings, Latin1LabelsAreEscapedInMessages) {
    TempDir dir;
    std::string latin1 = "time,status,ville\n", utf8 = "time,status,ville\n";
    for (int i = 0; i < 12; ++i) {
        const std::string row = std::to_string(2 + (i * 5) % 17) + "," + std::to_string(i % 4 != 3) + ",";
        latin1 += row +
                  (i % 2 ? "Qu\xe9"
                           "bec"
                         : "Montr\xe9"
                           "al") +
                  "\n";
        utf8 += row +
                (i % 2 ? "Qu\xc3\xa9"
                         "bec"
                       : "Montr\xc3\xa9"
                         "al") +
                "\n";
    }
    write_file(dir.work / "latin1.csv", latin1);
    write_file(dir.work / "utf8.csv", utf8);
    const RunResult refused = run(dir, {"latin1.csv", "--group", "ville"});
    EXPECT_NE(refused.exit_status, 0) << refused;
    EXPECT_NE(refused.err.find("(Montr\\xe9al, Qu\\xe9"
                               "bec)"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.err.find('\xe9'), std::string::npos) << refused;
    const RunResult unknown = run(dir, {"latin1.csv", "--group", "ville", "--order",
                                        "Montr\xe9"
                                        "al,Paris"});
    EXPECT_NE(unknown.err.find("no row is in group \"Paris\""), std::string::npos) << unknown;
    EXPECT_EQ(unknown.err.find('\xe9'), std::string::npos) << unknown;

    const RunResult plain = run(dir, {"utf8.csv", "--group", "ville"});
    EXPECT_NE(plain.err.find("(Montr\xc3\xa9"
                             "al, Qu\xc3\xa9"
                             "bec)"),
              std::string::npos)
        << plain;
}

}  // namespace
}  // namespace sptrend::test_support
