// Local files: listing, status, the temporary directory, writing, copying,
// removing, confined reading and path abbreviation.
//
// The queries (glob, stat, is_symlink, dir_exists, file_exists, get_owner)
// answer with a plain value and never fail for a missing or unreadable path.
// The operations that read or change files return a Result whose message has
// the fixed wording of its operation. Only programming errors raise (a path
// with an embedded NUL handed to a query raises ValueError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/value.h"

namespace lib::disk {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// How paths are written: "/" only, or "\" and "/" with drive and share
// prefixes and case-insensitive names. The pure path rules take it as a
// parameter; native_flavour() is the one of this build.
enum class PathFlavour { Posix, Windows };
PathFlavour native_flavour();
// The separator that joins paths: "/" or "\".
char separator(PathFlavour flavour = native_flavour());

// ---- Listing and status -------------------------------------------------

// The status of a path, symbolic links followed. st_mode holds the POSIX type
// and permission bits on every platform (type under 0170000, 0040000 a
// directory); st_uid is 0 on Windows. The times are seconds since the epoch;
// they are named without the "st_" prefix because <sys/stat.h> defines
// st_mtime, st_atime and st_ctime as macros.
struct FileStatus {
    std::int64_t st_size = 0;
    double mtime = 0;
    std::uint32_t st_mode = 0;
    std::int64_t st_uid = 0;
    std::int64_t st_gid = 0;
    double atime = 0;
    double ctime = 0;
    std::uint64_t st_dev = 0;
    std::uint64_t st_ino = 0;
    std::uint64_t st_nlink = 0;

    bool is_dir() const { return (st_mode & 0170000) == 0040000; }
    bool is_regular() const { return (st_mode & 0170000) == 0100000; }
};

// The existing paths that match a shell glob pattern, sorted by their texts
// (code-point order). "*", "?", "[seq]" and "[!seq]" match within one
// segment; a name that begins with "." needs a segment that begins with ".";
// with recursive, a segment "**" spans any number of directories (none
// included; hidden directories are not entered, a directory reached again
// through a link is not entered twice). Results keep the pattern's literal
// leading part as written; a pattern ending in a separator yields directories
// only. A backslash is a literal on POSIX; an unclosed "[" is a literal.
// Never fails: a missing or unreadable directory contributes nothing.
std::vector<std::string> glob(const std::string& pattern, bool recursive = true);

// Nothing when the status cannot be read (missing, refused, a link whose
// target is missing, a name too long).
std::optional<FileStatus> stat(const std::string& file);

// The absolute path of the directory for temporary files: the first usable
// directory named by TMPDIR, TEMP or TMP, then the platform's defaults, then
// the working directory (made absolute, links not resolved). Found once per
// process and then reused; "/tmp" when no candidate is usable.
std::string get_tmpdir();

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
// that is being copied is that entry's failure. Failures of single entries
// are collected and reported together at the end:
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

// "OS error "{strerror}" while deleting {filename}" /
// "Unknown error deleting {filename}: {error}". Never raises.
Result<void> rm_file(const std::string& filename);

// Deletes a directory tree, depth first, never following a symbolic link
// (links inside are removed; the top must not be one). Stops at the first
// failure. "OS error "{strerror}" while deleting {path}" /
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
// O_NOFOLLOW where the system has it). Fails with the refusal or the I/O
// message of read_file.
Result<ReadStream> open_for_read(const std::string& filename, bool binary = false,
                                 const std::vector<std::string>& allowed_roots = {}, bool nofollow = false);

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
    explicit ReadStream(Impl* impl) : impl_(impl) {}
    Impl* impl_;
    friend Result<ReadStream> open_for_read(const std::string&, bool, const std::vector<std::string>&, bool);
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
// The containment rule on canonical, case-normalised forms.
bool canonical_within(const std::string& path, const std::string& root, PathFlavour flavour);
// Absolute by text: joined to cwd when relative, then normalised (no
// duplicate or trailing separators, "." and ".." resolved by text).
std::string abspath(const std::string& path, const std::string& cwd, PathFlavour flavour);
// One segment of a glob pattern against one name.
bool fnmatch(std::string_view name, std::string_view pattern, bool ignore_case);
// Forgets the remembered temporary directory (tests only).
void reset_tmpdir_for_tests();

}  // namespace detail

void init();

}  // namespace lib::disk
