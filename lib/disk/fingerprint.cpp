// lib.disk: file fingerprints. A unit of its own: the digests by name come
// from the cryptography seam's library set-up, which a program that never
// hashes a file does not link (lib/platform/crypto_digest_posix.cpp).
#include <algorithm>
#include <memory>
#include <vector>

#include "lib/disk.h"
#include "lib/platform/crypto.h"
#include "lib/platform/fs.h"
#include "lib/utf8.h"

namespace lib::disk {

namespace fs = lib::platform::fs;
using detail::io_read_message;

// Hashes a whole file, its first bytes or its last bytes, and returns the digest in hex with the
// count of bytes hashed. The algorithm is settled before the file is opened, so an unsupported
// name is reported even if the file is missing too. A negative length only adds a seek; every case
// then shares one chunked read loop, and a failed read discards the partial digest.
Result<Fingerprint> get_fingerprint(const std::string& filename, const FingerprintOptions& opts) {
    const std::string& algorithm = opts.algorithm;
    std::unique_ptr<platform::crypto::Hasher> hasher;
    std::string refusal;
    if (algorithm.find('\0') != std::string::npos) {
        refusal = "embedded null byte";
    } else if (auto h = platform::crypto::open_hasher(algorithm)) {
        hasher = std::move(*h);
    } else {
        refusal = h.error();
    }
    if (!refusal.empty()) return fail("Unsupported hash algorithm \"" + algorithm + "\": " + refusal);

    fs::InFile file;
    if (fs::SysResult<void> o = file.open(filename, false); !o) return fail(io_read_message(o.error(), filename));
    const bool whole = opts.length == 0;
    // |length| without overflow for the most negative length.
    const std::uint64_t want =
        opts.length < 0 ? 0 - static_cast<std::uint64_t>(opts.length) : static_cast<std::uint64_t>(opts.length);
    if (opts.length < 0) {
        fs::SysResult<std::int64_t> size = file.size();
        if (!size) return fail(io_read_message(size.error(), filename));
        std::uint64_t usize = *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
        // A tail longer than the file becomes the whole file: with 10 bytes, length -4 starts at 6
        // and -20 at 0.
        std::uint64_t start = usize > want ? usize - want : 0;
        if (fs::SysResult<void> s = file.seek(static_cast<std::int64_t>(start)); !s)
            return fail(io_read_message(s.error(), filename));
    }
    std::vector<char> buf(whole ? detail::FINGERPRINT_CHUNK
                                : static_cast<std::size_t>(std::min<std::uint64_t>(want, detail::FINGERPRINT_CHUNK)));
    std::uint64_t count = 0;
    while (whole || count < want) {
        // Capped by what is still wanted, since a read may return fewer bytes than asked and the
        // digest must not run past the requested length.
        std::size_t n =
            whole ? buf.size() : static_cast<std::size_t>(std::min<std::uint64_t>(want - count, buf.size()));
        fs::SysResult<std::size_t> got = file.read(buf.data(), n);
        if (!got) return fail(io_read_message(got.error(), filename));
        // End of file before the wanted length is no error; the returned count shows how much was
        // hashed.
        if (*got == 0) break;
        hasher->update(buf.data(), *got);
        count += *got;
    }
    return Fingerprint{utf8::hex(hasher->finish()), static_cast<std::int64_t>(count)};
}

}  // namespace lib::disk
