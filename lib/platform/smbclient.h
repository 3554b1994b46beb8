// The SMB client seam: status, listing and reading of files on SMB shares.
//
// On Linux the client is Debian's libsmbclient, loaded with dlopen the first
// time an SMB location is used (linking it would cost every program start
// tens of milliseconds). On Windows it is the system's own SMB client,
// reached through UNC paths.
//
// Failures come back in four roles (authentication error, logon failure,
// OS-level error with an error number and, where known, the server's status,
// and any other error with a message). The seam derives them from what its
// client reports; lib/smb turns them into the module's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/file_status.h"

namespace lib::platform::smbclient {

// A location on a share: server, share and the path inside the share.
struct Location {
    std::string server;
    std::string share;
    std::vector<std::string> path;
};

// What every request carries. A user name may be "DOMAIN\user".
struct Connection {
    std::string username;
    std::string password;
    int timeout_ms = 3000;  // for setting up the connection and for each request; at least 1
    bool encrypt = true;    // true: a session that is not encrypted is refused
};

enum class Role { Authentication, LogonFailure, OSError, Other };

// The status a server answered with, where the client tells it.
enum class Status { None, ObjectNameNotFound, ObjectPathNotFound, NotFound, FileIsADirectory };

struct Failure {
    Role role = Role::Other;
    int err = 0;           // OSError: the error number
    std::string strerror;  // OSError: its text
    Status cause = Status::None;
    std::string message;  // the client's own text (never holds a credential)
};

template <class T>
using Outcome = std::expected<T, Failure>;

// One file or directory, copied out of the client: it stays valid after the
// call that produced it.
struct Info {
    std::string name;
    // st_size, st_mode (the POSIX encoding: the type tells a directory and a
    // regular file) and mtime; the rest 0.
    FileStatus status;
};

// A file opened for reading.
class File {
public:
    virtual ~File() = default;
    // Up to n bytes into buf; 0 at the end of the file.
    virtual Outcome<std::size_t> read(char* buf, std::size_t n) = 0;
    virtual void close() = 0;
};

// The client's state for one set of connection arguments. Connections are
// set up when a request needs them and end with the object (or, for an open
// file, with the file).
class Session {
public:
    virtual ~Session() = default;
    // The status of the location itself.
    virtual Outcome<Info> stat(const Location& loc) = 0;
    // The members of the directory whose names match the wildcard pattern
    // ("*" any run of characters, "?" one character), in the order the server
    // gives them, without "." and "..", not recursive.
    virtual Outcome<std::vector<Info>> list(const Location& loc, const std::string& pattern) = 0;
    virtual Outcome<std::unique_ptr<File>> open(const Location& loc) = 0;
};

// Whether the client can be loaded, and if not, the missing component.
struct Availability {
    bool available = false;
    std::string component;   // the client's file name (libsmbclient.so.0) or the facility
    std::string error;       // the loader's text when it is not available
    bool installed = false;  // not available, but found: the client is broken (error tells why)
};

// How the clients name a location and pick a listing's members (built on
// every platform, so that each is tested everywhere):
// - the smb:// URL of libsmbclient, every segment percent-encoded, so that no
//   name can be read as URL syntax;
std::string smb_url(const Location& loc);
// - the UNC path of the Windows client: \\server\share\path;
std::string unc_path(const Location& loc);
// - the wildcard match of a whole name where the server does not apply the
//   pattern itself: "*" any run, "?" one code point, every other character
//   literal, compared without regard to case.
bool wildcard_match(std::string_view pattern, std::string_view name);

// Loads the client once per process, on first use.
const Availability& availability();

// Whether a client library of that file name could be loaded (the Linux
// side; the tests name one that does not exist). Windows: availability().
Availability probe(const char* file_name);

// A session for these arguments; nothing is sent before the first request.
Outcome<std::unique_ptr<Session>> open_session(const Connection& conn);

}  // namespace lib::platform::smbclient
