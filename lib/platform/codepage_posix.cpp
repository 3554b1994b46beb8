#include "lib/platform/codepage.h"

#include "lib/utf8.h"

namespace lib::platform {

// Placeholder until the code-page table lands: ASCII as is, every other byte
// replaced.
std::string decode_oem(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            utf8::append(out, 0xFFFD);
    }
    return out;
}

}  // namespace lib::platform
