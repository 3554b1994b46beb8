// Path rules of both platforms as pure text operations: the flavour is a
// parameter, so the Windows rules are tested on every host.
//
// One set of primitives (separators, drive and share prefixes, joining, the
// last component, the byte order of paths) and, where the modules really
// follow different rules, one named function per rule:
//   windows_prefix_len - the drive or share prefix of lib.disk (a drive
//                        letter; a share prefix with slashes or backslashes)
//   is_plain_name      - a database file name: one component, no drive
//   split_drive,       - the platform's own rules, which the fixture lookup
//   platform_join,       of lib.vhtest follows (a rooted value or one with a
//   parent               drive takes the directory's place)
//   windows_long_form  - the "\\?\" form in which the Windows file-system
//                        seam hands a long path to the system
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/os.h"

namespace lib::path {

// How paths are written: "/" only, or "\" and "/" with drive and share
// prefixes and case-insensitive names.
enum class PathFlavour { Posix, Windows };
// The flavour of this build.
constexpr PathFlavour native_flavour() { return platform::kWindows ? PathFlavour::Windows : PathFlavour::Posix; }

// ---- Primitives ------------------------------------------------------------

// The separator that joins paths: "/" or "\".
char separator(PathFlavour flavour);
// "/", and on Windows also "\".
bool is_sep(char c, PathFlavour flavour);
bool ends_with_sep(std::string_view p, PathFlavour flavour);
// The position of the first separator at or after from, or npos.
std::size_t find_sep(std::string_view p, std::size_t from, PathFlavour flavour);

// What stands before the colon of a drive ("X:"): an ASCII letter, any one
// character (a code point), or any one byte.
enum class Drive { Letter, Char, Byte };
// The length of a leading drive with its colon, or 0.
std::size_t drive_len(std::string_view p, Drive form);
// Windows, and p is a drive alone ("C:"): names join it without a separator.
bool is_bare_drive(std::string_view p, PathFlavour flavour, Drive form = Drive::Letter);

// The end of the "server\share" part of a share prefix whose server name
// begins at server_start (after the two leading separators): the end of the
// text when no separator follows the share; npos when none follows the
// server. Both "\" and "/" separate.
std::size_t share_end(std::string_view p, std::size_t server_start);

// The components of p: the non-empty texts between separators, in order.
std::vector<std::string_view> components(std::string_view p, PathFlavour flavour);

// What follows the last separator (the whole text without one).
std::string_view last_component(std::string_view p, PathFlavour flavour);

// dir and name with the flavour's separator between them, none after an
// empty dir, a dir that ends in a separator or a bare drive (of form).
std::string join(std::string_view dir, std::string_view name, PathFlavour flavour, Drive form = Drive::Letter);

// True when path equals root or lies below it by text: it continues root
// with a separator, or root already ends in one (such as "/").
bool within(std::string_view path, std::string_view root, PathFlavour flavour);

// The indexes of paths in the byte order of their texts (bytes compared
// unsigned, a path before its continuations), equal paths in the order given:
// the order in which lib.disk's glob gives its matches and a check lists its
// files. No path holds a NUL byte.
std::vector<std::uint32_t> byte_order(const std::vector<std::string_view>& paths);

// ---- Rules -------------------------------------------------------------------

// lib.disk: the length of the Windows drive ("C:", a letter) or share prefix
// ("\\server\share", slashes or backslashes; not three separators) that
// begins p, or 0. "\\server" without a share is all prefix. A long form
// ("\\?\UNC\server\share") is read as server "?" and share "UNC".
std::size_t windows_prefix_len(std::string_view p);

// lib.db_sqlite: name is one path component: it holds no separator and, on
// Windows, begins with no drive (any one character and a colon). The same as
// "name equals what follows its last separator once a drive or share prefix
// has been removed".
bool is_plain_name(std::string_view name, PathFlavour flavour);

// The platform's rules (lib.vhtest):
// the drive of a Windows path and the rest: "X:" (any one byte before the
// colon), or "\\server\share" of a share path (slashes or backslashes; the
// long form "\\?\UNC\server\share" too; without a share the whole text).
std::pair<std::string_view, std::string_view> split_drive(std::string_view p);
// value below dir, unless value is absolute (or, on Windows, rooted or with
// another drive): then it takes the directory's place.
std::string platform_join(std::string_view dir, std::string_view value, PathFlavour flavour);
// The directory part of p: without its last component and the separators
// before it, the root kept ("/", "C:\", a share prefix and one separator).
std::string_view parent(std::string_view p, PathFlavour flavour);

// The Windows file-system seam: the long form of an absolute Windows path,
// in which the wide file functions take it beyond the usual limit of 260
// characters: "C:\dir\file" as "\\?\C:\dir\file", "\\server\share\dir"
// as "\\?\UNC\server\share\dir". The system takes that form as it stands,
// so it is written as the system would have read the path: every separator
// a "\", empty and "." components dropped, ".." taking away the component
// before it (never the drive or share); a root keeps its "\" ("\\?\C:\").
// Nothing for a path that keeps the form it has: a relative one ("dir\x",
// "C:x", "\x"), one in a device form already ("\\?\...", "\\.\..."), a
// share prefix without a share, and a path with a component that ends in
// "." or " " (the system drops those from a name it reads the usual way).
std::optional<std::string> windows_long_form(std::string_view p);

}  // namespace lib::path
