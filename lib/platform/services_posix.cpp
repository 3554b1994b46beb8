// The service enumeration where there are no Windows services: the facility
// loads and enumerates nothing, and knows no service.
#include "lib/platform/services.h"

namespace lib::platform {

namespace {

constexpr const char* kReason = "There is no Windows service manager on this platform.";

class NoServiceManager final : public ServiceManager {
public:
    bool live() const override { return false; }
    std::string unavailable_reason() const override { return kReason; }
    std::vector<ServiceEntry> enumerate() override { return {}; }
    std::string status(const std::string& name) override { throw no_such(name); }
    std::string start_type(const std::string& name) override { throw no_such(name); }

private:
    static NoSuchServiceError no_such(const std::string& name) {
        return NoSuchServiceError(0, "No service " + quoted_text(name) + ": " + kReason);
    }
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> load_service_manager(const ServiceManagerOptions&) {
    return std::make_unique<NoServiceManager>();
}

}  // namespace lib::platform
