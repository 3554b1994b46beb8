// What the units of lib.disk share (lib/disk/*.cpp): not part of the
// module's interface (lib/disk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "lib/disk.h"
#include "lib/platform/fs.h"
#include "lib/utf8.h"

namespace lib::disk::detail {

namespace fs = lib::platform::fs;

// The reading side's text of a strict UTF-8 fault: the first byte of the
// invalid subpart and its file offset.
std::string decode_error_text(utf8::Fault fault, char byte, std::uint64_t pos);

// The input of the streaming readers: a file read in chunks of 64 KiB.
struct ChunkedInput {
    fs::InFile file;
    std::string buf;           // bytes read and not yet consumed from pos on
    std::size_t pos = 0;       // consumed bytes of buf
    std::uint64_t offset = 0;  // file offset of buf[0]
    bool eof = false;

    // Reads the next chunk into buf, the consumed bytes dropped first; false
    // at the end of the file.
    fs::SysResult<bool> fill() {
        if (eof) return false;
        if (pos > 0) {
            offset += pos;
            buf.erase(0, pos);
            pos = 0;
        }
        const std::size_t chunk = 1 << 16;
        std::size_t old = buf.size();
        buf.resize(old + chunk);
        fs::SysResult<std::size_t> got = file.read(buf.data() + old, chunk);
        buf.resize(old + got.value_or(0));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) eof = true;
        return *got > 0;
    }
};

// mkdir: path with mode, its missing parents with the default mode
// (exist_ok: a directory that is there already is no failure).
fs::SysResult<void> mkdir_parents(const std::string& path, unsigned mode, bool exist_ok, PathFlavour fl);

// The temporary directory as discovered (once, then remembered), or nothing
// when no candidate is usable.
std::optional<std::string> discover_tmpdir();

}  // namespace lib::disk::detail
