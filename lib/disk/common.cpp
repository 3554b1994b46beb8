// lib.disk: what its facilities share, and the module's set-up.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/disk.h"
#include "lib/disk/internal.h"
#include "lib/platform/fs.h"
#include "lib/utf8.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

std::string detail::decode_error_text(utf8::Fault fault, char byte, std::uint64_t pos) {
    return "'utf-8' codec can't decode byte 0x" + utf8::hex(std::string_view(&byte, 1)) + " in position " +
           std::to_string(pos) + ": " + utf8::fault_text(fault);
}

std::string detail::io_read_message(fs::SysError e, const std::string& filename) {
    if (e.is_value_error()) return "Unknown error opening or reading " + filename + ": " + e.text();
    return "I/O error \"" + e.text() + "\" while opening or reading " + filename;
}

void init() {}

}  // namespace lib::disk
