// A system error as the seams return it: a code, and the text the system has
// for it. A seam's call that can fail so returns SysResult<T>
// (std::expected<T, SysError>), and a caller handles the failure the way it
// handles the library's Result<T>. The code is the system's own (errno on
// POSIX, GetLastError() on Windows) or one of the seams' refusals below,
// which the system never gives. The text is made from the code only when it
// is asked for: a caller that only tests what kind of failure it got (a glob
// over names that do not exist) pays for no text.
#pragma once

#include <expected>
#include <string>

namespace lib::platform {

class SysError {
public:
    // Refusals of the seams themselves, which carry no code of the system.
    enum Refusal : int {
        kNul = -1001,       // an argument the system cannot take at all (a name with a NUL)
        kSameFile = -1002,  // a copy onto its own source
        kLinkTop = -1003,   // a symbolic link where a directory must be
        kChanged = -1004,   // the file opened is not the one that was checked
        kFifo = -1005,      // a named pipe where a file's content is read
    };

    constexpr explicit SysError(int code) noexcept : code_(code) {}

    // The code (the system's, or a refusal); never 0.
    constexpr int code() const noexcept { return code_; }
    // The system's text for the code, without its number.
    std::string text() const;

    bool is_not_found() const noexcept;
    bool is_exists() const noexcept;
    // Not an operating-system error: an argument the system cannot take.
    bool is_value_error() const noexcept { return code_ == kNul; }
    // The refusal of fs::InFile::open_checked.
    bool is_changed() const noexcept { return code_ == kChanged; }

    // Codes with a fixed meaning, for refusals that the seams' callers make
    // themselves: a name that exists, a name that is no directory, a link
    // where a directory must be, an argument that is not valid.
    static SysError exists() noexcept;
    static SysError not_dir() noexcept;
    static SysError loop() noexcept { return SysError(kLinkTop); }
    static SysError invalid() noexcept;

    friend constexpr bool operator==(SysError, SysError) noexcept = default;

private:
    // The platform's text for a code that is not one of the refusals common
    // to both (sys_error_posix.cpp, sys_error_win.cpp).
    static std::string platform_text(int code);

    int code_;
};

template <class T = void>
using SysResult = std::expected<T, SysError>;

// The failure of a SysResult: `return sys_fail(errno);`.
inline std::unexpected<SysError> sys_fail(int code) noexcept { return std::unexpected(SysError(code)); }
inline std::unexpected<SysError> sys_fail(SysError e) noexcept { return std::unexpected(e); }

}  // namespace lib::platform
