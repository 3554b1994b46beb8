// POSIX side of the cryptography seam, the part that every program may link:
// SHA-1 from libcrypto's own digest functions, random bytes from the kernel.
// Nothing here reaches libcrypto's library set-up, which can load modules and
// look up network names at run time (not for a statically linked program);
// the digests by name are in crypto_digest_posix.cpp.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "lib/errors.h"
#include "lib/platform/crypto.h"

namespace lib::platform::crypto {

std::string sha1(std::string_view data) {
    unsigned char md[SHA_DIGEST_LENGTH];
    // The digest functions of libcrypto itself: the provider machinery behind
    // EVP costs milliseconds on its first use, and every check run that opens
    // its state database names an index.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA_CTX ctx;
    if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, data.data(), data.size()) != 1 || SHA1_Final(md, &ctx) != 1)
        throw Error("SHA-1 digest failed");
#pragma GCC diagnostic pop
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

namespace {

// A kernel without getrandom(2): its random device.
bool read_urandom(char* p, std::size_t n) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    ::close(fd);
    return n == 0;
}

}  // namespace

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    char* p = out.data();
    std::size_t left = n;
    while (left > 0) {
        ssize_t got = ::getrandom(p, left, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ENOSYS && read_urandom(p, left)) break;
        if (got <= 0) throw Error("No random numbers: the system's random source failed");
        p += got;
        left -= static_cast<std::size_t>(got);
    }
    return out;
}

}  // namespace lib::platform::crypto
