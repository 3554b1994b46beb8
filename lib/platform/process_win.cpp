// Windows side of the process-creation seam: CreateProcessW with three
// anonymous pipes, the only handles the child inherits. Anonymous pipes have
// no overlapped I/O, so one thread writes the input and one reads each
// output while this thread keeps the deadline. The program file is found
// here, from the PATH of the child's environment as on POSIX, and handed to
// CreateProcessW by its path; a batch file is refused.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/errors.h"
#include "lib/path.h"
#include "lib/platform/process.h"
#include "lib/platform/wide_win.h"

namespace lib::platform::process {

namespace {

using wide::narrow;
using wide::widen;
using Clock = std::chrono::steady_clock;

std::string win_error_text(DWORD e) { return "[WinError " + std::to_string(e) + "] " + wide::system_message(e); }

// What the pipe threads share with the caller; it lives as long as the
// longest of them, so an abandoned thread never touches freed memory.
struct Exchange {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    HANDLE in = INVALID_HANDLE_VALUE;   // our end of the child's input
    HANDLE out = INVALID_HANDLE_VALUE;  // our end of its output
    HANDLE err = INVALID_HANDLE_VALUE;  // our end of its error output
    std::string input;
    std::string out_data, err_data;
    DWORD failure = 0;  // an error of the exchange itself

    ~Exchange() {
        for (HANDLE h : {in, out, err})
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    void done(DWORD e) {
        std::lock_guard<std::mutex> lock(m);
        if (e && !failure) failure = e;
        --running;
        cv.notify_all();
    }
};

struct ThreadArg {
    std::shared_ptr<Exchange> ex;
    int which;  // 0 input, 1 output, 2 error output
};

DWORD WINAPI pipe_thread(LPVOID p) {
    std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(p));
    Exchange& ex = *arg->ex;
    DWORD failure = 0;
    if (arg->which == 0) {
        const char* data = ex.input.data();
        std::size_t left = ex.input.size();
        while (left > 0) {
            DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(ex.in, data, chunk, &written, nullptr)) {
                DWORD e = GetLastError();
                // The child closed its input: it is no failure of the call.
                if (e != ERROR_BROKEN_PIPE && e != ERROR_NO_DATA && e != ERROR_OPERATION_ABORTED) failure = e;
                break;
            }
            data += written;
            left -= written;
        }
        CloseHandle(ex.in);
        ex.in = INVALID_HANDLE_VALUE;
    } else {
        HANDLE h = arg->which == 1 ? ex.out : ex.err;
        std::string& sink = arg->which == 1 ? ex.out_data : ex.err_data;
        char buf[65536];
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
                DWORD e = GetLastError();
                if (e != ERROR_BROKEN_PIPE && e != ERROR_OPERATION_ABORTED) failure = e;
                break;
            }
            if (got == 0) break;
            sink.append(buf, got);
        }
    }
    ex.done(failure);
    return 0;
}

std::wstring environment_block(const std::vector<EnvEntry>& env) {
    std::vector<std::wstring> entries;
    for (const EnvEntry& e : env) entries.push_back(widen(e.name) + L"=" + widen(e.value));
    // Sorted by name without regard to case, as the system documents it.
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& e : entries) {
        block += e;
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

DWORD ms_until(std::optional<Clock::time_point> deadline) {
    if (!deadline) return INFINITE;
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

bool ends_with_icase(const std::wstring& s, const wchar_t* tail) {
    std::size_t n = wcslen(tail);
    return s.size() >= n && CompareStringOrdinal(s.c_str() + s.size() - n, static_cast<int>(n), tail,
                                                 static_cast<int>(n), TRUE) == CSTR_EQUAL;
}

// The program file of a request, found the way the POSIX side finds it: a
// name with a directory part as it stands, any other name in the
// directories of the PATH of the child's environment (without one: the
// system's directories), never by this process's PATH or its current
// directory, as CreateProcessW would. Relative paths count from the child's
// working directory. A name without an extension gets ".exe", as
// CreateProcessW gives it. ERROR_FILE_NOT_FOUND when there is none.
std::expected<std::wstring, DWORD> program_file(const Request& rq) {
    constexpr path::PathFlavour win = path::PathFlavour::Windows;
    const std::string& name = rq.argv[0];
    const std::string cwd = rq.cwd.value_or("");
    // A path with a drive or from the root as it stands, any other below the
    // child's working directory.
    auto from_child_dir = [&](const std::string& p) {
        bool rooted = (!p.empty() && path::is_sep(p[0], win)) || path::drive_len(p, path::Drive::Char) > 0;
        return cwd.empty() || rooted ? p : path::join(cwd, p, win);
    };
    std::size_t base = name.find_last_of("\\/:");
    base = base == std::string::npos ? 0 : base + 1;
    const std::string file = name.find('.', base) == std::string::npos ? name + ".exe" : name;
    if (base > 0) {
        std::string p = from_child_dir(file);
        if (is_executable_file(p)) return widen(p);
        return std::unexpected(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    std::vector<std::string> dirs;
    std::optional<std::string> search;
    for (const EnvEntry& e : rq.env)
        if (CompareStringOrdinal(widen(e.name).c_str(), -1, L"PATH", -1, TRUE) == CSTR_EQUAL) search = e.value;
    if (search) {
        for (std::size_t i = 0; i <= search->size();) {
            std::size_t j = search->find(';', i);
            if (j == std::string::npos) j = search->size();
            std::string dir = search->substr(i, j - i);
            if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
            if (!dir.empty()) dirs.push_back(from_child_dir(dir));
            i = j + 1;
        }
    } else {
        wchar_t buf[MAX_PATH];
        if (UINT n = GetSystemDirectoryW(buf, MAX_PATH); n > 0 && n < MAX_PATH) dirs.push_back(narrow(buf, n));
        if (UINT n = GetWindowsDirectoryW(buf, MAX_PATH); n > 0 && n < MAX_PATH) dirs.push_back(narrow(buf, n));
    }
    for (const std::string& dir : dirs) {
        std::string p = path::join(dir, file, win);
        if (is_executable_file(p)) return widen(p);
    }
    return std::unexpected(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Whether the system would run the file through cmd.exe: a batch file, by
// its extension (trailing dots and blanks, which the file system drops,
// ignored).
bool is_batch_file(std::wstring path) {
    while (!path.empty() && (path.back() == L'.' || path.back() == L' ')) path.pop_back();
    return ends_with_icase(path, L".bat") || ends_with_icase(path, L".cmd");
}

}  // namespace

Outcome run(const Request& rq) {
    Outcome oc;
    if (std::optional<std::string> fault = detail::request_fault(rq)) return detail::start_failed(std::move(*fault));

    std::expected<std::wstring, DWORD> program = program_file(rq);
    if (!program) return detail::start_failed(win_error_text(program.error()));
    // cmd.exe reads the command line of a batch file by its own rules, which
    // the quoting for the C runtime does not cover: an argument could run
    // another command.
    if (is_batch_file(*program))
        return detail::start_failed(
            "Batch files (.bat, .cmd) are not run: cmd.exe would read their arguments by its own rules");

    auto ex = std::make_shared<Exchange>();
    ex->input = rq.input;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE child_in = INVALID_HANDLE_VALUE, child_out = INVALID_HANDLE_VALUE, child_err = INVALID_HANDLE_VALUE;
    struct CloseChildEnds {
        HANDLE* hs[3];
        ~CloseChildEnds() {
            for (HANDLE* h : hs)
                if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
        }
    } close_child_ends{{&child_in, &child_out, &child_err}};
    if (!CreatePipe(&child_in, &ex->in, &sa, 0) || !CreatePipe(&ex->out, &child_out, &sa, 0) ||
        !CreatePipe(&ex->err, &child_err, &sa, 0))
        return detail::start_failed(win_error_text(GetLastError()));
    for (HANDLE h : {ex->in, ex->out, ex->err}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

    // Only the three pipe ends are inherited, whatever else is inheritable.
    HANDLE inherit[3] = {child_in, child_out, child_err};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
        return detail::start_failed(win_error_text(GetLastError()));
    struct DeleteAttrs {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~DeleteAttrs() { DeleteProcThreadAttributeList(a); }
    } delete_attrs{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr))
        return detail::start_failed(win_error_text(GetLastError()));

    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in;
    si.StartupInfo.hStdOutput = child_out;
    si.StartupInfo.hStdError = child_err;
    si.lpAttributeList = attrs;

    std::wstring cmdline = widen(windows_command_line(rq.argv));
    std::wstring env = environment_block(rq.env);
    std::wstring cwd = rq.cwd ? widen(*rq.cwd) : std::wstring();
    PROCESS_INFORMATION pi = {};
    const auto deadline = detail::deadline_after(rq.timeout);
    if (!CreateProcessW(program->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                        rq.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi))
        return detail::start_failed(win_error_text(GetLastError()));
    CloseHandle(pi.hThread);
    HANDLE process = pi.hProcess;
    for (HANDLE* h : close_child_ends.hs) {
        CloseHandle(*h);
        *h = INVALID_HANDLE_VALUE;
    }

    HANDLE threads[3] = {nullptr, nullptr, nullptr};
    int first = rq.input.empty() ? 1 : 0;
    if (first == 1) {
        CloseHandle(ex->in);
        ex->in = INVALID_HANDLE_VALUE;
    }
    for (int k = first; k < 3; ++k) {
        auto* arg = new ThreadArg{ex, k};
        {
            std::lock_guard<std::mutex> lock(ex->m);
            ++ex->running;
        }
        threads[k] = CreateThread(nullptr, 0, pipe_thread, arg, 0, nullptr);
        if (!threads[k]) {
            delete arg;
            std::lock_guard<std::mutex> lock(ex->m);
            --ex->running;
            TerminateProcess(process, 1);
            CloseHandle(process);
            for (HANDLE t : threads)
                if (t) CloseHandle(t);
            throw OSError(EAGAIN);
        }
    }

    bool finished;
    {
        std::unique_lock<std::mutex> lock(ex->m);
        auto pred = [&] { return ex->running == 0; };
        if (deadline)
            finished = ex->cv.wait_until(lock, *deadline, pred);
        else {
            ex->cv.wait(lock, pred);
            finished = true;
        }
    }
    DWORD code = 0;
    bool ended = finished && WaitForSingleObject(process, ms_until(deadline)) == WAIT_OBJECT_0 &&
                 GetExitCodeProcess(process, &code);
    if (!ended) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, static_cast<DWORD>(rq.kill_grace * 1000));
        // Pipes that a grandchild still holds: stop the blocked calls; a
        // thread that still does not end keeps the shared state alive.
        for (HANDLE t : threads)
            if (t) CancelSynchronousIo(t);
    }
    for (HANDLE t : threads)
        if (t) CloseHandle(t);
    CloseHandle(process);
    if (!ended) {
        oc.kind = Outcome::Kind::TimedOut;
        return oc;
    }
    std::lock_guard<std::mutex> lock(ex->m);
    if (ex->failure) throw OSError(EIO);
    oc.out = std::move(ex->out_data);
    oc.err = std::move(ex->err_data);
    oc.exit_code = static_cast<int>(code);
    return oc;
}

bool is_executable_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Nothing to set: the C run time here has no such setting.
void keep_freed_memory() {}

}  // namespace lib::platform::process
