// The tokenizer of the table reader: reads the bytes of a delimited text file as they come,
// finds the header line and its separator, and hands each data row's kept fields to a sink.
// Most lines are split in one pass over their bytes; the state machine reads the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/data_error.h"
#include "cli/table_reader.h"

namespace sptrend::cli {

inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The longest header line read: a longer one is an error, found after reading no more
// than this and one read's bytes (a file of no line ends at all is not read to its end).
inline constexpr size_t longest_header_line = size_t{1} << 20;

// The header line of `bytes` (the first line that is not blank), if it is complete: it
// ends in a line end outside quotes, or `at_end` says no more bytes follow.
bool find_header_line(std::string_view bytes, bool at_end, std::string_view& header);

// How the tokenizer's fast path sees a byte.
enum class ByteClass : uint8_t { ordinary, blank, separator, line_end, quote };

class Tokenizer {
public:
    Tokenizer(std::string_view source, const ReadOptions& options, Table& table, RowSink& sink)
        : options_(options), table_(table), sink_(sink) {
        table_.source = std::string(source);
        table_.separator = options.separator;
    }

    // Reads the next bytes of the file: the header line once it is complete, then the rows.
    void feed(std::string_view bytes);

    // Ends the file: a last line without a line end is read, and a file without a header
    // line or with a quoted field left open is a DataError.
    void finish();

    // Goes on in the middle of a file, at the start of a row on `line` that follows a whole
    // line end (so a LF there is a line of its own, not the end of a CR LF).
    void resume_at_line(uint64_t line);
    // Between two rows: the header read, and no field pending.
    bool at_row_start() const { return started_ && !in_header_ && state_ == State::start && at_record_start_; }
    // The data rows handed to the sink so far.
    uint64_t rows_emitted() const { return rows_emitted_; }

private:
    enum class State { start, unquoted, quoted, quote_in_quoted, after_quote };

    static std::string_view without_bom(std::string_view bytes);

    // Refuses a file that is not a table of single-byte text, as its first bytes show (a
    // UTF-16 byte order mark, or every other byte a NUL; a zip archive such as an .xlsx
    // workbook; gzip), taking them from the bytes as they come; `at_end` when no more
    // follow. False while too few have come to judge.
    bool check_first_bytes(std::string_view bytes, bool at_end);
    // Drops the lines that options_.skip_lines reads past from the start of pending_;
    // false while they have not all come.
    bool skip_leading_lines(bool at_end);

    // find_header_line on the bytes held so far, `text`, which are those of the last call
    // and more: each byte is looked at once, and a header line that grows past
    // longest_header_line without its end is a DataError.
    bool find_header_line_on(std::string_view text, std::string_view& header);
    // The error of a header line too long, which follows the bytes `before_header`.
    DataError header_too_long(std::string_view before_header) const;

    // Sets the separator, from the header line when it is to be detected, and the byte classes.
    void start(std::string_view header);

    // Reads bytes after the header line is found: whole lines by the fast path where it
    // serves, runs of ordinary characters at once, every other byte through the state machine.
    void process(std::string_view bytes);

    ByteClass class_of(const char* q) const { return class_[static_cast<unsigned char>(*q)]; }

    // The fast path: reads the data line that starts at p, if it ends within the n bytes
    // and has only plain and simply quoted fields (no doubled quote, no line end inside
    // quotes, nothing after a closing quote but blanks, no quote inside an unquoted field).
    // It reads those fields exactly as consume() would, hands the row to the sink with
    // views into p, and returns the bytes taken with the line end; 0 leaves the line to the
    // state machine, which then reads it from its first byte.
    size_t take_line(const char* p, size_t n);

    // The quoted field whose opening quote is at q: its text, and q moved past the closing
    // quote; false when the field is not a simple one or runs past `end`.
    static bool take_quoted(const char*& q, const char* end, std::string_view& text);

    void keep_field(size_t index, std::string_view text);

    // The fields of a comma, semicolon or tab separated line from q, leaving q at its line
    // end. Blanks around an unquoted field are dropped, those inside it kept.
    bool split_delimited_line(const char*& q, const char* end, size_t& fields, bool& content);

    // The fields of a blank-separated line from q, leaving q at its line end: runs of
    // characters between runs of blanks.
    bool split_blank_line(const char*& q, const char* end, size_t& fields);

    std::string where(uint64_t line) const { return table_.source + ":" + std::to_string(line) + ": "; }

    // The state machine: one byte of the file.
    void consume(char c);
    // consume() at the start of a field, and after the closing quote of a quoted field.
    void consume_at_field_start(char c, bool line_end, bool separator);
    void consume_after_quote(char c, bool line_end, bool separator);

    // The string the current field's characters go to, or nullptr for a column not kept.
    void open_field();

    size_t field_size() const { return destination_ ? destination_->size() : 0; }

    void append(char c);

    // Ends the field: a header field joins the header, a kept field becomes the row's view.
    void end_field();

    // Ends the line: a blank line is skipped, the header's end chooses the columns kept,
    // a data line is a row.
    void end_record();

    // Checks the data row of `fields` fields that starts on record_line_ and hands it on;
    // `line` is its text, for the message of a wrong count.
    void emit_record(size_t fields, std::string_view line);

    // The first data row decides whether the rows have row names: its fields, read into
    // one place per field of the header and one more, go to the kept columns.
    void end_probe(size_t fields);
    // The kept columns' places per field from now on, the header told to the sink.
    void settle_columns(bool row_names);

    // The error of a data row of `fields` fields, whose text is `line`: it names the
    // separator --sep would read the header and the line with in as many fields, if one
    // does, else shows the line.
    DataError field_count_error(size_t fields, std::string_view line) const;

    // Finds the requested columns in the header, which may name each at most once.
    void end_header();

    const ReadOptions& options_;
    Table& table_;
    RowSink& sink_;
    std::string pending_;                           // bytes held until the header line is complete
    size_t header_start_ = std::string_view::npos;  // where the header line starts in them, once found
    size_t header_scanned_ = 0;                     // the bytes of them looked at so far
    bool header_quoted_ = false;                    // the header's bytes so far leave a quote open
    bool started_ = false;
    bool first_bytes_checked_ = false;  // by check_first_bytes
    std::string signature_;             // the file's first bytes, up to 4
    size_t lines_skipped_ = 0;          // of options_.skip_lines
    bool blanks_ = false;
    char separator_ = ',';

    State state_ = State::start;
    bool in_header_ = true;
    bool last_cr_ = false;
    bool at_record_start_ = true;
    bool content_ = false;  // the record has a separator or a non-blank character
    uint64_t line_ = 1;     // the line of the next character
    uint64_t record_line_ = 1;
    uint64_t quote_line_ = 1;
    uint64_t rows_emitted_ = 0;

    std::vector<int> keep_;                  // per field of a row: its place in table_.columns, or -1
    std::vector<int> header_keep_;           // per column of the header: its place in table_.columns, or -1
    bool probing_ = false;                   // the first data row is read into a place per field
    std::string header_text_;                // the header line as written
    std::vector<std::string> probe_fields_;  // the first data row's fields, until it is handed on
    std::string raw_;                        // the state machine's row as written, its first raw_limit bytes
    static constexpr size_t raw_limit = size_t{1} << 16;
    size_t field_index_ = 0;
    bool field_open_ = false;
    std::string* destination_ = nullptr;
    size_t keep_to_ = 0;  // the field's text ends here once trailing blanks are dropped
    std::string header_field_;
    std::vector<std::string> fields_;      // the state machine's copy of the kept fields of the row
    std::vector<std::string_view> views_;  // the kept fields of the row handed to the sink
    bool unquoted_stops_[256] = {};        // the characters that end a run inside an unquoted field
    bool quoted_stops_[256] = {};          // the same inside a quoted field
    ByteClass class_[256] = {};            // each byte's class for take_line
};

}  // namespace sptrend::cli
