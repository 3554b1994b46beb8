#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "lib/smb.h"
#include "tests/support/samba_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace d = lib::smb::detail;
namespace sc = lib::platform::smbclient;
using lib::smb::Entry;

// ---- Rules that need no server -------------------------------------------

TEST(SmbLocation, SplitsAtBothSeparatorsAndDropsEmptySegments) {
    // Runs of separators yield no empty names: the two leading backslashes, the double slash and
    // the trailing slash all vanish, which leaves srv, share, dir and sub.
    auto loc = d::parse_location("\\\\srv/share\\dir//sub/");
    ASSERT_TRUE(loc.has_value());
    EXPECT_EQ(loc->server, "srv");
    EXPECT_EQ(loc->share, "share");
    EXPECT_EQ(loc->path, (std::vector<std::string>{"dir", "sub"}));

    // Server and share are both mandatory, and the error names the first one that is absent.
    EXPECT_EQ(d::parse_location("").error(), "The SMB location names no server.");
    EXPECT_EQ(d::parse_location("//").error(), "The SMB location names no server.");
    EXPECT_EQ(d::parse_location("srv/").error(), "The SMB location names no share.");
    // The explicit length 8 keeps the NUL byte and the x in the string; built from the bare
    // literal it would end at "srv/sh" and be a valid location.
    EXPECT_FALSE(d::parse_location(std::string("srv/sh\0x", 8)).has_value());
}

TEST(SmbLocation, UrlSegmentsCannotBeReadAsUrlSyntax) {
    sc::Location loc{"srv", "my share", {"a%b", "c?d#e;f@g:h", "x+y~z.-_", "\xc3\xa4"}};
    EXPECT_EQ(sc::smb_url(loc), "smb://srv/my%20share/a%25b/c%3Fd%23e%3Bf%40g%3Ah/x%2By~z.-_/%C3%A4");
    // A user name or port cannot sneak in through the server either.
    EXPECT_EQ(sc::smb_url({"u:pw@evil:99", "s", {}}), "smb://u%3Apw%40evil%3A99/s");
    EXPECT_EQ(sc::unc_path(loc), "\\\\srv\\my share\\a%b\\c?d#e;f@g:h\\x+y~z.-_\\\xc3\xa4");
}

// Entry paths extend the location text exactly as the caller wrote it. A backslash is put in only
// when the text does not already end in a separator of either kind, so mixed separators in a
// result are expected.
TEST(SmbLocation, EntryPathAddsOneBackslash) {
    EXPECT_EQ(d::entry_path("srv/share/logs", "a.log"), "srv/share/logs\\a.log");
    EXPECT_EQ(d::entry_path("srv/share/logs/", "a.log"), "srv/share/logs/a.log");
    EXPECT_EQ(d::entry_path("srv\\share\\", "a.log"), "srv\\share\\a.log");
}

TEST(SmbWildcard, MatchesWholeNamesWithoutRegardToCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*", "anything", true},
        {"*", "", true},
        {"*.log", "app.log", true},
        {"*.log", "APP.LOG", true},
        {"*.LOG", "app.log", true},
        {"*.log", "app.log.1", false},
        {"*.log", "log", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c",
         "a\xc3\xa4"
         "c",
         true},                                   // "?" is one character, not one byte
        {"\xc3\x84*", "\xc3\xa4pfel", true},      // case beyond ASCII
        {"*\xce\xa3", "\xce\xbb\xcf\x82", true},  // final sigma folds to capital sigma
        {"*a*b*", "xxaYYbzz", true},
        {"*a*b", "ab_a", false},
        {"[ab].txt", "[ab].txt", true},  // no character classes
        {"[ab].txt", "a.txt", false},
        {"*.*", "noext", false},
        {"app", "app.log", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sc::wildcard_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

// Builds a client failure by hand, so that the two error tables can be tested without a server.
// The system error text is filled in only for a nonzero err.
sc::Failure failure(sc::Role role, int err = 0, sc::Status cause = sc::Status::None, std::string message = "msg") {
    sc::Failure f;
    f.role = role;
    f.err = err;
    f.strerror = err ? lib::strerror_text(err) : "";
    f.cause = cause;
    f.message = std::move(message);
    return f;
}

// The listing table decides by role first and, for system errors, by the underlying status. Both
// not-found cases carry ENOENT: a missing last name is an error, but a missing directory on the
// way counts as a successful listing with no entries. Errno alone could not tell them apart.
TEST(SmbFailures, GlobTable) {
    const std::string loc = "srv/share/x";
    EXPECT_EQ(d::glob_failure(failure(sc::Role::Authentication), loc).error(), "Login failed");
    EXPECT_EQ(d::glob_failure(failure(sc::Role::LogonFailure), loc).error(), "Login failed");
    EXPECT_EQ(d::glob_failure(failure(sc::Role::OSError, ENOENT, sc::Status::ObjectNameNotFound), loc).error(),
              "No such file or directory on the SMB server.");
    auto missing_dir = d::glob_failure(failure(sc::Role::OSError, ENOENT, sc::Status::ObjectPathNotFound), loc);
    ASSERT_TRUE(missing_dir.has_value());
    EXPECT_TRUE(missing_dir->empty());
    EXPECT_EQ(d::glob_failure(failure(sc::Role::OSError, EACCES), loc).error(),
              "I/O error \"Permission denied\" while opening or reading srv/share/x");
    EXPECT_EQ(d::glob_failure(failure(sc::Role::Other, 0, sc::Status::None, "no answer"), loc).error(),
              "Unknown error opening or reading srv/share/x:\nno answer");
}

// The table for opening differs from the listing table in two rows: a refused logon passes the
// client's own message on instead of "Login failed", and a missing parent directory stays an
// error, since there is no empty result to hand back for a file.
TEST(SmbFailures, OpenTable) {
    const std::string loc = "srv/share/x";
    EXPECT_EQ(d::open_failure(failure(sc::Role::LogonFailure, 0, sc::Status::None, "refused"), loc), "refused");
    EXPECT_EQ(d::open_failure(failure(sc::Role::OSError, EISDIR, sc::Status::FileIsADirectory), loc),
              "The file specified is a directory, expected a file.");
    EXPECT_EQ(d::open_failure(failure(sc::Role::OSError, ENOENT, sc::Status::ObjectNameNotFound), loc),
              "No such file or directory on the SMB server.");
    // No row turns a missing directory into success here.
    EXPECT_EQ(d::open_failure(failure(sc::Role::OSError, ENOENT, sc::Status::ObjectPathNotFound), loc),
              "I/O error \"No such file or directory\" while opening or reading srv/share/x");
    EXPECT_EQ(d::open_failure(failure(sc::Role::Other, 0, sc::Status::None, "boom"), loc),
              "Unknown error opening or reading srv/share/x:\nboom");
}

// The result stays within 1 and INT_MAX. Zero, negative and NaN inputs give the shortest wait of 1
// ms. The upper bound has to be applied before the conversion, because casting a double that does
// not fit into an int is undefined.
TEST(SmbTimeout, SecondsBecomeBoundedMilliseconds) {
    EXPECT_EQ(d::timeout_ms(3), 3000);
    EXPECT_EQ(d::timeout_ms(0.25), 250);
    EXPECT_EQ(d::timeout_ms(0), 1);
    EXPECT_EQ(d::timeout_ms(-5), 1);
    EXPECT_EQ(d::timeout_ms(std::nan("")), 1);
    EXPECT_EQ(d::timeout_ms(1e300), INT_MAX);
    EXPECT_EQ(d::timeout_ms(std::numeric_limits<double>::infinity()), INT_MAX);
}

TEST(SmbClient, LoadsAndNamesAMissingLibrary) {
    const auto& status = lib::smb::client_status();
    EXPECT_TRUE(status.available) << status.message;
    EXPECT_TRUE(status.component.empty());

    sc::Availability missing = sc::probe("libsmbclient-none.so.0");
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.component, "libsmbclient-none.so.0");
    EXPECT_FALSE(missing.error.empty());
    EXPECT_EQ(d::client_status_of(missing).message, "The SMB client \"libsmbclient-none.so.0\" is not installed.");

    // Installed but broken: the loader's text, not "not installed".
    const std::string broken = testsupport::test_tmp() + "/libsmbclient-broken-" + std::to_string(::getpid());
    std::filesystem::create_directories(testsupport::test_tmp());
    std::ofstream(broken) << "not a library";
    sc::Availability found = sc::probe(broken.c_str());
    std::filesystem::remove(broken);
    EXPECT_FALSE(found.available);
    EXPECT_TRUE(found.installed);
    EXPECT_FALSE(missing.installed);
    EXPECT_NE(found.error.find(broken + ": "), std::string::npos) << found.error;  // "...: file too short"
    EXPECT_EQ(d::client_status_of(found).message, "The SMB client \"" + broken + "\" cannot be loaded: " + found.error);
}

// ---- Against real Samba servers -------------------------------------------

void write_file(const std::filesystem::path& p, const std::string& content) {
    // Binary mode and truncation make the file hold exactly these bytes, also when an earlier run
    // left a longer one. The stream's destructor flushes it before the caller goes on.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Makes 300000 bytes that are the same on every call, so the test can rebuild the expected content
// instead of keeping it. The fixture writes the result and the reading test compares against a
// second call.
std::string big_content() {
    std::string s(300000, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, which keeps the sequence identical
        // everywhere. The top byte is used because the low bits of such a generator repeat after
        // short periods.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A legal directory name full of characters that a URL would interpret, plus a two-byte UTF-8
// letter, to exercise the encoding of paths end to end.
constexpr const char* kOddDir = "odd %#;@+ \xc3\xa4";

// The suite setup builds the tree once, the per-test setup only finds the servers or skips, and
// the helpers add the credentials and a time-out of 5 seconds. Locations start with the share name
// "data", which has to be the one serving share_dir.
class Smb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here is enough: SetUp asks the same question and skips each test with the
        // reason.
        if (testsupport::samba_unavailable()) return;
        const auto& s = testsupport::samba();
        namespace fs = std::filesystem;
        const fs::path d = s.share_dir;
        write_file(d / "a.txt", "hello\n");
        write_file(d / "big.bin", big_content());
        // A directory whose name ends in .log, so that a pattern for log files also has to deal
        // with a directory that matches.
        fs::create_directories(d / "logs" / "old.log");
        fs::create_directories(d / "logs" / "sub");
        fs::create_directories(d / "empty");
        write_file(d / "logs" / "app.log", "0123456789");
        write_file(d / "logs" / "Error.LOG", "abc");
        write_file(d / "logs" / "notes.txt", "n");
        write_file(d / "logs" / "old.log" / "inner.log", "i");
        write_file(d / "logs" / "sub" / "deep.log", "dd");
        fs::create_directories(d / kOddDir);
        write_file(d / kOddDir / "x 1%.txt", "odd");
        write_file(s.secure_dir / "s.txt", "secret\n");
        fs::create_directories(d / "locked");
        write_file(d / "locked" / "l.txt", "l");
        // Mode 0700 shuts out everyone but the owner on the server side. The permission test
        // relies on the SMB user being refused here although its logon succeeds.
        fs::permissions(d / "locked", fs::perms::owner_all);
    }

    // A skip in SetUp keeps the test body from running, so the bodies can use s_ without a null
    // check.
    void SetUp() override {
        if (auto why = testsupport::samba_unavailable()) GTEST_SKIP() << *why;
        s_ = &testsupport::samba();
    }

    // With plain set, the location points at the server that cannot encrypt; the path behind the
    // host stays the same.
    std::string at(const std::string& rest, bool plain = false) const {
        return (plain ? s_->plain_host : s_->host) + "/" + rest;
    }
    lib::Result<std::vector<Entry>> glob(const std::string& loc, const std::string& pattern = "*",
                                         bool encrypt = true) const {
        return lib::smb::glob(loc, s_->user, s_->password, 5, {.pattern = pattern, .encrypt = encrypt});
    }
    lib::Result<lib::smb::Stream> open(const std::string& loc, bool encrypt = true) const {
        return lib::smb::open_file(loc, s_->user, s_->password, 5, {.encrypt = encrypt});
    }
    // Reduces a listing to a set, since the order in which a server returns entries is not part of
    // what the tests promise.
    static std::set<std::string> names(const std::vector<Entry>& entries) {
        std::set<std::string> out;
        for (const auto& e : entries) out.insert(e.name);
        return out;
    }

    const testsupport::SambaServers* s_ = nullptr;
};

// A location that names a file yields one entry for it even though "*.log" does not match "a.txt".
// The path comes back as the caller wrote it, without an added name, and the size 6 is "hello"
// plus the newline.
TEST_F(Smb, FileLocationGivesThatFileWhateverThePattern) {
    const std::string loc = at("data/a.txt");
    auto r = glob(loc, "*.log");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const Entry& e = r->front();
    EXPECT_EQ(e.name, "a.txt");
    EXPECT_EQ(e.path, loc);
    EXPECT_TRUE(e.is_file());
    EXPECT_FALSE(e.is_dir());
    EXPECT_EQ(e.stat().st_size, 6);
}

// The pattern is compared with the names directly inside the directory, without regard to case.
// The directory old.log is listed like a file, but its inner.log is not, nor is sub/deep.log.
TEST_F(Smb, DirectoryListingWithPatternListsSubdirectoriesWithoutDescending) {
    const std::string loc = at("data/logs");
    auto r = glob(loc, "*.LOG");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(names(*r), (std::set<std::string>{"app.log", "Error.LOG", "old.log"}));
    for (const Entry& e : *r) {
        EXPECT_EQ(e.path, loc + "\\" + e.name);
        if (e.name == "old.log") {
            EXPECT_TRUE(e.is_dir());
            EXPECT_FALSE(e.is_file());
        } else {
            EXPECT_TRUE(e.is_file()) << e.name;
            // The sizes follow from the contents written by the suite setup: ten digits in
            // app.log, three letters in Error.LOG.
            EXPECT_EQ(e.stat().st_size, e.name == "app.log" ? 10 : 3);
        }
    }

    auto all = glob(loc);
    ASSERT_TRUE(all.has_value()) << all.error();
    // "." and ".." never appear; members of subdirectories are not listed.
    EXPECT_EQ(names(*all), (std::set<std::string>{"app.log", "Error.LOG", "notes.txt", "old.log", "sub"}));

    // Three question marks stand for exactly three characters, so "Error.LOG" with five before the
    // dot drops out.
    auto three = glob(loc, "???.log");
    ASSERT_TRUE(three.has_value()) << three.error();
    EXPECT_EQ(names(*three), (std::set<std::string>{"app.log", "old.log"}));
}

// The location already ends in a backslash, so the entry name follows directly and no second
// separator appears in the path.
TEST_F(Smb, BackslashesAndTrailingSeparatorsNameTheSameDirectory) {
    auto r = glob(s_->host + "\\data\\logs\\", "app.*");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().path, s_->host + "\\data\\logs\\app.log");
}

// An empty result is a success, whether the pattern matched nothing or the directory holds
// nothing.
TEST_F(Smb, EmptyMatchAndEmptyDirectoryGiveNoEntries) {
    auto none = glob(at("data/logs"), "*.none");
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
    auto empty = glob(at("data/empty"));
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());
}

// What a listing or an open of a location gives: an error, or for a listing
// no entries at all.
struct Outcome {
    bool no_entries;
    std::string error;  // the whole text, "<loc>" standing for the location
    std::string part;   // if given: `error` is how the text starts, and this follows
};

Outcome fails(std::string error, std::string part = "") { return {false, std::move(error), std::move(part)}; }
const Outcome kNoEntries{true, "", ""};
constexpr std::nullopt_t kNotTried = std::nullopt;

struct FailingLocation {
    const char* name;
    const char* rest;  // after the server; "" for the server alone
    std::optional<Outcome> glob, open;
};

void PrintTo(const FailingLocation& c, std::ostream* os) { *os << c.name; }

const std::string kNoFile = "No such file or directory on the SMB server.";
const std::string kIoNoFile = "I/O error \"No such file or directory\" while opening or reading <loc>";
const std::string kIoDenied = "I/O error \"Permission denied\" while opening or reading <loc>";
const std::string kUnknown = "Unknown error opening or reading <loc>:\n";

// Locations that fail, and what a listing and an open of each give; no error
// names the password.
const FailingLocation kFailingLocations[] = {
    {"MissingLastName", "data/logs/missing.log", fails(kNoFile), fails(kNoFile)},
    {"MissingParent", "data/nodir/x.log", kNoEntries, fails(kIoNoFile)},
    // A file on the way is no directory either.
    {"FileOnTheWay", "data/a.txt/x", kNoEntries, kNotTried},
    {"OpenOfADirectory", "data/logs", kNotTried, fails("The file specified is a directory, expected a file.")},
    // A logon that works and a path that is closed: an I/O error, not a
    // failed logon.
    {"PermissionDeniedOnADirectory", "data/locked", fails(kIoDenied), kNotTried},
    {"PermissionDeniedOnAFile", "data/locked/l.txt", kNotTried, fails(kIoDenied)},
    {"MissingShare", "noshare/x", fails(kUnknown, "noshare"), kNotTried},
    {"LocationWithoutShare", "", fails(kUnknown + "The SMB location names no share."), kNotTried},
};

class SmbFailingLocation : public Smb, public ::testing::WithParamInterface<FailingLocation> {
protected:
    void expect(const std::string& got, const Outcome& want, const std::string& loc) const {
        std::string text = want.error;
        if (std::size_t pos = text.find("<loc>"); pos != std::string::npos) text.replace(pos, 5, loc);
        if (want.part.empty()) {
            EXPECT_EQ(got, text);
        } else {
            EXPECT_EQ(got.rfind(text, 0), 0u) << got;
            EXPECT_NE(got.find(want.part), std::string::npos) << got;
        }
        EXPECT_EQ(got.find(s_->password), std::string::npos) << got;
    }
};

TEST_P(SmbFailingLocation, ListingAndOpen) {
    const FailingLocation& c = GetParam();
    const std::string loc = *c.rest ? at(c.rest) : s_->host;
    if (c.glob) {
        auto g = glob(loc);
        if (c.glob->no_entries) {
            ASSERT_TRUE(g.has_value()) << g.error();
            EXPECT_TRUE(g->empty());
        } else {
            ASSERT_FALSE(g.has_value());
            expect(g.error(), *c.glob, loc);
        }
    }
    if (c.open) {
        auto o = open(loc);
        ASSERT_FALSE(o.has_value());
        expect(o.error(), *c.open, loc);
    }
}

INSTANTIATE_TEST_SUITE_P(, SmbFailingLocation, ::testing::ValuesIn(kFailingLocations),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers a known user with a wrong password and a user that does not exist. Listing gives the
// fixed text; opening passes on the client's message, which therefore must contain neither the
// password nor the user name.
TEST_F(Smb, WrongCredentials) {
    const std::string secret = "Wrong-Secret-42";
    for (const std::string& user : {s_->user, std::string("nobody-here")}) {
        auto g = lib::smb::glob(at("data/logs"), user, secret, 5);
        EXPECT_EQ(g.error(), "Login failed");
        auto o = lib::smb::open_file(at("data/a.txt"), user, secret, 5);
        ASSERT_FALSE(o.has_value());
        EXPECT_NE(o.error(), "");
        EXPECT_EQ(o.error().find(secret), std::string::npos) << o.error();
        EXPECT_EQ(o.error().find(user), std::string::npos) << o.error();
    }
    // No credentials at all is no way in either (an anonymous session cannot
    // be encrypted, so that is refused before the logon is).
    EXPECT_EQ(lib::smb::glob(at("data/logs"), std::nullopt, std::nullopt, 5, {.encrypt = false}).error(),
              "Login failed");
    // With encryption required by default the failure comes from another step, so its text is left
    // open.
    EXPECT_FALSE(lib::smb::glob(at("data/logs"), std::nullopt, std::nullopt, 5).has_value());
}

// The domain may precede the user name, separated by a backslash; the logon must work just as with
// the bare name.
TEST_F(Smb, DomainFormOfTheUserName) {
    auto r = lib::smb::glob(at("data/a.txt"), "WORKGROUP\\" + s_->user, s_->password, 5);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->size(), 1u);
}

TEST_F(Smb, EncryptionRequiredButNotAvailable) {
    // The plain server negotiates SMB3 but cannot encrypt; the client library
    // only prints a warning there and would go on unencrypted.
    const std::string loc = at("data/a.txt", true);
    auto g = glob(loc);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().rfind("Unknown error opening or reading " + loc + ":\n", 0), 0u) << g.error();
    EXPECT_NE(g.error().find("encrypt"), std::string::npos) << g.error();
    // Listing a directory must be refused as well, not only looking up a single file.
    auto listing = glob(at("data/logs", true));
    ASSERT_FALSE(listing.has_value());
    auto o = open(loc);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().rfind("Unknown error opening or reading " + loc + ":\n", 0), 0u) << o.error();

    // Without the requirement the same server serves the file.
    auto plain = glob(loc, "*", false);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->size(), 1u);
    auto plain_open = open(loc, false);
    ASSERT_TRUE(plain_open.has_value()) << plain_open.error();
    EXPECT_EQ(plain_open->read()->data, "hello\n");
}

// Encryption has to work whichever side asks for it. With encrypt set to false the share still
// demands it, and the session must be set up so that the file can be read.
TEST_F(Smb, EncryptedSessions) {
    auto r = glob(at("data/a.txt"));
    ASSERT_TRUE(r.has_value()) << r.error();
    // A share that demands encryption: required by us or only by the server.
    for (bool encrypt : {true, false}) {
        auto s = glob(at(s_->secure_share + "/s.txt"), "*", encrypt);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(s->front().stat().st_size, 7);
        auto f = open(at(s_->secure_share + "/s.txt"), encrypt);
        ASSERT_TRUE(f.has_value()) << f.error();
        EXPECT_EQ(f->read()->data, "secret\n");
    }
}

// Nothing the client library prints may reach standard output.
TEST_F(Smb, StandardOutputStaysClean) {
    // Descriptor 1 itself is redirected into a memory file, because the client library writes
    // there without passing through any C++ stream. Flushing first sends text that is already
    // buffered to the real output, so it is not counted.
    std::fflush(stdout);
    int saved = ::dup(1);
    int mem = ::memfd_create("stdout", 0);
    // Checked before the redirection, so a failure here still reaches the real output.
    ASSERT_GE(mem, 0);
    ::dup2(mem, 1);
    auto g = glob(at("data/a.txt", true));  // makes the library print its warning
    auto o = open(at("data/a.txt", true));
    auto ok = glob(at("data/logs"));
    // Text the library left in the stdio buffer must be pushed into the memory file before
    // descriptor 1 is restored. Otherwise it would come out later on the real output and the test
    // would miss it.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // The offset of the end equals the number of bytes caught.
    off_t size = ::lseek(mem, 0, SEEK_END);
    ::close(mem);
    // The expectations wait until the output is restored, since the test framework prints its
    // failures there as well.
    EXPECT_FALSE(g.has_value());
    EXPECT_FALSE(o.has_value());
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(size, 0);
}

// The silent server has to fail by time-out and the closed one by refusal. Time is taken from the
// steady clock, which adjustments of the system time do not move.
TEST_F(Smb, ServerThatNeverAnswersTimesOut) {
    const std::string loc = s_->silent_host + "/data/a.txt";
    auto start = std::chrono::steady_clock::now();
    auto g = lib::smb::glob(loc, s_->user, s_->password, 1);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().rfind("Unknown error opening or reading " + loc + ":\n", 0), 0u) << g.error();
    EXPECT_NE(g.error().find("timed out"), std::string::npos) << g.error();
    // Slightly less than the full second, to allow for rounding in the timer.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 1 + 3.0);  // the time-out and a margin; no hang

    auto closed = lib::smb::glob(s_->closed_host + "/data", s_->user, s_->password, 1);
    ASSERT_FALSE(closed.has_value());
    EXPECT_NE(closed.error().find("Connection refused"), std::string::npos) << closed.error();
}

// Reads continue where the last one stopped: two bytes "he", then all the rest, then an empty
// chunk that marks the end and is not an error.
TEST_F(Smb, ReadingReturnsTheFileBytes) {
    auto f = open(at("data/a.txt"));
    ASSERT_TRUE(f.has_value()) << f.error();
    auto head = f->read(2);
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head->data, "he");
    EXPECT_EQ(f->read()->data, "llo\n");
    EXPECT_TRUE(f->read()->empty());
    f->close();
    EXPECT_TRUE(f->closed());

    auto big = open(at("data/big.bin"));
    ASSERT_TRUE(big.has_value()) << big.error();
    auto bytes = big->read();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // Compared as a plain truth value, so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(bytes->data == big_content());
}

// The name goes through the whole chain: encoded for listing the directory, returned unencoded in
// the entry, and encoded again for opening the file.
TEST_F(Smb, NamesWithUrlCharacters) {
    const std::string dir = at(std::string("data/") + kOddDir);
    auto r = glob(dir);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().name, "x 1%.txt");
    auto f = open(dir + "/x 1%.txt");
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->read()->data, "odd");
}

}  // namespace
