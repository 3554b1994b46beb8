// lib.db_sqlite: the CSV import.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"
#include "lib/disk.h"
#include "lib/txt.h"
#include "lib/utf8.h"

namespace lib::db_sqlite {

namespace {

using detail::Failure;
using detail::rollback;

// The message for a failure of the system while the file is read.
std::string io_error_text(const std::string& why, const std::string& filename) {
    return "I/O error \"" + why + "\" while opening or reading " + filename;
}

}  // namespace

namespace detail {

// Checks the options before it opens the file. The flag in the failure is true only when the
// system could not open the file; import_csv passes that text on as it is and puts its own prefix
// before the others.
std::expected<disk::CsvReader, CsvReaderFailure> csv_reader(const std::string& filename, const CsvImportOptions& opts) {
    auto other = [](std::string text) { return std::unexpected(CsvReaderFailure{false, std::move(text)}); };
    auto bad = [](char32_t c) { return c == U'\n' || c == U'\r' || c == 0 || c > 0x10FFFF; };
    // A std::string can hold a NUL, but a path given to the system ends at the first one and would
    // name another file.
    if (filename.find('\0') != std::string::npos) return other("embedded null byte");
    std::string codec;
    try {
        // An encoding that is not known raises Error, which becomes a failure value here. The
        // comparison with "utf-8" below uses the returned name, not the caller's spelling.
        codec = txt::codec_name(opts.encoding);
    } catch (const Error& e) {
        return other(e.message());
    }
    if (bad(opts.delimiter)) return other("the delimiter must be a character other than a line break or NUL");
    if (bad(opts.quotechar)) return other("the quote character must be a character other than a line break or NUL");
    if (opts.delimiter == opts.quotechar) return other("the delimiter and the quote character must differ");
    auto line_end = disk::csv_line_end(opts.newline);
    if (!line_end) return other("illegal newline value: " + quoted_text(*opts.newline));
    // UTF-8 is checked by the reader itself, which names the offset of a bad
    // byte in the file; another encoding is decoded line by line.
    disk::CsvReader::LineDecoder decode;
    if (codec != "utf-8") {
        // The codec is captured by copy because the decoder moves into the reader and outlives
        // this function. Strict decoding makes a bad byte an error, handed back as a value rather
        // than thrown.
        decode = [codec](std::string_view line) -> std::expected<std::string, std::string> {
            try {
                return txt::to_text(Bytes(line), {.encoding = codec, .errors = "strict"});
            } catch (const Error& e) {
                return std::unexpected(e.message());
            }
        };
    }
    auto reader = disk::CsvReader::open(filename,
                                        {.delimiter = opts.delimiter,
                                         .quotechar = opts.quotechar,
                                         .line_end = *line_end,
                                         .field_limit = std::nullopt,
                                         .unclosed_quote_fails = true,
                                         .newline_hint = false},
                                        std::move(decode));
    if (!reader) {
        const disk::CsvReader::Failure& f = reader.error();
        if (f.kind == disk::CsvReader::Failure::Kind::Os)
            return std::unexpected(CsvReaderFailure{true, io_error_text(f.text, filename)});
        return other(f.text);
    }
    return std::move(*reader);
}

}  // namespace detail

Result<void> import_csv(DbConnection& conn, const std::string& filename, std::string_view fieldnames,
                        const CsvImportOptions& opts) {
    // The whole path is filtered, not just its last part: data/cpu-load.csv gives the table
    // datacpuloadcsv.
    const std::string table = opts.table ? *opts.table : detail::filter_str(filename);
    auto created = create_table(conn, fieldnames, {.table = table, .drop_table_first = true});
    if (!created) return created;
    // The columns come from the definition, never from the file's header; fields are matched to
    // them by position.
    const std::vector<std::string> columns = get_colnames(fieldnames);

    auto other_error = [&](std::string_view text) {
        return fail("Unknown error opening or reading " + filename + ":\n" + std::string(text));
    };
    // The chunk size is the divisor of the modulo below, so zero must not get that far.
    if (opts.chunksize < 1) return other_error("the chunk size must be at least 1, got " + number_text(opts.chunksize));
    auto reader = detail::csv_reader(filename, opts);
    if (!reader) return reader.error().io ? fail(reader.error().text) : other_error(reader.error().text);

    // Starts out true when there is no header to skip, so that the first record is then read as
    // data.
    bool header_skipped = !opts.skip_header;
    // Rows written so far, committed or not. With a chunk size of 1000 and 2500 rows written,
    // `stored` is 2000, and a rollback loses the 500 between them.
    std::int64_t inserted = 0;
    std::int64_t stored = 0;  // rows committed
    // Rows that cannot all be stored: what is not committed is rolled back,
    // so that the count in the message is what the table holds.
    auto stopped = [&](const std::string& why) {
        rollback(conn);
        return fail("Import of " + filename + " stopped at line " + number_text(reader->line_num()) + " with " +
                    number_text(stored) + " rows stored: " + why);
    };
    auto committed = [&]() -> std::optional<Unexpected> {
        if (auto c = commit(conn); !c) return stopped(c.error());
        // Moves only after the commit succeeded; otherwise the message of `stopped` would count
        // rows that its rollback has just removed.
        stored = inserted;
        return std::nullopt;
    };
    for (;;) {
        // Two layers: the outer one holds a read failure, the inner one is empty at the end of the
        // file.
        auto record = reader->next();
        if (!record) {
            const disk::CsvReader::Failure& f = record.error();
            if (f.kind == disk::CsvReader::Failure::Kind::Csv)
                return fail("CSV error in file " + filename + ", line " + number_text(reader->line_num()) + ": " +
                            f.text);
            if (f.kind == disk::CsvReader::Failure::Kind::Os) return fail(io_error_text(f.text, filename));
            return other_error(f.text);
        }
        if (!*record) break;
        const std::vector<std::string>& fields = **record;
        // Comes before the test for blank records, so a blank first record counts as the header.
        if (!header_skipped) {
            header_skipped = true;
            continue;
        }
        // Stays true for a record without fields and for one of delimiters and spaces only. Such
        // records are not inserted or counted.
        bool blank = true;
        for (const std::string& f : fields) blank = blank && utf8::strip(f).empty();
        if (blank) continue;

        Dict row;
        // Fields beyond the last column are dropped. A short record leaves its missing columns out
        // of the insert: with three columns and two fields, only the first two are named. When a
        // column name occurs twice, the later field wins.
        for (std::size_t i = 0; i < fields.size() && i < columns.size(); ++i)
            row.insert_or_assign(columns[i], Value(fields[i]));
        // With the option off, a row that fails does not cost the whole database file.
        auto written = insert(conn, row, {.table = table, .delete_db_on_operational_error = false});
        if (!written) {
            // The rows before it stay, unless the failure took them along.
            if (!detail::Access::rolled_back(conn).empty()) {
                detail::Access::rolled_back(conn).clear();
                return stopped(written.error());
            }
            // Keeps the rows written since the last full chunk. If this commit fails too, both
            // errors go into one message and the open rows are rolled back.
            if (auto c = commit(conn); !c) return stopped(written.error() + "; " + c.error());
            return fail("Import of " + filename + " failed in line " + number_text(reader->line_num()) + ": " +
                        written.error());
        }
        ++inserted;
        // Bounds how many rows one transaction holds and one failure can undo.
        if (inserted % opts.chunksize == 0)
            if (auto f = committed()) return *f;
    }
    // Commits the last, partly filled chunk: the final 500 of 2500 rows with a chunk size of 1000.
    if (auto f = committed()) return *f;
    return {};
}

}  // namespace lib::db_sqlite
