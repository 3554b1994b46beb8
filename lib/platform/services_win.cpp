// Windows side of the service enumeration seam: the service control manager.
//
// advapi32 is bound at run time (from the system directory only), so that a
// system without the interface is told apart at start-up instead of failing
// to start the program.
#include <windows.h>
#include <winsvc.h>

#include <algorithm>
#include <cstdint>

#include "lib/platform/services.h"
#include "lib/platform/services_win_detail.h"
#include "lib/platform/wide_win.h"
#include "lib/utf8.h"

namespace lib::platform {

namespace {

// Binds six advapi32 functions into an Api table and gives ScManager a copy of it. ScManager opens
// the service control manager on the first request that needs it and keeps that one handle for
// enumeration and for opening single services. Status and start type queries each open a service
// handle of their own, which a Handle closes on every way out. Failed system calls go through
// raise and become exceptions, while a facility that cannot be loaded comes back as a failed
// Result.
constexpr const char* kComponent = "The Windows service manager interface (advapi32.dll)";
// The system's limit for one enumeration call.
constexpr std::size_t kMaxEnumBytes = 256 * 1024;
// Room for one fixed record only. The names it points to lie in the same buffer, so a call with
// this size may deliver nothing and make the loop grow the buffer.
constexpr std::size_t kMinEnumBytes = sizeof(ENUM_SERVICE_STATUS_PROCESSW);
// QueryServiceConfigW never needs more than 8 KiB.
constexpr DWORD kMaxConfigBytes = 8 * 1024;

struct Api {
    decltype(&OpenSCManagerW) open_sc_manager = nullptr;
    decltype(&EnumServicesStatusExW) enum_services = nullptr;
    decltype(&OpenServiceW) open_service = nullptr;
    decltype(&QueryServiceStatusEx) query_status = nullptr;
    decltype(&QueryServiceConfigW) query_config = nullptr;
    decltype(&CloseServiceHandle) close_handle = nullptr;
};

// F is deduced from the Api field, so the SDK's own declaration fixes the signature. On failure
// the target keeps its old value.
template <class F>
bool bind(HMODULE module, const char* name, F& target) {
    FARPROC p = GetProcAddress(module, name);
    if (!p) return false;
    // Through the generic function-pointer type, which every function
    // pointer may be cast to and back.
    target = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
    return true;
}

using wide::narrow;

// A code without a system text, or with a blank one, gives "Unknown error", so the message built
// in raise never has a gap there.
std::string system_text(DWORD code) {
    std::string text = utf8::strip(wide::format_message(code).value_or(""));
    return text.empty() ? "Unknown error" : text;
}

// Raises the error of a failed call: `what` names the call (and the
// service); the message adds the system's text and the error code.
[[noreturn]] void raise(const std::string& what, DWORD code) {
    std::string msg = what + " failed: " + system_text(code) + " (Windows error " + std::to_string(code) + ")";
    // A malformed name counts as a service that does not exist, so callers handle both cases with
    // one exception type.
    switch (code) {
        case ERROR_SERVICE_DOES_NOT_EXIST:
        case ERROR_INVALID_NAME:
            throw NoSuchServiceError(code, msg);
        case ERROR_ACCESS_DENIED:
            throw ServiceAccessDeniedError(code, msg);
        default:
            throw ServiceError(code, msg);
    }
}

// Owns one service handle. Copying is deleted because two owners would close it twice. It holds a
// pointer to the Api table, which must outlive it; the table is a member of ScManager and the
// handles are locals of its methods.
class Handle {
public:
    Handle(const Api& api, SC_HANDLE h) : api_(&api), h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_) api_->close_handle(h_);
    }
    SC_HANDLE get() const { return h_; }

private:
    const Api* api_;
    SC_HANDLE h_;
};

class ScManager final : public ServiceManager {
public:
    ScManager(const Api& api, const ServiceManagerOptions& opts) : api_(api), opts_(opts) {}

    bool live() const override { return true; }
    std::string unavailable_reason() const override { return {}; }

    std::vector<ServiceEntry> enumerate() override {
        return detail::enumerate_services(api_.enum_services, manager(), opts_.enumeration_buffer_bytes);
    }

    std::string status(const std::string& name) override {
        Handle svc(api_, open(name, SERVICE_QUERY_STATUS));
        SERVICE_STATUS_PROCESS ssp{};
        DWORD needed = 0;
        if (!api_.query_status(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp), sizeof ssp,
                               &needed)) {
            // Read before the message is built, since building the strings may run system calls
            // that overwrite the thread's last error.
            DWORD err = GetLastError();
            raise("QueryServiceStatusEx for service " + quoted_text(name), err);
        }
        return service_status_word(ssp.dwCurrentState);
    }

    std::string start_type(const std::string& name) override {
        Handle svc(api_, open(name, SERVICE_QUERY_CONFIG));
        DWORD needed = 0;
        // 8-byte units align the structure and its pointers. On 64-bit Windows the structure takes
        // 64 bytes, so this makes 9 units, or 72 bytes.
        std::vector<std::uint64_t> buf(sizeof(QUERY_SERVICE_CONFIGW) / 8 + 1);
        for (int attempt = 0;; ++attempt) {
            DWORD have = static_cast<DWORD>(buf.size() * 8);
            if (api_.query_config(svc.get(), reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()), have, &needed))
                break;
            DWORD err = GetLastError();
            // The configuration may grow between two calls, so up to three retries follow the
            // first call. A retry also needs a reported size that is larger than the present
            // buffer and within the limit; anything else is raised.
            if (err != ERROR_INSUFFICIENT_BUFFER || attempt >= 3 || needed <= have || needed > kMaxConfigBytes)
                raise("QueryServiceConfigW for service " + quoted_text(name), err);
            // Always rounds up past the needed size: 300 bytes give 38 units (304 bytes), and 304
            // give 39 (312 bytes).
            buf.assign(needed / 8 + 1, 0);
        }
        return service_start_type_word(reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data())->dwStartType);
    }

    ~ScManager() override {
        if (scm_) api_.close_handle(scm_);
    }

private:
    // A failed open leaves scm_ null, so the next request tries again. The connect right serves
    // opening services, the enumerate right serves the listing.
    SC_HANDLE manager() {
        if (!scm_) {
            scm_ = api_.open_sc_manager(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
            if (!scm_) {
                DWORD err = GetLastError();
                raise("OpenSCManagerW", err);
            }
        }
        return scm_;
    }

    // The caller owns the returned handle and puts it straight into a Handle. A null handle is
    // never returned.
    SC_HANDLE open(const std::string& name, DWORD access) {
        // A name that cannot be converted is reported as an invalid name without asking the
        // system.
        std::optional<std::wstring> wname = wide::widen_strict(name);
        if (!wname) raise("OpenServiceW for service " + quoted_text(name), ERROR_INVALID_NAME);
        SC_HANDLE h = api_.open_service(manager(), wname->c_str(), access);
        if (!h) {
            DWORD err = GetLastError();
            raise("OpenServiceW for service " + quoted_text(name), err);
        }
        return h;
    }

    Api api_;
    ServiceManagerOptions opts_;
    SC_HANDLE scm_ = nullptr;
};

}  // namespace

namespace detail {

std::vector<ServiceEntry> enumerate_services(EnumServicesFn fn, SC_HANDLE scm, std::size_t first_bytes) {
    std::vector<ServiceEntry> out;
    // On 64-bit Windows a request for 0 bytes becomes 56, one record, and a request for 1,000,000
    // becomes 262,144.
    std::size_t bytes = std::clamp(first_bytes, kMinEnumBytes, kMaxEnumBytes);
    // 8-byte units keep the records aligned.
    std::vector<std::uint64_t> buf((bytes + 7) / 8);
    DWORD resume = 0;
    for (;;) {
        DWORD needed = 0, count = 0;
        DWORD before = resume;
        BOOL ok = fn(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, reinterpret_cast<LPBYTE>(buf.data()),
                     static_cast<DWORD>(buf.size() * 8), &needed, &count, &resume, nullptr);
        DWORD err = ok ? ERROR_SUCCESS : GetLastError();
        // ERROR_MORE_DATA is a partial success: the records counted so far are valid and are taken
        // below before the next call.
        if (!ok && err != ERROR_MORE_DATA) raise("EnumServicesStatusExW", err);
        const auto* items = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
        // The names are copied out now because they point into the buffer, which the next call
        // overwrites.
        for (DWORD i = 0; i < count; ++i)
            out.push_back({narrow(items[i].lpServiceName), narrow(items[i].lpDisplayName)});
        if (ok) break;
        if (count == 0) {
            // Not even the next record fits: a bigger buffer, within the limit.
            std::size_t have = buf.size() * 8;
            if (have >= kMaxEnumBytes)
                throw ServiceError(ERROR_MORE_DATA,
                                   "EnumServicesStatusExW failed: a service record does not fit into " +
                                       std::to_string(kMaxEnumBytes) + " bytes");
            // At least doubles: with 1,024 bytes and 300 needed it asks for 2,048, and with
            // 500,000 needed for the limit of 262,144. The lower bound cannot pass the upper one,
            // as the present size is a multiple of 8 below the limit. The resume handle is kept,
            // so the enumeration goes on where it stopped.
            std::size_t want =
                std::clamp<std::size_t>(std::max<std::size_t>(needed, have * 2), have + 8, kMaxEnumBytes);
            buf.assign((want + 7) / 8, 0);
        } else if (resume == before) {
            // More data, but the resume handle did not move: the next call
            // would deliver the same records again.
            throw ServiceError(ERROR_MORE_DATA, "EnumServicesStatusExW failed: the enumeration does not advance");
        }
    }
    return out;
}

}  // namespace detail

Result<std::unique_ptr<ServiceManager>> load_service_manager(const ServiceManagerOptions& opts) {
    HMODULE module = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return fail(std::string(kComponent) + " is not installed.");
    Api api;
    // Holds the first name that cannot be bound; the chain stops there. ScManager is created only
    // when all six pointers are set, so its methods call them unchecked.
    const char* missing = nullptr;
    if (!bind(module, "OpenSCManagerW", api.open_sc_manager))
        missing = "OpenSCManagerW";
    else if (!bind(module, "EnumServicesStatusExW", api.enum_services))
        missing = "EnumServicesStatusExW";
    else if (!bind(module, "OpenServiceW", api.open_service))
        missing = "OpenServiceW";
    else if (!bind(module, "QueryServiceStatusEx", api.query_status))
        missing = "QueryServiceStatusEx";
    else if (!bind(module, "QueryServiceConfigW", api.query_config))
        missing = "QueryServiceConfigW";
    else if (!bind(module, "CloseServiceHandle", api.close_handle))
        missing = "CloseServiceHandle";
    if (missing) return fail(std::string(kComponent) + " is not installed (" + missing + " is missing).");
    // The module stays loaded for the rest of the process.
    return std::make_unique<ScManager>(api, opts);
}

}  // namespace lib::platform
