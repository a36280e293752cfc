// Tests of the delimited table reader: separators and their detection, quoting, line ends,
// byte order mark, blank lines, kept and skipped columns, reading from a descriptor and a
// stream across read blocks, and the malformed files it rejects.
#include "cli/table_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cli/data_error.h"

namespace sptrend::cli {
namespace {

std::vector<std::string> fields_of(const Table& table, const std::string& name) {
    std::vector<std::string> fields;
    const TextColumn* column = table.column(name);
    if (!column) return {"<not kept>"};
    for (size_t r = 0; r < column->size(); ++r) fields.emplace_back(column->field(r));
    return fields;
}

Table read(std::string_view text, std::vector<std::string> columns, Separator separator = Separator::detect) {
    ReadOptions options;
    options.separator = separator;
    options.columns = std::move(columns);
    return read_table_text(text, "data.csv", options);
}

struct TableCase {
    const char* what;
    std::string text;
    Separator separator;  // as given
    Separator used;
    std::vector<std::string> header;
    std::vector<std::string> a;  // the fields of column "a"
    std::vector<std::string> c;  // the fields of column "c"
    std::vector<uint32_t> lines;
};

TEST(TableReader, ReadsEachLayout) {
    const std::vector<TableCase> cases = {
        {"comma, LF",
         "a,b,c\n1,2,3\n4,5,6\n",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"1", "4"},
         {"3", "6"},
         {2, 3}},
        {"R write.csv quoting",
         "\"a\",\"b\",\"c\"\n\"x \"\"y\"\"\",1,\"p,q\"\n",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"x \"y\""},
         {"p,q"},
         {2}},
        {"CR LF, last line without an end",
         "a,b,c\r\n1,2,3\r\n4,5,6",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"1", "4"},
         {"3", "6"},
         {2, 3}},
        {"byte order mark",
         "\xEF\xBB\xBF\"a\",b,c\n1,2,3\n",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"1"},
         {"3"},
         {2}},
        {"blank lines skipped, lines counted",
         "\n\na,b,c\n\n1,2,3\n  \n\r\n4,5,6\n\n",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"1", "4"},
         {"3", "6"},
         {5, 8}},
        {"semicolon detected before comma",
         "a;b,x;c\n1,5;2;3\n",
         Separator::detect,
         Separator::semicolon,
         {"a", "b,x", "c"},
         {"1,5"},
         {"3"},
         {2}},
        {"tab detected before semicolon",
         "a\tb;x\tc\n1\t2\t3\n",
         Separator::detect,
         Separator::tab,
         {"a", "b;x", "c"},
         {"1"},
         {"3"},
         {2}},
        {"a separator inside quotes does not count",
         "\"a,1\" b c\n1 2 3\n",
         Separator::detect,
         Separator::blanks,
         {"a,1", "b", "c"},
         {"<not kept>"},
         {"3"},
         {2}},
        {"runs of blanks and tabs",
         "  a   b  c  \n 1  2 \t 3\n\"x y\" \"\" z\n",
         Separator::detect,
         Separator::blanks,
         {"a", "b", "c"},
         {"1", "x y"},
         {"3", "z"},
         {2, 3}},
        {"blanks around unquoted fields dropped, kept inside quotes",
         "a, b ,c\n 1 , 2,\" 3 \" \n",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"1"},
         {" 3 "},
         {2}},
        {"empty fields",
         "a,b,c\n,,\n1,,\n",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"", "1"},
         {"", ""},
         {2, 3}},
        {"quoted line ends and separators",
         "a,b,c\n\"1\n2\",\"x\r\ny\",\"3,\"\"\"\n4,5,6\n",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"1\n2", "4"},
         {"3,\"", "6"},
         {2, 5}},
        {"a quote inside an unquoted field is text",
         "a,b,c\n5\"x,2,3\n",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"5\"x"},
         {"3"},
         {2}},
        {"lone CR line ends",
         "a,b,c\r1,2,3\r4,5,6\r",
         Separator::detect,
         Separator::comma,
         {"a", "b", "c"},
         {"1", "4"},
         {"3", "6"},
         {2, 3}},
        {"explicit separator overrides detection",
         "a;b,c\n1;2,3\n",
         Separator::comma,
         Separator::comma,
         {"a;b", "c"},
         {"<not kept>"},
         {"3"},
         {2}},
        {"one column", "a\n1\n2\n", Separator::detect, Separator::blanks, {"a"}, {"1", "2"}, {"<not kept>"}, {2, 3}},
        {"header only", "a,b,c\n", Separator::detect, Separator::comma, {"a", "b", "c"}, {}, {}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const Table table = read(test.text, {"a", "c", "zz"}, test.separator);
        EXPECT_EQ(table.separator, test.used);
        EXPECT_EQ(table.header, test.header);
        EXPECT_EQ(fields_of(table, "a"), test.a);
        EXPECT_EQ(fields_of(table, "c"), test.c);
        EXPECT_EQ(table.line, test.lines);
        EXPECT_EQ(table.column("zz"), nullptr);
        EXPECT_EQ(table.column("b"), nullptr) << "a column not asked for was stored";
    }
}

TEST(TableReader, KeepsColumnsInTheOrderAskedAndEachOnce) {
    const Table table = read("x,y,z\n1,2,3\n", {"z", "x", "z"});
    ASSERT_EQ(table.columns.size(), 2u);
    EXPECT_EQ(table.columns[0].name, "z");
    EXPECT_EQ(table.columns[1].name, "x");
    EXPECT_EQ(table.header_line, 1u);
    EXPECT_EQ(read("\n\nx,y\n1,2\n", {"x"}).header_line, 3u);
}

struct ErrorCase {
    const char* what;
    std::string text;
    std::vector<std::string> expected;  // parts of the message
};

TEST(TableReader, RejectsMalformedFiles) {
    const std::vector<ErrorCase> cases = {
        // A wrong count shows the line, and names another separator only when the header
        // and the line read in as many fields with it.
        {"too few fields",
         "a,b,c\n1,2,3\n\r\n4,5\n",
         {"data.csv:4: ", "2 fields where the header has 3 (separator comma); the line reads \"4,5\""}},
        {"too many fields", "a,b\n1,2\n1,2,3\n", {"data.csv:3: ", "3 fields where the header has 2", "comma"}},
        {"a separator in a column name",
         "a,b;c,d\n1,2,3\n",
         {"data.csv:2: ",
          "1 field where the header has 2 (separator semicolon); with --sep comma the header has 3 "
          "fields and this line 3"}},
        {"a row name, then a row without",
         "a b\n\"1\" 1 2\n2 3\n",
         {"data.csv:3: ", "2 fields where the header has 2 and each row a row name before them"}},
        {"one field", "a b\n1\n", {"data.csv:2: ", "1 field where", "blanks"}},
        {"unclosed quote", "a,b\n1,2\n3,\"4\n5\n", {"data.csv:3: ", "quoted field", "not closed"}},
        {"text after a closing quote", "a,b\n\"1\"x,2\n", {"data.csv:2: ", "followed by 'x'", "written twice"}},
        {"empty file", "", {"data.csv: ", "empty", "header line"}},
        {"only blank lines and a mark", "\xEF\xBB\xBF\n  \r\n\n", {"data.csv: ", "empty"}},
        {"a kept column named twice", "a,b,a\n1,2,3\n", {"data.csv:1: ", "\"a\" twice", "columns 1 and 3"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        try {
            read(test.text, {"a"});
            ADD_FAILURE() << "no error";
        } catch (const DataError& error) {
            const std::string message = error.what();
            for (const auto& part : test.expected) EXPECT_NE(message.find(part), std::string::npos) << message;
        }
    }
}

// R's write.table layout: the header names one field fewer than each row has; the first
// field is the row name, read past, and the table says so. A header as long as the rows
// has none.
TEST(TableReader, ReadsRowNamesAsRReadsThem) {
    ReadOptions options;
    options.columns = {"group", "time"};
    const Table named =
        read_table_text("\"time\" \"group\"\n\"1\" 306 \"a b\"\n\"2\" 455 \"c\"\n", "data.txt", options);
    EXPECT_TRUE(named.row_names);
    ASSERT_EQ(named.columns.size(), 2u);
    EXPECT_EQ(named.columns[0].field(0), "a b");
    EXPECT_EQ(named.columns[0].field(1), "c");
    EXPECT_EQ(named.columns[1].field(0), "306");
    EXPECT_EQ(named.columns[1].field(1), "455");
    options.columns = {"time"};
    const Table plain = read_table_text("time,group\n306,1\n", "data.csv", options);
    EXPECT_FALSE(plain.row_names);
    EXPECT_EQ(plain.columns[0].field(0), "306");
}

// Files with every layout, quoting and line end a reader can get wrong, and malformed ones.
const std::vector<std::pair<std::string, Separator>> tricky_files = {
    {"a,b,c\n1,2,3\n4,5,6\n", Separator::detect},
    {"\"a\",\"b\",\"c\"\r\n\"x \"\"y\"\"\",1,\"p,q\"\r\n \"u\" , v ,\"w\"\r\n7,8,9", Separator::detect},
    {"a,b,c\r1,2,3\r\r4, 5 ,6\r", Separator::detect},
    {"\xEF\xBB\xBF\n\na;b;c\n\n1;2;3\n  \n\r\n,,\n\n", Separator::detect},
    {"a\tb\tc\n1\t 2 \t3\n\"4\n5\"\t\"\"\t6\n", Separator::detect},
    {"  a   b  c  \n 1  2 \t 3\n\"x y\" \"\" z\n5\"x 2 3\r\n\n", Separator::blanks},
    {"a b c\n\"1\"  \"2\"\t\"3\"\n", Separator::blanks},
    {"a,b,c\n5\"x,2,3\n\"1\"  ,\"\",3\n", Separator::detect},
    {"a\n1\n\n2\n", Separator::detect},
    {"a,b,c\n1,2,3\n4,5\n", Separator::detect},
    {"a b\n1 2\n3\n", Separator::detect},
    {"a,b\n1,2\n\"3\"x,4\n", Separator::detect},
    {"a,b\n1,2\n3,\"4\n5\n", Separator::detect},
    {"a,b,a\n1,2,3\n", Separator::detect},
    // R's write.table: the rows have row names, which the header does not name; the first
    // row tells, a quoted line end or a short row after it too.
    {"\"a\" \"b\" \"c\"\n\"1\" 1 2 3\n\"2\" 4 5 6\n\"3\" \"x\ny\" 7 8\n", Separator::detect},
    {"\"a\" \"b\" \"c\"\n\"1\" 1 2 3\n2 3 4\n", Separator::detect},
    {"a,b,c\nr1,1,2,3\nr2,4,5\n", Separator::detect},
};

// Read in blocks of every small size, so that each line and each of its bytes falls on a
// block end (where the one-pass split of a line gives way to the state machine), a file
// reads as it does whole: the same table, or the same message.
TEST(TableReader, ReadsAlikeInBlocksOfAnySize) {
    for (const auto& [text, separator] : tricky_files) {
        SCOPED_TRACE(text);
        ReadOptions options;
        options.separator = separator;
        options.columns = {"c", "a"};
        std::optional<Table> whole;
        std::string whole_error;
        try {
            whole = read_table_text(text, "data.csv", options);
        } catch (const DataError& error) {
            whole_error = error.what();
        }
        for (size_t block = 1; block <= 9; ++block) {
            SCOPED_TRACE(block);
            options.block_size = block;
            std::istringstream stream(text);
            try {
                const Table table = read_table(stream, "data.csv", options);
                ASSERT_TRUE(whole) << "read in blocks, not whole: " << whole_error;
                EXPECT_EQ(table.separator, whole->separator);
                EXPECT_EQ(table.header, whole->header);
                EXPECT_EQ(table.line, whole->line);
                EXPECT_EQ(fields_of(table, "a"), fields_of(*whole, "a"));
                EXPECT_EQ(fields_of(table, "c"), fields_of(*whole, "c"));
            } catch (const DataError& error) {
                EXPECT_EQ(error.what(), whole_error);
            }
        }
    }
}

// A file longer than one read block, with each character of a tricky row (a doubled quote,
// a quoted CR LF, a CR LF line end) in turn on the block boundary: the descriptor, the stream
// and the whole text read alike.
TEST(TableReader, DescriptorAndStreamReadAcrossBlocks) {
    constexpr size_t block = size_t{1} << 20;
    const std::string header = "t,skip,u\r\n";
    const std::string row = "1,\"a\"\"\r\nb\",xyz\r\n";
    ReadOptions options;
    options.columns = {"u", "t", "skip"};
    for (size_t k = 0; k <= row.size(); ++k) {
        SCOPED_TRACE(k);
        // The header and one long row, so that the tricky row starts k bytes before the boundary.
        std::string text = header + "7," + std::string(block - k - header.size() - 6, 'p') + ",8\r\n";
        ASSERT_EQ(text.size(), block - k);
        text += row + "9,9,9";
        const Table expected = read(text, options.columns);
        ASSERT_EQ(fields_of(expected, "skip").at(1), "a\"\r\nb");
        ASSERT_EQ(expected.line, (std::vector<uint32_t>{2, 3, 5}));

        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        std::fflush(file);
        std::rewind(file);
        const Table from_fd = read_table(::fileno(file), "-", options);
        std::fclose(file);
        std::istringstream stream(text);
        const Table from_stream = read_table(stream, "-", options);
        for (const Table* table : {&from_fd, &from_stream}) {
            EXPECT_EQ(table->line, expected.line);
            for (const char* name : {"t", "skip", "u"}) EXPECT_EQ(fields_of(*table, name), fields_of(expected, name));
            EXPECT_EQ(table->source, "-");
        }
    }
}

// A stream of 64 MiB of one byte, with no line end: the bytes given are counted as the
// reader takes them.
class EndlessBytes : public std::streambuf {
public:
    explicit EndlessBytes(char byte) : block_(4096, byte) {}
    size_t given() const { return given_; }

protected:
    int_type underflow() override {
        if (given_ >= (size_t{64} << 20)) return traits_type::eof();
        given_ += block_.size();
        setg(block_.data(), block_.data(), block_.data() + block_.size());
        return traits_type::to_int_type(block_[0]);
    }

private:
    std::string block_;
    size_t given_ = 0;
};

// A header line is looked for once over the bytes as they come, whatever the blocks: one
// of up to 1 MiB reads, even with a quoted line end in it or a byte order mark split
// between blocks, and a longer one is refused after that and one block more, also when
// the line never ends.
TEST(TableReader, HeaderLineWithinItsBound) {
    constexpr size_t limit = size_t{1} << 20;
    ReadOptions options;
    options.columns = {"a"};
    const std::string quoted_end = "\xEF\xBB\xBF\n\"x\ny\",a," + std::string(limit - 9, 'z') + "\n1,2,3\n";
    options.block_size = 1000;
    std::istringstream in(quoted_end);
    const Table table = read_table(in, "data.csv", options);
    EXPECT_EQ(table.header.at(0), "x\ny");
    EXPECT_EQ(table.header_line, 2u);
    EXPECT_EQ(fields_of(table, "a"), (std::vector<std::string>{"2"}));
    for (const size_t block : {size_t{1}, size_t{2}, size_t{4096}}) {
        options.block_size = block;
        std::istringstream bom_split(
            "\xEF\xBB\xBF"
            "a,b\n1,2\n");
        EXPECT_EQ(fields_of(read_table(bom_split, "data.csv", options), "a"), (std::vector<std::string>{"1"}));
    }

    options.block_size = 4096;
    const std::string over = "\n\n" + std::string(limit + 1, 'h') + "\n1\n";
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole);
        try {
            std::istringstream stream(over);
            if (whole) {
                read_table_text(over, "data.csv", options);
            } else {
                read_table(stream, "data.csv", options);
            }
            ADD_FAILURE() << "read";
        } catch (const DataError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("data.csv:3: the header line is longer than 1 MiB", 0), 0u)
                << error.what();
        }
    }
    EndlessBytes zeros('\0');
    std::istream endless(&zeros);
    EXPECT_THROW(read_table(endless, "-", options), DataError);
    EXPECT_LE(zeros.given(), limit + 2 * options.block_size);
}

// Keeps what a reader hands over: the header, then each row's kept fields and line.
class RecordingSink : public RowSink {
public:
    void header_read(const Table& table) override {
        header = table.header;
        row_names = table.row_names;
    }
    void row(std::span<const std::string_view> fields, uint32_t line) override {
        rows.emplace_back(fields.begin(), fields.end());
        lines.push_back(line);
    }
    std::vector<std::string> header;
    bool row_names = false;
    std::vector<std::vector<std::string>> rows;
    std::vector<uint32_t> lines;
};

// A file of row names read in ranges: each range reads past them, as one pass does.
TEST(TableReader, RangesReadRowNamesAsOnePass) {
    std::string text = "\"t\" \"u\"\n";
    for (int i = 0; i < 500; ++i)
        text += "\"" + std::to_string(i) + "\" " + std::to_string(i) + " " + std::to_string(i % 4) + "\n";
    ReadOptions options;
    options.columns = {"u", "t"};
    RecordingSink one_pass;
    stream_table_text(text, "d.txt", options, one_pass);
    EXPECT_TRUE(one_pass.row_names);
    ASSERT_EQ(one_pass.rows.size(), 500u);
    EXPECT_EQ(one_pass.rows[7], (std::vector<std::string>{"3", "7"}));
    std::vector<RecordingSink> sinks(4);
    std::vector<RowSink*> pointers;
    for (auto& sink : sinks) pointers.push_back(&sink);
    ASSERT_TRUE(stream_table_in_ranges(text, "d.txt", options, pointers));
    std::vector<std::vector<std::string>> rows;
    for (const auto& sink : sinks) {
        EXPECT_TRUE(sink.row_names);
        EXPECT_FALSE(sink.rows.empty());
        rows.insert(rows.end(), sink.rows.begin(), sink.rows.end());
    }
    EXPECT_EQ(rows, one_pass.rows);
}

// The rows of `text` read in `count` ranges, put end to end; nothing when the reader says
// the ranges cannot be trusted.
std::optional<RecordingSink> read_in_ranges(std::string_view text, const ReadOptions& options, size_t count) {
    std::vector<RecordingSink> sinks(count);
    std::vector<RowSink*> pointers;
    for (auto& sink : sinks) pointers.push_back(&sink);
    if (!stream_table_in_ranges(text, "data.csv", options, pointers)) return std::nullopt;
    RecordingSink all;
    for (const auto& sink : sinks) {
        EXPECT_EQ(sink.header, sinks.front().header);
        all.header = sink.header;
        all.rows.insert(all.rows.end(), sink.rows.begin(), sink.rows.end());
        all.lines.insert(all.lines.end(), sink.lines.begin(), sink.lines.end());
    }
    return all;
}

// Line ends counted as the tokenizer counts lines (CR, LF, CR LF one each), over texts of
// line ends and other bytes long enough to cross the count's pieces of 8160 bytes at any
// place, a CR LF split across a piece's end among them.
TEST(TableReader, CountsLineEndsAsOneLineEach) {
    auto one_by_one = [](std::string_view bytes) {
        uint64_t lines = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\r' || (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))) ++lines;
        }
        return lines;
    };
    for (const char* text : {"", "a", "\n", "\r", "\r\n", "\n\r", "\r\r\n\n", "a,b\r\n1,2\r3\n\n"}) {
        EXPECT_EQ(count_line_ends(text), one_by_one(text)) << text;
    }
    std::mt19937 random(7);
    const char bytes[] = {'\r', '\n', 'x', ','};
    for (int round = 0; round < 20; ++round) {
        std::string text(3 * 8160 + 17, 'x');
        for (char& c : text) c = bytes[random() % 4];
        for (size_t cr : {size_t{8160}, size_t{8159}, size_t{16320}}) {
            text[cr] = '\r';
            text[cr + 1] = '\n';
        }
        for (size_t from : {size_t{0}, size_t{1}, size_t{8160}, size_t{8161}}) {
            const std::string_view part = std::string_view(text).substr(from);
            EXPECT_EQ(count_line_ends(part), one_by_one(part)) << "from " << from;
        }
    }
}

// Read in ranges of lines side by side, a file gives the rows of one pass, or the reader
// says it cannot (a quoted line end where a range starts, a malformed line); it never
// gives other rows. Without quotes or faults the ranges always serve.
TEST(TableReader, RangesGiveTheRowsOfOnePassOrDecline) {
    std::vector<std::pair<std::string, Separator>> files = tricky_files;
    std::string long_file = "t,skip,u\r\n";
    for (int i = 0; i < 300; ++i)
        long_file += std::to_string(i) + ",x" + std::string(i % 7, 'y') + "," + std::to_string(i % 3) +
                     (i % 5 == 0    ? "\n"
                      : i % 11 == 0 ? "\r"
                                    : "\r\n");
    files.emplace_back(long_file, Separator::detect);
    std::string quoted_file = "t,skip,u\n";
    for (int i = 0; i < 200; ++i) quoted_file += std::to_string(i) + (i % 9 == 0 ? ",\"a\nb\nc\"," : ",b,") + "1\n";
    files.emplace_back(quoted_file, Separator::detect);
    files.emplace_back(long_file + "1,2\n3,4,5\n", Separator::detect);  // a short line at the end
    // Row names, as write.table(quote = FALSE) writes them: the windows after the first
    // are told of them; a row without one after them is a fault.
    std::string named_file = "t skip u\n";
    for (int i = 0; i < 300; ++i)
        named_file += "r" + std::to_string(i) + " " + std::to_string(i) + " x " + std::to_string(i % 3) + "\n";
    files.emplace_back(named_file, Separator::detect);
    files.emplace_back(named_file + "1 2 3\n", Separator::detect);

    for (const auto& [text, separator] : files) {
        SCOPED_TRACE(text.substr(0, 60));
        ReadOptions options;
        options.separator = separator;
        options.columns = {"c", "a", "u", "t"};
        // In windows too: the header's bytes, then whole lines, window by window.
        const size_t head = header_end(text);
        for (size_t window : {40, 150}) {
            if (head == 0 || text.find('"') != std::string::npos) break;
            SCOPED_TRACE(window);
            RecordingSink one_pass, windows;
            try {
                stream_table_text(text, "data.csv", options, one_pass);
            } catch (const DataError&) {
                continue;
            }
            uint64_t skipped = 0;
            bool served = true;
            ReadOptions window_options = options;  // the windows after the first are told of row names
            for (size_t from = head; from < text.size() && served;) {
                size_t to = std::min(text.size(), from + window);
                const bool at_end = to == text.size();
                if (!at_end) to = text.rfind('\n', to - 1) + 1;
                ASSERT_GT(to, from) << "a line longer than the window";
                const std::string bytes = text.substr(0, head) + text.substr(from, to - from);
                std::vector<RecordingSink> sinks(3);
                std::vector<RowSink*> pointers;
                for (auto& sink : sinks) pointers.push_back(&sink);
                served = stream_table_in_ranges(bytes, "data.csv", window_options, pointers, skipped, at_end);
                window_options.row_names = sinks.front().row_names;
                for (const auto& sink : sinks) {
                    windows.rows.insert(windows.rows.end(), sink.rows.begin(), sink.rows.end());
                    windows.lines.insert(windows.lines.end(), sink.lines.begin(), sink.lines.end());
                }
                skipped += count_line_ends(text.substr(from, to - from));
                from = to;
            }
            EXPECT_TRUE(served) << "declined a window without quotes or faults";
            EXPECT_EQ(windows.rows, one_pass.rows);
            EXPECT_EQ(windows.lines, one_pass.lines);
        }
        RecordingSink one_pass;
        bool one_pass_failed = false;
        try {
            stream_table_text(text, "data.csv", options, one_pass);
        } catch (const DataError&) {
            one_pass_failed = true;
        }
        const bool plain = text.find('"') == std::string::npos && !one_pass_failed;
        for (size_t count = 1; count <= 12; ++count) {
            SCOPED_TRACE(count);
            const std::optional<RecordingSink> ranges = read_in_ranges(text, options, count);
            if (plain) {
                EXPECT_TRUE(ranges) << "declined a file without quotes or faults";
            }
            if (!ranges) continue;
            EXPECT_FALSE(one_pass_failed) << "read in ranges what one pass rejects";
            EXPECT_EQ(ranges->header, one_pass.header);
            EXPECT_EQ(ranges->rows, one_pass.rows);
            EXPECT_EQ(ranges->lines, one_pass.lines);
        }
    }
}

}  // namespace
}  // namespace sptrend::cli
