// lib.db_sqlite: identifiers quoted and read back, index names, the column
// names of a definition, the texts of the pruning statements.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"
#include "lib/platform/crypto.h"
#include "lib/txt.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib::db_sqlite {

namespace detail {

// Doubling each embedded double quote keeps the result one SQL identifier: a"b becomes "a""b". An
// empty name gives just the two quotes. unquote_ident undoes it.
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A plain split at commas that knows nothing of quotes or parentheses; a column definition goes
// through get_colnames instead. " a, ,b" gives a and b.
std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        // Without a further comma the count is npos, which substr cuts to the rest of the list.
        std::string item = utf8::strip(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!item.empty()) out.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

namespace {

// The 0 for a character that opens no quote lets callers use the result as a condition. Only the
// bracket closes with a character other than itself.
char closing_quote_of(char c) {
    switch (c) {
        case '"':
            return '"';
        case '\'':
            return '\'';
        case '`':
            return '`';
        case '[':
            return ']';
        default:
            return 0;
    }
}

}  // namespace

std::string quote_ident_list(std::string_view column_list) {
    std::vector<std::string> quoted;
    for (const std::string& name : split_names(column_list)) quoted.push_back(quote_ident(name));
    return utf8::join(quoted, ",");
}

// Expects `part` to begin with its opening quote, which is skipped unchecked. Reading ends at the
// closing quote, so a type after the name is dropped: "a""b" TEXT gives a"b. If the quote is not
// closed, the name runs to the end.
std::string unquote_ident(std::string_view part, char closing_quote) {
    if (part.empty()) return {};
    // Only a quote that opens and closes with the same character can be escaped by doubling. In a
    // bracketed name the first ] ends it.
    bool doubling = part[0] == closing_quote;
    std::string name;
    for (std::size_t i = 1; i < part.size(); ++i) {
        char c = part[i];
        if (c != closing_quote) {
            name.push_back(c);
        } else if (doubling && i + 1 < part.size() && part[i + 1] == closing_quote) {
            name.push_back(c);
            ++i;
        } else {
            break;
        }
    }
    return name;
}

std::vector<std::string> table_columns(DbConnection& conn, std::string_view table) {
    for (const char* pragma : {"table_xinfo", "table_info"}) {
        // execute raises ProgrammingError on a closed connection; the check turns that case into
        // an empty list.
        if (!conn.is_open()) continue;
        std::string sql = std::string("PRAGMA ") + pragma + "(" + quote_ident(table) + ");";
        auto r = execute(conn, sql, Params::none(), true);
        if (!r || r->rows.empty()) continue;
        std::vector<std::string> names;
        for (const auto& row : r->rows) names.push_back(row.size() > 1 ? sql_text_form(row[1]) : std::string());
        return names;
    }
    return {};
}

std::string filter_str(std::string_view s, std::string_view charclass) {
    if (charclass == "a-zA-Z0-9_") {
        // The default class is ASCII: a byte filter, which also drops bytes
        // that are no UTF-8.
        std::string out;
        for (char c : s)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
                out.push_back(c);
        return out;
    }
    // The class is put between the brackets unescaped, so ranges such as a-z work, and a ] or a
    // backslash in it has its regex meaning.
    return Regex::compile("[^" + std::string(charclass) + "]").sub("", s);
}

std::string sha1sum(std::string_view s) { return utf8::hex(platform::crypto::sha1(txt::to_bytes(s).data)); }

// The name depends only on the table, the columns in their order and the unique flag, so the same
// index gets the same name on every run. Changing how the key is built renames every index, and
// those already in a database file would no longer match.
std::string index_name(std::string_view table, const std::vector<std::string>& columns, bool unique) {
    std::string key(table);
    // The NUL keeps the parts apart: table "ab" with column "c" and table "a" with column "bc"
    // would otherwise give the same key.
    key.push_back('\0');
    key += utf8::join(columns, ",");
    key.push_back('\0');
    key += unique ? "1" : "0";
    return "idx_" + sha1sum(key);
}

// Keeps the :_max rows with the highest rowid. SQLite takes OFFSET only after a LIMIT, and -1
// means no limit. With rowids 1 to 5 and :_max 2, the offset skips 5 and 4, and 3, 2 and 1 are
// deleted.
std::string cut_statement(std::string_view table) {
    std::string qt = quote_ident(table);
    return "\n"
           "        DELETE FROM " +
           qt +
           "\n"
           "        WHERE rowid IN (\n"
           "            SELECT rowid FROM " +
           qt +
           "\n"
           "            ORDER BY rowid DESC\n"
           "            LIMIT -1 OFFSET :_max\n"
           "        );\n"
           "    ";
}

// Deletes a row once at least :_max rows of the same sensor are newer. The rowid breaks ties: with
// timestamps 10, 20, 20 and :_max 1, the later of the two 20s has no newer row and stays, the
// other has one and the 10 has two. The table needs a timestamp column.
std::string cut_per_sensor_statement(std::string_view table, std::string_view sensorcol) {
    std::string qt = quote_ident(table);
    std::string qc = quote_ident(sensorcol);
    return "\n"
           "        DELETE FROM " +
           qt +
           "\n"
           "        WHERE rowid IN (\n"
           "            SELECT a.rowid FROM " +
           qt +
           " a\n"
           "            WHERE (\n"
           "                SELECT COUNT(*) FROM " +
           qt +
           " b\n"
           "                WHERE b." +
           qc + " = a." + qc +
           "\n"
           "                  AND (\n"
           "                    b.timestamp > a.timestamp\n"
           "                    OR (b.timestamp = a.timestamp AND b.rowid > a.rowid)\n"
           "                  )\n"
           "            ) >= :_max\n"
           "        );\n"
           "    ";
}

}  // namespace detail

// Cuts the definition at its top-level commas, then takes the first word or quoted name of each
// piece. id INTEGER, "a,b" TEXT, CHECK (x IN (1,2)) gives the names id and a,b.
std::vector<std::string> get_colnames(std::string_view col_definition) {
    std::vector<std::string> pieces;
    std::string current;
    int depth = 0;
    char closing = 0;
    for (char c : col_definition) {
        if (closing) {
            current.push_back(c);
            // A doubled quote closes here and opens again with the next character, so it needs no
            // case of its own.
            if (c == closing) closing = 0;
        } else if (char q = detail::closing_quote_of(c)) {
            current.push_back(c);
            closing = q;
        } else if (c == '(') {
            current.push_back(c);
            ++depth;
        } else if (c == ')') {
            current.push_back(c);
            --depth;
        } else if (c == ',' && depth == 0) {
            pieces.push_back(std::move(current));
            // A moved-from string has no specified content; clear makes it empty for the next
            // piece.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last piece has no comma after it. For an empty definition this adds an empty piece,
    // which the loop below skips.
    pieces.push_back(std::move(current));

    static constexpr std::array<std::string_view, 5> kConstraintWords{"CHECK", "CONSTRAINT", "FOREIGN", "PRIMARY",
                                                                      "UNIQUE"};
    std::vector<std::string> names;
    for (const std::string& raw : pieces) {
        std::string piece = utf8::strip(raw);
        if (piece.empty()) continue;
        // A quoted name is taken before the constraint words are looked at, so a column named
        // "check" in quotes is kept.
        if (char q = detail::closing_quote_of(piece[0])) {
            names.push_back(detail::unquote_ident(piece, q));
            continue;
        }
        std::size_t end = 0;
        while (end < piece.size()) {
            utf8::Decoded d = utf8::decode(piece, end);
            if (utf8::is_space(d.cp)) break;
            end += d.len;
        }
        std::string word = piece.substr(0, end);
        std::string upper = unicode::upper(word);
        bool constraint = false;
        // The whole word must match, in either case: unique_id remains a column.
        for (std::string_view k : kConstraintWords) constraint = constraint || upper == k;
        if (!constraint) names.push_back(std::move(word));
    }
    return names;
}

}  // namespace lib::db_sqlite
