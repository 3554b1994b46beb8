// The user of the process: its real and effective user IDs where the system
// has them, the user ID of a local user by name, and the home directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lib::platform {

// The numeric (real) user ID of the process; nothing where the system has
// none (Windows).
std::optional<std::uint64_t> user_id();

// The effective user ID of the process, or nothing on a system without user
// IDs (Windows).
std::optional<std::uint64_t> effective_uid();

// The numeric user ID of a user by name, or nothing for an unknown name.
// POSIX: the user database as the system's own tools see it, every source
// the name service switch names (local files, a directory service, ...):
// asked through getent(1), which runs them in a process of its own, so that
// no program of ours loads the system's name service modules (a statically
// linked one cannot use them safely); /etc/passwd where the system has no
// getent. A name of digits alone is read by getent as a user ID and so is
// not found. Raises lib::Error when the lookup itself fails (getent gives
// no answer in time, or fails), and where the system has no user database
// (Windows).
std::optional<std::uint64_t> user_id(const std::string& name);

// The home directory of the current user (POSIX: HOME, else the user
// database as user_id(name) asks it; Windows: USERPROFILE, else HOMEDRIVE
// and HOMEPATH), or nothing.
std::optional<std::string> home_dir();

namespace detail {

// POSIX: one entry of the user database in its text form, as /etc/passwd
// and getent write it: "name:password:UID:GID:comment:home:shell".
struct PasswdEntry {
    std::string name;
    std::uint64_t uid = 0;
    std::string home;
    friend bool operator==(const PasswdEntry&, const PasswdEntry&) = default;
};

// The first entry of the text (one per line) with that name, or with that
// user ID. Lines that are no entry (too few fields, an empty name, a user ID
// that is not a decimal number below 2^32, the "+" and "-" lines of the
// compatibility syntax) are passed over.
std::optional<PasswdEntry> find_passwd_entry(std::string_view text, std::string_view name);
std::optional<PasswdEntry> find_passwd_entry(std::string_view text, std::uint64_t uid);

}  // namespace detail

}  // namespace lib::platform
