#include "cli/table_reader.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>

#include "cli/data_error.h"
#include "cli/table_tokenizer.h"
#include "io/file_io.h"

namespace sptrend::cli {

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

// Hears whether the rows have row names, which the tokenizer tells with the header.
class RowNamesProbe : public RowSink {
public:
    void header_read(const Table& table) override { row_names = table.row_names; }
    void row(std::span<const std::string_view>, uint32_t) override {}
    std::optional<bool> row_names;
};

// Whether the rows of `bytes`, the header's `head` bytes and data lines after them, have
// row names, as their first data row shows (none at all: no); nothing when a fault comes
// first, or the bytes end before that row does and more follow them.
std::optional<bool> first_row_has_name(std::string_view bytes, size_t head, std::string_view source,
                                       const ReadOptions& options, bool at_end) {
    try {
        Table table;
        RowNamesProbe probe;
        Tokenizer tokenizer(source, options, table, probe);
        tokenizer.feed(bytes.substr(0, head));
        for (size_t at = head; !probe.row_names && at < bytes.size();) {
            const size_t lf = bytes.find('\n', at);
            const size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
            tokenizer.feed(bytes.substr(at, end - at));
            at = end;
        }
        if (!probe.row_names && at_end) tokenizer.finish();
        return probe.row_names;
    } catch (const DataError&) {
        return std::nullopt;
    }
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
    // Each range is read as the file's first row showed it, with row names or without; a
    // window in the middle of the file must be told which.
    ReadOptions ranged = options;
    if (!ranged.row_names) {
        if (skipped_lines > 0) return false;
        ranged.row_names = first_row_has_name(bytes, data_start, source, options, at_end);
        if (!ranged.row_names) return false;
    }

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
            Tokenizer tokenizer(source, ranged, table, *sinks[k]);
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
