// The service enumeration seam: the installed Windows services with their
// service names and display names, and each one's status and start type,
// read from the system when asked.
//
// On Windows it is the service control manager (advapi32, bound at run time
// so that a missing interface is reported at start-up). Where there are no
// Windows services the facility loads and enumerates nothing; it says so
// through live() and unavailable_reason(), and a check stops before it asks.
//
// Failures of the system are raised: a service that does not exist (any
// more), or whose name the system does not accept, raises
// NoSuchServiceError; missing privileges raise ServiceAccessDeniedError, and
// every other system error ServiceError; all carry the system's error code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors.h"
#include "lib/value.h"

namespace lib::platform {

// One enumerated service: the key by which the system knows it, and the
// name that it shows.
struct ServiceEntry {
    std::string name;
    std::string display_name;
    friend bool operator==(const ServiceEntry&, const ServiceEntry&) = default;
};

// A failure of the service manager. code() is the system's error code
// (0 when the failure has none).
class ServiceError : public Error {
public:
    ServiceError(unsigned long code, std::string message) : Error(std::move(message)), code_(code) {}
    const char* kind() const noexcept override { return "ServiceError"; }
    unsigned long code() const noexcept { return code_; }

private:
    unsigned long code_;
};

// The service does not exist (any more), or its name is not accepted.
class NoSuchServiceError : public ServiceError {
public:
    using ServiceError::ServiceError;
    const char* kind() const noexcept override { return "NoSuchServiceError"; }
};

// The system refused for lack of privileges.
class ServiceAccessDeniedError : public ServiceError {
public:
    using ServiceError::ServiceError;
    const char* kind() const noexcept override { return "ServiceAccessDeniedError"; }
};

// The facility. Every call asks the system anew; nothing is cached.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // False when this build has no service manager to ask: enumerate()
    // then gives no service, and unavailable_reason() says why.
    virtual bool live() const = 0;
    virtual std::string unavailable_reason() const = 0;

    // The installed services (Win32 services of every state), in the order
    // in which the system delivers them.
    virtual std::vector<ServiceEntry> enumerate() = 0;

    // The status word of a service: "stopped", "start_pending",
    // "stop_pending", "running", "continue_pending", "pause_pending",
    // "paused" (another value as its decimal text).
    virtual std::string status(const std::string& name) = 0;

    // The start-type word of a service: "automatic", "manual", "disabled"
    // ("boot" and "system" for drivers, another value as its decimal text).
    virtual std::string start_type(const std::string& name) = 0;
};

struct ServiceManagerOptions {
    // First buffer of the Windows enumeration in bytes; it grows on demand
    // up to the system's limit of 256 KiB per call, and the enumeration pages
    // through the rest. Small values force paging (tests).
    std::size_t enumeration_buffer_bytes = 64 * 1024;
};

// Binds the system's facility, once per run at start-up. A facility that
// cannot be loaded gives the one-line message to print, which names the
// missing component and says that it is not installed.
Result<std::unique_ptr<ServiceManager>> load_service_manager(const ServiceManagerOptions& opts = {});

// Mapping of the service manager's numbers to the words above.
inline std::string service_status_word(unsigned long state) {
    switch (state) {
        case 1:
            return "stopped";
        case 2:
            return "start_pending";
        case 3:
            return "stop_pending";
        case 4:
            return "running";
        case 5:
            return "continue_pending";
        case 6:
            return "pause_pending";
        case 7:
            return "paused";
        default:
            return std::to_string(state);
    }
}

inline std::string service_start_type_word(unsigned long start_type) {
    switch (start_type) {
        case 0:
            return "boot";
        case 1:
            return "system";
        case 2:
            return "automatic";
        case 3:
            return "manual";
        case 4:
            return "disabled";
        default:
            return std::to_string(start_type);
    }
}

}  // namespace lib::platform
