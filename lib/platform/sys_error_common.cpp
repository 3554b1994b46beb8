// The seams' failure on both platforms: the texts of the refusals that mean
// the same everywhere.
#include "lib/platform/sys_error.h"

namespace lib::platform {

std::string SysError::text() const {
    switch (code_) {
        case kNul:
            return "embedded null byte";
        case kSameFile:
            return "source and destination are the same file";
        case kLinkTop:
            return "Is a symbolic link";
        case kFifo:
            return "is a named pipe";
        default:
            return platform_text(code_);
    }
}

}  // namespace lib::platform
