// Read access to files on SMB shares: listing a directory with a wildcard
// pattern, the status of a single file, and opening a file for reading.
//
// A location names the server, the share and the path inside the share,
// separated by "/" or "\" (empty segments are ignored), such as
// "server/share/logs". Every call carries the user name, password, time-out
// and encryption flag; there is no separate log-on. Failures come back as a
// Result with the module's fixed messages; no call raises for a failure of
// the server or the client.
//
// The SMB client is loaded on first use (client_status()), so that programs
// that never touch a share do not pay for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/smbclient.h"
#include "lib/value.h"

namespace lib::smb {

inline constexpr const char* VERSION = "2025042001";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// One file or directory that glob found. A plain value: it stays valid after
// the call.
class Entry {
public:
    Entry() = default;
    Entry(std::string name, std::string path, platform::FileStatus st)
        : name(std::move(name)), path(std::move(path)), stat_(st) {}

    std::string name;  // the base name
    // The full path: the location, a backslash and the name for a listed
    // entry; the location itself for a location that names a file.
    std::string path;

    // The type from the status (on Windows every entry that is no directory
    // is a regular file).
    bool is_file() const { return stat_.is_regular(); }
    bool is_dir() const { return stat_.is_dir(); }
    // st_size, st_mode and mtime (lib/platform/file_status.h).
    platform::FileStatus stat() const { return stat_; }

private:
    platform::FileStatus stat_;
};

// A file on a share opened for reading its bytes. The owner closes it (the
// destructor does too).
class Stream {
public:
    Stream() = default;
    Stream(std::unique_ptr<platform::smbclient::File> file, std::string filename);
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Up to n bytes, or everything up to the end without n; the empty
    // bytes at the end. A failure gives the module's I/O or unknown-error
    // message for the file.
    Result<Bytes> read(std::optional<std::size_t> n = std::nullopt);
    void close();
    bool closed() const { return !file_; }

private:
    std::unique_ptr<platform::smbclient::File> file_;
    std::string filename_;
};

struct GlobOptions {
    std::string pattern = "*";  // "*" any run of characters, "?" one character
    bool encrypt = true;        // true: an unencrypted session is refused
};

// The entries of the directory at the location whose names match the
// pattern (case-insensitive, as a Windows server matches), not recursive,
// without "." and "..", in the server's order; or, when the location names a
// file, that file alone whatever the pattern. Failures: "Login failed",
// "No such file or directory on the SMB server." for a missing last name, the
// empty list for a missing directory on the way, the I/O-error message, or
// "Unknown error opening or reading {filename}:" a line feed and the client's
// text.
Result<std::vector<Entry>> glob(const std::string& filename, const std::optional<std::string>& username,
                                const std::optional<std::string>& password, double timeout,
                                const GlobOptions& options = {});

struct OpenOptions {
    bool encrypt = true;
};

// Opens the file at the location for reading. Failures: the client's message
// for a failed logon, "The file specified is a directory, expected a file.",
// "No such file or directory on the SMB server.", the I/O-error message, or
// the unknown-error message.
Result<Stream> open_file(const std::string& filename, const std::optional<std::string>& username,
                         const std::optional<std::string>& password, double timeout, const OpenOptions& options = {});

// Whether the SMB client can be loaded (loads it on first call).
struct ClientStatus {
    bool available = false;
    std::string component;  // the name of the missing component; empty when available
    // "The SMB client "{component}" is not installed.", or for a client that
    // is there but cannot be loaded "The SMB client "{component}" cannot be
    // loaded: {the loader's text}"; empty when available.
    std::string message;
};
const ClientStatus& client_status();

void init();

namespace detail {

using platform::smbclient::Failure;
using platform::smbclient::Location;

// Splits a location into server, share and path; fails with the client's
// text for a location without server or share, or with a NUL character.
Result<Location> parse_location(std::string_view filename);

// The full path of a listed entry: the location, a backslash and the name
// (no second separator when the location already ends in one).
std::string entry_path(const std::string& filename, const std::string& name);

// The result of a failed glob or open_file, by the module's tables.
Result<std::vector<Entry>> glob_failure(const Failure& f, const std::string& filename);
std::string open_failure(const Failure& f, const std::string& filename);
std::string unknown_error(const std::string& filename, const std::string& message);

// The status for the client's availability (client_status() of the real one).
ClientStatus client_status_of(const platform::smbclient::Availability& a);

// Milliseconds for the client from a time-out in seconds: at least 1, at
// most INT_MAX; a value that is not a positive number gives 1.
int timeout_ms(double seconds);

}  // namespace detail

}  // namespace lib::smb
