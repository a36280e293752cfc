#include "cli/table_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "cli/data_error.h"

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

constexpr size_t read_block = size_t{1} << 20;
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

class Tokenizer {
public:
    Tokenizer(std::string_view source, const ReadOptions& options, Table& table) : options_(options), table_(table) {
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
    }

    void process(std::string_view bytes) {
        const char* p = bytes.data();
        const size_t n = bytes.size();
        for (size_t i = 0; i < n;) {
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
            destination_ = &table_.columns[static_cast<size_t>(keep_[field_index_])].text;
        } else {
            destination_ = nullptr;
        }
        field_start_ = destination_ ? destination_->size() : 0;
        keep_to_ = field_start_;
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
                if (keep_to_ > std::numeric_limits<uint32_t>::max()) {
                    throw DataError(where(record_line_) + "column \"" +
                                    table_.columns[static_cast<size_t>(keep_[field_index_])].name +
                                    "\" holds more than 4 GiB of text");
                }
                table_.columns[static_cast<size_t>(keep_[field_index_])].ends.push_back(
                    static_cast<uint32_t>(keep_to_));
            }
        }
        field_open_ = false;
        ++field_index_;
    }

    void end_record() {
        const bool blank_line = field_index_ == 0 || (field_index_ == 1 && !content_);
        if (blank_line) {
            // A line with nothing on it: skipped. Its one empty field was stored if its
            // column is kept; take it back.
            if (field_index_ == 1) {
                if (in_header_)
                    table_.header.clear();
                else if (!keep_.empty() && keep_[0] >= 0)
                    table_.columns[static_cast<size_t>(keep_[0])].ends.pop_back();
            }
        } else if (in_header_) {
            end_header();
        } else {
            if (field_index_ != table_.header.size()) {
                throw DataError(where(record_line_) + std::to_string(field_index_) + " field" +
                                (field_index_ == 1 ? "" : "s") + " where the header has " +
                                std::to_string(table_.header.size()) + " (separator " +
                                std::string(separator_name(table_.separator)) + "; use --sep to choose another)");
            }
            if (record_line_ > std::numeric_limits<uint32_t>::max()) {
                throw DataError(where(record_line_) + "the file has more than 4294967295 lines");
            }
            table_.line.push_back(static_cast<uint32_t>(record_line_));
        }
        field_index_ = 0;
        content_ = false;
        at_record_start_ = true;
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
    }

    const ReadOptions& options_;
    Table& table_;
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

    std::vector<int> keep_;  // per column of the header: its place in table_.columns, or -1
    size_t field_index_ = 0;
    bool field_open_ = false;
    std::string* destination_ = nullptr;
    size_t field_start_ = 0;
    size_t keep_to_ = 0;  // the field's text ends here once trailing blanks are dropped
    std::string header_field_;
    bool unquoted_stops_[256] = {};  // the characters that end a run inside an unquoted field
    bool quoted_stops_[256] = {};    // the same inside a quoted field
};

}  // namespace

Table read_table_text(std::string_view bytes, std::string_view source, const ReadOptions& options) {
    Table table;
    Tokenizer tokenizer(source, options, table);
    tokenizer.feed(bytes);
    tokenizer.finish();
    return table;
}

Table read_table(int fd, std::string_view source, const ReadOptions& options) {
    Table table;
    Tokenizer tokenizer(source, options, table);
    std::string block(read_block, '\0');
    while (true) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw DataError(std::string(source) + ": cannot read the file: " + std::strerror(errno));
        }
        if (n == 0) break;
        tokenizer.feed(std::string_view(block.data(), static_cast<size_t>(n)));
    }
    tokenizer.finish();
    return table;
}

Table read_table(std::istream& in, std::string_view source, const ReadOptions& options) {
    Table table;
    Tokenizer tokenizer(source, options, table);
    std::string block(read_block, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize n = in.gcount();
        if (n > 0) tokenizer.feed(std::string_view(block.data(), static_cast<size_t>(n)));
    }
    if (in.bad()) throw DataError(std::string(source) + ": cannot read the file");
    tokenizer.finish();
    return table;
}

}  // namespace sptrend::cli
