#include "cli/table_tokenizer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "cli/data_error.h"
#include "cli/messages.h"

namespace sptrend::cli {

// The tokenizer is written here rather than taken from libcsv, the CSV parser Debian
// packages: libcsv has no separator made of runs of blanks (the layout of R's
// write.table and of hand-made files), gives no position of a row, so no line number for
// messages, and copies every field into a buffer of its own and hands it over through a
// callback, also the fields of columns that are then thrown away. This tokenizer stores
// the characters of the kept columns straight into their column and only counts the
// others.

namespace {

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

// The fields of `line` when `separator` separates them, quotes respected: for a delimited
// line one more than its separators outside quotes, for a blank-separated one its runs of
// characters outside blanks; 0 for a line of blanks.
size_t count_fields(std::string_view line, Separator separator) {
    const char mark = separator == Separator::comma ? ',' : separator == Separator::semicolon ? ';' : '\t';
    bool quoted = false, in_field = false, content = false;
    size_t fields = separator == Separator::blanks ? 0 : 1;
    for (const char c : line) {
        if (c == '"') quoted = !quoted;
        content = content || !is_blank(c);
        if (separator == Separator::blanks) {
            const bool blank = !quoted && is_blank(c);
            if (!blank && !in_field) ++fields;
            in_field = !blank;
        } else if (!quoted && c == mark) {
            ++fields;
        }
    }
    return content || fields > 1 ? fields : 0;
}

}  // namespace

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

namespace {

// The first bytes of files that are not tables of single-byte text; `any` stands for a byte
// that is not NUL.
constexpr int any = -1;
struct Signature {
    std::array<int, 4> bytes;
    size_t size;
    const char* kind;
};
constexpr std::array<Signature, 6> signatures = {{
    {{0xFF, 0xFE}, 2, "utf16le"},
    {{0xFE, 0xFF}, 2, "utf16be"},
    {{'P', 'K', 0x03, 0x04}, 4, "zip"},
    {{0x1F, 0x8B}, 2, "gzip"},
    {{any, 0, any, 0}, 4, "bare16"},  // UTF-16 without a mark: every other byte a NUL
    {{0, any, 0, any}, 4, "bare16"},
}};

bool matches(const Signature& signature, std::string_view start) {
    for (size_t i = 0; i < std::min(start.size(), signature.size); ++i) {
        const int byte = static_cast<unsigned char>(start[i]);
        if (signature.bytes[i] == any ? byte == 0 : byte != signature.bytes[i]) return false;
    }
    return true;
}

}  // namespace

bool Tokenizer::check_first_bytes(std::string_view bytes, bool at_end) {
    if (first_bytes_checked_) return true;
    if (signature_.size() < 4) signature_.append(bytes.substr(0, 4 - signature_.size()));
    const std::string_view start = signature_;
    // Judged as soon as the bytes so far match a signature whole or can begin none.
    const Signature* found = nullptr;
    for (const Signature& signature : signatures) {
        if (!matches(signature, start)) continue;
        if (start.size() < signature.size && !at_end) return false;
        if (start.size() >= signature.size && !found) found = &signature;
    }
    first_bytes_checked_ = true;
    if (!found) return true;
    const std::string_view kind = found->kind;
    const std::string& file = table_.source;
    if (kind == "utf16le" || kind == "utf16be") {
        throw DataError(file + ": the file is UTF-16 " + (kind == "utf16le" ? "little" : "big") +
                        "-endian text (a spreadsheet's \"Unicode text\"), not UTF-8; save it as \"CSV UTF-8\", or "
                        "convert it, e.g. iconv -f UTF-16 -t UTF-8 < FILE > FILE.csv");
    }
    if (kind == "zip") {
        throw DataError(file +
                        ": not a text table: the file is a zip archive (an .xlsx workbook is one); save the sheet "
                        "as CSV (comma delimited) and read that file");
    }
    if (kind == "gzip") {
        throw DataError(file +
                        ": not a text table: the file is gzip-compressed (an .rds or .RData file is one); write "
                        "the data as CSV (in R, write.csv), or decompress it first (gunzip)");
    }
    throw DataError(file +
                    ": the file is UTF-16 text without a byte order mark, not UTF-8; convert it, e.g. "
                    "iconv -f UTF-16LE -t UTF-8 < FILE > FILE.csv (UTF-16BE if the NUL bytes come first)");
}

bool Tokenizer::skip_leading_lines(bool at_end) {
    size_t at = pending_.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
    while (lines_skipped_ < options_.skip_lines) {
        const size_t end = pending_.find_first_of("\r\n", at);
        if (end == std::string::npos) {
            if (!at_end) return false;
            at = pending_.size();
            break;
        }
        if (pending_[end] == '\r' && end + 1 == pending_.size() && !at_end) return false;  // CR LF or a lone CR
        at = end + (pending_[end] == '\r' && end + 1 < pending_.size() && pending_[end + 1] == '\n' ? 2 : 1);
        ++lines_skipped_;
        ++line_;
    }
    pending_.erase(0, at);
    return true;
}

void Tokenizer::feed(std::string_view bytes) {
    // Nothing is read until the first bytes are judged, so that a file is refused by what it
    // is however its bytes arrive.
    if (!check_first_bytes(bytes, false)) {
        pending_.append(bytes);
        return;
    }
    if (!started_) {
        pending_.append(bytes);
        if (lines_skipped_ < options_.skip_lines && !skip_leading_lines(false)) return;
        // The first bytes may be the start of a byte order mark, which is not yet known.
        if (pending_.size() < byte_order_mark.size() && byte_order_mark.starts_with(pending_)) return;
        std::string_view header;
        if (!find_header_line_on(without_bom(pending_), header)) return;
        start(header);
        const std::string pending = std::move(pending_);
        pending_.clear();
        process(without_bom(pending));
        return;
    }
    process(bytes);
}

bool Tokenizer::find_header_line_on(std::string_view text, std::string_view& header) {
    // The bytes grow from feed to feed; each is looked at once, where the last look ended.
    size_t i = header_scanned_;
    if (header_start_ == std::string_view::npos) {
        while (i < text.size() && (is_blank(text[i]) || is_line_end(text[i]))) ++i;
        header_scanned_ = i;
        if (i == text.size()) return false;
        header_start_ = i;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') header_quoted_ = !header_quoted_;
        if (!header_quoted_ && is_line_end(c)) {
            header = text.substr(header_start_, i - header_start_);
            return true;
        }
    }
    header_scanned_ = i;
    if (i - header_start_ > longest_header_line) throw header_too_long(text.substr(0, header_start_));
    return false;
}

DataError Tokenizer::header_too_long(std::string_view before_header) const {
    return DataError(where(1 + count_line_ends(before_header)) + "the header line is longer than " +
                     std::to_string(longest_header_line >> 20) +
                     " MiB; the first line that is not blank names the columns, and ends in a line end");
}

void Tokenizer::finish() {
    check_first_bytes({}, true);
    if (!started_) {
        if (lines_skipped_ < options_.skip_lines) skip_leading_lines(true);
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
    if (probing_) settle_columns(false);  // no data row: the header is all there is
    // The columns grew by doubling; give back what they do not use.
    for (auto& column : table_.columns) {
        column.text.shrink_to_fit();
        column.ends.shrink_to_fit();
    }
    table_.line.shrink_to_fit();
}

void Tokenizer::resume_at_line(uint64_t line) {
    // The middle of the file: its first bytes were the header's, which a header shorter than
    // the bytes the check waits for still holds back.
    if (!first_bytes_checked_) {
        first_bytes_checked_ = true;
        if (!started_) feed({});
    }
    line_ = line;
    last_cr_ = false;
}

std::string_view Tokenizer::without_bom(std::string_view bytes) {
    if (bytes.substr(0, byte_order_mark.size()) == byte_order_mark) bytes.remove_prefix(byte_order_mark.size());
    return bytes;
}

void Tokenizer::start(std::string_view header) {
    if (header.size() > longest_header_line) {
        throw header_too_long(
            std::string_view(pending_).substr(0, static_cast<size_t>(header.data() - pending_.data())));
    }
    started_ = true;
    header_text_ = std::string(header);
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

void Tokenizer::process(std::string_view bytes) {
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
                if (raw_.size() < raw_limit) raw_.append(p + i, std::min(j - i, raw_limit - raw_.size()));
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

size_t Tokenizer::take_line(const char* p, size_t n) {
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
    if (!blank_line) emit_record(fields, std::string_view(p, static_cast<size_t>(q - p)));
    return taken;
}

bool Tokenizer::take_quoted(const char*& q, const char* end, std::string_view& text) {
    const char* close = q + 1;
    while (close < end && *close != '"' && !is_line_end(*close)) ++close;
    // The byte after the closing quote must be here too, to tell a doubled quote.
    if (close + 1 >= end || *close != '"' || close[1] == '"') return false;
    text = std::string_view(q + 1, static_cast<size_t>(close - q - 1));
    q = close + 1;
    return true;
}

void Tokenizer::keep_field(size_t index, std::string_view text) {
    if (index < keep_.size() && keep_[index] >= 0) views_[static_cast<size_t>(keep_[index])] = text;
}

bool Tokenizer::split_delimited_line(const char*& q, const char* end, size_t& fields, bool& content) {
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

bool Tokenizer::split_blank_line(const char*& q, const char* end, size_t& fields) {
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

void Tokenizer::consume(char c) {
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
    if (!line_end && raw_.size() < raw_limit) raw_.push_back(c);
    const bool separator = blanks_ ? is_blank(c) : c == separator_;
    switch (state_) {
        case State::start:
            consume_at_field_start(c, line_end, separator);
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
            consume_after_quote(c, line_end, separator);
            break;
    }
    if (line_end) ++line_;
}

void Tokenizer::consume_at_field_start(char c, bool line_end, bool separator) {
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
}

void Tokenizer::consume_after_quote(char c, bool line_end, bool separator) {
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
        throw DataError(where(line_) + "a quoted field is followed by '" + printable(std::string_view(&c, 1)) +
                        "' before the next separator (" + std::string(separator_name(table_.separator)) +
                        "); a quote inside a quoted field is written twice");
    }
}

void Tokenizer::open_field() {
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

void Tokenizer::append(char c) {
    open_field();
    if (destination_) destination_->push_back(c);
}

void Tokenizer::end_field() {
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

void Tokenizer::end_record() {
    const bool blank_line = field_index_ == 0 || (field_index_ == 1 && !content_);
    if (blank_line) {
        // A line with nothing on it: skipped.
        if (field_index_ == 1 && in_header_) table_.header.clear();
    } else if (in_header_) {
        end_header();
    } else {
        emit_record(field_index_, raw_);
    }
    raw_.clear();
    for (auto& field : fields_) field.clear();
    field_index_ = 0;
    content_ = false;
    at_record_start_ = true;
}

void Tokenizer::emit_record(size_t fields, std::string_view line) {
    if (probing_) end_probe(fields);
    if (fields != keep_.size()) throw field_count_error(fields, line);
    if (record_line_ > std::numeric_limits<uint32_t>::max()) {
        throw DataError(where(record_line_) + "the file has more than 4294967295 lines");
    }
    ++rows_emitted_;
    sink_.row(views_, static_cast<uint32_t>(record_line_));
    if (!probe_fields_.empty()) probe_fields_ = {};
}

DataError Tokenizer::field_count_error(size_t fields, std::string_view line) const {
    const size_t columns = table_.header.size();
    std::string text = where(record_line_) + std::to_string(fields) + " field" + (fields == 1 ? "" : "s") +
                       " where the header has " + std::to_string(columns) +
                       (table_.row_names ? " and each row a row name before them" : "") + " (separator " +
                       std::string(separator_name(table_.separator)) + ")";
    // Another separator is worth naming only when the header and this line both read in
    // as many fields with it, more than one.
    if (line.size() < raw_limit) {
        for (const Separator other : {Separator::comma, Separator::semicolon, Separator::tab, Separator::blanks}) {
            if (other == table_.separator) continue;
            const size_t in_header = count_fields(header_text_, other);
            const size_t in_line = count_fields(line, other);
            if (in_header > 1 && (in_line == in_header || in_line == in_header + 1)) {
                return DataError(text + "; with --sep " + std::string(separator_name(other)) + " the header has " +
                                 std::to_string(in_header) + " fields and this line " + std::to_string(in_line));
            }
        }
    }
    return DataError(text + "; the line reads " + quoted(line));
}

void Tokenizer::end_probe(size_t fields) {
    // The row's fields stay where they are until the row is handed on: the vectors move,
    // their strings do not.
    const std::vector<std::string_view> probe = std::move(views_);
    probe_fields_ = std::move(fields_);
    const size_t columns = table_.header.size();
    const bool row_names = columns > 0 && fields == columns + 1;
    settle_columns(row_names);
    for (size_t c = 0; c < columns; ++c) {
        const size_t at = c + (row_names ? 1 : 0);
        if (header_keep_[c] >= 0 && at < probe.size()) views_[static_cast<size_t>(header_keep_[c])] = probe[at];
    }
}

void Tokenizer::settle_columns(bool row_names) {
    probing_ = false;
    table_.row_names = row_names;
    keep_ = header_keep_;
    if (row_names) keep_.insert(keep_.begin(), -1);
    fields_.assign(table_.columns.size(), std::string());
    views_.assign(table_.columns.size(), std::string_view());
    sink_.header_read(table_);
}

void Tokenizer::end_header() {
    in_header_ = false;
    table_.header_line = static_cast<uint32_t>(std::min<uint64_t>(record_line_, std::numeric_limits<uint32_t>::max()));
    header_keep_.assign(table_.header.size(), -1);
    for (const auto& name : options_.columns) {
        if (table_.column(name)) continue;  // asked for twice
        size_t found = table_.header.size();
        for (size_t i = 0; i < table_.header.size(); ++i) {
            if (table_.header[i] != name) continue;
            if (found != table_.header.size()) {
                throw DataError(where(record_line_) + "the header names column " + quoted(name) + " twice (columns " +
                                std::to_string(found + 1) + " and " + std::to_string(i + 1) + ")");
            }
            found = i;
        }
        if (found == table_.header.size()) continue;
        header_keep_[found] = static_cast<int>(table_.columns.size());
        table_.columns.push_back(TextColumn{name, {}, {}});
    }
    if (options_.row_names) {
        settle_columns(*options_.row_names);
        return;
    }
    // Until the first data row shows whether the rows have row names, each field of a row
    // of the header's fields and one more has a place.
    probing_ = true;
    const size_t places = table_.header.size() + 1;
    keep_.resize(places);
    for (size_t i = 0; i < places; ++i) keep_[i] = static_cast<int>(i);
    fields_.assign(places, std::string());
    views_.assign(places, std::string_view());
}

}  // namespace sptrend::cli
