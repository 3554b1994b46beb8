// Local files: listing, status, the temporary directory, writing, copying,
// removing, confined reading, fingerprints and content search, CSV and
// environment files, directory walks and path abbreviation; on Linux hosts
// block devices, mounts, inode usage and the package owner of a file.
//
// The queries (glob, stat, is_symlink, dir_exists, file_exists, get_owner)
// answer with a plain value and never fail for a missing or unreadable path.
// The operations that read or change files return a Result whose message has
// the fixed wording of its operation. Only programming errors raise (a path
// with an embedded NUL handed to a query raises ValueError).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/path.h"
#include "lib/platform/file_status.h"
#include "lib/platform/sys_error.h"
#include "lib/value.h"

namespace lib::disk {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// How paths are written (lib/path.h). The pure path rules take it as a
// parameter; native_flavour() is the one of this build.
using path::native_flavour;
using path::PathFlavour;

// ---- Listing and status -------------------------------------------------

// The status of a path (lib/platform/file_status.h): st_size, mtime,
// st_mode, st_uid and the other fields of the system's status.
using platform::FileStatus;

// The existing paths that match a shell glob pattern, sorted by their texts
// (code-point order). "*", "?", "[seq]" and "[!seq]" match within one
// segment; a name that begins with "." needs a segment that begins with ".";
// with recursive, a segment "**" spans any number of directories (none
// included; hidden directories are not entered, and a directory already
// walked by the same "**" in this call, the same device and inode reached
// again through a link, is not entered again: a directory is listed under
// its own path where it has one, else under the path through the fewest
// links, the first in name order among those, whatever order the system
// lists names in). Results keep the pattern's literal leading part as
// written; a pattern ending in a separator yields directories only. A
// backslash is a literal on POSIX; an unclosed "[" is a literal. Never
// fails: a missing or unreadable directory contributes nothing, and so does
// one whose listing breaks off half way (a read error).
std::vector<std::string> glob(const std::string& pattern, bool recursive = true);

// A path that glob finds, with its status (links followed) as stat would
// give it, or nothing when that cannot be read.
struct GlobMatch {
    std::string path;
    std::optional<FileStatus> status = std::nullopt;
};
// glob with each match's status, read relative to the directory that listed
// it while the pattern is walked (not by its whole path again).
std::vector<GlobMatch> glob_status(const std::string& pattern, bool recursive = true);
// The matches of glob_status handed to `each` one by one as the walk finds
// them, in no particular order (each may move the match away, and tells
// whether it kept it): for a caller that keeps records of its own. The
// matches of one directory's listing come one after the other while it is
// listed; when the listing breaks off half way, `withdraw` is called with the
// number of them that `each` kept, the last ones it kept, and the caller
// drops them: the directory contributes nothing. glob_status is these
// matches, sorted.
void glob_status_each(const std::string& pattern, const std::function<bool(GlobMatch&)>& each,
                      const std::function<void(std::size_t)>& withdraw, bool recursive = true);

// Nothing when the status cannot be read (missing, refused, a link whose
// target is missing, a name too long).
std::optional<FileStatus> stat(const std::string& file);

// The absolute path of the directory for temporary files: the first usable
// directory named by TMPDIR, TEMP or TMP, then the platform's defaults, then
// the working directory (made absolute, links not resolved). Found once per
// process and then reused; "/tmp" when no candidate is usable.
std::string get_tmpdir();

// A candidate that the discovery of the temporary directory passed over
// because its write probe failed, with the system's text for the failure.
struct PassedOverDir {
    std::string dir;  // as the discovery tried it: absolute
    std::string error;
};
// What get_tmpdir gives, with the candidates whose probe failed before the
// discovery found it, in the order tried (every candidate it probed when it
// found none and the answer is "/tmp"). For a caller that keeps files below
// the temporary directory and must not lose sight of those it kept below a
// candidate that has since become unusable (a full or read-only file
// system). A remembered answer comes with the candidates that its discovery
// passed over.
struct TmpdirFinding {
    std::string dir;
    std::vector<PassedOverDir> passed_over;
};
TmpdirFinding find_tmpdir();

// True when the entry itself is a symbolic link (a dangling one too).
bool is_symlink(const std::string& path);
// True when the path names a directory, directly or through links.
bool dir_exists(const std::string& path);
// True when the path names a regular file (through links) whose size is above
// 0, or of any size with allow_empty. Raises OSError when the file vanishes
// between the type test and the size query.
bool file_exists(const std::string& path, bool allow_empty = false);
// The owner's user ID (links followed), or -1.
std::int64_t get_owner(const std::string& file);

// ---- Writing, copying and removing --------------------------------------

// Writes content (UTF-8 text; each line feed becomes the system's line end)
// into the file, replacing it, or at its end with append.
// "I/O error "{strerror}" while writing {filename}" /
// "Unknown error writing {filename}: {error}".
Result<void> write_file(const std::string& filename, const std::string& content, bool append = false);

// Copies a file (links followed) with its permission bits, times and, on
// Linux, extended attributes; into an existing directory under the source's
// base name. "OS error "{strerror}" while copying {src} to {dst}" /
// "Unknown error copying {src} to {dst}: {error}".
Result<void> copy_file(const std::string& src, const std::string& dst);

// Copies the tree src to the new directory dst (created with its parents;
// an existing dst is refused). Links are followed; a link back to a directory
// that is being copied is that entry's failure, and so is a directory that
// cannot be listed to its end. Failures of single entries are collected and
// reported together at the end:
// "Error copying directory {src} to {dst}: {error}".
Result<void> copy_dir(const std::string& src, const std::string& dst);

struct MkdirOptions {
    unsigned mode = 0755;
    bool exist_ok = true;
};
// Creates the directory and every missing parent.
// "OS error "{strerror}" while creating {path}" /
// "Unknown error creating {path}: {error}".
Result<void> mkdir(const std::string& path, const MkdirOptions& opts = {});
// mkdir with exist_ok for a caller that words its own message: path with
// mode and every missing parent with the default mode; the failure is the
// system's error text alone ("Permission denied").
Result<void> make_dirs(const std::string& path, unsigned mode);

// "OS error "{strerror}" while deleting {filename}" /
// "Unknown error deleting {filename}: {error}". Never raises.
Result<void> rm_file(const std::string& filename);

// Deletes a directory tree, depth first, never following a symbolic link
// (links inside are removed; the top must not be one, also not when named
// with a trailing separator). What is removed is the directory whose status
// was checked, opened once (POSIX: everything below it is removed relative
// to the open directories, not by path). Stops at the first failure.
// "OS error "{strerror}" while deleting {path}" /
// "Unknown error deleting {path}: {error}".
Result<void> rm_dir(const std::string& path);

// Creates a new directory, readable only by its owner, directly in the
// temporary directory: prefix and eight random characters of a-z, 0-9, "_".
// The caller deletes it (rm_dir).
// "OS error "{strerror}" while creating a temporary directory" /
// "Unknown error creating a temporary directory: {error}".
Result<std::string> make_temp_dir(const std::string& prefix = "");

// ---- Confined reading ---------------------------------------------------

struct ReadOptions {
    // The content byte for byte (no decoding, no line-end translation).
    bool binary = false;
    // At most this many bytes (binary) or characters (text); nothing or a
    // negative number reads everything.
    std::optional<std::int64_t> max_bytes = std::nullopt;
    // Directories the file's real path must lie in; empty: no containment.
    std::vector<std::string> allowed_roots = {};
    // Refuse a symbolic link as the last component (where the system can).
    bool nofollow = false;
};

// Reads a file whole. Text is decoded strictly as UTF-8 (a byte-order mark
// stays as U+FEFF) with CR LF and lone CR read as LF; with binary the result
// holds the file's bytes unchanged. Failures:
// "Refusing to read "{filename}": resolved path is outside the allowed roots
// ({roots}); bind-mount it in if intended.",
// "I/O error "{strerror}" while opening or reading {filename}",
// "Unknown error opening or reading {filename}: {error}".
Result<std::string> read_file(const std::string& filename, const ReadOptions& opts = {});

class ReadStream;

// The shared opening step of every confined reader: the containment test on
// the resolved real path (no roots: none), then the open (nofollow:
// O_NOFOLLOW where the system has it). With roots, the file opened must be
// the one at the real path that was tested, reached without a link (see
// open_checked): a link or another file put in the place of a part
// of the path after the test is refused as lying outside. Fails with the
// refusal or the I/O message of read_file.
Result<ReadStream> open_for_read(const std::string& filename, bool binary = false,
                                 const std::vector<std::string>& allowed_roots = {}, bool nofollow = false);

// The open of a confined reader once its file has passed the containment
// test: filename opened (nofollow: no final link, where the system can
// refuse one) and made sure to be the file at `real`, the real path that
// was tested, reached now without following any link. Nothing when it is
// not; else the stream, or the I/O message of read_file.
std::optional<Result<ReadStream>> open_checked(const std::string& filename, const std::string& real,
                                               bool binary = false, bool nofollow = false);

// A file opened by open_for_read: a binary stream yields the bytes, a text
// stream decodes UTF-8 strictly and reads CR LF and lone CR as LF.
class ReadStream {
public:
    ReadStream(ReadStream&& other) noexcept;
    ReadStream& operator=(ReadStream&& other) noexcept;
    ~ReadStream();
    // Reads up to max units (bytes or characters; nothing or negative: to
    // the end). Failures carry the I/O or unknown-error message.
    Result<std::string> read(std::optional<std::int64_t> max = std::nullopt);

    struct Impl;

private:
    explicit ReadStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend Result<ReadStream> open_for_read(const std::string&, bool, const std::vector<std::string>&, bool);
    friend std::optional<Result<ReadStream>> open_checked(const std::string&, const std::string&, bool, bool);
};

// True when the canonical form of path (links resolved, "." and ".." removed,
// on Windows lower-cased with "\" separators) equals that of a root or lies
// below it. A root whose canonical form ends in a separator (such as "/")
// admits every path below it.
bool is_within(const std::string& path, const std::vector<std::string>& roots);

// path relocated below root: drive or share prefix removed (Windows), "\"
// read as "/", empty, "." and ".." segments dropped, the rest appended with
// the flavour's separator. Never climbs above root.
std::string under_root(const std::string& root, const std::string& path, PathFlavour flavour = native_flavour());

// ---- Fingerprints and content search -------------------------------------

// The digest of a slice of a file in lower-case hexadecimal, and the number
// of bytes hashed. Compare it only with one taken over a slice of the same
// size and side; a count below the length asked for means the file no longer
// holds that many bytes.
struct Fingerprint {
    std::string digest;
    std::int64_t count = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct FingerprintOptions {
    // Positive: the first length bytes; negative: the last -length bytes;
    // 0: the whole file. A file shorter than the slice is hashed whole.
    std::int64_t length = 256;
    // A digest name that the system's cryptography library knows (OpenSSL
    // on POSIX, CNG on Windows: lib/platform/crypto.h): "md5", "sha1",
    // "sha256", "sha512", ..., requested as not being used for security.
    std::string algorithm = "sha256";
};

// Hashes a slice of the file (links followed). A head or tail reads at most
// |length| bytes; the whole file is read in chunks of 65536 bytes. Failures:
// "Unsupported hash algorithm "{algorithm}": {error}" (before the file is
// opened; extendable-output digests such as "shake128" are refused too),
// "I/O error "{strerror}" while opening or reading {filename}",
// "Unknown error opening or reading {filename}: {error}".
Result<Fingerprint> get_fingerprint(const std::string& filename, const FingerprintOptions& opts = {});

// The text of capture group 1 of the first match of pattern anywhere in the
// file (read as text like read_file; no flags: case-sensitive, "." does not
// match a line feed), nothing when group 1 took no part in the match, the
// empty text when nothing matches. Fails with the messages of read_file.
// Raises ValueError for an invalid pattern and IndexError for a pattern
// without a capture group when it matches.
Result<std::optional<std::string>> grep_file(const std::string& filename, const std::string& pattern);

// ---- CSV and environment files, directory walk ---------------------------

struct CsvOptions {
    // One character each (a code point).
    std::string delimiter = ",";
    std::string quotechar = "\"";
    // Where lines end: "" (the default) at LF, CR LF or CR, the line ends
    // handed on as written, so a line break inside a quoted field stays as it
    // is; nothing: the same, each translated into LF first; "\n", "\r" or
    // "\r\n": only at that sequence. Any other text fails.
    std::optional<std::string> newline = "";
    // Leave out every row whose values are all empty once stripped (in the
    // mapping form a missing or surplus value makes a row non-blank).
    bool skip_empty_rows = false;
};

// A row: its fields in order.
using CsvRow = std::vector<std::string>;

// A row in the mapping form: the header's names to the row's values in
// header order (nothing for a value the row lacks; a name seen twice keeps
// its first place and the later value), and the values beyond the header's
// length, which have no name.
struct CsvRecord {
    OrderedMap<std::string, std::optional<std::string>> fields;
    std::optional<std::vector<std::string>> rest;
    friend bool operator==(const CsvRecord&, const CsvRecord&) = default;
};

// The most characters a field of read_csv may hold.
inline constexpr std::int64_t CSV_FIELD_LIMIT = 131072;

// Where a CSV reader's source lines end: at LF, CR LF or CR, the line ends
// handed on as written (Universal) or each translated into LF (Translated);
// or only at LF, CR or CR LF.
enum class CsvLineEnd { Universal, Translated, Lf, Cr, CrLf };
// The line ends that a `newline` setting names: "" Universal, nothing
// Translated, "\n", "\r" and "\r\n" themselves; nothing for any other text.
std::optional<CsvLineEnd> csv_line_end(const std::optional<std::string>& newline);

// How a CsvReader reads its records. The defaults are those of read_csv.
struct CsvDialect {
    char32_t delimiter = U',';
    char32_t quotechar = U'"';
    CsvLineEnd line_end = CsvLineEnd::Universal;
    // The most characters a field may hold; nothing: no limit.
    std::optional<std::int64_t> field_limit = CSV_FIELD_LIMIT;
    // A quoted field still open at the end of the input: false ends the
    // field there, true fails ("unexpected end of data").
    bool unclosed_quote_fails = false;
    // The failure for a line break inside an unquoted field suggests the
    // line-end setting "".
    bool newline_hint = true;
};

// A streaming reader of delimited text. A field that begins with the quote
// character runs to the next quote character that is not doubled (a doubled
// one stands for one), delimiters and line breaks inside it included;
// characters after its closing quote up to the next delimiter are added to
// it; a quote character inside an unquoted field is an ordinary character;
// white space belongs to the field; a record ends at the end of a source
// line outside a quoted field; an empty line is a row without fields.
class CsvReader {
public:
    // The reader's own failures, the system's (the errno text) and every
    // other (a decoding error, an invalid option): the text without the file
    // name.
    struct Failure {
        enum class Kind { Csv, Os, Other };
        Kind kind = Kind::Other;
        std::string text;
    };
    // A file in UTF-8 (strict), read as read_csv reads it: the options
    // checked (delimiter and quote character one character each), the
    // default dialect otherwise.
    static std::expected<CsvReader, Failure> open(const std::string& filename, const CsvOptions& opts = {});
    // Turns one source line (its line end included) of a file in another
    // encoding into UTF-8, or gives the decoder's message.
    using LineDecoder = std::function<std::expected<std::string, std::string>(std::string_view)>;
    // A file read with `dialect`, each line through `decode` (no decoder:
    // strict UTF-8, as open). Line ends are found in the bytes as read, so
    // the encoding must write them as ASCII does.
    static std::expected<CsvReader, Failure> open(const std::string& filename, const CsvDialect& dialect,
                                                  LineDecoder decode = nullptr);

    CsvReader(CsvReader&&) noexcept;
    CsvReader& operator=(CsvReader&&) noexcept;
    ~CsvReader();

    // The next row, or nothing at the end of the input.
    std::expected<std::optional<CsvRow>, Failure> next();
    // Source lines read so far (each line of a multi-line field counts).
    std::int64_t line_num() const;

    struct Impl;

private:
    explicit CsvReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Reads a CSV file into its rows. Failures:
// "CSV error in file {filename}, line {line}: {error}" ({line}: the source
// lines read up to the failing one),
// "I/O error "{strerror}" while opening or reading {filename}",
// "Unknown error opening or reading {filename}: {error}".
Result<std::vector<CsvRow>> read_csv(const std::string& filename, const CsvOptions& opts = {});
// The mapping form: the first row is the header; rows without fields are
// passed over. {line} of a CSV error is the count as of the last row read.
Result<std::vector<CsvRecord>> read_csv_dict(const std::string& filename, const CsvOptions& opts = {});

// Variable names to values, in the order of their first appearance.
using EnvMap = OrderedMap<std::string, std::string>;

struct ReadEnvOptions {
    // The text between name and value; must not be empty.
    std::string delimiter = "=";
    // As for read_file.
    std::vector<std::string> allowed_roots = {};
    bool nofollow = false;
};

// Reads a shell file of variable assignments: each line stripped; empty
// lines, lines beginning with "#" and lines without the delimiter are
// skipped; a leading "export " is dropped; the line splits at the first
// delimiter; the name is stripped, the value stripped and then freed of every
// quote character (' or ") at both ends. A name seen again takes the later
// value. No expansion, escapes, comments after a value or continuation
// lines. Fails with the refusal and I/O messages of read_file, or
// "Unknown error opening or reading {filename}: {error}".
Result<EnvMap> read_env(const std::string& filename, const ReadEnvOptions& opts = {});

struct WalkOptions {
    // Regular expressions matched case-insensitively at the start of each
    // file's full path (not anchored at its end); empty: no filter.
    std::string exclude_pattern = "";
    std::string include_pattern = "";
    // Paths relative to the walked directory, or full paths (the directory as
    // passed joined with the names below it).
    bool relative = true;
};

// The files below path (everything that is not a directory: links to files,
// dangling links and special files too), top-down: a directory's entries in
// the order the system lists them, before those of its subdirectories.
// Links to directories are neither entered nor listed; a directory that
// cannot be listed to its end is passed over whole. Raises ValueError for an
// invalid pattern.
std::vector<std::string> walk_directory(const std::string& path, const WalkOptions& opts = {});

// ---- Block devices, mounts and packages (Linux hosts) --------------------
//
// None of these raise because a kernel table, a command or a facility is
// missing; on a Windows build they give the empty text, the empty list or
// the failure pair without looking.

// A block device: its path ("/dev/sda1", "/dev/dm-7"), its device-mapper
// path ("/dev/mapper/data", or empty) and its mount points joined by blanks
// in the order of the mounts table (empty when not mounted).
struct BlockDevice {
    std::string bd;
    std::string dmd;
    std::string mp;
    friend bool operator==(const BlockDevice&, const BlockDevice&) = default;
};

// The device-mapper path of a kernel block device ("dm-0" or "/dev/dm-0"),
// read from sysfs: "/dev/mapper/" and the mapped name when that is a
// symbolic link, else the empty text. Starts no process.
std::string bd2dmd(const std::string& device);

// Every block device of /proc/diskstats but floppy, loop, RAM, optical and
// compressed-RAM devices, in the table's order, with its mount points from
// /proc/mounts (taken as the table writes them: octal escapes stay). Empty
// when the table cannot be read. Starts no process.
std::vector<BlockDevice> get_block_devices();

// One record per block device that /proc/mounts lists (loop devices left
// out), in the order first seen; "bd" and "dmd" come from udevadm (one
// process per mounts line). Empty when the table cannot be read.
std::vector<BlockDevice> get_real_disks();

// One udev property of a device: the value of the first "KEY=value" line of
// "udevadm info --query=property --name={device}" whose key is property
// exactly, else the empty text. The device is resolved to its real path
// first; one that does not lie below "/dev/" starts no process.
std::string udevadm(const std::string& device, const std::string& property);

// The inodes of a mounted file system: total and free (the superuser's),
// used, and used in percent of the total rounded to one decimal.
struct InodeUsage {
    std::int64_t total = 0;
    std::int64_t free = 0;
    std::int64_t used = 0;
    double percent = 0;
    friend bool operator==(const InodeUsage&, const InodeUsage&) = default;
};
// Nothing for a file system that reports no inodes. Failures:
// "I/O error "{strerror}" while reading inodes of {mount}",
// "statvfs() is not available on this platform". Raises ValueError for a
// mount with an embedded NUL.
Result<std::optional<InodeUsage>> get_inode_usage(const std::string& mount);

// The name of the distribution package that owns path, asked of rpm
// ("rpm --query --file {path}") or else dpkg ("dpkg --search {path}"), or the
// empty text: an unowned path, a failed lookup, neither tool on the search
// path, and a path that begins with "-" (no process is started for it).
std::string get_package(const std::string& path);

// ---- Path abbreviation --------------------------------------------------

struct ShortenPathOptions {
    // With a limit: a path that fits is returned unchanged, a longer one is
    // abbreviated (and, with truncate, cut in the middle to the limit).
    std::optional<std::int64_t> max_len = std::nullopt;
    bool truncate = true;
};
// Every component but the last cut to its first character ("/e/p/t/c/x.0");
// a text without "/" is returned unchanged.
std::string shorten_path(const std::string& path, const ShortenPathOptions& opts = {});

namespace detail {

// The case normalisation of a canonical path: Windows lower-cases and turns
// "/" into "\"; POSIX keeps the text.
std::string case_normal(std::string canonical, PathFlavour flavour);
// Absolute by text: joined to cwd when relative, then normalised (no
// duplicate or trailing separators, "." and ".." resolved by text).
std::string abspath(const std::string& path, const std::string& cwd, PathFlavour flavour);
// One segment of a glob pattern against one name.
bool fnmatch(std::string_view name, std::string_view pattern, bool ignore_case);
// Forgets the remembered temporary directory (tests only).
void reset_tmpdir_for_tests();

inline constexpr std::size_t FINGERPRINT_CHUNK = 65536;
// The failure text of a read: "I/O error "{strerror}" while opening or
// reading {filename}", or "Unknown error opening or reading {filename}:
// {error}" for an argument the system cannot take.
std::string io_read_message(platform::SysError error, const std::string& filename);

// The kernel device names that get_block_devices leaves out.
inline constexpr std::array<const char*, 5> PSEUDO_DEVICE_PREFIXES = {"fd", "loop", "ram", "sr", "zram"};

// The host queries with every kernel table, sysfs file and /dev/mapper link
// looked up below root ("" for the host itself); the texts they return are
// the host's ("/dev/mapper/data"), never prefixed with root.
std::string bd2dmd(const std::string& device, const std::string& root);
std::vector<BlockDevice> get_block_devices(const std::string& root);
std::vector<BlockDevice> get_real_disks(const std::string& root);

// The inode-usage mapping of the given counts (nothing for a total of 0).
std::optional<InodeUsage> inode_usage(std::int64_t total, std::int64_t free);
// A double rounded to the given number of decimals, half to even on the
// exact binary value.
double round_decimals(double value, int decimals);
// The argument that names path to dpkg's search: made absolute and with its
// pattern characters escaped, so that dpkg looks the path up as it is.
std::string dpkg_search_arg(const std::string& path, const std::string& cwd);

}  // namespace detail

void init();

}  // namespace lib::disk
