// A helper of the console tests (tests/windows/test_console_win.cpp), run in
// a console of its own: starts the command of VHTEST_CONSOLE_COMMAND with
// that console as its standard streams, and writes into the file that
// VHTEST_CONSOLE_REPORT names, in UTF-8, one line each:
//   before <input code page> <output code page>
//   after <input code page> <output code page>
//   exit <the command's exit code>
//   line <the console's first line of what the command wrote>
// Exits 0 when all went as planned, 2 to 5 at the step that failed.
#include <windows.h>

#include <string>

namespace {

std::wstring env(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(n < value.size() ? n : 0);
    return value;
}

std::wstring code_pages() { return std::to_wstring(GetConsoleCP()) + L" " + std::to_wstring(GetConsoleOutputCP()); }

}  // namespace

int main() {
    std::wstring report = env(L"VHTEST_CONSOLE_REPORT"), command = env(L"VHTEST_CONSOLE_COMMAND");
    if (report.empty() || command.empty()) return 2;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(out, &screen))
        return 3;
    std::wstring text = L"before " + code_pages() + L"\n";

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 4;
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code)) return 5;
    text += L"after " + code_pages() + L"\nexit " + std::to_wstring(code) + L"\n";

    std::wstring line(static_cast<std::size_t>(screen.dwSize.X), L' ');
    DWORD got = 0;
    ReadConsoleOutputCharacterW(out, line.data(), static_cast<DWORD>(line.size()), screen.dwCursorPosition, &got);
    line.resize(got);
    while (!line.empty() && line.back() == L' ') line.pop_back();
    text += L"line " + line + L"\n";

    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    HANDLE f = CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (f == INVALID_HANDLE_VALUE || !WriteFile(f, bytes.data(), static_cast<DWORD>(n), &written, nullptr)) return 5;
    CloseHandle(f);
    return 0;
}
