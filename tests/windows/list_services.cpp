// Test driver for the Windows sides of the service enumeration, console,
// environment and container-engine seams, run under Wine by
// tests/windows/run.sh.
//
//   list_services.exe [--arg TEXT] NAME...
//
// Lists the installed services with status and start type, pages through
// the enumeration with a small buffer and compares, checks that every NAME
// is installed with a status word and a start-type word, and that an unknown
// name raises the no-such-service error. --arg TEXT checks that the command
// line arrives as that UTF-8 text. The environment is read and written, and
// programs are searched. Exit code 0 when every check holds.
#include <windows.h>
#include <winsvc.h>

#include <algorithm>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/console.h"
#include "lib/platform/container_engine.h"
#include "lib/platform/environ.h"
#include "lib/platform/user.h"
#include "lib/platform/services.h"
#include "lib/platform/services_win_detail.h"

namespace {

using lib::platform::ServiceEntry;

int failures = 0;

void say(const std::string& line) { lib::platform::write_stdout(line + "\n"); }

void check(bool ok, const std::string& what) {
    say(std::string(ok ? "ok   " : "FAIL ") + what);
    if (!ok) ++failures;
}

bool ends_with_icase(std::string s, std::string suffix) {
    if (s.size() < suffix.size()) return false;
    s = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

template <class F>
std::string error_of(F&& f, unsigned long& code, std::string& kind) {
    try {
        f();
    } catch (const lib::platform::ServiceError& e) {
        code = e.code();
        kind = e.kind();
        return e.message();
    }
    return {};
}

// A stand-in for EnumServicesStatusExW that pages the way Windows does:
// as many whole records as fit (records from the front of the buffer, their
// texts from the back), ERROR_MORE_DATA with the resume handle at the next
// record and the bytes that the rest needs. Wine answers all or nothing, so
// the paging loop meets partial pages only here.
struct FakeEnumeration {
    std::vector<std::pair<std::wstring, std::wstring>> services;
    int calls = 0;
    int fail_on_call = 0;  // this call fails with fail_code
    DWORD fail_code = 0;
    bool stuck = false;  // the resume handle never moves
    DWORD largest_buffer = 0;
} fake;

std::size_t record_bytes(const std::pair<std::wstring, std::wstring>& s) {
    return sizeof(ENUM_SERVICE_STATUS_PROCESSW) + (s.first.size() + 1 + s.second.size() + 1) * sizeof(wchar_t);
}

BOOL WINAPI fake_enum(SC_HANDLE, SC_ENUM_TYPE, DWORD, DWORD, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD count,
                      LPDWORD resume, LPCWSTR) {
    ++fake.calls;
    fake.largest_buffer = std::max(fake.largest_buffer, size);
    if (fake.calls == fake.fail_on_call) {
        SetLastError(fake.fail_code);
        return FALSE;
    }
    std::size_t start = *resume, n = fake.services.size(), i = start;
    std::size_t front = 0, back = size & ~std::size_t{1};
    auto* recs = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf);
    for (; i < n; ++i) {
        const auto& s = fake.services[i];
        std::size_t texts = (s.first.size() + 1 + s.second.size() + 1) * sizeof(wchar_t);
        if (front + sizeof(ENUM_SERVICE_STATUS_PROCESSW) + texts > back) break;
        ENUM_SERVICE_STATUS_PROCESSW& r = recs[i - start];
        r = {};
        back -= (s.second.size() + 1) * sizeof(wchar_t);
        r.lpDisplayName = reinterpret_cast<LPWSTR>(buf + back);
        std::wmemcpy(r.lpDisplayName, s.second.c_str(), s.second.size() + 1);
        back -= (s.first.size() + 1) * sizeof(wchar_t);
        r.lpServiceName = reinterpret_cast<LPWSTR>(buf + back);
        std::wmemcpy(r.lpServiceName, s.first.c_str(), s.first.size() + 1);
        r.ServiceStatusProcess.dwCurrentState = SERVICE_RUNNING;
        front += sizeof(ENUM_SERVICE_STATUS_PROCESSW);
    }
    *count = static_cast<DWORD>(i - start);
    if (i == n) {
        *needed = 0;
        *resume = 0;
        return TRUE;
    }
    std::size_t rest = 0;
    for (std::size_t j = i; j < n; ++j) rest += record_bytes(fake.services[j]);
    *needed = static_cast<DWORD>(rest);
    if (!fake.stuck) *resume = static_cast<DWORD>(i);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
}

std::string run_fake(std::size_t first_bytes, std::vector<ServiceEntry>& got) {
    fake.calls = 0;
    fake.largest_buffer = 0;
    got.clear();
    try {
        got = lib::platform::detail::enumerate_services(fake_enum, nullptr, first_bytes);
    } catch (const lib::platform::ServiceError& e) {
        return std::string(e.kind()) + ": " + e.message();
    }
    return {};
}

std::vector<ServiceEntry> fake_entries() {
    std::vector<ServiceEntry> want;
    for (const auto& s : fake.services) {
        ServiceEntry e;
        for (wchar_t c : s.first) e.name.push_back(static_cast<char>(c));
        for (wchar_t c : s.second) e.display_name.push_back(static_cast<char>(c));
        want.push_back(e);
    }
    return want;
}

void fake_paging_checks() {
    constexpr DWORD kLimit = 256 * 1024;
    std::vector<ServiceEntry> got;
    // About 800 KiB of records: many partial pages.
    fake = {};
    for (int i = 0; i < 3000; ++i)
        fake.services.emplace_back(L"svc" + std::to_wstring(i), L"Display name " + std::wstring(100, L'x'));
    std::string err = run_fake(64 * 1024, got);
    check(err.empty() && got == fake_entries() && fake.calls > 4 && fake.largest_buffer <= kLimit,
          "partial pages: " + std::to_string(got.size()) + " services in " + std::to_string(fake.calls) + " calls " +
              err);

    // A record that does not fit the first buffer: the buffer grows.
    fake.services.insert(fake.services.begin() + 10, {L"big", std::wstring(40000, L'b')});
    err = run_fake(64 * 1024, got);
    check(err.empty() && got == fake_entries() && fake.largest_buffer <= kLimit,
          "a record bigger than the first buffer: " + std::to_string(got.size()) + " services, buffer up to " +
              std::to_string(fake.largest_buffer) + " bytes " + err);

    // One beyond the system's limit per call: an error, no endless loop.
    fake.services.insert(fake.services.begin() + 20, {L"huge", std::wstring(140000, L'h')});
    err = run_fake(64 * 1024, got);
    check(err.rfind("ServiceError: ", 0) == 0 && fake.largest_buffer == kLimit, "a record beyond 256 KiB: " + err);

    // A resume handle that does not move: an error, no endless loop.
    fake.services.resize(200);
    fake.services.erase(fake.services.begin() + 10, fake.services.begin() + 21);
    fake.stuck = true;
    err = run_fake(1024, got);
    check(err.rfind("ServiceError: ", 0) == 0 && fake.calls == 1, "a resume handle that does not move: " + err);
    fake.stuck = false;

    // A failure on a later page is the seam's error of that kind.
    fake.fail_on_call = 2;
    fake.fail_code = ERROR_ACCESS_DENIED;
    err = run_fake(1024, got);
    check(err.rfind("ServiceAccessDeniedError: ", 0) == 0, "access denied on the second page: " + err);
    fake.fail_code = ERROR_INVALID_HANDLE;
    err = run_fake(1024, got);
    check(err.rfind("ServiceError: ", 0) == 0, "another error on the second page: " + err);
}

}  // namespace

// The Windows sides of the environment and container-engine seams.
void environment_checks() {
    using lib::platform::get_env;
    const std::string text =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac";
    lib::platform::set_env("VHTEST_WIN_ENV", text);
    check(get_env("VHTEST_WIN_ENV") == text, "an environment variable keeps its UTF-8 value");
    lib::platform::set_env("VHTEST_WIN_ENV", "");
    check(get_env("VHTEST_WIN_ENV") == std::string(), "an empty environment variable is defined");
    lib::platform::unset_env("VHTEST_WIN_ENV");
    check(!get_env("VHTEST_WIN_ENV"), "a removed environment variable is not defined");
    bool refused = false;
    try {
        lib::platform::set_env("A=B", "x");
    } catch (const lib::OSError&) {
        refused = true;
    }
    check(refused, "a name with = is refused");
    lib::platform::set_env("VHTEST_WIN_EQ", "B=1");
    check(!get_env("VHTEST_WIN_EQ=B"), "a name with = is no variable's name");
    lib::platform::unset_env("VHTEST_WIN_EQ");
    check(!lib::platform::user_id(), "no numeric user ID");
    auto cmd = lib::platform::find_program("cmd");
    check(cmd && ends_with_icase(*cmd, "\\cmd.exe"), "cmd found on PATH: " + cmd.value_or("nothing"));
    check(!lib::platform::find_program("vhtest-no-such-program"), "an unknown program is not found");
    check(lib::platform::probe_container_engine(lib::platform::default_container_engine_address(), 200) ==
              lib::platform::EngineProbe::unreachable,
          "no container engine at " + lib::platform::default_container_engine_address());
}

int main(int argc, char** argv) {
    lib::platform::setup_standard_streams();
    std::vector<std::string> args = lib::platform::command_line(argc, argv);
    check(ends_with_icase(args.at(0), "\\list_services.exe"), "first argument is the executable's path: " + args[0]);

    std::vector<std::string> expected;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--arg" && i + 1 < args.size()) {
            // The wide command line arrives as UTF-8 (a-umlaut, euro sign here).
            check(args[i + 1] ==
                      "Gr\xc3\xbc\xc3\x9f"
                      "e \xe2\x82\xac",
                  "wide command line read as UTF-8: " + args[i + 1]);
            ++i;
        } else {
            expected.push_back(args[i]);
        }
    }

    environment_checks();

    auto loaded = lib::platform::load_service_manager();
    if (!loaded) {
        check(false, "load: " + loaded.error());
        return 1;
    }
    lib::platform::ServiceManager& mgr = **loaded;
    check(mgr.live(), "the service manager is live");

    std::vector<ServiceEntry> all;
    try {
        all = mgr.enumerate();
    } catch (const lib::Error& e) {
        check(false, std::string("enumerate: ") + e.kind() + ": " + e.message());
        return 1;
    }
    check(!all.empty(), "enumeration lists " + std::to_string(all.size()) + " services");

    const std::set<std::string> statuses{"stopped",          "start_pending", "stop_pending", "running",
                                         "continue_pending", "pause_pending", "paused"};
    const std::set<std::string> start_types{"automatic", "manual", "disabled"};
    std::set<std::string> names;
    for (const ServiceEntry& e : all) {
        names.insert(e.name);
        std::string line = "  " + e.name + " | " + e.display_name;
        try {
            line += " | " + mgr.status(e.name) + " | " + mgr.start_type(e.name);
        } catch (const lib::Error& err) {
            line += std::string(" | ") + err.kind() + ": " + err.message();
        }
        say(line);
    }

    // Paging: a buffer that holds a record or two forces ERROR_MORE_DATA and
    // the resume handle; the result must be the same list in the same order.
    for (std::size_t bytes : {std::size_t{0}, std::size_t{600}, std::size_t{4096}}) {
        auto small = lib::platform::load_service_manager({.enumeration_buffer_bytes = bytes});
        std::vector<ServiceEntry> paged;
        try {
            paged = (**small).enumerate();
        } catch (const lib::Error& e) {
            check(false, "paged enumeration (" + std::to_string(bytes) + " bytes): " + e.message());
            continue;
        }
        check(paged == all, "paged enumeration with a " + std::to_string(bytes) + "-byte buffer gives the same " +
                                std::to_string(paged.size()) + " services");
    }

    fake_paging_checks();

    for (const std::string& name : expected) {
        check(names.count(name) == 1, name + " is enumerated");
        try {
            std::string st = mgr.status(name);
            std::string ty = mgr.start_type(name);
            check(statuses.count(st) == 1 && start_types.count(ty) == 1,
                  name + ": status " + st + ", start type " + ty);
        } catch (const lib::Error& e) {
            check(false, name + ": " + e.kind() + ": " + e.message());
        }
    }

    for (const std::string& bad : {std::string("vhtest-no-such-service"), std::string("bad\\name")}) {
        unsigned long code = 0;
        std::string kind;
        std::string msg = error_of([&] { mgr.status(bad); }, code, kind);
        check(kind == "NoSuchServiceError", "status of " + bad + ": " + kind + " " + std::to_string(code) + ": " + msg);
        msg = error_of([&] { mgr.start_type(bad); }, code, kind);
        check(kind == "NoSuchServiceError",
              "start type of " + bad + ": " + kind + " " + std::to_string(code) + ": " + msg);
    }
    {
        unsigned long code = 0;
        std::string kind;
        std::string msg = error_of([&] { mgr.status("vhtest-no-such-service"); }, code, kind);
        check(code == 1060, "an unknown name gives error 1060");
    }

    say(failures ? std::to_string(failures) + " checks failed" : "all checks passed");
    return failures ? 1 : 0;
}
