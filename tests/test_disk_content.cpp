// Fingerprints, content search, CSV and environment files, and directory
// walks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/disk.h"
#include "lib/utf8.h"
#include "tests/support/temp_tree.h"

namespace disk = lib::disk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

namespace {

using Tree = testsupport::TempTree;

// The digest of data straight from OpenSSL, for comparison.
std::string ref_digest(const char* name, const std::string& data) {
    // EVP_MAX_MD_SIZE is OpenSSL's upper bound for a digest, so the buffer fits whichever
    // algorithm is named; n later receives the length really written.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The fetch hands over a reference that this function owns and gives back with EVP_MD_free
    // once the digest is taken.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    // EXPECT_NE records a failure but runs on, and the ASSERT forms cannot be used in a function
    // that returns a value, so the null case needs its own way out.
    if (!md) return "";
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
    // The digest bytes are already in out, so the algorithm object can go before the hex text is
    // built.
    EVP_MD_free(md);
    return lib::utf8::hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

// Bytes of every value, so that a slice taken at the wrong offset shows.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    // Multiplying by 7, which shares no factor with 256, goes through all byte values; the i / 251
    // term keeps the sequence from repeating every 256 bytes. Byte 0 is 0, while byte 256 is (1792
    // + 1) & 0xFF = 1. Bytes 65536 apart differ as well, so a slice that is off by a whole chunk
    // gives another digest.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

}  // namespace

// ---- get_fingerprint ------------------------------------------------------------

using Fingerprint = Tree;

// The sign of length picks the side: positive hashes that many bytes from the start, negative that
// many from the end, and 0 the whole file. No algorithm is passed, so comparing with sha256 also
// pins the default.
TEST_F(Fingerprint, HeadTailAndWholeFile) {
    const std::string big = pattern_bytes(10000);
    const std::string huge = pattern_bytes(3 * 65536 + 123);  // several chunks
    file("small", big.substr(0, 100));
    file("big", big);
    file("huge", huge);
    file("empty", "");
    struct Case {
        const char* name;
        std::int64_t length;
        // The exact bytes expected to be hashed; both the digest and the count are worked out from
        // them.
        std::string hashed;
    };
    // The magnitude of this value does not fit in a signed 64-bit integer, so simply negating it
    // would overflow. The 100-byte file must still be hashed whole.
    const std::int64_t most_negative = std::numeric_limits<std::int64_t>::min();
    // Slices of "big" are easy to check by hand: length -4096 of 10000 bytes starts at 10000 -
    // 4096 = 5904. The 70000-byte slices of "huge" are longer than 65536, so they cover a bounded
    // slice that is larger than one chunk.
    const Case cases[] = {
        // A file shorter than the slice is hashed whole, from either side.
        {"small", 256, big.substr(0, 100)},
        {"small", -4096, big.substr(0, 100)},
        {"small", 0, big.substr(0, 100)},
        {"small", most_negative, big.substr(0, 100)},
        {"small", std::numeric_limits<std::int64_t>::max(), big.substr(0, 100)},
        {"big", -4096, big.substr(5904)},
        {"big", 4096, big.substr(0, 4096)},
        {"big", 1, big.substr(0, 1)},
        {"big", -1, big.substr(9999)},
        {"big", 0, big},
        {"huge", 0, huge},
        {"huge", -70000, huge.substr(huge.size() - 70000)},
        {"huge", 70000, huge.substr(0, 70000)},
        {"empty", 256, ""},
        {"empty", -256, ""},
        {"empty", 0, ""},
    };
    for (const Case& c : cases) {
        auto r = disk::get_fingerprint(p(c.name), {.length = c.length});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->digest, ref_digest("sha256", c.hashed)) << c.name << " " << c.length;
        // The count is the number of bytes hashed, not the size of the file: 4096 for "big" with
        // length -4096, but 100 for "small" with the same length.
        EXPECT_EQ(r->count, static_cast<std::int64_t>(c.hashed.size())) << c.name << " " << c.length;
    }
    // A written-out digest checks the empty file without going through ref_digest.
    EXPECT_EQ(disk::get_fingerprint(p("empty"))->digest,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The digests are written out here, so the expected values do not come from the same library
// lookup as the results. "SHA256" and "sha256" must give the same digest, as the case of the name
// does not matter.
TEST_F(Fingerprint, AlgorithmsByName) {
    file("abc", "abc");
    struct Case {
        const char* algorithm;
        std::string digest;
    };
    const Case cases[] = {
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "8"
         "0e2a9ac94fa54ca49f"},
        {"sha3-256", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    };
    for (const Case& c : cases) {
        auto r = disk::get_fingerprint(p("abc"), {.algorithm = c.algorithm});
        ASSERT_TRUE(r) << c.algorithm << ": " << r.error();
        EXPECT_EQ(r->digest, c.digest) << c.algorithm;
        // With no length given, all three bytes of the file are hashed.
        EXPECT_EQ(r->count, 3);
    }
}

TEST_F(Fingerprint, Failures) {
    // The name is refused before the file is looked at.
    auto r = disk::get_fingerprint(p("missing"), {.algorithm = "no-such-digest"});
    ASSERT_FALSE(r);
    // Only the beginning of the message is fixed; the wording after "unsupported" is left open.
    EXPECT_THAT(r.error(), ::testing::StartsWith("Unsupported hash algorithm \"no-such-digest\": unsupported"));
    // Extendable-output digests have no length of their own.
    file("abc", "abc");
    EXPECT_EQ(disk::get_fingerprint(p("abc"), {.algorithm = "shake128"}).error(),
              "Unsupported hash algorithm \"shake128\": an extendable-output digest has no fixed length");
    // The s suffix keeps the null byte and the "x" after it. A plain literal would be cut at the
    // null and arrive as the valid name "sha256". The expected message needs the suffix for the
    // same reason.
    EXPECT_EQ(disk::get_fingerprint(p("abc"), {.algorithm = "sha256\0x"s}).error(),
              "Unsupported hash algorithm \"sha256\0x\": embedded null byte"s);
    EXPECT_THAT(disk::get_fingerprint(p("abc"), {.algorithm = ""}).error(),
                ::testing::StartsWith("Unsupported hash algorithm \"\": "));

    EXPECT_EQ(disk::get_fingerprint(p("missing")).error(),
              "I/O error \"No such file or directory\" while opening or reading " + p("missing"));
    // A head slice, a tail slice and the whole file are tried in turn, since a directory must give
    // the same error whichever way the reading is done.
    for (std::int64_t length : {256, -256, 0})
        EXPECT_EQ(disk::get_fingerprint(root, {.length = length}).error(),
                  "I/O error \"Is a directory\" while opening or reading " + root);
    // A path with a null byte is reported in the "Unknown error" form, as there is no system error
    // text to quote.
    EXPECT_EQ(disk::get_fingerprint(p("a\0b"s)).error(),
              "Unknown error opening or reading " + p("a\0b"s) + ": embedded null byte");
}

// ---- grep_file ----------------------------------------------------------------------

using GrepFile = Tree;

// The whole file is searched as one text, and the results must stay distinct: an empty string for
// no match, nullopt for a match in which group 1 took no part, and an exception for a pattern that
// is malformed or lacks the needed group.
TEST_F(GrepFile, FirstCaptureOfTheFirstMatch) {
    file("v.txt", "name: tool\r\nversion = 2.4.1\nversion = 9.9\n");
    // The dereference takes the value out of the outer result, so this helper is for the readable
    // file only; what remains is the optional capture.
    auto got = [&](const std::string& pattern) { return *disk::grep_file(p("v.txt"), pattern); };
    EXPECT_EQ(got(R"(version = (\d+\.\d+\.\d+))"), "2.4.1");
    // The text ends in "9.9" and a line feed, and "$" also matches just before a final line feed.
    // After "2.4.1" more text follows, so that earlier line is passed over.
    EXPECT_EQ(got(R"(version = ([\d.]+)$)"), "9.9");  // not multi-line: "$" ends the text
    EXPECT_EQ(got("tool\n(version)"), "version");     // CR LF read as LF
    EXPECT_EQ(got("nothing (here)"), "");
    EXPECT_EQ(got("(x)?name"), std::nullopt);  // group 1 took no part
    EXPECT_EQ(got("tool.(version)"), "");      // "." does not match a line feed
    EXPECT_EQ(got("(?s)tool.(version)"), "version");
    EXPECT_EQ(got("(VERSION)"), "");  // case-sensitive
    EXPECT_EQ(got("no group"), "");   // no match: no group needed
    // This pattern does match, so a group 1 is now asked for and there is none; the pattern above
    // it also has no group but never gets that far.
    EXPECT_THROW(got("name"), lib::IndexError);
    // Errors in the pattern are thrown, whereas errors in reading the file come back in the
    // result.
    EXPECT_THROW(got("(unclosed"), lib::ValueError);

    EXPECT_EQ(disk::grep_file(p("missing"), "(x)").error(),
              "I/O error \"No such file or directory\" while opening or reading " + p("missing"));
    // "version = 1" takes up bytes 0 to 10, which puts the invalid byte at position 11 in the
    // message.
    file("bad.txt", "version = 1\xFF");
    EXPECT_EQ(disk::grep_file(p("bad.txt"), "(x)").error(),
              "Unknown error opening or reading " + p("bad.txt") +
                  ": 'utf-8' codec can't decode byte 0xff in position 11: invalid start byte");
}

// ---- read_csv ----------------------------------------------------------------------

using ReadCsv = Tree;

// Each case is a file's content, the options and the rows wanted. The newline option decides what
// a quoted line break becomes: by default it stays as written, and with nullopt both CR LF and a
// lone CR turn into LF.
TEST_F(ReadCsv, Rows) {
    struct Case {
        std::string content;
        disk::CsvOptions opts;
        std::vector<Strings> want;
    };
    // The UTF-8 byte order mark is not stripped: the case that uses it expects it at the front of
    // the first field.
    const std::string bom = "\xEF\xBB\xBF";
    // The case with \xC2\xA7 and \xC2\xA4 shows that a delimiter or quote counts as one character
    // even when it takes two bytes. Its literal is split before "b" because a \x escape swallows
    // every hex digit that follows it.
    const Case cases[] = {
        {"a,b\n1,2\n", {}, {{"a", "b"}, {"1", "2"}}},
        {"a,b\r\n1,2", {}, {{"a", "b"}, {"1", "2"}}},
        {"a\rb\r", {}, {{"a"}, {"b"}}},
        // Delimiter, doubled quote and line break inside a quoted field.
        {"\"x,\"\"y\"\"\nz\",2\n", {}, {{"x,\"y\"\nz", "2"}}},
        // Line breaks inside a quoted field stay as written, or are translated.
        {"\"a\r\nb\rc\",d\r\n", {}, {{"a\r\nb\rc", "d"}}},
        {"\"a\r\nb\rc\",d\r\n", {.newline = std::nullopt}, {{"a\nb\nc", "d"}}},
        {"\"a\r\nb\",c\r\n", {.newline = "\r\n"}, {{"a\r\nb", "c"}}},
        {"\"a\nb\",c\n", {.newline = "\n"}, {{"a\nb", "c"}}},
        {"a,b\r", {.newline = "\r\n"}, {{"a", "b"}}},
        // Empty lines are rows without fields.
        {"a\n\n\r\nb\n", {}, {{"a"}, {}, {}, {"b"}}},
        {"a\n\n , \t\nb\n", {.skip_empty_rows = true}, {{"a"}, {"b"}}},
        {"", {}, {}},
        // Text after the closing quote joins the field; a quote inside an
        // unquoted field is an ordinary character; white space belongs to the
        // field.
        {"\"ab\"cd,e\n", {}, {{"abcd", "e"}}},
        {"ab\"c\",d\n", {}, {{"ab\"c\"", "d"}}},
        {" a , \"b\" \n", {}, {{" a ", " \"b\" "}}},
        {"\"\"\n\"\"\"\"\n", {}, {{""}, {"\""}}},
        {"a,\n,\n", {}, {{"a", ""}, {"", ""}}},
        // The end of the file inside a quoted field ends the field.
        {"a,\"bc\nd", {}, {{"a", "bc\nd"}}},
        {"'a;b';'it''s'\n", {.delimiter = ";", .quotechar = "'"}, {{"a;b", "it's"}}},
        {"a\xC2\xA7"
         "b\n\xC2\xA4x\xC2\xA7y\xC2\xA4\xC2\xA7z\n",
         {.delimiter = "\xC2\xA7", .quotechar = "\xC2\xA4"},
         {{"a", "b"}, {"x\xC2\xA7y", "z"}}},
        {bom + "a,b\n", {}, {{bom + "a", "b"}}},
        {"a\0b,c\n"s, {}, {{"a\0b"s, "c"}}},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A fresh file name per case keeps the contents of one case from reaching the next.
        std::string f = file("c" + std::to_string(i++) + ".csv", c.content);
        auto r = disk::read_csv(f, c.opts);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.want) << "content: " << c.content;
    }
}

TEST_F(ReadCsv, Failures) {
    // Exactly as long as the limit allows: this field alone is accepted, and one more character is
    // refused.
    const std::string limit(disk::CSV_FIELD_LIMIT, 'x');
    // Each call writes f.csv anew and returns either "ok" or the error text, so successes and
    // failures can be compared in the same way.
    auto message = [&](const std::string& content, const disk::CsvOptions& opts = {}) {
        std::string f = file("f.csv", content);
        auto r = disk::read_csv(f, opts);
        return r ? "ok" : r.error();
    };
    // The line in the message counts lines of the file, not rows, which matters once a quoted
    // field spans several lines.
    auto csv_error = [&](int line, const std::string& text) {
        return "CSV error in file " + p("f.csv") + ", line " + std::to_string(line) + ": " + text;
    };
    const std::string too_large = "field larger than field limit (131072)";
    EXPECT_EQ(message("a\n" + limit + "\n"), "ok");
    EXPECT_EQ(message("a\nb\n" + limit + "y\n"), csv_error(3, too_large));
    // Every line of a multi-line field counts; the quoted field counts too.
    EXPECT_EQ(message("\"a\nb\nc\",1\n\"" + limit + "\n\"\n"), csv_error(4, too_large));
    EXPECT_EQ(message("\"a\nb\nc\",1\n\"" + limit.substr(1) + "\n\"\n"), "ok");
    // With "\n" as the only line end, "a\rb\n" reaches the parser as a single line, so the CR
    // turns up in the middle of an unquoted field.
    EXPECT_EQ(
        message("a\rb\n", {.newline = "\n"}),
        csv_error(1, "new-line character seen in unquoted field - do you need to open the file with newline=''?"));
    EXPECT_EQ(
        message("ok\na\nb\r\n", {.newline = "\r"}),
        csv_error(1, "new-line character seen in unquoted field - do you need to open the file with newline=''?"));

    const std::string unknown = "Unknown error opening or reading " + p("f.csv") + ": ";
    // Positions count bytes from the start of the file, not of the line: "a" and the line feed are
    // 0 and 1. The byte after 0xC3 is a line feed, which cannot continue a character.
    EXPECT_EQ(message("a\n\xC3\n"),
              unknown + "'utf-8' codec can't decode byte 0xc3 in position 2: invalid continuation byte");
    // Here the file stops within a three-byte character, which has a message of its own.
    EXPECT_EQ(message("a\n\xE2\x82"),
              unknown + "'utf-8' codec can't decode byte 0xe2 in position 2: unexpected end of data");
    EXPECT_EQ(message("a", {.delimiter = ";;"}), unknown + "\"delimiter\" must be a 1-character string");
    EXPECT_EQ(message("a", {.delimiter = ""}), unknown + "\"delimiter\" must be a 1-character string");
    // A single byte is not enough: 0xFF is not a character in UTF-8, so it fails the same check as
    // a string of the wrong length.
    EXPECT_EQ(message("a", {.quotechar = "\xFF"}), unknown + "\"quotechar\" must be a 1-character string");
    EXPECT_EQ(message("a", {.newline = "x"}), unknown + "illegal newline value: x");
    // The line-end setting is refused before the file is opened.
    EXPECT_EQ(disk::read_csv(p("missing"), {.newline = "\n\n"}).error(),
              "Unknown error opening or reading " + p("missing") + ": illegal newline value: \n\n");
    EXPECT_EQ(disk::read_csv(p("missing")).error(),
              "I/O error \"No such file or directory\" while opening or reading " + p("missing"));
    EXPECT_EQ(disk::read_csv(root).error(), "I/O error \"Is a directory\" while opening or reading " + root);
}

TEST_F(ReadCsv, LongInputAcrossReadChunks) {
    // Rows, quoted line breaks and a CR LF split over the reader's 64 KiB
    // reads come out as in a short file.
    std::string content;
    std::vector<Strings> want;
    for (int i = 0; i < 20000; ++i) {
        std::string n = std::to_string(i);
        // Every row holds a quoted CR LF and ends in another one, so it spans two lines. The
        // number grows from one to five digits, which shifts where rows fall relative to the
        // reads; the file comes to about 350 KB, several reads' worth.
        content += n + ",\"q" + n + "\r\nx\"\r\n";
        want.push_back({n, "q" + n + "\r\nx"});
    }
    std::string f = file("long.csv", content);
    auto r = disk::read_csv(f);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, want);

    auto reader = disk::CsvReader::open(f);
    ASSERT_TRUE(reader);
    int rows = 0;
    // The loop condition tests for an error and the inner optional for the end of the file. An
    // error would end the loop early, and the row count checked after the loop would then fall
    // short.
    while (auto row = reader->next()) {
        ASSERT_TRUE(row.has_value());
        if (!*row) break;
        ++rows;
        // The quoted line break counts as a line too, so after the first row the number is 2,
        // after the second 4.
        EXPECT_EQ(reader->line_num(), 2 * rows);
    }
    EXPECT_EQ(rows, 20000);
}

// The first row supplies the field names and later rows become records: named values in fields,
// and anything beyond the names in rest.
TEST_F(ReadCsv, MappingForm) {
    using Fields = lib::OrderedMap<std::string, std::optional<std::string>>;
    // EXPECT_TRUE is used because a lambda that returns a value cannot contain an ASSERT; on
    // failure the error is recorded and an empty list goes back.
    auto records = [&](const std::string& content, const disk::CsvOptions& opts = {}) {
        std::string f = file("m.csv", content);
        auto r = disk::read_csv_dict(f, opts);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<disk::CsvRecord>{};
    };
    EXPECT_EQ(records("a,b\n1,2\n"), (std::vector<disk::CsvRecord>{{Fields{{"a", "1"}, {"b", "2"}}, std::nullopt}}));
    // Missing values are nothing, surplus ones have no name, rows without
    // fields are passed over.
    auto r = records("a,b\n\n1\n1,2,3,\n");
    // Three rows follow the names, but the empty one yields no record, which leaves "1" and
    // "1,2,3,".
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].fields, (Fields{{"a", "1"}, {"b", std::nullopt}}));
    EXPECT_FALSE(r[0].rest);
    EXPECT_EQ(r[1].fields, (Fields{{"a", "1"}, {"b", "2"}}));
    // The trailing comma opens a fourth field, so the surplus is "3" and an empty string.
    EXPECT_EQ(r[1].rest, (Strings{"3", ""}));
    // A name seen twice keeps its first place and the later value.
    r = records("k,v,k\n1,2,3\n");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].fields.begin()->first, "k");
    // The first and third columns are both "k", so 3 replaces 1.
    EXPECT_EQ(r[0].fields, (Fields{{"k", "3"}, {"v", "2"}}));
    // Blank rows go with skip_empty_rows; a missing or surplus value is never
    // blank.
    r = records("a,b\n,\n  ,\t\n\n,,\n1\n", {.skip_empty_rows = true});
    // The rows ",", "  ,\t" and the empty line are dropped. ",," stays because it has a third,
    // surplus value, and "1" stays because its value for "b" is missing.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].rest, (Strings{""}));
    EXPECT_EQ(r[1].fields, (Fields{{"a", "1"}, {"b", std::nullopt}}));
    // Without the option, a row of two empty strings is an ordinary record.
    EXPECT_EQ(records("a,b\n,\n").size(), 1u);
    EXPECT_TRUE(records("").empty());
    EXPECT_TRUE(records("a,b\n").empty());

    // A reader error names the line count as of the last row read.
    const std::string limit(disk::CSV_FIELD_LIMIT + 1, 'x');
    std::string f = file("e.csv", "a,b\n1,2\n" + limit + "\n");
    EXPECT_EQ(disk::read_csv_dict(f).error(),
              "CSV error in file " + f + ", line 2: field larger than field limit (131072)");
    // Here the row of names itself is too long, so no row has been read and the count is still 0.
    f = file("h.csv", limit + "\n");
    EXPECT_EQ(disk::read_csv_dict(f).error(),
              "CSV error in file " + f + ", line 0: field larger than field limit (131072)");
    EXPECT_EQ(disk::read_csv_dict(p("missing")).error(),
              "I/O error \"No such file or directory\" while opening or reading " + p("missing"));
}

// ---- read_env ----------------------------------------------------------------------

using ReadEnv = Tree;

// Lines without "=" are skipped, and the rest are split at the first "=", so "URL=a=b" gives
// "a=b". A later assignment replaces the value but keeps the key's first place, which is why
// APP_NAME leads the list with "gamma".
TEST_F(ReadEnv, Assignments) {
    std::string f = file("app.env",
                         "export APP_NAME=\"alpha\"\n"
                         "# a comment\n"
                         "APP_MODE='beta'\r\n"
                         "[ -r /etc/app ] && . /etc/app\n"
                         "export APP_MODE\n"
                         "\n"
                         "  NOTE = \"word\" # a note  \r"
                         "=value\n"
                         "URL=a=b\n"
                         "export\tTABBED=1\n"
                         "MIXED=\"'\"x'\"\n"
                         "EMPTY=\n"
                         "QUOTES=\"\"\n"
                         "APP_NAME=gamma\n"
                         "  #  indented comment\n"
                         "ÜBER=größe");
    auto r = disk::read_env(f);
    ASSERT_TRUE(r) << r.error();
    Strings keys, values;
    // Keys and values are gathered into separate lists so that the order of the entries is checked
    // as well.
    for (const auto& [k, v] : *r) {
        keys.push_back(k);
        values.push_back(v);
    }
    // The prefix is dropped only when "export" is followed by a space; with a tab it stays in the
    // key. "=value" is kept under an empty key.
    EXPECT_EQ(keys, (Strings{"APP_NAME", "APP_MODE", "NOTE", "", "URL", "export\tTABBED", "MIXED", "EMPTY", "QUOTES",
                             "\xC3\x9c"
                             "BER"}));
    // Quotes of both kinds are stripped from the two ends only, however many there are: MIXED
    // comes down to x. In NOTE the opening quote goes, but the one before " # a note" is inside
    // the value and stays, as does the text after "#".
    EXPECT_EQ(values, (Strings{"gamma", "beta", "word\" # a note", "value", "a=b", "1", "x", "", "",
                               "gr\xC3\xB6\xC3\x9f"
                               "e"}));

    std::string g = file("colon.env", "A: 1\nB=2\n");
    // The delimiter may be longer than one character. "B=2" does not contain ": " and is skipped
    // like any line without an assignment.
    auto c = disk::read_env(g, {.delimiter = ": "});
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (disk::EnvMap{{"A", "1"}}));
}

TEST_F(ReadEnv, Failures) {
    std::string f = file("a.env", "A=1\n");
    EXPECT_EQ(disk::read_env(f, {.delimiter = ""}).error(),
              "Unknown error opening or reading " + f + ": empty separator");
    EXPECT_EQ(disk::read_env(p("missing")).error(),
              "I/O error \"No such file or directory\" while opening or reading " + p("missing"));
    // The first line takes four bytes and "B=" two more, so the invalid byte is at position 6.
    std::string bad = file("bad.env", "A=1\nB=\xFF\n");
    EXPECT_EQ(disk::read_env(bad).error(),
              "Unknown error opening or reading " + bad +
                  ": 'utf-8' codec can't decode byte 0xff in position 6: invalid start byte");
    // The guards of the confined reading.
    dir("inside");
    // The link lies inside the allowed directory while its target lies outside it, so a check of
    // the path as written would let it through; the resolved path is what counts.
    link(f, "inside/link.env");
    auto refused = disk::read_env(p("inside/link.env"), {.allowed_roots = {p("inside")}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Refusing to read \"" + p("inside/link.env") +
                                   "\": resolved path is outside the allowed roots (" + p("inside") +
                                   "); bind-mount it in if intended.");
    // The same link is readable once the allowed root also contains its target.
    EXPECT_TRUE(disk::read_env(p("inside/link.env"), {.allowed_roots = {root}}));
    // With nofollow the link itself is refused, wherever it leads. The system's own error text is
    // left open and only the end of the message is compared.
    EXPECT_THAT(disk::read_env(p("inside/link.env"), {.nofollow = true}).error(),
                HasSubstr("while opening or reading " + p("inside/link.env")));
}

// ---- walk_directory ----------------------------------------------------------------

using WalkDirectory = Tree;

// A missing directory and an empty path both give an empty list, not an error.
TEST_F(WalkDirectory, FilesTopDown) {
    EXPECT_TRUE(disk::walk_directory(p("missing")).empty());
    EXPECT_TRUE(disk::walk_directory("").empty());

    file("w/x.log");
    file("w/sub/y.txt");
    EXPECT_THAT(disk::walk_directory(p("w")), ElementsAre("x.log", "sub/y.txt"));
    EXPECT_THAT(disk::walk_directory(p("w"), {.relative = false}), ElementsAre(p("w/x.log"), p("w/sub/y.txt")));
    // A trailing slash on the walked path must not show up as a double slash in the results.
    EXPECT_THAT(disk::walk_directory(p("w/"), {.relative = false}), ElementsAre(p("w/x.log"), p("w/sub/y.txt")));

    // A directory's files come before those of its subdirectories, and a
    // subtree is finished before the next one begins.
    file("t/f0");
    file("t/a/f1");
    file("t/a/b/f2");
    file("t/a/b/c/f3");
    file("t/a/g1");
    file("t/h0");
    Strings got = disk::walk_directory(p("t"));
    // The size has to be right before the slices and indexes below are taken, or they would reach
    // past the end.
    ASSERT_EQ(got.size(), 6u);
    // The order of files within one directory is not promised, so each pair is compared without
    // regard to order, while its place in the list is fixed.
    EXPECT_THAT(Strings(got.begin(), got.begin() + 2), UnorderedElementsAre("f0", "h0"));
    EXPECT_THAT(Strings(got.begin() + 2, got.begin() + 4), UnorderedElementsAre("a/f1", "a/g1"));
    EXPECT_EQ(got[4], "a/b/f2");
    EXPECT_EQ(got[5], "a/b/c/f3");
}

TEST_F(WalkDirectory, LinksAndSpecialFiles) {
    file("w/real/inner.txt");
    file("outside/secret.txt");
    link(p("outside"), "w/dirlink");
    link(p("outside/secret.txt"), "w/filelink");
    link(p("nowhere"), "w/dangling");
    ASSERT_EQ(::mkfifo(p("w/fifo").c_str(), 0600), 0);
    // "dirlink" is missing from the list: a link to a directory is neither listed nor entered.
    // Links to files, dangling links and the FIFO are listed like ordinary files.
    EXPECT_THAT(disk::walk_directory(p("w")), UnorderedElementsAre("filelink", "dangling", "fifo", "real/inner.txt"));
    // A link as the walked path itself is listed through.
    EXPECT_THAT(disk::walk_directory(p("w/dirlink")), ElementsAre("secret.txt"));
}

TEST_F(WalkDirectory, PatternsMatchAtTheStartOfTheFullPath) {
    file("w/app.log");
    file("w/Temp-1/a.LOG");
    file("w/keep/b.txt");
    file("w/keep/my-temp-file");
    // Matching ignores case by default, so this pattern drops "my-temp-file" along with
    // "Temp-1/a.LOG".
    EXPECT_THAT(disk::walk_directory(p("w"), {.exclude_pattern = ".*Temp-.*", .relative = false}),
                UnorderedElementsAre(p("w/app.log"), p("w/keep/b.txt")));
    // The pattern must match from the first character of the full path, so one that starts with
    // the extension finds nothing; the leading ".*" in the next check makes up for that, even
    // though the results are relative.
    EXPECT_TRUE(disk::walk_directory(p("w"), {.include_pattern = R"(\.log$)"}).empty());
    EXPECT_THAT(disk::walk_directory(p("w"), {.include_pattern = R"(.*\.log$)"}),
                UnorderedElementsAre("app.log", "Temp-1/a.LOG"));
    // "(?-i)" turns case sensitivity back on, so the exclusion drops only "my-temp-file";
    // "Temp-1/a.LOG" falls out because the include pattern does not match it. When both patterns
    // are given, a file has to pass both.
    EXPECT_THAT(disk::walk_directory(p("w"), {.exclude_pattern = "(?-i).*temp", .include_pattern = ".*/keep/"}),
                ElementsAre("keep/b.txt"));
    // Not anchored at the end: a pattern for the directory keeps all below it.
    EXPECT_THAT(disk::walk_directory(p("w"), {.include_pattern = root + "/w/keep"}),
                UnorderedElementsAre("keep/b.txt", "keep/my-temp-file"));
    EXPECT_THROW(disk::walk_directory(p("w"), {.include_pattern = "(unclosed"}), lib::ValueError);
    // The pattern is checked even when there is no directory to walk, so a malformed one throws
    // here instead of giving the usual empty list.
    EXPECT_THROW(disk::walk_directory(p("missing"), {.exclude_pattern = "[z-a]"}), lib::ValueError);
}
