// Cryptography seam: message digests selected by name and random bytes, from
// the system's cryptography library: OpenSSL's libcrypto on POSIX systems
// (crypto_digest_posix.cpp; SHA-1 and the kernel's random bytes in
// crypto_posix.cpp), CNG (bcrypt) on Windows (crypto_win.cpp). Both give
// the same digest bytes for the same input and name.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lib::platform::crypto {

// One digest computation: bytes fed in order, then the digest once.
class Hasher {
public:
    virtual ~Hasher() = default;
    // Raises lib::Error when the library fails.
    virtual void update(const void* data, std::size_t n) = 0;
    // The digest's bytes; the hasher is spent afterwards. Raises lib::Error
    // when the library fails.
    virtual std::string finish() = 0;
};

// A new hasher of the digest with that name ("md5", "sha1", "sha256",
// "sha512", ...; upper or lower case), requested as not used for a security
// purpose; or the library's reason for refusing the name (unknown here, not
// allowed on this host, an extendable-output digest without a fixed
// length). The name holds no NUL.
std::expected<std::unique_ptr<Hasher>, std::string> open_hasher(const std::string& name);

// The 20 bytes of the SHA-1 of data. Raises lib::Error when the library
// fails.
std::string sha1(std::string_view data);

// n random bytes from the system's source. Raises lib::Error when it fails.
std::string random_bytes(std::size_t n);

}  // namespace lib::platform::crypto
