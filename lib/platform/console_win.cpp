// Windows side of the console seam.
// <windows.h> comes first: the other system headers build on it.
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "lib/platform/console.h"
#include "lib/platform/io_win.h"
#include "lib/platform/wide_win.h"

namespace lib::platform {

namespace {

using wide::narrow;

// A console takes UTF-16 text, whatever its code page: the console keeps
// the code pages it had, for the programs that run in it after us.
bool is_console(HANDLE h) {
    DWORD mode = 0;
    return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

bool write_console(HANDLE h, std::string_view text) {
    const std::wstring w = wide::widen(text);
    // In parts that the console takes at once, a surrogate pair never cut.
    constexpr std::size_t kPart = 8192;
    for (std::size_t at = 0; at < w.size();) {
        std::size_t n = std::min(kPart, w.size() - at);
        if (n < w.size() - at && w[at + n - 1] >= 0xD800 && w[at + n - 1] <= 0xDBFF) --n;
        DWORD written = 0;
        if (!WriteConsoleW(h, w.data() + at, static_cast<DWORD>(n), &written, nullptr) || written == 0) return false;
        at += written;
    }
    return true;
}

bool write_all(DWORD which, std::string_view text) {
    HANDLE h = GetStdHandle(which);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    if (is_console(h)) return write_console(h, text);
    // A pipe or a file (what a monitoring agent reads): the UTF-8 bytes.
    return io::write_all(h, text.data(), text.size(), 0x10000).has_value();
}

}  // namespace

std::string executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A cut path makes the call return the full buffer size, so a smaller n means the path is
        // whole. Otherwise the buffer doubles, from 260 to 520 characters and so on.
        if (n < buf.size()) return narrow(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

// The arguments of main are ignored because they come in the ANSI code page and may have lost
// characters.
std::vector<std::string> command_line(int, char**) {
    std::vector<std::string> args;
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wargv) {
        for (int i = 0; i < n; ++i) args.push_back(narrow(wargv[i]));
        // The pointers and their strings lie in one block, so a single LocalFree releases both,
        // after the copies are made.
        LocalFree(wargv);
    }
    if (args.empty()) args.emplace_back();
    std::string exe = executable_path();
    if (!exe.empty()) args[0] = exe;
    return args;
}

void setup_standard_streams() {
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD id : ids) {
        HANDLE h = GetStdHandle(id);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) {
            HANDLE null = CreateFileW(L"NUL", id == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (null != INVALID_HANDLE_VALUE) SetStdHandle(id, null);
        }
    }
    // A line feed stays a single byte. The console's code pages stay as they
    // are: text for a console goes out as UTF-16 (write_stdout).
    _setmode(_fileno(stdout), _O_BINARY);
}

bool write_stdout(std::string_view text) { return write_all(STD_OUTPUT_HANDLE, text); }
bool write_stderr(std::string_view text) { return write_all(STD_ERROR_HANDLE, text); }

}  // namespace lib::platform
