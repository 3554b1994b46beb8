// lib.disk: CSV files: the streaming reader and the rows and records of a
// whole file.
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/disk.h"
#include "lib/disk/internal.h"
#include "lib/platform/fs.h"
#include "lib/utf8.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

namespace {

using detail::ChunkedInput;
using detail::decode_error_text;

}  // namespace

std::optional<CsvLineEnd> csv_line_end(const std::optional<std::string>& newline) {
    if (!newline) return CsvLineEnd::Translated;
    if (newline->empty()) return CsvLineEnd::Universal;
    if (*newline == "\n") return CsvLineEnd::Lf;
    if (*newline == "\r") return CsvLineEnd::Cr;
    if (*newline == "\r\n") return CsvLineEnd::CrLf;
    return std::nullopt;
}

struct CsvReader::Impl : ChunkedInput {
    using LineEnd = CsvLineEnd;
    enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted, EatCrNl };
    // After the last character of a line; no code point (nor what
    // utf8::decode gives for an invalid byte).
    static constexpr char32_t kEol = 0xFFFFFFFE;

    CsvDialect dialect;
    // Lines are decoded one by one: nothing decodes them as strict UTF-8.
    CsvReader::LineDecoder decode;

    std::string line;  // the current source line
    std::int64_t line_num = 0;

    State state = State::StartRecord;
    std::string field;
    std::int64_t field_len = 0;  // in characters
    CsvRow fields;

    static Failure csv_failure(std::string text) { return {Failure::Kind::Csv, std::move(text)}; }
    static Failure os_failure(fs::SysError e) {
        return {e.is_value_error() ? Failure::Kind::Other : Failure::Kind::Os, e.text()};
    }

    // The end of the line that starts at pos (one past its line end), or
    // npos when the buffer holds no complete line yet; scan is where to go on
    // looking.
    std::size_t line_end_at(std::size_t& scan) const {
        for (std::size_t i = scan; i < buf.size(); ++i) {
            char c = buf[i];
            switch (dialect.line_end) {
                case LineEnd::Lf:
                    if (c == '\n') return i + 1;
                    break;
                case LineEnd::Cr:
                    if (c == '\r') return i + 1;
                    break;
                case LineEnd::CrLf:
                    if (c == '\r') {
                        if (i + 1 >= buf.size()) {
                            if (eof) break;  // a final lone CR ends nothing
                            scan = i;
                            return std::string::npos;
                        }
                        if (buf[i + 1] == '\n') return i + 2;
                    }
                    break;
                case LineEnd::Universal:
                case LineEnd::Translated:
                    if (c == '\n') return i + 1;
                    if (c == '\r') {
                        if (i + 1 >= buf.size()) {
                            scan = i;
                            return eof ? i + 1 : std::string::npos;
                        }
                        return buf[i + 1] == '\n' ? i + 2 : i + 1;
                    }
                    break;
            }
        }
        scan = buf.size();
        return std::string::npos;
    }

    // The next source line into line (strictly decoded, its line end
    // translated where asked); false at the end of the input.
    std::expected<bool, Failure> next_line() {
        std::size_t scan = pos;
        std::size_t end;
        for (;;) {
            end = line_end_at(scan);
            if (end != std::string::npos) break;
            if (eof) break;
            std::size_t rel = scan - pos;
            auto more = fill();
            if (!more) return std::unexpected(os_failure(more.error()));
            scan = pos + rel;
        }
        if (end == std::string::npos) {
            if (pos >= buf.size()) return false;
            end = buf.size();
        }
        if (decode) {
            auto decoded = decode(std::string_view(buf).substr(pos, end - pos));
            if (!decoded) return std::unexpected(Failure{Failure::Kind::Other, std::move(decoded.error())});
            line = std::move(*decoded);
        } else {
            // Strict UTF-8 (line ends are ASCII, so no sequence spans two lines).
            const std::string_view text(buf.data(), end);
            for (std::size_t i = pos; i < end;) {
                if (static_cast<unsigned char>(text[i]) < 0x80) {
                    ++i;
                    continue;
                }
                utf8::Strict d = utf8::decode_strict(text, i);
                if (d.fault != utf8::Fault::None)
                    return std::unexpected(
                        Failure{Failure::Kind::Other, decode_error_text(d.fault, text[i], offset + i)});
                i += d.len;
            }
            line.assign(buf, pos, end - pos);
        }
        pos = end;
        if (dialect.line_end == LineEnd::Translated) {
            if (line.ends_with("\r\n")) {
                line.resize(line.size() - 2);
                line += '\n';
            } else if (line.ends_with('\r')) {
                line.back() = '\n';
            }
        }
        return true;
    }

    // Adds one character, as written in the line.
    std::optional<Failure> add_char(std::string_view raw) {
        if (dialect.field_limit && field_len >= *dialect.field_limit)
            return csv_failure("field larger than field limit (" + std::to_string(*dialect.field_limit) + ")");
        field.append(raw);
        ++field_len;
        return std::nullopt;
    }

    void save_field() {
        fields.push_back(std::move(field));
        field.clear();
        field_len = 0;
    }

    // One character c of a line (raw: as written), or kEol after its last
    // one.
    std::optional<Failure> process(char32_t c, std::string_view raw) {
        const bool nl = c == '\n' || c == '\r';
        switch (state) {
            case State::StartRecord:
                if (c == kEol) return std::nullopt;  // an empty line: a row without fields
                if (nl) {
                    state = State::EatCrNl;
                    return std::nullopt;
                }
                state = State::StartField;
                [[fallthrough]];
            case State::StartField:
                if (nl || c == kEol) {
                    save_field();
                    state = c == kEol ? State::StartRecord : State::EatCrNl;
                } else if (c == dialect.quotechar) {
                    state = State::InQuoted;
                } else if (c == dialect.delimiter) {
                    save_field();
                } else {
                    state = State::InField;
                    return add_char(raw);
                }
                return std::nullopt;
            case State::InField:
                if (nl || c == kEol) {
                    save_field();
                    state = c == kEol ? State::StartRecord : State::EatCrNl;
                } else if (c == dialect.delimiter) {
                    save_field();
                    state = State::StartField;
                } else {
                    return add_char(raw);
                }
                return std::nullopt;
            case State::InQuoted:
                if (c == kEol) return std::nullopt;  // the field goes on in the next line
                if (c == dialect.quotechar) {
                    state = State::QuoteInQuoted;
                    return std::nullopt;
                }
                return add_char(raw);
            case State::QuoteInQuoted:
                if (c == dialect.quotechar) {  // a doubled quote character
                    state = State::InQuoted;
                    return add_char(raw);
                }
                if (c == dialect.delimiter) {
                    save_field();
                    state = State::StartField;
                } else if (nl || c == kEol) {
                    save_field();
                    state = c == kEol ? State::StartRecord : State::EatCrNl;
                } else {
                    state = State::InField;  // text after the closing quote joins the field
                    return add_char(raw);
                }
                return std::nullopt;
            case State::EatCrNl:
                if (nl) return std::nullopt;
                if (c == kEol) {
                    state = State::StartRecord;
                    return std::nullopt;
                }
                return csv_failure(dialect.newline_hint ? "new-line character seen in unquoted field - do you need "
                                                          "to open the file with newline=''?"
                                                        : "new-line character seen in unquoted field");
        }
        return std::nullopt;
    }

    std::expected<std::optional<CsvRow>, Failure> next() {
        fields.clear();
        field.clear();
        field_len = 0;
        state = State::StartRecord;
        for (;;) {
            auto got = next_line();
            if (!got) return std::unexpected(got.error());
            if (!*got) {
                if (field_len != 0 || state == State::InQuoted) {
                    if (dialect.unclosed_quote_fails) return std::unexpected(csv_failure("unexpected end of data"));
                    save_field();  // the end of the input ends the quoted field
                    return std::optional<CsvRow>(std::move(fields));
                }
                return std::optional<CsvRow>();
            }
            ++line_num;
            const std::string_view l(line);
            for (std::size_t i = 0; i < l.size();) {
                char32_t c;
                std::size_t len = 1;
                if (static_cast<unsigned char>(l[i]) < 0x80) {
                    c = static_cast<unsigned char>(l[i]);
                } else {
                    utf8::Decoded d = utf8::decode(l, i);
                    c = d.cp;
                    len = d.len;
                }
                if (auto f = process(c, l.substr(i, len))) return std::unexpected(*f);
                i += len;
            }
            if (auto f = process(kEol, {})) return std::unexpected(*f);
            if (state == State::StartRecord) return std::optional<CsvRow>(std::move(fields));
        }
    }
};

CsvReader::CsvReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CsvReader::CsvReader(CsvReader&&) noexcept = default;
CsvReader& CsvReader::operator=(CsvReader&&) noexcept = default;
CsvReader::~CsvReader() = default;

std::expected<CsvReader, CsvReader::Failure> CsvReader::open(const std::string& filename, const CsvOptions& opts) {
    auto impl = std::make_unique<Impl>();
    auto line_end = csv_line_end(opts.newline);
    if (!line_end) return std::unexpected(Failure{Failure::Kind::Other, "illegal newline value: " + *opts.newline});
    impl->dialect.line_end = *line_end;
    if (fs::SysResult<void> o = impl->file.open(filename, false); !o)
        return std::unexpected(Impl::os_failure(o.error()));
    auto one_char = [](const std::string& s, const char* name, char32_t& out) -> std::optional<Failure> {
        if (utf8::length(s) != 1 || !utf8::is_valid(s))
            return Failure{Failure::Kind::Other, std::string("\"") + name + "\" must be a 1-character string"};
        out = utf8::decode(s, 0).cp;
        return std::nullopt;
    };
    if (auto f = one_char(opts.delimiter, "delimiter", impl->dialect.delimiter)) return std::unexpected(*f);
    if (auto f = one_char(opts.quotechar, "quotechar", impl->dialect.quotechar)) return std::unexpected(*f);
    return CsvReader(std::move(impl));
}

std::expected<CsvReader, CsvReader::Failure> CsvReader::open(const std::string& filename, const CsvDialect& dialect,
                                                             LineDecoder decode) {
    auto impl = std::make_unique<Impl>();
    impl->dialect = dialect;
    impl->decode = std::move(decode);
    if (fs::SysResult<void> o = impl->file.open(filename, false); !o)
        return std::unexpected(Impl::os_failure(o.error()));
    return CsvReader(std::move(impl));
}

std::expected<std::optional<CsvRow>, CsvReader::Failure> CsvReader::next() { return impl_->next(); }

std::int64_t CsvReader::line_num() const { return impl_->line_num; }

namespace {

std::string csv_message(const CsvReader::Failure& f, const std::string& filename, const std::string& line) {
    switch (f.kind) {
        case CsvReader::Failure::Kind::Csv:
            return "CSV error in file " + filename + ", line " + line + ": " + f.text;
        case CsvReader::Failure::Kind::Os:
            return "I/O error \"" + f.text + "\" while opening or reading " + filename;
        case CsvReader::Failure::Kind::Other:
            break;
    }
    return "Unknown error opening or reading " + filename + ": " + f.text;
}

bool blank_row(const CsvRow& row) {
    for (const std::string& v : row)
        if (!utf8::strip(v).empty()) return false;
    return true;
}

// A value that is missing ("None") or a list of surplus values is never
// blank.
bool blank_record(const CsvRecord& rec) {
    if (rec.rest) return false;
    for (const auto& [name, v] : rec.fields)
        if (!v || !utf8::strip(*v).empty()) return false;
    return true;
}

}  // namespace

Result<std::vector<CsvRow>> read_csv(const std::string& filename, const CsvOptions& opts) {
    auto reader = CsvReader::open(filename, opts);
    if (!reader) return fail(csv_message(reader.error(), filename, "unknown"));
    std::vector<CsvRow> rows;
    for (;;) {
        auto row = reader->next();
        if (!row) return fail(csv_message(row.error(), filename, std::to_string(reader->line_num())));
        if (!*row) break;
        if (opts.skip_empty_rows && blank_row(**row)) continue;
        rows.push_back(std::move(**row));
    }
    return rows;
}

Result<std::vector<CsvRecord>> read_csv_dict(const std::string& filename, const CsvOptions& opts) {
    auto reader = CsvReader::open(filename, opts);
    if (!reader) return fail(csv_message(reader.error(), filename, "unknown"));
    // The line count as of the last row handed out (rows without fields
    // that are passed over do not move it).
    std::int64_t line = 0;
    auto failed = [&](const CsvReader::Failure& f) { return fail(csv_message(f, filename, std::to_string(line))); };
    std::vector<CsvRecord> records;
    auto header = reader->next();
    if (!header) return failed(header.error());
    line = reader->line_num();
    if (!*header) return records;
    const CsvRow names = std::move(**header);
    for (;;) {
        auto row = reader->next();
        if (!row) return failed(row.error());
        line = reader->line_num();
        while (*row && (*row)->empty()) {
            row = reader->next();
            if (!row) return failed(row.error());
        }
        if (!*row) break;
        CsvRow& values = **row;
        CsvRecord rec;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i < values.size())
                rec.fields.insert_or_assign(names[i], values[i]);
            else
                rec.fields.insert_or_assign(names[i], std::nullopt);
        }
        if (values.size() > names.size())
            rec.rest.emplace(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(names.size())),
                             std::make_move_iterator(values.end()));
        if (opts.skip_empty_rows && blank_record(rec)) continue;
        records.push_back(std::move(rec));
    }
    return records;
}

}  // namespace lib::disk
