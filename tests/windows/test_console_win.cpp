// The Windows side of the console seam under Wine: a program that writes to
// a console shows its UTF-8 text there and leaves the console's code pages
// as it found them. The program runs in a pseudo console through a helper
// (tests/windows/console_probe.cpp) that gives it the console as its
// standard streams and reports what the console holds afterwards.
// The pseudo console's functions: Windows 10 1809 and later.
#define NTDDI_VERSION 0x0A000006
#define _WIN32_WINNT 0x0A00
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path own_directory() {
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf).parent_path();
}

struct ConsoleRun {
    DWORD probe_exit = 0;
    std::string report;  // the helper's report, UTF-8
};

// Runs the command through the helper in a new pseudo console, draining what
// the console sends meanwhile.
ConsoleRun in_pseudo_console(const std::wstring& command, const fs::path& report) {
    HANDLE in_read, in_write, out_read, out_write;
    if (!CreatePipe(&in_read, &in_write, nullptr, 0) || !CreatePipe(&out_read, &out_write, nullptr, 0))
        throw std::runtime_error("CreatePipe failed");
    HPCON console = nullptr;
    if (CreatePseudoConsole(COORD{120, 40}, in_read, out_write, 0, &console) != S_OK)
        throw std::runtime_error("CreatePseudoConsole failed");
    // The console holds its own copies of these ends.
    CloseHandle(in_read);
    CloseHandle(out_write);
    std::thread drain([out_read] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0) {
        }
    });

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributes(size, '\0');
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size);
    UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof console,
                              nullptr, nullptr);
    SetEnvironmentVariableW(L"VHTEST_CONSOLE_COMMAND", command.c_str());
    SetEnvironmentVariableW(L"VHTEST_CONSOLE_REPORT", report.wstring().c_str());
    std::wstring line = L"\"" + (own_directory() / "console_probe.exe").wstring() + L"\"";
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                  nullptr, &si.StartupInfo, &pi);
    ConsoleRun run;
    if (started) {
        WaitForSingleObject(pi.hProcess, 120000);
        GetExitCodeProcess(pi.hProcess, &run.probe_exit);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    DeleteProcThreadAttributeList(si.lpAttributeList);
    ClosePseudoConsole(console);
    CloseHandle(in_write);
    drain.join();
    CloseHandle(out_read);
    if (!started) throw std::runtime_error("the console helper did not start");
    std::ifstream in(report, std::ios::binary);
    run.report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

TEST(WindowsConsole, TextReachesTheConsoleWhoseCodePagesStay) {
    const fs::path report = fs::temp_directory_path() / "vhtest-console-report.txt";
    fs::remove(report);
    const std::wstring dummy = fs::absolute(fs::path(CHECKS_BIN_DIR) / "dummy.exe").make_preferred().wstring();
    // "café € Ω" beside the ASCII.
    ConsoleRun r = in_pseudo_console(L"\"" + dummy + L"\" --state warn --message \"caf\u00e9 \u20ac \u03a9\"", report);
    fs::remove(report);
    ASSERT_EQ(r.probe_exit, 0u) << r.report;
    const std::size_t before = r.report.find("before "), after = r.report.find("after ");
    ASSERT_NE(before, std::string::npos) << r.report;
    ASSERT_NE(after, std::string::npos) << r.report;
    const std::string pages = r.report.substr(before + 7, r.report.find('\n', before) - before - 7);
    EXPECT_EQ(r.report.substr(after + 6, r.report.find('\n', after) - after - 6), pages) << r.report;
    EXPECT_NE(r.report.find("\nexit 1\n"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("\nline caf\xc3\xa9 \xe2\x82\xac \xce\xa9\n"), std::string::npos) << r.report;
}

}  // namespace
