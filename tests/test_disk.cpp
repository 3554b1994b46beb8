/*
 * These tests drive the disk library and the platform layer below it on real files, mostly in a
 * temporary tree that the fixtures ReadFile, Glob and Change (all the same type) provide. The
 * program also defines its own readdir and closedir, which hand on to the system's and let a test
 * make one directory's listing fail part way. The fault is held in one shared record that
 * BreakListing arms and disarms, so only one directory can be broken at a time. Several tests
 * change state of the whole process, such as the working directory, the remembered temporary
 * directory or the supply of helper threads, and set it back before they end.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/disk.h"
#include "lib/ordered_work.h"
#include "lib/path.h"
#include "lib/platform/fs.h"
#include "tests/support/env_var.h"
#include "tests/support/name_exchange.h"
#include "tests/support/temp_tree.h"

namespace disk = lib::disk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

namespace {

using Tree = testsupport::TempTree;

using testsupport::EnvVar;
using testsupport::NameExchange;
using testsupport::race;

// A listing of one directory that breaks off: readdir below fails with EIO
// after `after` entries of each listing of the directory (each stream from
// its opening to its closedir), while armed.
struct ReaddirFault {
    // Atomic because readdir may be called on any thread. It is set after the plain fields, so a
    // thread that sees it true also sees the directory and limit that belong to it.
    std::atomic<bool> armed{false};
    // Device and inode together identify the directory, so the fault strikes whatever path or
    // descriptor the library opened it by.
    dev_t dev = 0;
    ino_t ino = 0;
    long after = 0;
    // The stream that `seen` belongs to, or null when no listing of the directory is being
    // counted.
    DIR* listing = nullptr;
    // Counts the calls of readdir on that stream, not files, so the entries "." and ".." use up
    // part of the allowance too.
    long seen = 0;
};
// A single global, because readdir's signature leaves no other way to tell it what to break.
ReaddirFault readdir_fault;

// Breaks the listings of `dir` for as long as the object lives. A second object alive at the same
// time would overwrite the first one's directory, and whichever ended first would disarm both.
class BreakListing {
public:
    BreakListing(const std::string& dir, long after) {
        struct stat st;
        // EXPECT and not ASSERT, since the fatal macros return from the function in a way that a
        // constructor does not allow.
        EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        readdir_fault.dev = st.st_dev;
        readdir_fault.ino = st.st_ino;
        readdir_fault.after = after;
        readdir_fault.listing = nullptr;
        // Must stay the last step: once this is true, readdir on another thread may use all the
        // other fields.
        readdir_fault.armed = true;
    }
    ~BreakListing() { readdir_fault.armed = false; }
};

}  // namespace

// The library's listings call this readdir; it hands on to the system's.
extern "C" struct dirent* readdir(DIR* d) {
    using Fn = struct dirent* (*)(DIR*);
    // RTLD_NEXT finds the next definition after this program's own; an ordinary lookup would find
    // this function again and recurse without end. The static is initialised once, also when
    // several threads arrive together.
    static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
    ReaddirFault& f = readdir_fault;
    struct stat st;
    // The flag is tested first, so listings outside a BreakListing cost no extra system call. The
    // stream's own descriptor is examined, which stays right even if the path has been renamed
    // meanwhile.
    if (f.armed && ::fstat(::dirfd(d), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) {
        // Another stream on the same directory is a new listing and gets the full allowance again.
        // The count follows one stream at a time, so two interleaved listings of the directory
        // would keep resetting it.
        if (d != f.listing) {
            f.listing = d;
            f.seen = 0;
        }
        // With after = 50, calls 1 to 50 see the values 0 to 49 and pass on, and call 51 sees 50
        // and fails. Further calls on the same stream go on failing, because the count only grows.
        if (f.seen++ >= f.after) {
            // readdir returns null both at the end and on an error; only errno tells a listing
            // that broke off from one that is complete.
            errno = EIO;
            return nullptr;
        }
    }
    return next(d);
}

// A directory stream closed: the next one may get its address.
extern "C" int closedir(DIR* d) {
    using Fn = int (*)(DIR*);
    static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "closedir"));
    // Forgotten before the system frees the stream. Otherwise a new stream at the same address
    // would inherit the old count and, after a broken listing, fail on its very first entry.
    if (d == readdir_fault.listing) readdir_fault.listing = nullptr;
    return next(d);
}

// ---- read_file ------------------------------------------------------------------

using ReadFile = Tree;

TEST_F(ReadFile, TextIsStrictUtf8WithLineFeeds) {
    // The literal is split after \xBF because a hex escape takes every hex digit that follows, and
    // the "a" would become part of it. The content holds all three line ends: CR LF, a lone CR and
    // a lone LF.
    file("t.txt",
         "\xEF\xBB\xBF"
         "a\r\nb\rc\n\xC3\xBC");
    auto r = disk::read_file(p("t.txt"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r,
              "\xEF\xBB\xBF"
              "a\nb\nc\n\xC3\xBC");  // the byte-order mark stays

    // Binary mode hands back the bytes as stored, with neither line ends changed nor encoding
    // checked.
    auto b = disk::read_file(p("t.txt"), {.binary = true});
    ASSERT_TRUE(b);
    EXPECT_EQ(*b,
              "\xEF\xBB\xBF"
              "a\r\nb\rc\n\xC3\xBC");

    // The message gives the offset counted from zero: "o" is 0, "k" is 1 and the bad byte is 2.
    file("bad.txt", "ok\xFFrest");
    EXPECT_EQ(disk::read_file(p("bad.txt")).error(),
              "Unknown error opening or reading " + p("bad.txt") +
                  ": 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    // These three bytes would encode the surrogate U+D800. Strict UTF-8 does not allow A0 after
    // ED, so the complaint is about the second byte and not about the start.
    file("surrogate.txt", "\xED\xA0\x80");
    EXPECT_THAT(disk::read_file(p("surrogate.txt")).error(), ::testing::HasSubstr("invalid continuation byte"));
    // The first two bytes of a three-byte sequence, so the file ends in the middle of a character.
    file("cut.txt", "a\xE2\x82");
    EXPECT_THAT(disk::read_file(p("cut.txt")).error(), ::testing::HasSubstr("unexpected end of data"));
    EXPECT_EQ(*disk::read_file(p("bad.txt"), {.binary = true}), "ok\xFFrest");

    EXPECT_EQ(disk::read_file(p("missing")).error(),
              "I/O error \"No such file or directory\" while opening or reading " + p("missing"));
    EXPECT_EQ(disk::read_file(root).error(), "I/O error \"Is a directory\" while opening or reading " + root);
}

// The limit applies to the result and not to the file: in text mode it counts characters after
// line ends have been converted, so CR LF uses up one. A file with an invalid byte is still
// readable up to a limit that lies before that byte.
TEST_F(ReadFile, MaxBytesCountsCharactersInTextAndBytesInBinary) {
    // Eight bytes: two for the first character, CR, LF, x, y, z and a byte that is invalid in
    // UTF-8. As text that makes five characters before the invalid one.
    file("m.txt", "\xC3\xBC\r\nxyz\xFF");
    struct Case {
        // Zero asks for nothing and gives an empty result, not an error; -1 reads without a limit.
        std::int64_t max;
        bool binary;
        const char* want;
    };
    // The same small limit cuts at different places: 2 as text yields the two-byte character and a
    // whole line feed, while 3 in binary stops between CR and LF and keeps the bare CR.
    const Case cases[] = {
        {0, false, ""},
        {1, false, "\xC3\xBC"},
        {2, false, "\xC3\xBC\n"},
        {5, false, "\xC3\xBC\nxyz"},  // the invalid byte lies beyond the limit
        {0, true, ""},
        {3, true, "\xC3\xBC\r"},
        {100, true, "\xC3\xBC\r\nxyz\xFF"},
        {-1, true, "\xC3\xBC\r\nxyz\xFF"},
    };
    for (const Case& c : cases) {
        auto r = disk::read_file(p("m.txt"), {.binary = c.binary, .max_bytes = c.max});
        ASSERT_TRUE(r) << c.max << " " << r.error();
        EXPECT_EQ(*r, c.want) << c.max << (c.binary ? " binary" : " text");
    }
    // The sixth character would have to come from the byte FF, so this limit reaches the invalid
    // data and the read fails.
    EXPECT_FALSE(disk::read_file(p("m.txt"), {.max_bytes = 6}));

    // Larger than one read: the line ends and sequences that straddle the
    // reads are taken whole.
    std::string big;
    // Five bytes a round, 200000 in all: three for one character and two for the line end. As five
    // is odd, a buffer of even size cannot end on the same place of the pattern each time.
    for (int i = 0; i < 40000; ++i) big += "\xE2\x82\xAC\r\n";
    file("big.txt", big);
    auto r = disk::read_file(p("big.txt"));
    ASSERT_TRUE(r) << r.error();
    std::string want;
    for (int i = 0; i < 40000; ++i) want += "\xE2\x82\xAC\n";
    EXPECT_EQ(*r, want);
    // 30001 characters are 15000 pairs of a three-byte character and a line feed, four bytes each,
    // and then one more three-byte character: 60003 bytes.
    EXPECT_EQ(*disk::read_file(p("big.txt"), {.max_bytes = 30001}), want.substr(0, 15000 * 4 + 3));
}

// Confinement is judged by where a path leads once links and ".." are resolved, not by how it is
// written. A link inside the roots may therefore be read if its target is inside as well.
TEST_F(ReadFile, AllowedRootsUseTheResolvedPath) {
    file("root/in.txt", "inside");
    file("outside/secret.txt", "secret");
    link("../outside/secret.txt", "root/escape.txt");
    link("in.txt", "root/alias.txt");
    dir("other");
    // The refusal lists the roots in this order, so the expected message below depends on it. The
    // matching root comes second, which shows that every root is tried and not just the first.
    const Strings roots = {p("other"), p("root")};

    EXPECT_EQ(*disk::read_file(p("root/in.txt"), {.allowed_roots = roots}), "inside");
    EXPECT_EQ(*disk::read_file(p("root/alias.txt"), {.allowed_roots = roots}), "inside");
    EXPECT_EQ(disk::read_file(p("root/escape.txt"), {.allowed_roots = roots}).error(),
              "Refusing to read \"" + p("root/escape.txt") + "\": resolved path is outside the allowed roots (" +
                  p("other") + ", " + p("root") + "); bind-mount it in if intended.");
    // Begins with an allowed root as text, but ".." leads out of it; a plain comparison of
    // prefixes would let it through.
    EXPECT_FALSE(disk::read_file(p("root/../outside/secret.txt"), {.allowed_roots = roots}));
    // No roots: nothing is confined.
    EXPECT_EQ(*disk::read_file(p("root/escape.txt")), "secret");
    // A root that ends in a separator admits the paths below it.
    EXPECT_EQ(*disk::read_file(p("root/escape.txt"), {.allowed_roots = {"/"}}), "secret");
    // A missing file inside the roots gets the I/O message, not a refusal.
    EXPECT_EQ(disk::read_file(p("root/none"), {.allowed_roots = roots}).error(),
              "I/O error \"No such file or directory\" while opening or reading " + p("root/none"));

    // nofollow refuses a final link, also one that stays inside the roots.
    EXPECT_EQ(disk::read_file(p("root/alias.txt"), {.allowed_roots = roots, .nofollow = true}).error(),
              "I/O error \"Too many levels of symbolic links\" while opening or reading " + p("root/alias.txt"));
    // A plain file is unaffected by nofollow, also without any roots.
    EXPECT_EQ(*disk::read_file(p("root/in.txt"), {.nofollow = true}), "inside");
}

TEST_F(ReadFile, WhatIsReadIsWhatWasChecked) {
    // A second thread exchanges a name below the root with a link that
    // leads out while the root's files are read: either the inside content
    // or a refusal comes back, never the outside file.
    file("root/f", "inside");
    // Two cases are needed: for root/f the last name itself is exchanged, for root/d/f a directory
    // on the way to it. A check of the final component alone would miss the second.
    file("root/d/f", "inside");
    file("out/f", "secret");
    link(p("out/f"), "root/g");
    link(p("out"), "root/e");
    const Strings roots = {p("root")};
    const std::string refusal = "Refusing to read \"";
    // `read` is the path that is opened again and again; `a` and `b` are the two names that change
    // places meanwhile.
    struct Case {
        const char *read, *a, *b;
    };
    for (const Case& c : {Case{"root/f", "root/f", "root/g"}, Case{"root/d/f", "root/d", "root/e"}}) {
        NameExchange exchange(p(c.a), p(c.b));
        int tries = race(4000, [&] {
            auto r = disk::read_file(p(c.read), {.allowed_roots = roots});
            // Only two outcomes pass. Any other error, such as a missing file, counts as a failure
            // too, so the test also relies on the name being present at every moment of the
            // exchange.
            if (r ? *r == "inside" : r.error().starts_with(refusal)) return true;
            ADD_FAILURE() << c.read << ": " << (r ? *r : r.error());
            return false;
        });
        // Without a single exchange the reads would have met no change at all, and passing would
        // prove nothing.
        EXPECT_GT(exchange.exchanges(), 0u) << c.read << " after " << tries << " reads";
    }
}

TEST_F(ReadFile, CheckedOpenWhereTheKernelLacksOpenat2) {
    // In a child whose system calls are filtered as on an older kernel (or
    // in a container that does not know the call), the check walks the path
    // component by component.
    namespace pfs = lib::platform::fs;
    file("root/d/f", "inside");
    file("out/f", "secret");
    link(p("out"), "root/e");
    link(p("out/f"), "root/g");
    // Turns a failed lookup into an empty string, which lets the child's checks report the trouble
    // through their exit code.
    auto real = [&](const char* rel) { return pfs::real_path(p(rel)).value_or(""); };
    // The checked paths as real_path gave them before the links came.
    const std::string f = real("root/d/f"), through_link = real("root") + "/e/f", final_link = real("root") + "/g";
    // A seccomp filter cannot be taken off again, so it is installed in a child; in the test
    // process it would govern all the tests that follow.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Loads the number of the system call and compares it with openat2. On a match the jump
        // skips nothing and the next statement returns ENOSYS; otherwise it skips one and the call
        // is allowed.
        struct sock_filter refuse[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {sizeof refuse / sizeof refuse[0], refuse};
        // An unprivileged process may install a filter only after it has given up gaining
        // privileges. The child leaves by _exit, so that it runs none of the exit handlers and
        // flushes none of the output buffers copied from the parent.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(100);
        // Proves that the filter works before anything is concluded from it. With a null argument
        // the call fails in any case, hence the test for ENOSYS in particular.
        if (::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) != -1 || errno != ENOSYS) ::_exit(101);
        // One bit for each check, so a single exit code tells which of them failed: 6, for
        // example, means that both link cases were let through. The codes 100 and 101 stand for a
        // setup that failed.
        int wrong = 0;
        pfs::InFile same, via_link, to_link, other;
        // An ordinary open error does not satisfy these checks; the refusal must say that the path
        // has changed since it was checked.
        auto changed = [](const lib::platform::SysResult<void>& r) { return !r && r.error().is_changed(); };
        if (!same.open_checked(p("root/d/f"), f, false)) wrong |= 1;
        // The checked path leads through a link to the very file that is opened, so a comparison
        // of the files alone would find them equal. Only looking at each component shows the link.
        if (!changed(via_link.open_checked(p("out/f"), through_link, false))) wrong |= 2;
        if (!changed(to_link.open_checked(p("out/f"), final_link, false))) wrong |= 4;
        // No link is involved here: the checked path is sound, but it names a different file from
        // the one opened.
        if (!changed(other.open_checked(p("out/f"), f, false))) wrong |= 8;
        ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this is settled before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    // 1: the file itself refused; 2, 4: a link on the way or at the end
    // followed; 8: another file taken for it.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// Links into a tree whose real paths are longer than the system takes in
// one path: at/l1 leads 8 levels of 255-byte names down into at/deep, a link
// l2 there 8 levels further, and a link `out` there to target. The system
// follows at/l1/l2/out to target.
void deep_links(const std::string& at, const std::string& target) {
    // 255 bytes is the longest single name that common Linux file systems take, which reaches the
    // path limit in the fewest levels.
    const std::string name(255, 'n');
    std::string down;
    // Eight names and seven separators give 2047 bytes, which fits into one link target. Sixteen
    // levels need 16 * 256 = 4096 bytes, which with the tree's own path in front is more than the
    // system takes in one path.
    for (int k = 0; k < 8; ++k) down += (k ? "/" : "") + name;
    ASSERT_EQ(::mkdir((at + "/deep").c_str(), 0755), 0);
    // The descent goes by directory descriptors, one name at a time, since the lower levels have
    // no path short enough to be passed to a system call.
    int fd = ::open((at + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 1; level <= 16; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        // The next level is opened relative to the current one, so the current descriptor can be
        // closed only after this.
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(fd = next, 0);
        if (level == 8) {
            // Made inside level 8 and relative to it, so the same eight names lead on from there
            // to level 16.
            ASSERT_EQ(::symlinkat(down.c_str(), fd, "l2"), 0);
        }
    }
    ASSERT_EQ(::symlinkat(target.c_str(), fd, "out"), 0);
    ::close(fd);
    // Relative to `at`, where the link lies, hence the leading "deep/".
    ASSERT_EQ(::symlink(("deep/" + down).c_str(), (at + "/l1").c_str()), 0);
}

}  // namespace

TEST_F(ReadFile, IsWithin) {
    dir("var/log/app");
    file("etc/shadow");
    link(p("etc"), "var/log/etc-link");
    deep_links(p("var/log"), p("etc/shadow"));
    const Strings roots = {p("var/log")};
    struct Case {
        std::string path;
        bool within;
    };
    // The cases fall into three groups: names that merely begin like the root ("logfile"), ".."
    // that leads out or back in, and links that lead out. Paths are also judged when nothing
    // exists there.
    const Case cases[] = {
        {p("var/log/app/today.log"), true},  // need not exist
        {p("var/log"), true},
        {p("var/log/"), true},
        {p("var/log/../etc/shadow"), false},
        {p("var/logfile"), false},
        {p("var/log/etc-link/shadow"), false},
        {p("var/log/app/../../log/x"), true},
        {p("var/log/l1/l2/out"), false},  // resolved past the longest path the system takes
    };
    for (const Case& c : cases) EXPECT_EQ(disk::is_within(c.path, roots), c.within) << c.path;
    // An empty list of roots contains nothing here, whereas read_file given no roots confines
    // nothing. Code that passes a list on from one to the other must keep the two meanings apart.
    EXPECT_FALSE(disk::is_within(p("var/log/x"), {}));
    EXPECT_TRUE(disk::is_within(p("var/log/x"), {"/"}));
    EXPECT_FALSE(disk::read_file(p("var/log/l1/l2/out"), {.allowed_roots = roots}));
    // Too deep for the fixture's own clean-up by path.
    EXPECT_TRUE(disk::rm_dir(p("var/log/deep")));
}

// Both flavours are plain text rules chosen by an argument, so the Windows rules are tested on any
// system. Windows paths go through case_normal first, which evens out letter case and the two
// kinds of separator; `within` is then given both sides in that form.
TEST(PathRules, ContainmentByFlavour) {
    using disk::PathFlavour;
    using disk::detail::case_normal;
    const auto W = PathFlavour::Windows, P = PathFlavour::Posix;
    EXPECT_TRUE(lib::path::within(case_normal("C:\\Data\\App\\x.log", W), case_normal("c:/data/app", W), W));
    // A shared beginning is not enough: "apps" continues the name "app" and is a different
    // directory.
    EXPECT_FALSE(lib::path::within(case_normal("C:\\Data\\Apps\\x.log", W), case_normal("c:/data/app", W), W));
    // Here the root already ends in its separator, so a rule that always expects one more after
    // the root would wrongly say no.
    EXPECT_TRUE(lib::path::within(case_normal("C:\\x.log", W), case_normal("C:\\", W), W));
    EXPECT_FALSE(lib::path::within("/Data/App/x.log", "/data/app", P));
    EXPECT_TRUE(lib::path::within("/data/app/x.log", "/data/app", P));
    EXPECT_TRUE(lib::path::within("/x", "/", P));
    EXPECT_TRUE(lib::path::within("/", "/", P));
}

// Re-bases a path below another root, as text only. The result stays below a root that is given,
// since ".." at the top is dropped: "/../etc/shadow" becomes "etc/shadow" below the root.
TEST(PathRules, UnderRoot) {
    using disk::PathFlavour;
    struct Case {
        const char* root;
        const char* path;
        PathFlavour fl;
        const char* want;
    };
    const auto W = PathFlavour::Windows, P = PathFlavour::Posix;
    // A drive or a server share at the front is removed in the Windows flavour only, and only at
    // the very start, so "C:" further in remains an ordinary name. The root keeps its own
    // spelling, which is why "C:/fx" is followed by backslashes. A backslash separates names in
    // the Posix flavour too, and an empty root leaves the relative path alone.
    const Case cases[] = {
        {"/fixtures/rhel", "/etc/os-release", P, "/fixtures/rhel/etc/os-release"},
        {"/fixtures/rhel", "/../etc/shadow", P, "/fixtures/rhel/etc/shadow"},
        {"/fixtures/rhel", "", P, "/fixtures/rhel"},
        {"/fixtures/rhel", "/", P, "/fixtures/rhel"},
        {"/fixtures/rhel", "./../.", P, "/fixtures/rhel"},
        {"/r", "a//b/./c", P, "/r/a/b/c"},
        {"/r/", "a\\b", P, "/r/a/b"},
        {"", "a/b", P, "a/b"},
        {"/r", "C:/x", P, "/r/C:/x"},
        {"C:\\fx", "D:\\data\\x.txt", W, "C:\\fx\\data\\x.txt"},
        {"C:\\fx", "\\\\server\\share\\dir\\x.txt", W, "C:\\fx\\dir\\x.txt"},
        {"C:/fx", "/etc/os-release", W, "C:/fx\\etc\\os-release"},
        {"C:\\fx", "a/C:/b", W, "C:\\fx\\a\\C:\\b"},
    };
    for (const Case& c : cases) EXPECT_EQ(disk::under_root(c.root, c.path, c.fl), c.want) << c.root << " " << c.path;
}

TEST(PathRules, AbsPath) {
    using disk::PathFlavour;
    using disk::detail::abspath;
    // Traced: "x" is kept, "." dropped, "y" removed again by "..", "z" kept without its final
    // slash, and all of it is put below the given directory.
    EXPECT_EQ(abspath("x/./y/../z/", "/cwd", PathFlavour::Posix), "/cwd/x/z");
    EXPECT_EQ(abspath("/a//b/", "/cwd", PathFlavour::Posix), "/a/b");
    EXPECT_EQ(abspath("/../a", "/cwd", PathFlavour::Posix), "/a");
    EXPECT_EQ(abspath("tmp", "C:\\Users\\me", PathFlavour::Windows), "C:\\Users\\me\\tmp");
    // Rooted but without a drive, so only the drive is taken from the current directory.
    EXPECT_EQ(abspath("\\tmp", "C:\\Users\\me", PathFlavour::Windows), "C:\\tmp");
    // A path with a drive of its own ignores the current directory. Separators are converted, but
    // the letter's case stays as given.
    EXPECT_EQ(abspath("c:/temp/", "D:\\", PathFlavour::Windows), "c:\\temp");
}

// ---- glob and the queries ----------------------------------------------------------

using Glob = Tree;

// The expected lists are compared in order, and the order is by byte value: "C.log" before "[x"
// before "a.log", and "a10" before "a2".
TEST_F(Glob, PatternTable) {
    for (const char* f : {"d/b.log", "d/a.log", "d/C.log", "d/a10", "d/a2", "d/.hidden", "d/visible", "d/[x", "d/b\\q",
                          "d/sub/x.log", "d/sub/deep/er/y.log", "d/.hid/z.log", "d/sub/.h/w.log"})
        file(f);
    dir("d/sub2");
    link("missing-target", "d/dangling");
    link("..", "d/sub/deep/back");  // a loop back to d/sub
    // Pairs of links to the next level: each directory is walked once.
    for (const char* l : {"t/d0/a", "t/d0/b"}) link("../d1", l);
    // Together with the pair above, four paths lead from t/d0 to the one file in t/d2: a/a, a/b,
    // b/a and b/b. With "**" only the first of them may be reported.
    for (const char* l : {"t/d1/a", "t/d1/b"}) link("../d2", l);
    file("t/d2/f.log");
    // The same two names in the same order in both trees, a real "sub" in
    // one and a link to it in the other, the sides swapped between the trees.
    for (const char* tree : {"o1", "o2"}) {
        // The suffix makes the literal a std::string; `tree` is a plain pointer, and two pointers
        // cannot be joined with "+".
        dir(tree + "/a"s);
        dir(tree + "/b"s);
    }
    file("o1/a/sub/f.log");
    link("../a/sub", "o1/b/sub");
    file("o2/b/sub/f.log");
    link("../b/sub", "o2/a/sub");
    const std::string d = p("d");
    const std::string t = p("t");
    const std::string o1 = p("o1"), o2 = p("o2");
    struct Case {
        std::string pattern;
        bool recursive;
        Strings want;
    };
    const Case cases[] = {
        {d + "/*.log", true, {d + "/C.log", d + "/a.log", d + "/b.log"}},
        {d + "/a*", true, {d + "/a.log", d + "/a10", d + "/a2"}},
        {d + "/?.log", true, {d + "/C.log", d + "/a.log", d + "/b.log"}},
        {d + "/[ab].log", true, {d + "/a.log", d + "/b.log"}},
        {d + "/[!a].log", true, {d + "/C.log", d + "/b.log"}},
        {d + "/[A-Z].log", true, {d + "/C.log"}},
        {d + "/*",
         true,
         {d + "/C.log", d + "/[x", d + "/a.log", d + "/a10", d + "/a2", d + "/b.log", d + "/b\\q", d + "/dangling",
          d + "/sub", d + "/sub2", d + "/visible"}},
        {d + "/.*", true, {d + "/.hid", d + "/.hidden"}},
        {d + "/[x", true, {d + "/[x"}},      // an unclosed "[" is a literal
        {d + "/b\\*", true, {d + "/b\\q"}},  // so is a backslash
        {d + "/*/", true, {d + "/sub/", d + "/sub2/"}},
        {d + "/sub", true, {d + "/sub"}},
        {d + "/sub/", true, {d + "/sub/"}},
        {d + "/visible/", true, {}},
        {d + "/dangling", true, {d + "/dangling"}},
        {d + "/missing", true, {}},
        {d + "/missing/*.log", true, {}},
        {d + "/missing/**", true, {}},
        {d + "/**/*.log", true, {d + "/C.log", d + "/a.log", d + "/b.log", d + "/sub/deep/er/y.log", d + "/sub/x.log"}},
        {d + "/**/**/*.log",
         true,
         {d + "/C.log", d + "/a.log", d + "/b.log", d + "/sub/deep/er/y.log", d + "/sub/x.log"}},
        {d + "/**/*.log", false, {d + "/sub/x.log"}},
        {d + "/sub/**",
         true,
         {d + "/sub/", d + "/sub/deep", d + "/sub/deep/back", d + "/sub/deep/er", d + "/sub/deep/er/y.log",
          d + "/sub/x.log"}},
        {d + "/sub/**/", true, {d + "/sub/", d + "/sub/deep/", d + "/sub/deep/back/", d + "/sub/deep/er/"}},
        {d + "/.hid/**/*.log", true, {d + "/.hid/z.log"}},
        {d + "//sub/*.log", true, {d + "//sub/x.log"}},  // the literal part as written
        {d + "/s*/x.log", true, {d + "/sub/x.log"}},
        {t + "/d0/**/*.log", true, {t + "/d0/a/a/f.log"}},
        {t + "/**/*.log", true, {t + "/d2/f.log"}},                        // a directory's own path first
        {t + "/*/*/*.log", true, {t + "/d1/a/f.log", t + "/d1/b/f.log"}},  // no "**": every path
        // A directory that a link beside it reaches keeps its own path,
        // whichever of the two the system lists first.
        {o1 + "/*/**/*.log", true, {o1 + "/a/sub/f.log"}},
        {o2 + "/*/**/*.log", true, {o2 + "/b/sub/f.log"}},
        {o1 + "/*/sub/**/*.log", true, {o1 + "/a/sub/f.log"}},
        {o2 + "/*/sub/**/*.log", true, {o2 + "/b/sub/f.log"}},
    };
    for (const Case& c : cases)
        EXPECT_THAT(disk::glob(c.pattern, c.recursive), ElementsAreArray(c.want))
            << c.pattern << (c.recursive ? "" : " (not recursive)");
}

namespace {

// Each match carries the status that its path has (links followed), or
// none where it has none.
void expect_own_statuses(const std::vector<disk::GlobMatch>& found) {
    // The comparison is with a separate stat of each path. The inode is what exposes a status
    // handed to the wrong match, since neighbours often agree in size and mode.
    for (const disk::GlobMatch& m : found) {
        auto st = disk::stat(m.path);
        // ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(st.has_value(), m.status.has_value()) << m.path;
        if (!st) continue;
        EXPECT_EQ(m.status->st_size, st->st_size) << m.path;
        EXPECT_EQ(m.status->st_mode, st->st_mode) << m.path;
        EXPECT_EQ(m.status->st_ino, st->st_ino) << m.path;
    }
}

}  // namespace

TEST_F(Glob, StatusOfEachMatch) {
    file("s/a.log", "12345");
    file("s/b.log");
    dir("s/dir.log");
    link("a.log", "s/link.log");
    link("missing", "s/dangling.log");
    file("s/deep/c.log", "xy");
    // Three ways to reach a match: one listed directory, a recursive walk, and a pattern without
    // wildcards.
    for (const std::string& pattern : {p("s/*.log"), p("s/**/*.log"), p("s/a.log")}) {
        auto found = disk::glob_status(pattern);
        ASSERT_EQ(disk::glob(pattern).size(), found.size()) << pattern;
        expect_own_statuses(found);
    }
    auto flat = disk::glob_status(p("s/*.log"));
    // In byte order: a.log, b.log, dangling.log, dir.log, link.log. The indexes below rely on
    // this.
    ASSERT_EQ(flat.size(), 5u);
    EXPECT_EQ(flat[0].path, p("s/a.log"));
    EXPECT_EQ(flat[0].status->st_size, 5);
    EXPECT_FALSE(flat[2].status);  // dangling.log
    EXPECT_TRUE(flat[3].status->is_dir());
    EXPECT_EQ(flat[4].status->st_size, 5);  // link.log, followed
}

TEST_F(Glob, StatusOfALargeDirectory) {
    // Enough entries for the statuses to be read by several threads: each
    // match keeps its own status and its place, links and directories
    // included, hidden names left out.
    dir("big");
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        // The number has four digits so that all names are equally long; "big/" takes the first
        // four characters, which the hidden branch skips with name + 4.
        std::snprintf(name, sizeof name, "big/f%04d.log", i);
        if (i % 100 == 7)
            link("missing", name);
        else if (i % 150 == 9)
            dir(name);
        else if (i % 200 == 11)
            file(std::string("big/.") + (name + 4));
        else
            file(name, std::string(static_cast<std::size_t>(i % 97), 'x'));
    }
    // Sizes repeat only after 97 numbers, so a status that slipped to a neighbouring file would
    // show up in the comparison.
    auto found = disk::glob_status(p("big/*.log"));
    expect_own_statuses(found);
    Strings paths;
    for (const disk::GlobMatch& m : found) paths.push_back(m.path);
    EXPECT_EQ(paths, disk::glob(p("big/*.log")));
    // The hidden files are those with i % 200 == 11, from 11 to 2811, which makes 15. The earlier
    // branches take none of them, as their numbers end in 7 or 9.
    EXPECT_EQ(paths.size(), 3000u - 15u);  // less the hidden ones

    // The seam itself: the listing's order, and a caller that raises half
    // way ends it without waiting for the rest; with helper threads, and
    // without a thread to be had (the lister reads every status itself).
    namespace pfs = lib::platform::fs;
    Strings listed;
    auto all = [&](const pfs::DirEntry& e) { listed.emplace_back(e.name); };
    ASSERT_TRUE(pfs::list_directory(p("big"), all));
    // Brings the plain listing down to what `want` accepts below, leaving the system's order
    // untouched; sorting either list would hide a wrong order.
    listed.erase(std::remove_if(listed.begin(), listed.end(), [](const std::string& n) { return n[0] == '.'; }),
                 listed.end());
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "helpers" : "no thread");
        // A switch for the whole process, so it is turned back at the end of each round.
        lib::detail::refuse_helper_threads_for_testing(!threads);
        Strings with_status;
        std::vector<std::int64_t> sizes;
        auto want = [](const pfs::DirEntry& e) { return e.name[0] != '.'; };
        // An entry without a status, here a dangling link, arrives with a null pointer; -1 keeps
        // its place in the list so that the indexes still match.
        auto each = [&](const pfs::DirEntry& e, const lib::platform::FileStatus* st) {
            with_status.emplace_back(e.name);
            sizes.push_back(st ? st->st_size : -1);
        };
        ASSERT_TRUE(pfs::list_directory_status(p("big"), want, each));
        // The order must not depend on which thread finished first, so it is compared with the
        // listing made without statuses.
        EXPECT_EQ(with_status, listed);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto st = disk::stat(p("big/" + with_status[i]));
            EXPECT_EQ(sizes[i], st ? st->st_size : -1) << with_status[i];
        }
        int seen = 0;
        auto raise = [&](const pfs::DirEntry&, const lib::platform::FileStatus*) {
            if (++seen == 1000) throw std::runtime_error("enough");
        };
        EXPECT_THROW(pfs::list_directory_status(p("big"), want, raise), std::runtime_error);
        // Exactly 1000 shows that the callback is not called again once it has thrown, even if
        // further statuses have been read by then.
        EXPECT_EQ(seen, 1000);
        lib::detail::refuse_helper_threads_for_testing(false);
    }
}

TEST_F(Glob, AListingThatBreaksOffCountsAsUnlistable) {
    // Reading "big" fails half way: early, and once the statuses of its
    // listing are read by several threads. The seam reports the error; the
    // readers pass the directory over whole or fail with the error, and the
    // rest of the tree counts.
    namespace pfs = lib::platform::fs;
    file("src/a.log");
    file("src/sub/b.log");
    // More entries than the larger limit of 1000, so the listing breaks off in the middle both
    // times and does not reach its end.
    for (int i = 0; i < 1500; ++i) file("src/big/f" + std::to_string(i) + ".log");
    const std::string src = p("src"), big = p("src/big");
    for (long after : {50L, 1000L}) {
        SCOPED_TRACE(after);
        // A name for each round, since copy_dir refuses a destination that exists already.
        const std::string dst = p("copy" + std::to_string(after));
        // Lives to the end of the round, so each call below meets the fault. Every listing starts
        // its count afresh and fails at the same point, however many came before it.
        BreakListing broken(big, after);
        auto any = [](const pfs::DirEntry&) {};
        auto want = [](const pfs::DirEntry&) { return true; };
        auto any_status = [](const pfs::DirEntry&, const lib::platform::FileStatus*) {};
        EXPECT_EQ(pfs::list_directory(big, any), pfs::sys_fail(EIO));
        EXPECT_EQ(pfs::list_directory_status(big, want, any_status), pfs::sys_fail(EIO));

        // The entries read before the error are dropped: a directory gives either all its matches
        // or none.
        EXPECT_THAT(disk::glob(big + "/*.log"), ElementsAre());
        EXPECT_THAT(disk::glob_status(big + "/*.log"), ElementsAre());
        EXPECT_THAT(disk::glob(src + "/**/*.log"), ElementsAre(p("src/a.log"), p("src/sub/b.log")));
        // A caller's own records: what it kept of the broken listing is
        // taken back, what it kept before stays.
        Strings kept;
        disk::glob_status_each(
            src + "/**",
            [&](disk::GlobMatch& m) {
                // The refused names make the bookkeeping visible. The number passed to the last
                // callback has to count only records that were accepted; if f7.log and f17.log
                // were counted as well, the resize would also cut off records kept before this
                // directory.
                if (m.path.ends_with("7.log")) return false;
                kept.push_back(m.path);
                return true;
            },
            [&](std::size_t n) { kept.resize(kept.size() - n); });
        // The directory src/big itself stays, because its name comes from the listing of src,
        // which is whole. The order is left open here, unlike in the sorted results above.
        EXPECT_THAT(kept,
                    ::testing::UnorderedElementsAre(p("src/"), p("src/a.log"), big, p("src/sub"), p("src/sub/b.log")));
        EXPECT_THAT(disk::walk_directory(src), ElementsAre("a.log", "sub/b.log"));
        // The copy reports the broken directory as an error but goes on with the rest, as the last
        // check of this round shows.
        auto copied = disk::copy_dir(src, dst);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), "Error copying directory " + src + " to " + dst + ": " + big + " -> " + dst +
                                      "/big: [Errno 5] Input/output error: '" + big + "'");
        // file() called without content writes "x".
        EXPECT_EQ(slurp("copy" + std::to_string(after) + "/sub/b.log"), "x");
    }
}

TEST_F(Glob, RelativePatternsGiveRelativeResults) {
    file("r/one.txt");
    file("r/two/three.txt");
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(root);
    auto flat = disk::glob("r/*.txt");
    auto deep = disk::glob("**/*.txt");
    auto star = disk::glob("*");
    // Put back before the results are compared, as the working directory belongs to the whole
    // process and the other tests share it.
    std::filesystem::current_path(cwd);
    EXPECT_THAT(flat, ElementsAre("r/one.txt"));
    EXPECT_THAT(deep, ElementsAre("r/one.txt", "r/two/three.txt"));
    EXPECT_THAT(star, ElementsAre("r"));
}

TEST(FnMatch, Segments) {
    using disk::detail::fnmatch;
    struct Case {
        const char* name;
        const char* pattern;
        bool icase;
        bool want;
    };
    // In a bracket "]" is literal when it comes first and "-" when it comes last, and only "!"
    // negates, so "[^]" matches "^". A reversed range matches nothing, an unclosed "[" is literal,
    // and "?" takes one character even if that is two bytes. The pattern with several stars can
    // match only if an earlier star takes more than it first needs.
    const Case cases[] = {
        {"abc", "a*c", false, true},
        {"ac", "a*c", false, true},
        {"abd", "a*c", false, false},
        {"a]", "a[]]", false, true},
        {"a-", "a[b-]", false, true},
        {"ab", "a[!b]", false, false},
        {"\xC3\xBC", "?", false, true},
        {"AbC", "abc", true, true},
        {"AbC", "abc", false, false},
        {"x", "[z-a]", false, false},
        {"aaaaaaaaab", "*a*a*a*b", false, true},
        {"^", "[^]", false, true},
        {"[", "[", false, true},
    };
    for (const Case& c : cases) EXPECT_EQ(fnmatch(c.name, c.pattern, c.icase), c.want) << c.name << " " << c.pattern;
}

TEST_F(Glob, Queries) {
    file("f.txt", "12345");
    file("empty", "");
    dir("sub");
    link("f.txt", "to-file");
    link("sub", "to-dir");
    link("missing", "dangling");

    EXPECT_FALSE(disk::stat(p("missing")));
    // A dangling link counts as missing here because links are followed; is_symlink below looks at
    // the link itself and says yes.
    EXPECT_FALSE(disk::stat(p("dangling")));
    ASSERT_TRUE(disk::stat(p("sub")));
    // The mask keeps the file type and drops the permissions; octal 0040000 is the type of a
    // directory.
    EXPECT_EQ(disk::stat(p("sub"))->st_mode & 0170000, 0040000u);
    auto link_st = disk::stat(p("to-file"));
    ASSERT_TRUE(link_st);
    EXPECT_EQ(link_st->st_size, 5);
    EXPECT_TRUE(link_st->is_regular());
    // The time is in seconds since 1970, where a present-day file lies well above a billion.
    EXPECT_GT(link_st->mtime, 1e9);
    // The explicit length is needed, as a plain literal would end at the null byte. Such a path
    // raises an error and is not reported as missing.
    EXPECT_THROW(disk::stat(std::string("a\0b", 3)), lib::ValueError);

    EXPECT_TRUE(disk::is_symlink(p("dangling")));
    EXPECT_TRUE(disk::is_symlink(p("to-file")));
    EXPECT_FALSE(disk::is_symlink(p("f.txt")));
    EXPECT_FALSE(disk::is_symlink(p("missing")));

    EXPECT_TRUE(disk::dir_exists(p("to-dir")));
    EXPECT_FALSE(disk::dir_exists(p("f.txt")));
    EXPECT_FALSE(disk::dir_exists(p("missing")));

    EXPECT_TRUE(disk::file_exists(p("to-file")));
    // An empty file counts as absent unless the second argument accepts empty files.
    EXPECT_FALSE(disk::file_exists(p("empty")));
    EXPECT_TRUE(disk::file_exists(p("empty"), true));
    EXPECT_FALSE(disk::file_exists(p("sub"), true));
    EXPECT_FALSE(disk::file_exists(p("dangling"), true));

    EXPECT_EQ(disk::get_owner(p("missing")), -1);
    EXPECT_EQ(disk::get_owner(p("f.txt")), static_cast<std::int64_t>(::geteuid()));
}

TEST_F(Glob, TemporaryDirectoryIsFoundOnce) {
    dir("t1");
    dir("t2");
    disk::detail::reset_tmpdir_for_tests();
    {
        // The detour and the trailing slash are cleaned away before the directory is remembered.
        EnvVar a("TMPDIR", (p("t1") + "/../t1/").c_str());
        EXPECT_EQ(disk::get_tmpdir(), p("t1"));
        EnvVar b("TMPDIR", p("t2").c_str());
        EXPECT_EQ(disk::get_tmpdir(), p("t1"));  // remembered
    }
    // Without this the next block would be given t1 again, whatever its variables say.
    disk::detail::reset_tmpdir_for_tests();
    {
        // A candidate that is no directory is passed over like a missing one.
        file("plain", "x");
        EnvVar a("TMPDIR", p("plain").c_str());
        EnvVar b("TEMP", p("t2").c_str());
        EXPECT_EQ(disk::get_tmpdir(), p("t2"));
    }
    disk::detail::reset_tmpdir_for_tests();
    {
        EnvVar a("TMPDIR", p("missing").c_str());
        EnvVar b("TEMP", p("t2").c_str());
        EXPECT_EQ(disk::get_tmpdir(), p("t2"));
        auto made = disk::make_temp_dir("app-");
        ASSERT_TRUE(made) << made.error();
        // "[a-z0-9_]{8}" demands exactly eight random characters after the prefix. The path in
        // front is read as part of the expression too.
        EXPECT_TRUE(std::regex_match(*made, std::regex(p("t2") + "/app-[a-z0-9_]{8}")));
        struct stat st;
        ASSERT_EQ(::stat(made->c_str(), &st), 0);
        // Only the owner has access, as suits a directory in a place that others may share.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        auto other = disk::make_temp_dir();
        ASSERT_TRUE(other);
        EXPECT_NE(*other, *made);
    }
    // Forgets t2, which belongs to this test's tree and should not be handed to a later test.
    disk::detail::reset_tmpdir_for_tests();
}

// Temporary directories made on several threads at once: each gets its own,
// and every one is there. (Under ThreadSanitizer this also shows that the
// random names are drawn without a data race.)
TEST_F(Glob, TemporaryDirectoriesOnSeveralThreads) {
    dir("t");
    disk::detail::reset_tmpdir_for_tests();
    EnvVar tmpdir("TMPDIR", p("t").c_str());
    constexpr int kThreads = 4, kEach = 50;
    // One slot for each thread, made before the threads start, so they need no lock and nothing is
    // moved while they write.
    std::vector<Strings> made(kThreads);
    std::vector<std::string> errors(kThreads);
    {
        // The end of this block joins the threads, which is what makes it right to read their
        // results afterwards.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < kEach; ++k) {
                    auto d = disk::make_temp_dir("x-");
                    if (!d) {
                        // Errors are handed over and checked on the main thread; a thread that
                        // fails stops at its first error.
                        errors[t] = d.error();
                        return;
                    }
                    made[t].push_back(*d);
                }
            });
    }
    disk::detail::reset_tmpdir_for_tests();
    std::set<std::string> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "");
        all.insert(made[t].begin(), made[t].end());
    }
    // 4 * 50 = 200. A name given out twice would appear once in the set and lower the count.
    EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
    std::size_t on_disk = 0;
    for (const auto& e : std::filesystem::directory_iterator(p("t"))) on_disk += e.is_directory();
    EXPECT_EQ(on_disk, all.size());
}

// ---- writing, copying, removing --------------------------------------------------

using Change = Tree;

TEST_F(Change, WriteFile) {
    ASSERT_TRUE(disk::write_file(p("w.txt"), "one\n"));
    // The third argument appends; without it the next write replaces the whole content.
    ASSERT_TRUE(disk::write_file(p("w.txt"), "two\n", true));
    EXPECT_EQ(slurp("w.txt"), "one\ntwo\n");
    ASSERT_TRUE(disk::write_file(p("w.txt"), "three"));
    EXPECT_EQ(slurp("w.txt"), "three");
    EXPECT_EQ(disk::write_file(p("no/dir/w.txt"), "x").error(),
              "I/O error \"No such file or directory\" while writing " + p("no/dir/w.txt"));
    file("plain");
    EXPECT_EQ(disk::write_file(p("plain/w.txt"), "x").error(),
              "I/O error \"Not a directory\" while writing " + p("plain/w.txt"));
    // The last three bytes encode the surrogate U+DC80, which UTF-8 text may not contain; position
    // 1 is the place after "a".
    EXPECT_EQ(disk::write_file(p("s.txt"), "a\xED\xB2\x80").error(),
              "Unknown error writing " + p("s.txt") +
                  ": 'utf-8' codec can't encode character '\\udc80' in position 1: surrogates not allowed");
}

TEST_F(Change, CopyFile) {
    file("src.txt", "content");
    ASSERT_EQ(::chmod(p("src.txt").c_str(), 0640), 0);
    // The first entry is the access time, the second the modification time. Half a second is exact
    // in a double, so the comparison below has no rounding to allow for.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p("src.txt").c_str(), times, 0), 0);
    dir("into");
    // When the destination is a directory the copy goes inside it under the source's own name, and
    // takes over modification time and mode.
    ASSERT_TRUE(disk::copy_file(p("src.txt"), p("into")));
    EXPECT_EQ(slurp("into/src.txt"), "content");
    auto st = disk::stat(p("into/src.txt"));
    ASSERT_TRUE(st);
    EXPECT_DOUBLE_EQ(st->mtime, 1234567890.5);
    EXPECT_EQ(st->st_mode & 07777, 0640u);

    // Longer than the new content, so anything left of the old file would show as a tail.
    file("old.txt", "much longer old content");
    ASSERT_TRUE(disk::copy_file(p("src.txt"), p("old.txt")));
    EXPECT_EQ(slurp("old.txt"), "content");

    EXPECT_EQ(
        disk::copy_file(p("src.txt"), p("src.txt")).error(),
        "OS error \"source and destination are the same file\" while copying " + p("src.txt") + " to " + p("src.txt"));
    // A pipe with no writer would make an ordinary open for reading wait, so a copy has to
    // recognise it by its type.
    ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
    EXPECT_EQ(disk::copy_file(p("fifo"), p("x")).error(),
              "OS error \"is a named pipe\" while copying " + p("fifo") + " to " + p("x"));
    EXPECT_EQ(disk::copy_file(p("none"), p("x")).error(),
              "OS error \"No such file or directory\" while copying " + p("none") + " to " + p("x"));
    EXPECT_EQ(disk::copy_file(p("src.txt"), p("no/dir/x")).error(),
              "OS error \"No such file or directory\" while copying " + p("src.txt") + " to " + p("no/dir/x"));
}

TEST_F(Change, CopyDir) {
    file("src/a.txt", "a");
    file("src/sub/deep/b.txt", "b");
    file("elsewhere.txt", "linked");
    link("../elsewhere.txt", "src/link.txt");
    link("missing", "src/dangling");
    link("..", "src/sub/up");  // back to src: would never end
    ASSERT_EQ(::chmod(p("src/sub").c_str(), 0750), 0);

    auto r = disk::copy_dir(p("src"), p("dst/new"));
    ASSERT_FALSE(r);
    // One error message collects all the failures, joined by "; ", each with its source and
    // destination. The dangling link fails as a missing file; the link to a directory above is
    // recognised before it can repeat the tree without end.
    EXPECT_EQ(r.error(), "Error copying directory " + p("src") + " to " + p("dst/new") + ": " + p("src/dangling") +
                             " -> " + p("dst/new/dangling") + ": [Errno 2] No such file or directory: '" +
                             p("src/dangling") + "'; " + p("src/sub/up") + " -> " + p("dst/new/sub/up") +
                             ": links back to a directory that is being copied");
    // Everything else was copied, links followed.
    EXPECT_EQ(slurp("dst/new/a.txt"), "a");
    EXPECT_EQ(slurp("dst/new/sub/deep/b.txt"), "b");
    EXPECT_EQ(slurp("dst/new/link.txt"), "linked");
    EXPECT_FALSE(disk::is_symlink(p("dst/new/link.txt")));
    EXPECT_EQ(disk::stat(p("dst/new/sub"))->st_mode & 0777, 0750u);

    // An existing destination: nothing is copied.
    dir("exists");
    EXPECT_EQ(disk::copy_dir(p("src"), p("exists")).error(), "Error copying directory " + p("src") + " to " +
                                                                 p("exists") + ": [Errno 17] File exists: '" +
                                                                 p("exists") + "'");
    EXPECT_TRUE(disk::glob(p("exists/*")).empty());
    EXPECT_EQ(disk::copy_dir(p("none"), p("n2")).error(), "Error copying directory " + p("none") + " to " + p("n2") +
                                                              ": [Errno 2] No such file or directory: '" + p("none") +
                                                              "'");

    // A copy into its own source does not copy itself.
    file("self/x.txt", "x");
    // The destination lies inside the tree being copied, so it must be left out of the walk;
    // otherwise self/copy/copy and further levels would follow.
    ASSERT_TRUE(disk::copy_dir(p("self"), p("self/copy")));
    EXPECT_THAT(disk::glob(p("self/**")),
                ElementsAre(p("self/"), p("self/copy"), p("self/copy/x.txt"), p("self/x.txt")));
}

TEST_F(Change, RemovalActsOnTheDirectoryThatWasChecked) {
    // A second thread exchanges the directory t/d with a link to out while
    // rm_dir("t/d/") runs: the directory goes, or the removal is refused,
    // and nothing of the link's target is ever deleted.
    file("out/keep", "precious");
    dir("t/d");
    link(p("out"), "t/l");
    NameExchange exchange(p("t/d"), p("t/l"));
    int tries = race(4000, [&] {
        // The directory again wherever it was removed.
        struct stat st;
        // Either name may hold the directory at this moment, so both are examined, and lstat sees
        // a link as present without following it. A missing name is made a directory again, which
        // keeps both names in place for the exchange.
        for (const char* name : {"t/d", "t/l"})
            if (::lstat(p(name).c_str(), &st) != 0) ::mkdir(p(name).c_str(), 0755);
        (void)disk::rm_dir(p("t/d/"));
        // The result of rm_dir is ignored because removal and refusal are both right; the one
        // condition is that the file behind the link survives.
        if (::lstat(p("out/keep").c_str(), &st) == 0) return true;
        ADD_FAILURE() << "the link's target was emptied";
        return false;
    });
    EXPECT_GT(exchange.exchanges(), 0u) << tries << " removals";
}

TEST_F(Change, MkdirAndRemove) {
    ASSERT_TRUE(disk::mkdir(p("a/b/c"), {.mode = 0700}));
    EXPECT_TRUE(disk::dir_exists(p("a/b/c")));
    EXPECT_EQ(disk::stat(p("a/b/c"))->st_mode & 0777, 0700u);
    EXPECT_TRUE(disk::mkdir(p("a/b/c/")));
    // With exist_ok off an existing directory is an error, also when "/." is added to its name.
    EXPECT_EQ(disk::mkdir(p("a/b"), {.exist_ok = false}).error(),
              "OS error \"File exists\" while creating " + p("a/b"));
    EXPECT_EQ(disk::mkdir(p("a/b/."), {.exist_ok = false}).error(),
              "OS error \"File exists\" while creating " + p("a/b/."));
    EXPECT_TRUE(disk::mkdir(p("a/b/.")));
    // A final "." does not count as a name of its own: the directory made is new/dot, and it is
    // new, so exist_ok off raises no error.
    EXPECT_TRUE(disk::mkdir(p("new/dot/."), {.exist_ok = false}));
    EXPECT_TRUE(disk::dir_exists(p("new/dot")));
    {
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(p("a"));
        EXPECT_EQ(disk::mkdir(".", {.exist_ok = false}).error(), "OS error \"File exists\" while creating .");
        std::filesystem::current_path(cwd);
    }
    file("plain");
    // exist_ok accepts an existing directory only; a plain file in that place is still an error.
    EXPECT_EQ(disk::mkdir(p("plain")).error(), "OS error \"File exists\" while creating " + p("plain"));
    EXPECT_EQ(disk::mkdir(p("plain/x")).error(), "OS error \"Not a directory\" while creating " + p("plain/x"));
    // Here a null byte comes back as an error result, while disk::stat throws for it. The suffix
    // "s" keeps the bytes after the null in both strings.
    EXPECT_EQ(disk::mkdir("a\0b"s).error(), "Unknown error creating a\0b: embedded null byte"s);

    EXPECT_TRUE(disk::rm_file(p("plain")));
    EXPECT_EQ(disk::rm_file(p("plain")).error(), "OS error \"No such file or directory\" while deleting " + p("plain"));
    EXPECT_EQ(disk::rm_file(p("a")).error(), "OS error \"Is a directory\" while deleting " + p("a"));

    // rm_dir removes links inside, never what they point to.
    file("keep/precious.txt");
    file("a/b/c/d/e/f.txt");
    link(p("keep"), "a/b/link-to-keep");
    link(p("keep/precious.txt"), "a/b/c/file-link");
    ASSERT_TRUE(disk::rm_dir(p("a")));
    EXPECT_FALSE(disk::stat(p("a")));
    EXPECT_TRUE(disk::file_exists(p("keep/precious.txt")));

    // The path itself is never followed, nor emptied when it cannot be removed.
    link(p("keep"), "top-link");
    // To the system a trailing slash or "/." means the directory behind the link, so these
    // spellings have to be reduced to the bare name before it is examined.
    for (const char* name : {"top-link", "top-link/", "top-link/.", "top-link//./"})
        EXPECT_EQ(disk::rm_dir(p(name)).error(), "OS error \"Is a symbolic link\" while deleting " + p(name));
    EXPECT_EQ(disk::rm_dir(p("keep/.")).error(), "OS error \"Invalid argument\" while deleting " + p("keep/."));
    // There is no keep/sub, and still the error is "Invalid argument": a final ".." is refused by
    // its spelling, before anything is looked up.
    EXPECT_EQ(disk::rm_dir(p("keep/sub/..")).error(),
              "OS error \"Invalid argument\" while deleting " + p("keep/sub/.."));
    {
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(p("keep"));
        for (const char* name : {".", "./", ".."})
            EXPECT_EQ(disk::rm_dir(name).error(), "OS error \"Invalid argument\" while deleting "s + name);
        std::filesystem::current_path(cwd);
    }
    // Shows that the refusals above came before any content was deleted.
    EXPECT_TRUE(disk::file_exists(p("keep/precious.txt")));
    file("dir-slash/x");
    EXPECT_TRUE(disk::rm_dir(p("dir-slash/")));
    EXPECT_FALSE(disk::stat(p("dir-slash")));
    EXPECT_EQ(disk::rm_dir(p("none")).error(), "OS error \"No such file or directory\" while deleting " + p("none"));
    file("f");
    EXPECT_EQ(disk::rm_dir(p("f")).error(), "OS error \"Not a directory\" while deleting " + p("f"));
}

// ---- shorten_path -----------------------------------------------------------------

TEST(ShortenPath, Table) {
    // The file name has 31 characters, and with the directories cut to "/s/b/n/" the path has 38,
    // so a limit of 32 calls for a second step.
    const std::string dump = "/srv/backup/nightly/database-dump-2024-06-30.sql.gz";
    struct Case {
        std::string path;
        // Without a value the directories are always shortened; with one, a path that fits is
        // returned unchanged.
        std::optional<std::int64_t> max;
        bool truncate;
        std::string want;
    };
    // Directories shrink to their first character, not byte, and only if the path is too long: 14
    // characters fit a limit of 14 but not 13. If that is not enough, the middle gives way to
    // "...": at 32, 29 characters remain, 14 in front and 15 behind. At 4 only the last one
    // remains, and at 3 there is no room beside the dots, so the beginning is returned. Names
    // without "/" are left whole.
    const Case cases[] = {
        {"/etc/pki/tls/certs/002c0b4f.0", {}, true, "/e/p/t/c/002c0b4f.0"},
        {"index.php", 3, true, "index.php"},
        {"", {}, true, ""},
        {"-", 0, true, "-"},
        {"C:\\Temp\\report.txt", 5, true, "C:\\Temp\\report.txt"},
        {"/var/log/audit", 40, true, "/var/log/audit"},
        {"/var/log/audit", 14, true, "/var/log/audit"},
        {"/var/log/audit", 13, true, "/v/l/audit"},
        {"/a/very/long/path/" + std::string(60, 'x'), 20, true, "/a/v/l/p...xxxxxxxxx"},
        {dump, 32, true, "/s/b/n/databas...24-06-30.sql.gz"},
        {dump, 32, false, "/s/b/n/database-dump-2024-06-30.sql.gz"},
        {"/var/log/audit/audit.log", 10, true, "/v/....log"},
        {"/var/log/audit/audit.log", 10, false, "/v/l/a/audit.log"},
        {dump, 4, true, "...z"},
        {dump, 3, true, "/s/"},
        {dump, 0, true, ""},
        {"/var/log/", {}, true, "/v/l/"},
        {"/file", {}, true, "/file"},
        {"relative/dir/name.txt", {}, true, "r/d/name.txt"},
        {"usr//lib/x", {}, true, "u//l/x"},
        {"/home/user/.config/app", {}, true, "/h/u/./app"},
        {"/\xC3\xBC"
         "ber/\xC3\xA4rger/x",
         {},
         true,
         "/\xC3\xBC/\xC3\xA4/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(disk::shorten_path(c.path, {.max_len = c.max, .truncate = c.truncate}), c.want) << c.path;
}
