// The Windows sides of the service enumeration, console, environment and
// container-engine seams, under Wine: Wine's own service manager, and a
// stand-in enumeration that pages the way Windows does.
#include <windows.h>
#include <winsvc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "lib/errors.h"
#include "lib/platform/console.h"
#include "lib/platform/container_engine.h"
#include "lib/platform/environ.h"
#include "lib/platform/services.h"
#include "lib/platform/services_win_detail.h"
#include "lib/platform/user.h"

namespace {

using lib::platform::ServiceEntry;

bool ends_with_icase(std::string s, std::string suffix) {
    if (s.size() < suffix.size()) return false;
    s = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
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

TEST(WindowsServices, PagingOfTheEnumeration) {
    constexpr DWORD kLimit = 256 * 1024;
    std::vector<ServiceEntry> got;
    // About 800 KiB of records: many partial pages.
    fake = {};
    for (int i = 0; i < 3000; ++i)
        fake.services.emplace_back(L"svc" + std::to_wstring(i), L"Display name " + std::wstring(100, L'x'));
    EXPECT_EQ(run_fake(64 * 1024, got), "");
    EXPECT_EQ(got, fake_entries());
    EXPECT_GT(fake.calls, 4);
    EXPECT_LE(fake.largest_buffer, kLimit);

    // A record that does not fit the first buffer: the buffer grows.
    fake.services.insert(fake.services.begin() + 10, {L"big", std::wstring(40000, L'b')});
    EXPECT_EQ(run_fake(64 * 1024, got), "");
    EXPECT_EQ(got, fake_entries());
    EXPECT_LE(fake.largest_buffer, kLimit);

    // One beyond the system's limit per call: an error, no endless loop.
    fake.services.insert(fake.services.begin() + 20, {L"huge", std::wstring(140000, L'h')});
    EXPECT_EQ(run_fake(64 * 1024, got).rfind("ServiceError: ", 0), 0u);
    EXPECT_EQ(fake.largest_buffer, kLimit);

    // A resume handle that does not move: an error, no endless loop.
    fake.services.resize(200);
    fake.services.erase(fake.services.begin() + 10, fake.services.begin() + 21);
    fake.stuck = true;
    EXPECT_EQ(run_fake(1024, got).rfind("ServiceError: ", 0), 0u);
    EXPECT_EQ(fake.calls, 1);
    fake.stuck = false;

    // A failure on a later page is the seam's error of that kind.
    fake.fail_on_call = 2;
    fake.fail_code = ERROR_ACCESS_DENIED;
    EXPECT_EQ(run_fake(1024, got).rfind("ServiceAccessDeniedError: ", 0), 0u);
    fake.fail_code = ERROR_INVALID_HANDLE;
    EXPECT_EQ(run_fake(1024, got).rfind("ServiceError: ", 0), 0u);
}

TEST(WindowsServices, WinesServiceManager) {
    auto loaded = lib::platform::load_service_manager();
    ASSERT_TRUE(loaded) << loaded.error();
    lib::platform::ServiceManager& mgr = **loaded;
    EXPECT_TRUE(mgr.live());
    std::vector<ServiceEntry> all = mgr.enumerate();
    ASSERT_FALSE(all.empty());

    const std::set<std::string> statuses{"stopped",          "start_pending", "stop_pending", "running",
                                         "continue_pending", "pause_pending", "paused"};
    const std::set<std::string> start_types{"automatic", "manual", "disabled"};
    std::set<std::string> names;  // in lower case: the letter case of a name
                                  // may differ between two prefixes
    for (const ServiceEntry& e : all) {
        std::string lower = e.name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.insert(lower);
    }
    // Wine's own services, each with a status word and a start-type word.
    for (const std::string name : {"eventlog", "plugplay", "rpcss", "spooler"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
        EXPECT_EQ(statuses.count(mgr.status(name)), 1u) << name;
        EXPECT_EQ(start_types.count(mgr.start_type(name)), 1u) << name;
    }

    // Paging: a buffer that holds a record or two forces ERROR_MORE_DATA and
    // the resume handle; the result must be the same list in the same order.
    for (std::size_t bytes : {std::size_t{0}, std::size_t{600}, std::size_t{4096}}) {
        auto small = lib::platform::load_service_manager({.enumeration_buffer_bytes = bytes});
        ASSERT_TRUE(small) << small.error();
        EXPECT_EQ((**small).enumerate(), all) << bytes << " bytes";
    }

    // An unknown name, and one that the system does not accept, raise the
    // no-such-service error (1060 for the unknown one).
    for (const std::string bad : {"vhtest-no-such-service", "bad\\name"}) {
        EXPECT_THROW(mgr.status(bad), lib::platform::NoSuchServiceError) << bad;
        EXPECT_THROW(mgr.start_type(bad), lib::platform::NoSuchServiceError) << bad;
    }
    try {
        mgr.status("vhtest-no-such-service");
    } catch (const lib::platform::ServiceError& e) {
        EXPECT_EQ(e.code(), 1060u);
    }
}

TEST(WindowsConsole, FirstArgumentIsTheExecutablesPath) {
    std::vector<std::string> args = lib::platform::command_line(0, nullptr);
    ASSERT_FALSE(args.empty());
    EXPECT_TRUE(ends_with_icase(args[0], "\\test_platform_win.exe")) << args[0];
    EXPECT_EQ(args[0], lib::platform::executable_path());
}

TEST(WindowsEnvironment, VariablesProgramsAndEngine) {
    using lib::platform::get_env;
    const std::string text = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac";
    lib::platform::set_env("VHTEST_WIN_ENV", text);
    EXPECT_EQ(get_env("VHTEST_WIN_ENV"), text);
    lib::platform::set_env("VHTEST_WIN_ENV", "");
    EXPECT_EQ(get_env("VHTEST_WIN_ENV"), std::string());
    lib::platform::unset_env("VHTEST_WIN_ENV");
    EXPECT_FALSE(get_env("VHTEST_WIN_ENV"));
    EXPECT_THROW(lib::platform::set_env("A=B", "x"), lib::OSError);
    // A value with "=": no variable's name holds it.
    lib::platform::set_env("VHTEST_WIN_EQ", "B=1");
    EXPECT_FALSE(get_env("VHTEST_WIN_EQ=B"));
    lib::platform::unset_env("VHTEST_WIN_EQ");
    EXPECT_FALSE(lib::platform::user_id());

    auto cmd = lib::platform::find_program("cmd");
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(ends_with_icase(*cmd, "\\cmd.exe")) << *cmd;
    EXPECT_FALSE(lib::platform::find_program("vhtest-no-such-program"));
    EXPECT_EQ(lib::platform::probe_container_engine(lib::platform::default_container_engine_address(), 200),
              lib::platform::EngineProbe::unreachable);
}

}  // namespace
