// Reads a delimited text file with a header row into the columns a run asks for, as the
// raw text of each field, with the line each row starts on for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sptrend::cli {

// How the fields of a line are separated. `detect` chooses from the header line.
enum class Separator { detect, comma, semicolon, tab, blanks };

// The decimal mark of the numbers of a file. `detect` reads a decimal point, and a decimal
// comma in a file separated by semicolons (the layout of R's write.csv2 and of spreadsheets
// where the comma is the decimal mark).
enum class DecimalMark { detect, point, comma };

// The name of a separator as the messages and options write it ("comma", "blanks", ...).
std::string_view separator_name(Separator separator);

// The fields of one column, stored end to end in one string: no string per field.
struct TextColumn {
    std::string name;
    std::string text;            // the fields' characters, quotes removed, one after the other
    std::vector<uint32_t> ends;  // field r ends at ends[r] in text and starts where field r - 1 ends

    size_t size() const { return ends.size(); }
    // The text of the field of row `row` (0-based).
    std::string_view field(size_t row) const {
        const size_t start = row == 0 ? 0 : ends[row - 1];
        return std::string_view(text).substr(start, ends[row] - start);
    }
};

// The columns read from one file. Only requested columns that the header names are kept;
// every other column is read past and never stored.
struct Table {
    std::string source;                      // the file's name in messages ("-" reads as standard input)
    Separator separator = Separator::comma;  // the separator used (never `detect`)
    std::vector<std::string> header;         // every column name, in file order
    std::vector<TextColumn> columns;         // the requested columns found, in the order requested
    uint32_t header_line = 1;                // the line the header stands on
    // Each data row starts with a field the header does not name, its row name, which is
    // read past: the layout R's write.table writes by default, found when the first data
    // row has one field more than the header.
    bool row_names = false;
    std::vector<uint32_t> line;  // the line (1-based) each data row starts on

    size_t rows() const { return line.size(); }
    // The kept column of that name, or nullptr when it was not requested or is not in the header.
    const TextColumn* column(std::string_view name) const;
};

struct ReadOptions {
    Separator separator = Separator::detect;
    std::vector<std::string> columns;     // the names to keep; a name the header lacks is skipped
    size_t block_size = size_t{1} << 20;  // the bytes asked for per read of a descriptor or stream
    // Whether the rows start with a row name; unset, the first data row tells. A reading
    // that starts in the middle of the file is told what the file's first row showed.
    std::optional<bool> row_names;
    // Lines read past before the header is looked for (a title line above the header).
    size_t skip_lines = 0;
};

// Receives a file's rows one at a time as they are read, in place of a table that stores them.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Called once, before the first data row (or at the end of a file without one): `table`
    // holds the source, separator, header, header line, whether the rows have row names and
    // the kept columns' names (no fields yet).
    virtual void header_read(const Table& table) = 0;
    // One data row: fields[k] is the field of table.columns[k], valid only during the call;
    // `line` is the line the row starts on.
    virtual void row(std::span<const std::string_view> fields, uint32_t line) = 0;
};

// Reads the table from a file descriptor (read to its end, not closed). `source` names the
// file in messages. Throws DataError for a read failure or a malformed file.
Table read_table(int fd, std::string_view source, const ReadOptions& options);
// The same from a stream.
Table read_table(std::istream& in, std::string_view source, const ReadOptions& options);
// The same from bytes in memory.
Table read_table_text(std::string_view bytes, std::string_view source, const ReadOptions& options);

// Reads the file as read_table does, with the same checks and messages, but hands each data
// row to `sink` instead of storing it: the table returned has no fields and no row lines.
Table stream_table(int fd, std::string_view source, const ReadOptions& options, RowSink& sink);
// The same from bytes in memory.
Table stream_table_text(std::string_view bytes, std::string_view source, const ReadOptions& options, RowSink& sink);

// Reads `bytes` as stream_table_text does, but its data lines in `sinks.size()` ranges of
// whole lines, side by side on the threads of the calling oneTBB arena: each sink hears of
// the header, then gets the rows of its range, in order and with their line numbers.
// Returns false when this may not be the reading of a single pass: a range that does not
// start at the start of a row (a quoted field holds the line end before it), a header
// line that the tokenizer ends elsewhere, or a range that meets a malformed line or an
// empty file, or a window after the first whose options do not say whether the rows have
// row names. The sinks are then of no use, and the caller reads the bytes in one pass,
// which finds the rows or the fault and its message.
//
// The bytes may also be a window of a longer file: the header's bytes (through its line
// end) followed by whole data lines from the middle of the file, `skipped_lines` lines
// after the header's; without `at_end` the window's last line must end a row, as the
// ranges before it must, and the file goes on after it.
//
// Before any range is read, `plan` (when given) hears the most rows each range can hold:
// its line ends, and one more for the last range of the file, whose last line may have none.
using RangePlan = std::function<void(std::span<const uint64_t> most_rows)>;
bool stream_table_in_ranges(std::string_view bytes, std::string_view source, const ReadOptions& options,
                            std::span<RowSink* const> sinks, uint64_t skipped_lines = 0, bool at_end = true,
                            const RangePlan& plan = {});

// The bytes from the start of a file through the line end of its header line (the first
// line that is not blank, with any byte order mark and blank lines before it); 0 when
// `bytes` holds no complete header line.
size_t header_end(std::string_view bytes);

// The line ends in `bytes` as the reader counts lines: a CR LF pair is one, a lone CR or LF
// one each. (A LF at the start of `bytes` is not taken as the end of a CR LF.)
uint64_t count_line_ends(std::string_view bytes);

}  // namespace sptrend::cli
