// Loading the command line's sample from a file or from bytes in memory: in one pass, or,
// on several threads, a window of the file at a time with the lines of each window read in
// ranges side by side, the ranges' builders joined at the end.
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "analysis/analysis.h"
#include "cli/cli_sample.h"
#include "cli/data_error.h"
#include "cli/sample_builder.h"
#include "cli/table_tokenizer.h"
#include "io/file_io.h"
#include "numeric/large_arrays.h"

namespace sptrend::cli {

std::vector<std::string> sample_columns(const SampleOptions& options) {
    std::vector<std::string> columns = {options.time_column, options.status_column, options.group_column};
    columns.insert(columns.end(), options.strata_columns.begin(), options.strata_columns.end());
    return columns;
}

namespace {

// Prepares the sample row by row as the reader hands the rows over, so that no field is
// stored. The reader's own checks cover the whole file before any check of a value: a
// value's error is held, the rows after it are not read, and it is thrown once the reader
// is through, as prepare_sample over the whole table would throw it.
class SampleSink : public RowSink {
public:
    SampleSink(const SampleOptions& options, size_t bytes) : builder_(options), bytes_(bytes) {}

    void header_read(const Table& table) override {
        row_names_ = table.row_names;
        try {
            builder_.begin(table);
        } catch (const DataError&) {
            error_ = std::current_exception();
            return;
        }
        // Room for as many rows as the file can hold, each row being its kept fields and
        // a line end at least, with a byte for each separator; the room is virtual memory
        // until rows fill it, so the rows are never moved while they grow.
        if (bytes_ > 0) builder_.reserve(bytes_ / (table.columns.size() + table.header.size()) + 1);
    }

    void row(std::span<const std::string_view> fields, uint32_t line) override {
        if (error_) return;
        try {
            builder_.add_row(fields, line);
        } catch (const DataError&) {
            error_ = std::current_exception();
        }
    }

    PreparedSample finish(bool parallel) {
        if (error_) std::rethrow_exception(error_);
        return builder_.finish(parallel);
    }

    // A value of the rows met an error (held until finish).
    bool failed() const { return error_ != nullptr; }
    // The rows have row names, as the reader found.
    bool row_names() const { return row_names_; }
    SampleBuilder& builder() { return builder_; }

private:
    SampleBuilder builder_;
    size_t bytes_;  // the file's size, 0 when it is not known
    bool row_names_ = false;
    std::exception_ptr error_;
};

ReadOptions sample_read_options(Separator separator, const SampleOptions& options) {
    ReadOptions read_options;
    read_options.separator = separator;
    read_options.columns = sample_columns(options);
    read_options.skip_lines = options.skip_lines;
    return read_options;
}

// The threads of the arena: as asked, within what the process may use.
int usable_threads(const LoadThreads& threads) { return thread_count(threads.threads); }

// The ranges of lines `bytes` bytes of a file are read in, 1 for a single pass: several per
// thread, so that neither a range of longer lines nor a thread held up (a pool thread's first
// ranges wait while the system maps its memory) holds up the rest.
size_t range_count(size_t bytes, const LoadThreads& threads) {
    const auto usable = static_cast<size_t>(usable_threads(threads));
    if (threads.threads < 2 || usable < 2) return 1;
    return std::clamp<size_t>(bytes / std::max<size_t>(threads.range_bytes, 1), 1, 8 * usable);
}

// A sample read in ranges of lines side by side on the calling arena's threads, from one
// or more windows of the file in turn; each range has its own builder, which puts its rows
// in its room of arrays that all share, and the builders are joined in the file's order at
// the end.
class RangedLoad {
public:
    // `expected_bytes`: the size of the file, which sets the room first made for its rows.
    RangedLoad(std::string_view source, Separator separator, const SampleOptions& options, size_t expected_bytes)
        : source_(source),
          options_(options),
          read_options_(sample_read_options(separator, options)),
          expected_bytes_(expected_bytes) {}

    // Reads a window (the header's bytes, then whole lines `skipped_lines` lines after the
    // header's) in `ranges` ranges; false when the ranges do not serve or a row holds an
    // error, which are for a single pass over the file to report.
    bool read_window(std::string_view window, size_t ranges, uint64_t skipped_lines, bool at_end) {
        const size_t first = sinks_.size();
        std::vector<RowSink*> row_sinks;
        for (size_t k = 0; k < ranges; ++k) {
            sinks_.push_back(std::make_unique<SampleSink>(options_, 0));
            row_sinks.push_back(sinks_.back().get());
        }
        const RangePlan plan = [&](std::span<const uint64_t> most_rows) { make_room(window.size(), most_rows, first); };
        if (!stream_table_in_ranges(window, source_, read_options_, row_sinks, skipped_lines, at_end, plan)) {
            return false;
        }
        // The windows after the first read the rows as the file's first row showed them.
        read_options_.row_names = sinks_[first]->row_names();
        return std::none_of(sinks_.begin() + static_cast<ptrdiff_t>(first), sinks_.end(),
                            [](const auto& sink) { return sink->failed(); });
    }

    // The sample of every window read, or nothing when it would hold an error.
    std::optional<PreparedSample> finish() {
        std::vector<SampleBuilder*> later;
        for (size_t k = 1; k < sinks_.size(); ++k) later.push_back(&sinks_[k]->builder());
        if (!sinks_.front()->builder().join(later, rows_)) return {};
        sinks_.resize(1);
        try {
            return sinks_.front()->finish(true);
        } catch (const DataError&) {
            return {};
        }
    }

private:
    // Room for the rows of a window's ranges, `most_rows` each, after the rows of the windows
    // before; the ranges' sinks from `first_sink` on are given theirs. The arrays are first
    // reserved for the whole file at this window's rows per byte (the memory is only
    // reserved until rows are put there), so that a later window rarely moves the rows.
    void make_room(size_t window_bytes, std::span<const uint64_t> most_rows, size_t first_sink) {
        size_t room = 0;
        for (uint64_t rows : most_rows) room += static_cast<size_t>(rows);
        const size_t old = rows_.times.size();
        if (old + room > rows_.times.capacity()) {
            const double per_byte = static_cast<double>(room) / static_cast<double>(std::max<size_t>(window_bytes, 1));
            const auto whole_file = static_cast<size_t>(per_byte * static_cast<double>(expected_bytes_) * 1.0625);
            const size_t rows = std::max(old + room, whole_file);
            reserve_large(rows_.times, rows);
            reserve_large(rows_.spellings, rows);
            reserve_large(rows_.statuses, rows);
            if (stratified()) reserve_large(rows_.strata, rows);
        }
        // The new room's pages from the arena's threads; its elements are written as the
        // ranges put their rows there.
        touch_pages_side_by_side(rows_.times.data() + old, room * sizeof(double));
        touch_pages_side_by_side(rows_.spellings.data() + old, room * sizeof(int32_t));
        touch_pages_side_by_side(rows_.statuses.data() + old, room * sizeof(StatusClass));
        rows_.times.resize(old + room);
        rows_.spellings.resize(old + room);
        rows_.statuses.resize(old + room);
        if (stratified()) {
            touch_pages_side_by_side(rows_.strata.data() + old, room * sizeof(int32_t));
            rows_.strata.resize(old + room);
        }
        size_t at = old;
        for (size_t k = 0; k < most_rows.size(); ++k) {
            sinks_[first_sink + k]->builder().place_rows_in(rows_, {at, static_cast<size_t>(most_rows[k])});
            at += static_cast<size_t>(most_rows[k]);
        }
    }

    bool stratified() const { return !options_.strata_columns.empty(); }

    std::string source_;
    const SampleOptions& options_;
    ReadOptions read_options_;
    size_t expected_bytes_;
    std::vector<std::unique_ptr<SampleSink>> sinks_;
    SharedRows rows_;
};

// Reads from the file at `offset` into [data, data + size) until it is full or the file
// ends; returns the bytes read.
size_t read_at(int fd, std::string_view source, char* data, size_t size, off_t offset) {
    const io::ReadResult read = io::read_fully_at(fd, std::span<char>(data, size), offset);
    if (read.error != 0) throw DataError(std::string(source) + ": cannot read the file: " + std::strerror(read.error));
    return read.bytes;
}

// The bytes of a window of the file. Its room is not cleared before it is read into, so
// that the pages of each piece read are first written by the thread that reads the piece.
class WindowBytes {
public:
    std::string_view text() const { return {room_.get(), size_}; }
    size_t size() const { return size_; }

    // Reads from the file, the next byte of which is at `offset`, until the window holds
    // `size` bytes or the file ends; true at its end. A large read is split into pieces that
    // the calling arena's threads read side by side, so that the copying from the system's
    // cache and the clearing of new pages both share the threads. The bytes are those of
    // one read in a row.
    bool read_up_to(int fd, std::string_view source, size_t size, off_t& offset) {
        constexpr size_t piece = size_t{1} << 19;
        const size_t filled = size_;
        if (size <= filled) return false;
        reserve(size);
        const size_t pieces = (size - filled + piece - 1) / piece;
        std::vector<size_t> got(pieces, 0);
        tbb::parallel_for(size_t{0}, pieces, [&](size_t k) {
            const size_t at = filled + k * piece;
            const size_t length = std::min(piece, size - at);
            got[k] = read_at(fd, source, room_.get() + at, length, offset + static_cast<off_t>(at - filled));
        });
        // The bytes run to the first piece the file ended in: anything read past it (a file
        // that grew while being read) is not in the file as it was at that end.
        size_t end = filled;
        for (size_t k = 0; k < pieces; ++k) {
            end += got[k];
            if (got[k] < std::min(piece, size - (filled + k * piece))) break;
        }
        size_ = end;
        offset += static_cast<off_t>(end - filled);
        return end < size;
    }

    // Drops `count` bytes from `at` on; the bytes after them move up.
    void erase(size_t at, size_t count) {
        std::memmove(room_.get() + at, room_.get() + at + count, size_ - at - count);
        size_ -= count;
    }

private:
    void reserve(size_t capacity) {
        if (capacity <= capacity_) return;
        std::unique_ptr<char[]> room(new char[capacity]);  // left uncleared
        if (size_ > 0) std::memcpy(room.get(), room_.get(), size_);
        room_ = std::move(room);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> room_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The sample of a regular file, from `offset` on, read in windows of about
// threads.window_bytes at a time (so that a large file is never held whole), each window's
// lines in ranges side by side; nothing when the ranges do not serve, and the caller reads
// the file in one pass instead.
std::optional<PreparedSample> load_file_in_ranges(int fd, std::string_view source, Separator separator,
                                                  const SampleOptions& options, const LoadThreads& threads,
                                                  size_t file_bytes, off_t offset) {
    const size_t window = std::max(threads.window_bytes, 2 * threads.range_bytes);
    RangedLoad load(source, separator, options, file_bytes);
    WindowBytes buffer;  // the header's bytes, then those of the window
    size_t head = 0;
    // A file smaller than a window is asked for its size and one byte more, which finds its
    // end. The header is looked for in the bytes that can hold the longest header line
    // first, so that a file without line ends is not read on.
    const size_t first_window = std::min(window, file_bytes + 1);
    size_t wanted = std::min(first_window, longest_header_line + 1);
    uint64_t skipped_lines = 0;
    while (true) {
        const bool at_end = buffer.read_up_to(fd, source, wanted, offset);
        if (head == 0) {
            head = header_end(buffer.text());
            if (head == 0 && !at_end) return {};  // no header line in those bytes: the single pass says why
            if (!at_end && wanted < first_window) {
                wanted = first_window;
                continue;
            }
        }
        size_t end = buffer.size();
        if (!at_end) {
            const size_t lf = buffer.text().rfind('\n');
            if (head == 0 || lf == std::string_view::npos || lf < head) {
                wanted += window;  // a header or a line longer than the window: read on
                continue;
            }
            end = lf + 1;
        }
        if (head == 0) return {};  // no header line: the single pass says so
        const std::string_view text = buffer.text().substr(0, end);
        if (!load.read_window(text, range_count(end - head, threads), skipped_lines, at_end)) return {};
        if (at_end) break;
        skipped_lines += count_line_ends(text.substr(head));
        buffer.erase(head, end - head);  // the header stays, and the start of the next line
        wanted = head + window;
    }
    buffer = WindowBytes();  // the rows are read: the window's memory serves the sample's columns
    return load.finish();
}

// The sample of `bytes` in `ranges` ranges of lines on the calling arena's threads, or
// nothing when they do not serve.
std::optional<PreparedSample> load_text_ranges(std::string_view bytes, std::string_view source, Separator separator,
                                               const SampleOptions& options, size_t ranges) {
    RangedLoad load(source, separator, options, bytes.size());
    if (!load.read_window(bytes, ranges, 0, true)) return {};
    return load.finish();
}

// The sample of `bytes` on the calling arena's threads: in `ranges` ranges of lines when
// there are two or more and they serve, else in one pass.
PreparedSample load_on_arena(std::string_view bytes, std::string_view source, Separator separator,
                             const SampleOptions& options, size_t ranges) {
    if (ranges >= 2) {
        std::optional<PreparedSample> prepared = load_text_ranges(bytes, source, separator, options, ranges);
        if (prepared) return std::move(*prepared);
    }
    SampleSink sink(options, bytes.size());
    stream_table_text(bytes, source, sample_read_options(separator, options), sink);
    return sink.finish(true);
}

// The size of the file when it is a regular one, else 0.
size_t regular_file_bytes(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? static_cast<size_t>(status.st_size) : 0;
}

// The file's sample in ranges on an arena of its own, from `start` on.
std::optional<PreparedSample> load_ranges_on_arena(int fd, std::string_view source, Separator separator,
                                                   const SampleOptions& options, const LoadThreads& threads,
                                                   size_t bytes, off_t start) {
    tbb::task_arena arena(usable_threads(threads));
    return arena.execute([&] { return load_file_in_ranges(fd, source, separator, options, threads, bytes, start); });
}

// The largest UTF-16 file converted to UTF-8 whole before it is read.
constexpr size_t largest_utf16_file = size_t{1} << 30;

// UTF-16 code units from `bytes` (after the byte order mark) as UTF-8; an unpaired
// surrogate becomes U+FFFD, and an odd last byte is dropped.
std::string utf8_of_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size() / 2 + bytes.size() / 8);
    const auto unit = [&](size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? static_cast<uint32_t>(a | b << 8) : static_cast<uint32_t>(b | a << 8);
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                    static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

// A table that opens with a UTF-16 byte order mark (a spreadsheet's "Unicode text") as
// UTF-8; nothing for any other, which the reader reads as it is.
std::optional<std::string> utf16_text_as_utf8(std::string_view bytes) {
    const bool little = bytes.starts_with("\xFF\xFE"), big = bytes.starts_with("\xFE\xFF");
    if ((!little && !big) || bytes.size() > largest_utf16_file) return std::nullopt;
    return utf8_of_utf16(bytes.substr(2), little);
}

// A regular file from `start` on that opens with a UTF-16 byte order mark, converted to
// UTF-8 whole; nothing for any other file (a UTF-16 file it cannot convert here, from a pipe
// or too large, the reader refuses naming the encoding).
std::optional<std::string> utf16_file_as_utf8(int fd, std::string_view source, size_t bytes, off_t start) {
    if (bytes < 2 || start < 0 || bytes - static_cast<size_t>(start) > largest_utf16_file) return std::nullopt;
    char mark[2] = {};
    if (read_at(fd, source, mark, 2, start) != 2) return std::nullopt;
    if (!utf16_text_as_utf8(std::string_view(mark, 2))) return std::nullopt;
    std::string raw(bytes - static_cast<size_t>(start), '\0');
    raw.resize(read_at(fd, source, raw.data(), raw.size(), start));
    return utf16_text_as_utf8(raw);
}

}  // namespace

std::optional<PreparedSample> load_sample_in_ranges(int fd, std::string_view source, Separator separator,
                                                    const SampleOptions& options, const LoadThreads& threads) {
    const size_t bytes = regular_file_bytes(fd);
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (range_count(bytes, threads) < 2 || start < 0) return {};
    return load_ranges_on_arena(fd, source, separator, options, threads, bytes, start);
}

std::optional<PreparedSample> load_sample_text_in_ranges(std::string_view bytes, std::string_view source,
                                                         Separator separator, const SampleOptions& options,
                                                         const LoadThreads& threads) {
    const size_t ranges = range_count(bytes.size(), threads);
    if (ranges < 2) return {};
    tbb::task_arena arena(usable_threads(threads));
    return arena.execute([&] { return load_text_ranges(bytes, source, separator, options, ranges); });
}

PreparedSample load_sample(int fd, std::string_view source, Separator separator, const SampleOptions& options,
                           const LoadThreads& threads) {
    const size_t bytes = regular_file_bytes(fd);
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (const std::optional<std::string> utf8 = utf16_file_as_utf8(fd, source, bytes, start)) {
        return load_sample_text(*utf8, source, separator, options, threads);
    }
    if (range_count(bytes, threads) >= 2 && start >= 0) {
        std::optional<PreparedSample> prepared =
            load_ranges_on_arena(fd, source, separator, options, threads, bytes, start);
        if (prepared) return std::move(*prepared);
        // The single pass below reads the file again from where it started, and finds what
        // the ranges could not.
        if (::lseek(fd, start, SEEK_SET) != start) {
            throw DataError(std::string(source) + ": cannot read the file again: " + std::strerror(errno));
        }
    }
    SampleSink sink(options, bytes);
    stream_table(fd, source, sample_read_options(separator, options), sink);
    if (threads.threads < 2) return sink.finish(false);
    tbb::task_arena arena(usable_threads(threads));
    return arena.execute([&] { return sink.finish(true); });
}

PreparedSample load_sample_text(std::string_view bytes, std::string_view source, Separator separator,
                                const SampleOptions& options, const LoadThreads& threads) {
    // Converted as a file is, so that a table gives the same sample read whole or from a file.
    if (const std::optional<std::string> utf8 = utf16_text_as_utf8(bytes)) {
        return load_sample_text(*utf8, source, separator, options, threads);
    }
    const size_t ranges = range_count(bytes.size(), threads);
    if (threads.threads < 2) {
        SampleSink sink(options, bytes.size());
        stream_table_text(bytes, source, sample_read_options(separator, options), sink);
        return sink.finish(false);
    }
    tbb::task_arena arena(usable_threads(threads));
    return arena.execute([&] { return load_on_arena(bytes, source, separator, options, ranges); });
}

}  // namespace sptrend::cli
