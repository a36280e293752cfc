#include "cli/table_reader.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "cli/data_error.h"
#include "io/file_io.h"

namespace sptrend::cli {

// The tokenizer is written here rather than taken from libcsv, the CSV parser Debian
// packages: libcsv has no separator made of runs of blanks (the layout of R's
// write.table and of hand-made files), gives no position of a row, so no line number for
// messages, and copies every field into a buffer of its own and hands it over through a
// callback, also the fields of columns that are then thrown away. This tokenizer stores
// the characters of the kept columns straight into their column and only counts the
// others.

std::string_view separator_name(Separator separator) {
    switch (separator) {
        case Separator::detect:
            return "detect";
        case Separator::comma:
            return "comma";
        case Separator::semicolon:
            return "semicolon";
        case Separator::tab:
            return "tab";
        case Separator::blanks:
            return "blanks";
    }
    return "comma";
}

const TextColumn* Table::column(std::string_view name) const {
    for (const auto& c : columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The separator of a file whose header line is `header`: a tab if the line holds one
// outside quotes, else a semicolon, else a comma, else runs of blanks. The order goes
// from the least to the most likely character inside an unquoted column name: a tab
// never stands in one, a comma can ("weight, kg") in a file separated by semicolons
// (written where the comma is the decimal mark) or by tabs.
Separator detect_separator(std::string_view header) {
    bool quoted = false;
    bool tab = false, semicolon = false, comma = false;
    for (char c : header) {
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        tab = tab || c == '\t';
        semicolon = semicolon || c == ';';
        comma = comma || c == ',';
    }
    if (tab) return Separator::tab;
    if (semicolon) return Separator::semicolon;
    if (comma) return Separator::comma;
    return Separator::blanks;
}

// The header line of `bytes` (the first line that is not blank), if it is complete: it
// ends in a line end outside quotes, or `at_end` says no more bytes follow.
bool find_header_line(std::string_view bytes, bool at_end, std::string_view& header) {
    size_t start = 0;
    while (true) {
        while (start < bytes.size() && (is_blank(bytes[start]) || is_line_end(bytes[start]))) ++start;
        if (start == bytes.size()) return false;
        bool quoted = false;
        for (size_t i = start; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '"') quoted = !quoted;
            if (!quoted && is_line_end(c)) {
                header = bytes.substr(start, i - start);
                return true;
            }
        }
        if (!at_end) return false;
        header = bytes.substr(start);
        return true;
    }
}

// How the tokenizer's fast path sees a byte.
enum class ByteClass : uint8_t { ordinary, blank, separator, line_end, quote };

class Tokenizer {
public:
    Tokenizer(std::string_view source, const ReadOptions& options, Table& table, RowSink& sink)
        : options_(options), table_(table), sink_(sink) {
        table_.source = std::string(source);
        table_.separator = options.separator;
    }

    void feed(std::string_view bytes) {
        if (!started_) {
            pending_.append(bytes);
            std::string_view header;
            if (!find_header_line(without_bom(pending_), false, header)) return;
            start(header);
            const std::string pending = std::move(pending_);
            pending_.clear();
            process(without_bom(pending));
            return;
        }
        process(bytes);
    }

    void finish() {
        if (!started_) {
            std::string_view header;
            if (!find_header_line(without_bom(pending_), true, header)) {
                throw DataError(table_.source + ": the file is empty; a header line naming the columns is expected");
            }
            start(header);
            const std::string pending = std::move(pending_);
            pending_.clear();
            process(without_bom(pending));
        }
        if (state_ == State::quoted) {
            throw DataError(table_.source + ":" + std::to_string(quote_line_) +
                            ": the quoted field that opens on this line is not closed");
        }
        if (!at_record_start_) consume('\n');
        if (in_header_) {
            throw DataError(table_.source + ": the file is empty; a header line naming the columns is expected");
        }
        // The columns grew by doubling; give back what they do not use.
        for (auto& column : table_.columns) {
            column.text.shrink_to_fit();
            column.ends.shrink_to_fit();
        }
        table_.line.shrink_to_fit();
    }

    // Goes on in the middle of a file, at the start of a row on `line` that follows a whole
    // line end (so a LF there is a line of its own, not the end of a CR LF).
    void resume_at_line(uint64_t line) {
        line_ = line;
        last_cr_ = false;
    }
    // Between two rows: the header read, and no field pending.
    bool at_row_start() const { return started_ && !in_header_ && state_ == State::start && at_record_start_; }
    // The data rows handed to the sink so far.
    uint64_t rows_emitted() const { return rows_emitted_; }

private:
    enum class State { start, unquoted, quoted, quote_in_quoted, after_quote };

    static std::string_view without_bom(std::string_view bytes) {
        if (bytes.substr(0, byte_order_mark.size()) == byte_order_mark) bytes.remove_prefix(byte_order_mark.size());
        return bytes;
    }

    void start(std::string_view header) {
        started_ = true;
        if (table_.separator == Separator::detect) table_.separator = detect_separator(header);
        blanks_ = table_.separator == Separator::blanks;
        separator_ = table_.separator == Separator::comma       ? ','
                     : table_.separator == Separator::semicolon ? ';'
                     : table_.separator == Separator::tab       ? '\t'
                                                                : ' ';
        for (const char c : {'\n', '\r', ' ', '\t', separator_}) unquoted_stops_[static_cast<unsigned char>(c)] = true;
        for (const char c : {'\n', '\r', '"'}) quoted_stops_[static_cast<unsigned char>(c)] = true;
        auto set = [this](char c, ByteClass k) { class_[static_cast<unsigned char>(c)] = k; };
        set(' ', blanks_ ? ByteClass::separator : ByteClass::blank);
        set('\t', blanks_ ? ByteClass::separator : ByteClass::blank);
        if (!blanks_) set(separator_, ByteClass::separator);
        set('\n', ByteClass::line_end);
        set('\r', ByteClass::line_end);
        set('"', ByteClass::quote);
    }

    void process(std::string_view bytes) {
        const char* p = bytes.data();
        const size_t n = bytes.size();
        for (size_t i = 0; i < n;) {
            // At the start of a data line, a line that lies whole in these bytes is split
            // in one pass (take_line); it declines the rare lines it does not handle.
            if (at_record_start_ && state_ == State::start && !in_header_ && !last_cr_) {
                const size_t taken = take_line(p + i, n - i);
                if (taken > 0) {
                    i += taken;
                    continue;
                }
            }
            // Inside a field, runs of ordinary characters are taken whole: the state
            // machine sees only the characters that can end or change the field.
            if (state_ == State::unquoted || state_ == State::quoted) {
                const bool* stops = state_ == State::unquoted ? unquoted_stops_ : quoted_stops_;
                size_t j = i;
                while (j < n && !stops[static_cast<unsigned char>(p[j])]) ++j;
                if (j > i) {
                    if (destination_) {
                        destination_->append(p + i, j - i);
                        keep_to_ = destination_->size();
                    }
                    i = j;
                    continue;
                }
            }
            consume(p[i++]);
        }
    }

    ByteClass class_of(const char* q) const { return class_[static_cast<unsigned char>(*q)]; }

    // The fast path: reads the data line that starts at p, if it ends within the n bytes
    // and has only plain and simply quoted fields (no doubled quote, no line end inside
    // quotes, nothing after a closing quote but blanks, no quote inside an unquoted field).
    // It reads those fields exactly as consume() would, hands the row to the sink with
    // views into p, and returns the bytes taken with the line end; 0 leaves the line to the
    // state machine, which then reads it from its first byte.
    size_t take_line(const char* p, size_t n) {
        const char* q = p;
        const char* const end = p + n;
        size_t fields = 0;
        bool content = false;  // a separator or a non-blank character seen
        if (!(blanks_ ? split_blank_line(q, end, fields) : split_delimited_line(q, end, fields, content))) return 0;
        if (blanks_) content = fields > 0;
        // q is at the line end: one byte, or CR LF. A CR that is the last byte of these
        // bytes leaves its LF, if one follows, to be skipped at the next feed.
        size_t taken = static_cast<size_t>(q - p) + 1;
        if (*q == '\r') {
            if (q + 1 < end) {
                if (q[1] == '\n') ++taken;
            } else {
                last_cr_ = true;
            }
        }
        record_line_ = line_;
        ++line_;
        const bool blank_line = fields == 0 || (fields == 1 && !content);
        if (!blank_line) emit_record(fields);
        return taken;
    }

    // The quoted field whose opening quote is at q: its text, and q moved past the closing
    // quote; false when the field is not a simple one or runs past `end`.
    static bool take_quoted(const char*& q, const char* end, std::string_view& text) {
        const char* close = q + 1;
        while (close < end && *close != '"' && !is_line_end(*close)) ++close;
        // The byte after the closing quote must be here too, to tell a doubled quote.
        if (close + 1 >= end || *close != '"' || close[1] == '"') return false;
        text = std::string_view(q + 1, static_cast<size_t>(close - q - 1));
        q = close + 1;
        return true;
    }

    void keep_field(size_t index, std::string_view text) {
        if (index < keep_.size() && keep_[index] >= 0) views_[static_cast<size_t>(keep_[index])] = text;
    }

    // The fields of a comma, semicolon or tab separated line from q, leaving q at its line
    // end. Blanks around an unquoted field are dropped, those inside it kept.
    bool split_delimited_line(const char*& q, const char* end, size_t& fields, bool& content) {
        while (true) {
            while (q < end && class_of(q) == ByteClass::blank) ++q;
            if (q == end) return false;
            std::string_view text;
            ByteClass k = class_of(q);
            if (k == ByteClass::quote) {
                if (!take_quoted(q, end, text)) return false;
                content = true;
                while (q < end && class_of(q) == ByteClass::blank) ++q;
                if (q == end) return false;
                k = class_of(q);
                if (k != ByteClass::separator && k != ByteClass::line_end) return false;
            } else if (k == ByteClass::ordinary) {
                content = true;
                const char* first = q;
                const char* last = q;  // the field ends here once trailing blanks are dropped
                while (true) {
                    if (q == end) return false;
                    k = class_of(q);
                    if (k == ByteClass::ordinary) {
                        last = ++q;
                    } else if (k == ByteClass::blank) {
                        ++q;
                    } else {
                        break;
                    }
                }
                if (k == ByteClass::quote) return false;
                text = std::string_view(first, static_cast<size_t>(last - first));
            }
            // k is the separator or the line end after the field (empty when it came first).
            keep_field(fields++, text);
            if (k == ByteClass::line_end) return true;
            content = true;
            ++q;
        }
    }

    // The fields of a blank-separated line from q, leaving q at its line end: runs of
    // characters between runs of blanks.
    bool split_blank_line(const char*& q, const char* end, size_t& fields) {
        while (true) {
            while (q < end && class_of(q) == ByteClass::separator) ++q;
            if (q == end) return false;
            std::string_view text;
            ByteClass k = class_of(q);
            if (k == ByteClass::line_end) return true;
            if (k == ByteClass::quote) {
                if (!take_quoted(q, end, text)) return false;
            } else {
                const char* first = q;
                while (q < end && class_of(q) == ByteClass::ordinary) ++q;
                if (q == end) return false;
                text = std::string_view(first, static_cast<size_t>(q - first));
            }
            k = class_of(q);
            if (k != ByteClass::separator && k != ByteClass::line_end) return false;
            keep_field(fields++, text);
            if (k == ByteClass::line_end) return true;
        }
    }

    std::string where(uint64_t line) const { return table_.source + ":" + std::to_string(line) + ": "; }

    void consume(char c) {
        const bool lf_after_cr = c == '\n' && last_cr_;
        last_cr_ = c == '\r';
        if (lf_after_cr) {
            // The second half of a CR LF line end: the line has already ended.
            if (state_ == State::quoted) append(c);
            return;
        }
        if (at_record_start_) {
            record_line_ = line_;
            at_record_start_ = false;
        }
        const bool line_end = is_line_end(c);
        const bool separator = blanks_ ? is_blank(c) : c == separator_;
        switch (state_) {
            case State::start:
                if (line_end) {
                    // In delimited text a line end here closes an (empty) field; between the
                    // fields of a blank-separated line there is none.
                    if (!blanks_) end_field();
                    end_record();
                } else if (separator && !blanks_) {
                    content_ = true;
                    end_field();
                } else if (is_blank(c)) {
                    // Blanks before a field are not part of it.
                } else if (c == '"') {
                    content_ = true;
                    open_field();
                    quote_line_ = line_;
                    state_ = State::quoted;
                } else {
                    content_ = true;
                    append(c);
                    keep_to_ = field_size();
                    state_ = State::unquoted;
                }
                break;
            case State::unquoted:
                if (separator || line_end) {
                    end_field();
                    state_ = State::start;
                    if (line_end) end_record();
                } else {
                    // A quote inside an unquoted field is taken as written.
                    append(c);
                    if (!is_blank(c)) keep_to_ = field_size();
                }
                break;
            case State::quoted:
                if (c == '"') {
                    state_ = State::quote_in_quoted;
                } else {
                    append(c);
                    keep_to_ = field_size();
                }
                break;
            case State::quote_in_quoted:
            case State::after_quote:
                if (c == '"' && state_ == State::quote_in_quoted) {
                    append(c);  // a doubled quote stands for one
                    keep_to_ = field_size();
                    state_ = State::quoted;
                } else if (separator || line_end) {
                    end_field();
                    state_ = State::start;
                    if (line_end) end_record();
                } else if (is_blank(c)) {
                    state_ = State::after_quote;
                } else {
                    throw DataError(where(line_) + "a quoted field is followed by '" + std::string(1, c) +
                                    "' before the next separator (" + std::string(separator_name(table_.separator)) +
                                    "); a quote inside a quoted field is written twice");
                }
                break;
        }
        if (line_end) ++line_;
    }

    // The string the current field's characters go to, or nullptr for a column not kept.
    void open_field() {
        if (field_open_) return;
        field_open_ = true;
        if (in_header_) {
            destination_ = &header_field_;
        } else if (field_index_ < keep_.size() && keep_[field_index_] >= 0) {
            destination_ = &fields_[static_cast<size_t>(keep_[field_index_])];
        } else {
            destination_ = nullptr;
        }
        keep_to_ = destination_ ? destination_->size() : 0;
    }

    size_t field_size() const { return destination_ ? destination_->size() : 0; }

    void append(char c) {
        open_field();
        if (destination_) destination_->push_back(c);
    }

    void end_field() {
        open_field();
        if (destination_) {
            // Blanks after an unquoted field are not part of it.
            destination_->resize(keep_to_);
            if (in_header_) {
                table_.header.push_back(std::move(header_field_));
                header_field_.clear();
            } else {
                views_[static_cast<size_t>(keep_[field_index_])] = *destination_;
            }
        }
        field_open_ = false;
        ++field_index_;
    }

    void end_record() {
        const bool blank_line = field_index_ == 0 || (field_index_ == 1 && !content_);
        if (blank_line) {
            // A line with nothing on it: skipped.
            if (field_index_ == 1 && in_header_) table_.header.clear();
        } else if (in_header_) {
            end_header();
        } else {
            emit_record(field_index_);
        }
        for (auto& field : fields_) field.clear();
        field_index_ = 0;
        content_ = false;
        at_record_start_ = true;
    }

    // Checks the data row of `fields` fields that starts on record_line_ and hands it on.
    void emit_record(size_t fields) {
        if (fields != table_.header.size()) {
            throw DataError(where(record_line_) + std::to_string(fields) + " field" + (fields == 1 ? "" : "s") +
                            " where the header has " + std::to_string(table_.header.size()) + " (separator " +
                            std::string(separator_name(table_.separator)) + "; use --sep to choose another)");
        }
        if (record_line_ > std::numeric_limits<uint32_t>::max()) {
            throw DataError(where(record_line_) + "the file has more than 4294967295 lines");
        }
        ++rows_emitted_;
        sink_.row(views_, static_cast<uint32_t>(record_line_));
    }

    void end_header() {
        in_header_ = false;
        table_.header_line =
            static_cast<uint32_t>(std::min<uint64_t>(record_line_, std::numeric_limits<uint32_t>::max()));
        keep_.assign(table_.header.size(), -1);
        for (const auto& name : options_.columns) {
            if (table_.column(name)) continue;  // asked for twice
            size_t found = table_.header.size();
            for (size_t i = 0; i < table_.header.size(); ++i) {
                if (table_.header[i] != name) continue;
                if (found != table_.header.size()) {
                    throw DataError(where(record_line_) + "the header names column \"" + name + "\" twice (columns " +
                                    std::to_string(found + 1) + " and " + std::to_string(i + 1) + ")");
                }
                found = i;
            }
            if (found == table_.header.size()) continue;
            keep_[found] = static_cast<int>(table_.columns.size());
            table_.columns.push_back(TextColumn{name, {}, {}});
        }
        fields_.assign(table_.columns.size(), std::string());
        views_.assign(table_.columns.size(), std::string_view());
        sink_.header_read(table_);
    }

    const ReadOptions& options_;
    Table& table_;
    RowSink& sink_;
    std::string pending_;  // bytes held until the header line is complete
    bool started_ = false;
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

    std::vector<int> keep_;  // per column of the header: its place in table_.columns, or -1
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

// The sink of read_table: appends each kept field to its column.
class ColumnStore : public RowSink {
public:
    explicit ColumnStore(Table& table) : table_(table) {}
    void header_read(const Table&) override {}
    void row(std::span<const std::string_view> fields, uint32_t line) override {
        for (size_t k = 0; k < fields.size(); ++k) {
            TextColumn& column = table_.columns[k];
            column.text.append(fields[k]);
            if (column.text.size() > std::numeric_limits<uint32_t>::max()) {
                throw DataError(table_.source + ":" + std::to_string(line) + ": column \"" + column.name +
                                "\" holds more than 4 GiB of text");
            }
            column.ends.push_back(static_cast<uint32_t>(column.text.size()));
        }
        table_.line.push_back(line);
    }

private:
    Table& table_;
};

void read_all(int fd, std::string_view source, size_t block_size, Tokenizer& tokenizer) {
    std::string block(std::max<size_t>(block_size, 1), '\0');
    while (true) {
        const io::ReadResult read = io::read_fully(fd, block);
        if (read.bytes > 0) tokenizer.feed(std::string_view(block.data(), read.bytes));
        if (read.error != 0) {
            throw DataError(std::string(source) + ": cannot read the file: " + std::strerror(read.error));
        }
        if (read.bytes < block.size()) break;
    }
    tokenizer.finish();
}

}  // namespace

uint64_t count_line_ends(std::string_view bytes) {
    // A line ends at every CR and at every LF that does not follow a CR. Each byte is judged
    // with the one before it, so that the loop carries no state and vectorises; its counts
    // are summed in pieces small enough for a byte's count in each lane.
    const auto* const b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    if (n == 0) return 0;
    uint64_t lines = b[0] == '\r' || b[0] == '\n';
    constexpr size_t piece = size_t{255} * 32;
    for (size_t i = 1; i < n;) {
        const size_t end = std::min(n, i + piece);
        uint32_t part = 0;
        for (; i < end; ++i) part += static_cast<uint8_t>((b[i] == '\r') | ((b[i] == '\n') & (b[i - 1] != '\r')));
        lines += part;
    }
    return lines;
}

size_t header_end(std::string_view bytes) {
    // Through the line end of the first line that is not blank, found as the tokenizer
    // finds it before it chooses the separator.
    std::string_view text = bytes;
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark) text.remove_prefix(byte_order_mark.size());
    std::string_view header;
    if (!find_header_line(text, false, header)) return 0;
    size_t end = static_cast<size_t>(header.data() - bytes.data()) + header.size();
    end += bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1;
    return end;
}

bool stream_table_in_ranges(std::string_view bytes, std::string_view source, const ReadOptions& options,
                            std::span<RowSink* const> sinks, uint64_t skipped_lines, bool at_end,
                            const RangePlan& plan) {
    // Every range's reader reads the header first, so that each knows the columns and tells
    // its sink of them.
    const size_t data_start = header_end(bytes);
    if (sinks.empty() || data_start == 0) return false;
    const std::string_view head = bytes.substr(0, data_start);

    // Range k starts after the first LF at or after its share of the data bytes.
    const size_t count = sinks.size();
    std::vector<size_t> start(count + 1, bytes.size());
    start[0] = data_start;
    for (size_t k = 1; k < count; ++k) {
        const size_t share = data_start + (bytes.size() - data_start) / count * k;
        const size_t lf = bytes.find('\n', std::max(share, start[k - 1]));
        start[k] = lf == std::string_view::npos ? bytes.size() : lf + 1;
    }
    // The line each range starts on.
    std::vector<uint64_t> lines(count + 1, 0);
    tbb::parallel_for(size_t{0}, count, [&](size_t k) {
        lines[k + 1] = count_line_ends(bytes.substr(start[k], start[k + 1] - start[k]));
    });
    if (plan) {
        // A row takes at least one line end, but for the file's last, which may have none.
        std::vector<uint64_t> most_rows(lines.begin() + 1, lines.end());
        if (at_end) ++most_rows.back();
        plan(most_rows);
    }
    lines[0] = 1 + count_line_ends(head) + skipped_lines;
    for (size_t k = 1; k <= count; ++k) lines[k] += lines[k - 1];

    // Each range is read as a single pass would read it if that pass is at the start of a
    // row there. It is for the first range; for a later one, exactly when the range before
    // ends at the start of a row, since that range was itself read as the single pass reads.
    std::vector<char> ends_at_row_start(count, 0);
    std::atomic<bool> failed{false};
    tbb::parallel_for(size_t{0}, count, [&](size_t k) {
        try {
            Table table;
            Tokenizer tokenizer(source, options, table, *sinks[k]);
            tokenizer.feed(head);
            if (!tokenizer.at_row_start() || tokenizer.rows_emitted() != 0) {
                failed = true;  // the header ends elsewhere than where its line was found
                return;
            }
            if (k > 0 || skipped_lines > 0) tokenizer.resume_at_line(lines[k]);
            tokenizer.feed(bytes.substr(start[k], start[k + 1] - start[k]));
            if (k + 1 == count && at_end) {
                tokenizer.finish();
            } else {
                ends_at_row_start[k] = tokenizer.at_row_start();
            }
        } catch (const DataError&) {
            failed = true;
        }
    });
    if (failed) return false;
    return std::all_of(ends_at_row_start.begin(), ends_at_row_start.end() - (at_end ? 1 : 0),
                       [](char c) { return c != 0; });
}

Table read_table_text(std::string_view bytes, std::string_view source, const ReadOptions& options) {
    Table table;
    ColumnStore store(table);
    Tokenizer tokenizer(source, options, table, store);
    tokenizer.feed(bytes);
    tokenizer.finish();
    return table;
}

Table read_table(int fd, std::string_view source, const ReadOptions& options) {
    Table table;
    ColumnStore store(table);
    Tokenizer tokenizer(source, options, table, store);
    read_all(fd, source, options.block_size, tokenizer);
    return table;
}

Table read_table(std::istream& in, std::string_view source, const ReadOptions& options) {
    Table table;
    ColumnStore store(table);
    Tokenizer tokenizer(source, options, table, store);
    std::string block(std::max<size_t>(options.block_size, 1), '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize n = in.gcount();
        if (n > 0) tokenizer.feed(std::string_view(block.data(), static_cast<size_t>(n)));
    }
    if (in.bad()) throw DataError(std::string(source) + ": cannot read the file");
    tokenizer.finish();
    return table;
}

Table stream_table(int fd, std::string_view source, const ReadOptions& options, RowSink& sink) {
    Table table;
    Tokenizer tokenizer(source, options, table, sink);
    read_all(fd, source, options.block_size, tokenizer);
    return table;
}

Table stream_table_text(std::string_view bytes, std::string_view source, const ReadOptions& options, RowSink& sink) {
    Table table;
    Tokenizer tokenizer(source, options, table, sink);
    tokenizer.feed(bytes);
    tokenizer.finish();
    return table;
}

}  // namespace sptrend::cli
