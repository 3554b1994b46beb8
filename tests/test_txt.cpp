#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/codepage.h"
#include "lib/txt.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

using lib::Bytes;
namespace lib {
// Readable values in failure messages.
inline void PrintTo(const Value& v, std::ostream* os) { *os << quoted_form(v); }
}  // namespace lib

using lib::Value;
namespace txt = lib::txt;

namespace {

Bytes B(std::string_view s) { return Bytes(s); }
std::string U(char32_t cp) { return lib::utf8::encode(cp); }

}  // namespace

// ---------------------------------------------------------------------------
// Secret masking

TEST(Masking, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // name=value fields
        {"user=alice&password=s3cret&x=1", "user=alice&password=******&x=1"},
        {"api_key = abc123 rest", "api_key = ****** rest"},
        {"--http-auth=user:pw", "--http-auth=******"},
        {"PASSWORD=Hunter2", "PASSWORD=******"},
        {"token=", "token="},
        // word boundaries: a joined "_" keeps the value, "-" and "." do not
        {"client_secret=x my_token=y", "client_secret=x my_token=y"},
        {"client-secret=x x-token=y a.key=z", "client-secret=****** x-token=****** a.key=******"},
        {"access_token=x api_key=y apikey=z", "access_token=****** api_key=****** apikey=******"},
        {"--password-file=/etc/pw passwd=x passwords=y", "--password-file=/etc/pw passwd=x passwords=y"},
        // Marks and connector punctuation are no word characters: the boundary stays.
        {"\xcc\x81token=abc", "\xcc\x81token=******"},
        {"\xe2\x80\xbftoken=abc", "\xe2\x80\xbftoken=******"},
        // A digit of another script is a word character: no boundary.
        {"\xd9\xa3token=abc", "\xd9\xa3token=abc"},
        // sshpass
        {"sshpass -p secret ssh host", "sshpass -p ****** ssh host"},
        {"sshpass -psecret ssh", "sshpass -p****** ssh"},
        // URL credentials
        {"--proxy=http://user:pw@proxy.example:3128", "--proxy=http://user:******@proxy.example:3128"},
        {"ftp://:secret@host/x", "ftp://:******@host/x"},
        {"user:password@host", "user:password@host"},
        {"http://host:8080/path", "http://host:8080/path"},
        {"password=https://u:p@h", "password=******"},
        // JSON and printed mappings
        {R"({"password": "", "user": "bob"})", R"({"password": "******", "user": "bob"})"},
        {R"({"key":"v1","name":"n"})", R"({"key":"******","name":"n"})"},
        {R"({"password": "ab\"cd"})", R"({"password": "******"cd"})"},
        {"{'token': 'abc', 'n': 1}", "{'token': '******', 'n': 1}"},
        // Authorization headers
        {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer ******"},
        {"authorization: basic dXNlcjpwdw==", "authorization: basic ******"},
        {"Authorization: Digest username=\"a\", realm=\"b\"", "Authorization: Digest ****** realm=\"b\""},
        {"Proxy-Authorization: Basic abc", "Proxy-Authorization: Basic ******"},
        // printed argument lists
        {"['sshpass', '-p', 'secret', 'ssh', 'host']", "['sshpass', '-p', '******', 'ssh', 'host']"},
        {R"(["--password", "pw", "-v"])", R"(["--password", "******", "-v"])"},
        {"['--password-file', 'f', '--key', 'k']", "['--password-file', 'f', '--key', 'k']"},
        {"['--password=abc', 'x']", "['--password=****** 'x']"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const auto& c : cases) EXPECT_EQ(txt::sanitize_sensitive_data(c.in), c.out) << c.in;
    EXPECT_EQ(txt::sanitize_sensitive_data("token=abc", "REDACTED"), "token=REDACTED");
    // Escaped bytes and invalid UTF-8 do not stop the masking.
    EXPECT_EQ(txt::sanitize_sensitive_data("password=\xff\xfe x"), "password=****** x");
    EXPECT_EQ(txt::sanitize_sensitive_data("key=a\xed\xb3\xbf b"), "key=****** b");
    EXPECT_EQ(txt::sanitize_sensitive_data("x \xf3\xb0\x80\x80\xff token=\xf3\xb0\x80\x81\xff y\xfe"),
              "x \xf3\xb0\x80\x80\xff token=****** y\xfe");
    EXPECT_EQ(txt::sanitize_sensitive_data("token=1", "\xff"), "token=\xff");
}

// A long text of many secrets (a file table of names such as "token=N")
// gives every line as a short text does, also when bytes that are no UTF-8
// stand between them.
TEST(Masking, LongTextsOfManySecrets) {
    EXPECT_EQ(txt::sanitize_sensitive_data("/var/spool/token=7 ! 0.0B/s"), "/var/spool/token=****** ! 0.0B/s");
    for (const char* bad : {"", "\xff"}) {
        std::string in, want;
        for (int i = 0; i < 5000; ++i) {
            const std::string n = std::to_string(i);
            in += "/var/spool/token=" + n + bad + " ! 0.0B/s ! 'pass': '" + n + "' [OK] \n";
            want += std::string("/var/spool/token=****** ! 0.0B/s ! 'pass': '******' [OK] \n");
        }
        EXPECT_TRUE(txt::sanitize_sensitive_data(in) == want) << "with " << std::string_view(bad).size() << " bad bytes";
    }
}

// The patterns are compiled on first use; first uses from several threads at
// once each get the right masking (a data race on the compiled patterns
// would show only in a build with -fsanitize=thread).
TEST(Masking, FromSeveralThreadsAtOnce) {
    const std::string in = "http://u:pw@h pass=x \"token\": \"t\" 'key': 'k' Authorization: Bearer b '--token', 'a'";
    const std::string want =
        "http://u:******@h pass=****** \"token\": \"******\" 'key': '******' Authorization: Bearer ****** "
        "'--token', '******'";
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::string& out : got) threads.emplace_back([&] { out = txt::sanitize_sensitive_data(in); });
    for (std::thread& t : threads) t.join();
    for (const std::string& out : got) EXPECT_EQ(out, want);
}

TEST(Masking, NonTextComesBackUnchanged) {
    for (const Value& v : {Value(), Value(5), Value(B("password=x")), Value(lib::List{"token=x"})})
        EXPECT_EQ(txt::sanitize_sensitive_data(v), v);
    EXPECT_EQ(txt::sanitize_sensitive_data(Value("key=1"), Value(0)), Value("key=0"));
}

// ---------------------------------------------------------------------------
// Text and byte conversion

TEST(Conversion, EveryByteRoundTripsWithEscapedBytes) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (const char* enc : {"utf-8", "latin-1", "oem"}) {
        for (std::optional<std::string_view> errors :
             {std::optional<std::string_view>{}, std::optional<std::string_view>{"surrogate_or_strict"},
              std::optional<std::string_view>{"surrogate_then_replace"}}) {
            txt::Conversion conv{.encoding = enc, .errors = errors};
            for (int b = 0; b < 256; ++b) {
                Bytes one(std::string(1, static_cast<char>(b)));
                EXPECT_EQ(txt::to_bytes(txt::to_text(one, conv), conv), one) << enc << " byte " << b;
            }
            EXPECT_EQ(txt::to_bytes(txt::to_text(Bytes(all), conv), conv), Bytes(all)) << enc;
        }
    }
    // Sequences that are no UTF-8, including surrogates and overlong forms.
    for (std::string_view raw : {"\xed\xa0\x80", "\xed\xb2\x80", "\xc3", "a\xe2\x82", "\xf4\x90\x80\x80", "\xc0\xaf",
                                 "\xf0\x9f\x98", "\xe2\x82\xac\xff"}) {
        std::string text = txt::to_text(B(raw));
        EXPECT_TRUE(lib::utf8::length(text) >= 1);
        EXPECT_EQ(txt::to_bytes(text), B(raw));
    }
    // An undecodable byte is the lone surrogate in its generalised form.
    EXPECT_EQ(txt::to_text(B("\xff")), "\xed\xb3\xbf");
    EXPECT_EQ(txt::to_text(B("\x80")), U(0xDC80));
}

TEST(Conversion, DecodingHandlings) {
    struct Case {
        std::string_view in;
        const char* errors;
        std::string out;
    };
    const std::string R = U(0xFFFD);
    const Case cases[] = {
        {"a\xff"
         "b",
         "replace", "a" + R + "b"},
        {"a\xe2\x82"
         "b",
         "replace", "a" + R + "b"},  // one maximal subpart
        {"a\xe2\x82", "replace", "a" + R},
        // The standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"a\xf1\x80\x80\xe1\x80\xc2"
         "b\x80"
         "c\x80\xbf"
         "d",
         "replace", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"\xed\xa0\x80", "replace", R + R + R},  // a surrogate is three subparts
        {"\xc0\xaf", "replace", R + R},
        {"\xf4\x90\x80\x80", "replace", R + R + R + R},
        {"a\xff"
         "b\xe2\x82",
         "ignore", "ab"},
        {"a\xff", "backslashreplace", "a\\xff"},
        {"caf\xc3\xa9", "strict", "caf\xc3\xa9"},
        {"hello", "bogus", "hello"},  // the handler is asked for only on an error
    };
    for (const auto& c : cases) EXPECT_EQ(txt::to_text(B(c.in), {.errors = c.errors}), c.out) << c.errors;

    try {
        txt::to_text(B("ab\xff"), {.errors = "strict"});
        ADD_FAILURE() << "no error";
    } catch (const lib::UnicodeDecodeError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    }
    try {
        txt::to_text(B("a\xe2\x82"
                       "b"),
                     {.errors = "strict"});
        ADD_FAILURE() << "no error";
    } catch (const lib::ValueError& e) {  // a decoding error is a value error
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode bytes in position 1-2: invalid continuation byte");
    }
    EXPECT_THROW(txt::to_text(B("\xff"), {.errors = "bogus"}), lib::LookupError);
    // Escaped bytes decode only bytes from 0x80 up (UTF-8 never fails below).
    EXPECT_EQ(txt::to_text(B("\xe2\x82"), {.errors = "surrogate_or_replace"}), U(0xDCE2) + U(0xDC82));
}

TEST(Conversion, StrictOrLatin1) {
    EXPECT_EQ(txt::to_text(B("caf\xe9"), {.errors = "strict_or_latin1"}), "caf\xc3\xa9");
    EXPECT_EQ(txt::to_text(B("caf\xc3\xa9"), {.errors = "strict_or_latin1"}), "caf\xc3\xa9");
    // The whole byte string is read as Latin-1, the valid UTF-8 part too.
    EXPECT_EQ(txt::to_text(B("\xc3\xa9\xff"), {.errors = "strict_or_latin1"}), "\xc3\x83\xc2\xa9\xc3\xbf");
    EXPECT_THROW(txt::to_text(B("x"), {.encoding = "bogus", .errors = "strict_or_latin1"}), lib::LookupError);
}

TEST(Conversion, Encoding) {
    struct Case {
        const char* in;
        const char* encoding;
        std::optional<std::string_view> errors;
        std::string_view out;
    };
    const Case cases[] = {
        {"a\xe2\x82\xac", "latin-1", std::nullopt, "a?"},  // the default falls back to "?"
        {"a\xe2\x82\xac", "latin-1", "surrogate_then_replace", "a?"},
        {"a\xe2\x82\xac", "latin-1", "replace", "a?"},
        {"a\xe2\x82\xac", "latin-1", "ignore", "a"},
        {"a\xe2\x82\xac", "latin-1", "backslashreplace", "a\\u20ac"},
        {"a\xed\xb3\xbf", "utf-8", std::nullopt, "a\xff"},
        {"a\xed\xb3\xbf", "latin-1", std::nullopt, "a\xff"},
        {"a\xed\xb3\xbf", "utf-8", "replace", "a?"},
        {"abc", "latin-1", std::nullopt, "abc"},
        {"caf\xc3\xa9", "Latin_1", std::nullopt, "caf\xe9"},
        {"caf\xc3\xa9", "UTF8", std::nullopt, "caf\xc3\xa9"},
        {"\xc3\xbc\xe2\x96\x91", "oem", "strict", "\x81\xb0"},
        {"\xc3\xbc\xe2\x82\xac", "cp850", std::nullopt, "\x81?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(txt::to_bytes(c.in, {.encoding = c.encoding, .errors = c.errors}), B(c.out)) << c.in;

    for (const char* errors : {"surrogate_or_strict", "surrogate_or_replace", "strict"}) {
        try {
            txt::to_bytes("a\xe2\x82\xac", {.encoding = "latin-1", .errors = errors});
            ADD_FAILURE() << errors;
        } catch (const lib::UnicodeEncodeError& e) {
            EXPECT_STREQ(e.what(),
                         "'latin-1' codec can't encode character '\\u20ac' in position 1: "
                         "ordinal not in range(256)");
        }
    }
    // A lone surrogate outside the escaped bytes has no bytes, not even under the default.
    for (const char* enc : {"utf-8", "latin-1"})
        EXPECT_THROW(txt::to_bytes("\xed\xa0\x80", {.encoding = enc}), lib::UnicodeEncodeError);
    EXPECT_THROW(txt::to_bytes("\xe2\x82\xac", {.encoding = "oem", .errors = "strict"}), lib::UnicodeEncodeError);
    EXPECT_THROW(txt::to_bytes("x", {.encoding = "bogus"}), lib::LookupError);
    EXPECT_THROW(txt::to_bytes("\xe2\x82\xac", {.encoding = "latin-1", .errors = "bogus"}), lib::LookupError);
}

TEST(Conversion, OemCodePage) {
    EXPECT_EQ(lib::platform::oem_codepage_name(), "cp850");
    EXPECT_EQ(txt::to_text(B("\x81\x9a\xd5"), {.encoding = "oem"}), "\xc3\xbc\xc3\x9c\xc4\xb1");
    EXPECT_EQ(lib::platform::decode_oem("gr\x81\xe1"
                                        "e"),
              "gr\xc3\xbc\xc3\x9f"
              "e");
    // Every byte has a character and comes back as itself.
    for (int b = 0; b < 256; ++b) {
        Bytes one(std::string(1, static_cast<char>(b)));
        std::string text = txt::to_text(one, {.encoding = "oem", .errors = "strict"});
        EXPECT_EQ(lib::utf8::length(text), 1u);
        EXPECT_EQ(txt::to_bytes(text, {.encoding = "oem", .errors = "strict"}), one);
    }
}

TEST(Conversion, NonStringPolicies) {
    EXPECT_EQ(txt::to_text(Value(B("hello"))), Value("hello"));
    EXPECT_EQ(txt::to_text(Value("text")), Value("text"));
    EXPECT_EQ(txt::to_text(Value(1234)), Value("1234"));
    EXPECT_EQ(txt::to_text(Value(1.5)), Value("1.5"));
    EXPECT_EQ(txt::to_text(Value()), Value("None"));
    EXPECT_EQ(txt::to_text(Value(lib::List{1, "a"})), Value("[1, 'a']"));
    EXPECT_EQ(txt::to_text(Value(), {.nonstring = "empty"}), Value(""));
    EXPECT_TRUE(txt::to_text(Value(), {.nonstring = "passthru"}).is_none());
    EXPECT_EQ(txt::to_native(Value(7)), Value("7"));
    EXPECT_EQ(txt::to_bytes(Value(5)), Value(B("5")));
    EXPECT_EQ(txt::to_bytes(Value(), {.nonstring = "empty"}), Value(Bytes()));
    EXPECT_EQ(txt::to_bytes(Value(3), {.nonstring = "passthru"}), Value(3));
    EXPECT_EQ(txt::to_bytes(Value(B("\xff"))), Value(B("\xff")));
    // An invalid policy matters only for values of a third kind.
    EXPECT_EQ(txt::to_text(Value("x"), {.nonstring = "bogus"}), Value("x"));
    EXPECT_EQ(txt::to_bytes(Value("x"), {.nonstring = "bogus"}), Value(B("x")));

    auto message = [](auto fn) {
        try {
            fn();
        } catch (const lib::TypeError& e) {
            return std::string(e.what());
        }
        return std::string("no TypeError");
    };
    EXPECT_EQ(message([] { txt::to_text(Value(), {.nonstring = "strict"}); }), "obj must be a string type");
    EXPECT_EQ(message([] { txt::to_bytes(Value(), {.nonstring = "strict"}); }), "obj must be a string type");
    EXPECT_EQ(message([] { txt::to_text(Value(), {.nonstring = "bogus"}); }),
              "Invalid value 'bogus' for to_text's nonstring parameter");
    EXPECT_EQ(message([] { txt::to_bytes(Value(), {.nonstring = "bogus"}); }),
              "Invalid value 'bogus' for to_bytes' nonstring parameter");
    // The text form of a non-string is encoded without the "?" fallback.
    EXPECT_THROW(txt::to_bytes(Value(lib::List{"\xe2\x82\xac"}), {.encoding = "latin-1"}), lib::UnicodeEncodeError);
}

// ---------------------------------------------------------------------------
// Text utilities

TEST(TextUtilities, Pluralize) {
    EXPECT_EQ(txt::pluralize("vote", 0), "votes");
    EXPECT_EQ(txt::pluralize("vote", 1), "vote");
    EXPECT_EQ(txt::pluralize("vote", 2), "votes");
    EXPECT_EQ(txt::pluralize("file", std::size_t{1}), "file");
    for (int n : {0, 1, 2}) EXPECT_EQ(txt::pluralize("class", n, "es"), n == 1 ? "class" : "classes");
    EXPECT_EQ(txt::pluralize("cand", 0, "y,ies"), "candies");
    EXPECT_EQ(txt::pluralize("cand", 1, "y,ies"), "candy");
    EXPECT_EQ(txt::pluralize("", 1, "is,are"), "is");
    EXPECT_EQ(txt::pluralize("", 2, "is,are"), "are");
    EXPECT_EQ(txt::pluralize("", 2, " a , b , c "), "b , c");
    EXPECT_EQ(txt::pluralize("x", 1.9), "x");
    EXPECT_EQ(txt::pluralize("x", -1), "xs");
    EXPECT_EQ(txt::pluralize("x", 1e300), "xs");
    for (const Value& one : {Value("1"), Value(" 1 "), Value(true), Value(1.9), Value(B("1"))})
        EXPECT_EQ(txt::pluralize("x", one), "x") << lib::quoted_form(one);
    EXPECT_EQ(txt::pluralize("x", Value("123456789012345678901234567890")), "xs");
    EXPECT_THROW(txt::pluralize("x", Value("1.0")), lib::ValueError);
    EXPECT_THROW(txt::pluralize("x", Value("one")), lib::ValueError);
    EXPECT_THROW(txt::pluralize("x", Value()), lib::TypeError);
    EXPECT_THROW(txt::pluralize("x", std::numeric_limits<double>::infinity()), lib::OverflowError);
    EXPECT_THROW(txt::pluralize("x", std::nan("")), lib::ValueError);
}

TEST(TextUtilities, Shorten) {
    EXPECT_EQ(txt::shorten("red, green, blue, cyan, magenta, yellow", 20), "red, gre...a, yellow");
    EXPECT_EQ(txt::shorten("short enough", 40), "short enough");
    struct Case {
        long long max_len;
        const char* out;
    };
    for (const Case& c : {Case{5, "a...j"}, Case{4, "...j"}, Case{3, "abc"}, Case{0, ""}, Case{-2, "abcdefgh"},
                          Case{-20, ""}, Case{10, "abcdefghij"}})
        EXPECT_EQ(txt::shorten("abcdefghij", c.max_len), c.out) << c.max_len;
    EXPECT_EQ(txt::shorten("abcdefghij", 9, "\xe2\x80\xa6"), "abcd\xe2\x80\xa6ghij");
    // Code points, not bytes.
    EXPECT_EQ(txt::shorten("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa8", 5), "\xc3\xa4...\xc3\xa8");
    EXPECT_EQ(txt::shorten("", 2), "");
}

TEST(TextUtilities, ShortenList) {
    EXPECT_EQ(txt::shorten_list(lib::List{1, 2, 3}, 1, 1), (lib::List{1, "...", 3}));
    EXPECT_EQ(txt::shorten_list(lib::List{1, 2}, 1, 1), (lib::List{1, 2}));
    EXPECT_EQ(txt::shorten_list(lib::List{1, 2, 3}, 0, 0), (lib::List{"..."}));
    EXPECT_EQ(txt::shorten_list(lib::List{1, 2, 3}, -1, 0), (lib::List{1, 2, 3}));
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(std::to_string(i));
    EXPECT_EQ(txt::shorten_list(twelve),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "...", "8", "9", "10", "11", "12"}));
}

TEST(TextUtilities, UniqMultiReplaceExtract) {
    EXPECT_EQ(txt::uniq("the cat and the dog and the bird."), "the cat and dog bird.");
    EXPECT_EQ(txt::uniq("Red red RED red"), "Red red RED");
    EXPECT_EQ(txt::uniq("stop. stop stop."), "stop. stop");
    EXPECT_EQ(txt::uniq("a  b\ta\nc"), "a b c");
    EXPECT_EQ(txt::uniq("   "), "");

    EXPECT_EQ(txt::multi_replace("a-b-c", lib::Dict{{"-", "+"}, {"+", 1}}), "a1b1c");
    EXPECT_EQ(txt::multi_replace("aaa", lib::Dict{{"aa", "b"}}), "ba");
    EXPECT_EQ(txt::multi_replace("\xc3\xa4"
                                 "b",
                                 lib::Dict{{"", "-"}}),
              "-\xc3\xa4-b-");
    EXPECT_EQ(txt::multi_replace("x", lib::Dict{{"x", Value()}}), "None");

    struct Case {
        const char* from;
        const char* to;
        bool include;
        bool tolerant;
        const char* out;
    };
    const Case cases[] = {
        {"x", "y", false, true, ""},  {"b", "x", false, true, "cde"}, {"b", "b", false, true, "cde"},
        {"b", "b", true, true, "b"},  {"b", "x", true, true, "bcde"}, {"b", "x", true, false, ""},
        {"b", "d", false, true, "c"}, {"b", "d", true, true, "bcd"},  {"b", "x", false, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(txt::extract_str("abcde", c.from, c.to, {.include_fromto = c.include, .be_tolerant = c.tolerant}),
                  c.out)
            << c.from << c.to << c.include << c.tolerant;
}

TEST(TextUtilities, Mltext2array) {
    const char* text = "\n 10 zlib\n9 bash\n  2 coreutils \n";
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(txt::mltext2array(text), (Rows{{"10", "zlib"}, {"9", "bash"}, {"2", "coreutils"}}));
    EXPECT_EQ(txt::mltext2array(text, {.sort_key = 0}), (Rows{{"10", "zlib"}, {"2", "coreutils"}, {"9", "bash"}}));
    EXPECT_EQ(txt::mltext2array(text, {.sort_key = 1}), (Rows{{"9", "bash"}, {"2", "coreutils"}, {"10", "zlib"}}));
    EXPECT_EQ(txt::mltext2array(text, {.sort_key = -1}), (Rows{{"10", "zlib"}, {"9", "bash"}, {"2", "coreutils"}}));
    EXPECT_EQ(txt::mltext2array(text, {.sort_key = -2}), (Rows{{"10", "zlib"}, {"2", "coreutils"}, {"9", "bash"}}));
    EXPECT_EQ(txt::mltext2array(text, {.skip_header = true}), (Rows{{"9", "bash"}, {"2", "coreutils"}}));
    EXPECT_EQ(txt::mltext2array("a b\n\nc"), (Rows{{"a", "b"}, {}, {"c"}}));
    EXPECT_TRUE(txt::mltext2array("  ").empty());
    EXPECT_THROW(txt::mltext2array("a b\nc", {.sort_key = 1}), lib::IndexError);
    // Stable, and code point order (not bytes as signed chars).
    EXPECT_EQ(txt::mltext2array("\xc3\xa4 1\nz 2\na 3\nz 4", {.sort_key = 0}),
              (Rows{{"a", "3"}, {"z", "2"}, {"z", "4"}, {"\xc3\xa4", "1"}}));
}

namespace {
class EmptyStrError : public lib::Error {
public:
    using lib::Error::Error;
    const char* kind() const noexcept override { return "EmptyStrError"; }
};
}  // namespace

TEST(TextUtilities, Exception2text) {
    EXPECT_EQ(txt::exception2text(lib::ValueError("bad value")), "ValueError: bad value");
    EXPECT_EQ(txt::exception2text(EmptyStrError("")), "EmptyStrError: EmptyStrError");
    EXPECT_EQ(txt::exception2text(std::runtime_error("boom")), "RuntimeError: boom");
}

TEST(TextUtilities, StripAnsi) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"[\x1b[0;32mOK\x1b[0m]    Database Connected", "[OK]    Database Connected"},
        {"\x1b[0DStatus: 50/100", "Status: 50/100"},
        {"a\x1b]0;my title\x07z", "az"},
        {"a\x1b]0;multi\nline\x1b\\z", "az"},
        {"a\x1b]0;title", "a0;title"},  // no terminator: ESC and "]" only
        {"a\x1b[1;2", "a1;2"},
        {"a\x1b", "a\x1b"},
        {"a\x1b\nb", "a\x1b\nb"},
        {"\x1b(B\x1b"
         "7x",
         "x"},
        {"plain", "plain"},
        // Escaped bytes inside a sequence and around it.
        {"\xff\x1b]0;ti\xed\xb3\xbftle\x07z\xfe", "\xffz\xfe"},
        // A string sequence runs to its first terminator, past other ESCs.
        {"\x1b]a\x1b]b\x07"
         "c",
         "c"},
        {"\x1b]0;t\x1b[0m\x1bq\x1b\\x\x07y", "x\x07y"},
        {"a\x1b]b\x1bPc\x1b_d", "abcd"},  // none terminated: ESC and one character each
        {"\x1b[\x1b]x\x1b", "x\x1b"},
    };
    for (const auto& c : cases) EXPECT_EQ(txt::strip_ansi(c.in), c.out) << c.in;
    EXPECT_TRUE(txt::strip_ansi(Value()).is_none());
    EXPECT_EQ(txt::strip_ansi(Value(3)), Value(3));
}

TEST(TextUtilities, Unescape) {
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"Expansion Module&#40;24 Cores&#41;", "Expansion Module(24 Cores)"},
        {"a &amp; b &lt;c&gt; &quot;", "a & b <c> \""},
        {"&amp &lt3 &copy2024",
         "& <3 \xc2\xa9"
         "2024"},  // legacy names without ";"
        {"&notit; &notin;",
         "\xc2\xac"
         "it; \xe2\x88\x89"},                                        // longest match
        {"&CounterClockwiseContourIntegral;", "\xe2\x88\xb3"},       // the longest name
        {"&bogus; & &; &#; &#x; a&b", "&bogus; & &; &#; &#x; a&b"},  // no reference: unchanged
        {"&#x41;&#X62;&#99&#x1F600;", "Abc\xf0\x9f\x98\x80"},
        {"&#0; &#xD800; &#x110000; &#99999999999999999999;",
         U(0xFFFD) + " " + U(0xFFFD) + " " + U(0xFFFD) + " " + U(0xFFFD)},
        {"&#128;&#x9f;&#129;", "\xe2\x82\xac\xc5\xb8\xc2\x81"},  // windows-1252 replacements
        {"&&amp;;", "&&;"},
        {"&NotNestedGreaterGreater;", "\xe2\xaa\xa2\xcc\xb8"},  // two code points
        {"&Aacute &aacutex &zwnj;|", "\xc3\x81 \xc3\xa1x \xe2\x80\x8c|"},
        {"no refs", "no refs"},
    };
    for (const auto& c : cases) EXPECT_EQ(txt::unescape(c.in), c.out) << c.in;

    lib::Dict row{{"MODEL", "Board&#40;2*8G&#41;"}, {"ID", "0"}, {"N", 5}};
    lib::Dict copy = txt::unescape(row, std::vector<std::string>{"MODEL", "missing", "N"});
    EXPECT_EQ(copy, (lib::Dict{{"MODEL", "Board(2*8G)"}, {"ID", "0"}, {"N", 5}}));
    EXPECT_EQ(row.at("MODEL"), Value("Board&#40;2*8G&#41;"));
    // Every key when none are named; a key named twice is resolved twice.
    EXPECT_EQ(txt::unescape(Value(lib::Dict{{"a", "&amp;lt;"}})), Value(lib::Dict{{"a", "&lt;"}}));
    EXPECT_EQ(txt::unescape(lib::Dict{{"a", "&amp;lt;"}}, std::vector<std::string>{"a", "a"}), (lib::Dict{{"a", "<"}}));
    EXPECT_TRUE(txt::unescape(Value()).is_none());
}

// ---------------------------------------------------------------------------
// Regular-expression helpers

TEST(RegexHelpers, CompileRegex) {
    auto ok = txt::compile_regex("^[a-z]+$");
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->fullmatch("abc").has_value());

    auto bad = txt::compile_regex("[", "filter");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              "`[` (filter) contains one or more errors: missing terminating ] for character class at "
              "position 1");
    EXPECT_EQ(txt::compile_regex("[").error().rfind("`[` contains one or more errors: ", 0), 0u);

    auto list = txt::compile_regex(std::vector<std::string>{"a", "[", "b"});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].has_value());
    EXPECT_FALSE(list[1].has_value());
    EXPECT_TRUE(list[2].has_value());
    EXPECT_TRUE(txt::compile_regex(std::vector<std::string>{}).empty());

    // Flags.
    EXPECT_TRUE(txt::compile_regex("abc", "", txt::IGNORECASE)->search("xABC").has_value());
    EXPECT_FALSE(txt::compile_regex("abc")->search("xABC").has_value());
    EXPECT_TRUE(txt::compile_regex("^b$", "", txt::MULTILINE)->search("a\nb\nc").has_value());
    EXPECT_TRUE(txt::compile_regex("a.b", "", txt::DOTALL)->search("a\nb").has_value());
    EXPECT_FALSE(txt::compile_regex("a.b")->search("a\nb").has_value());
    EXPECT_TRUE(txt::compile_regex("a b # comment", "", txt::VERBOSE)->fullmatch("ab").has_value());
    EXPECT_THROW(txt::compile_regex("a", "", 1u << 20), lib::ValueError);
    // Unicode-aware classes.
    EXPECT_TRUE(txt::compile_regex("^\\w+\\s\\d$")->search("\xc3\xa4\xc3\xa9\xe2\x80\x83\xd9\xa3").has_value());
}

TEST(RegexHelpers, MatchRegex) {
    std::string subject = "abc";
    auto m = txt::match_regex("^abc$", subject);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->group(0), "abc");
    auto none = txt::match_regex("b", subject);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());  // must match at the start
    EXPECT_EQ(txt::match_regex("[", "text", "filter").error(),
              "`[` contains one or more errors: (filter) missing terminating ] for character class at position 1");
    EXPECT_EQ(txt::match_regex("[", "text").error(),
              "`[` contains one or more errors: missing terminating ] for character class at position 1");
}

// ---------------------------------------------------------------------------
// Unicode properties

TEST(Unicode, Properties) {
    EXPECT_EQ(lib::unicode::decimal_value(U'7'), 7);
    EXPECT_EQ(lib::unicode::decimal_value(0x663), 3);    // ARABIC-INDIC DIGIT THREE
    EXPECT_EQ(lib::unicode::decimal_value(0x1D7D8), 0);  // MATHEMATICAL DOUBLE-STRUCK DIGIT ZERO
    EXPECT_EQ(lib::unicode::decimal_value(0x1D7E1), 9);
    EXPECT_EQ(lib::unicode::decimal_value(0xB2), -1);  // superscript two: a digit, not decimal
    EXPECT_EQ(lib::unicode::decimal_value(U'a'), -1);
    EXPECT_TRUE(lib::unicode::is_digit(0xB2));
    EXPECT_TRUE(lib::unicode::is_digit(0x966));    // DEVANAGARI DIGIT ZERO
    EXPECT_FALSE(lib::unicode::is_digit(0x2155));  // VULGAR FRACTION ONE FIFTH: numeric only
    EXPECT_FALSE(lib::unicode::is_digit(U'x'));
    EXPECT_TRUE(lib::unicode::is_word(0xE9));
    EXPECT_TRUE(lib::unicode::is_word(0x4E2D));  // a CJK ideograph (a range in the data)
    EXPECT_TRUE(lib::unicode::is_word(U'_'));
    EXPECT_FALSE(lib::unicode::is_word(0x301));  // combining mark
    EXPECT_FALSE(lib::unicode::is_word(U'-'));
    EXPECT_TRUE(lib::unicode::is_printable(U' '));
    EXPECT_TRUE(lib::unicode::is_printable(0xE9));
    for (char32_t cp : {char32_t(0x7F), char32_t(0xA0), char32_t(0xAD), char32_t(0x378), char32_t(0x2028),
                        char32_t(0xDC80), char32_t(0xE000), char32_t(0x110000)})
        EXPECT_FALSE(lib::unicode::is_printable(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Unicode, CaseMapping) {
    EXPECT_EQ(lib::unicode::to_lower(0xC4), char32_t(0xE4));
    EXPECT_EQ(lib::unicode::to_upper(0x101), char32_t(0x100));  // stride-2 run
    EXPECT_EQ(lib::unicode::to_lower(0x130), char32_t(0x69));   // simple mapping
    EXPECT_EQ(lib::unicode::upper("stra\xc3\x9f"
                                  "e"),
              "STRASSE");
    EXPECT_EQ(lib::unicode::lower("\xc4\xb0"), "i\xcc\x87");  // full mapping
    EXPECT_EQ(lib::unicode::lower("3.072GiB"), "3.072gib");
    EXPECT_EQ(lib::unicode::lower("\xc3\x84\xc3\x96\xc3\x9c"), "\xc3\xa4\xc3\xb6\xc3\xbc");
    // Final sigma: after a cased letter and not before one.
    EXPECT_EQ(lib::unicode::lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");
    EXPECT_EQ(lib::unicode::lower("\xce\xa3"), "\xcf\x83");
    EXPECT_EQ(lib::unicode::lower("\xce\x91\xce\xa3\xce\x91"), "\xce\xb1\xcf\x83\xce\xb1");
    // Escaped bytes and invalid bytes pass unchanged.
    EXPECT_EQ(lib::unicode::lower("A\xed\xb3\xbf\xff\xce\xa3"), "a\xed\xb3\xbf\xff\xcf\x83");
}
