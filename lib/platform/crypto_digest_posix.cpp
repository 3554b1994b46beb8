// POSIX side of the cryptography seam: the digests by name, from OpenSSL's
// EVP interface. A unit of its own: EVP brings libcrypto's library set-up,
// which loads the modules that the system's OpenSSL configuration names and
// carries network name lookups, so only a program that hashes by name links
// it (the statically linked checks do not).
#include <openssl/err.h>
#include <openssl/evp.h>

#include "lib/errors.h"
#include "lib/platform/crypto.h"

namespace lib::platform::crypto {

namespace {

// The text of the first error in OpenSSL's queue (its reason, and the detail
// it recorded), the queue emptied.
std::string openssl_error_text() {
    const char* data = nullptr;
    int flags = 0;
    unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    std::string text;
    if (e != 0) {
        const char* reason = ERR_reason_error_string(e);
        if (reason) {
            text = reason;
        } else {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            text = buf;
        }
        if (data && (flags & ERR_TXT_STRING) && *data) text += std::string(" (") + data + ")";
    }
    ERR_clear_error();
    return text.empty() ? std::string("unsupported") : text;
}

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class EvpHasher : public Hasher {
public:
    EvpHasher(std::unique_ptr<EVP_MD, MdFree> md, std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx)
        : md_(std::move(md)), ctx_(std::move(ctx)) {}
    void update(const void* data, std::size_t n) override {
        if (!EVP_DigestUpdate(ctx_.get(), data, n)) throw Error("Digest update failed: " + openssl_error_text());
    }
    std::string finish() override {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!EVP_DigestFinal_ex(ctx_.get(), out, &n)) throw Error("Digest failed: " + openssl_error_text());
        return std::string(reinterpret_cast<const char*>(out), n);
    }

private:
    std::unique_ptr<EVP_MD, MdFree> md_;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

std::expected<std::unique_ptr<Hasher>, std::string> open_hasher(const std::string& name) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) throw Error("Cannot create a digest context: " + openssl_error_text());
    // "-fips": not for a security purpose, so a host that admits only
    // approved digests still hands out the others.
    ERR_clear_error();
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, name.c_str(), "-fips"));
    if (!md) return std::unexpected(openssl_error_text());
    if (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF)
        return std::unexpected(std::string("an extendable-output digest has no fixed length"));
    if (!EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr)) return std::unexpected(openssl_error_text());
    return std::make_unique<EvpHasher>(std::move(md), std::move(ctx));
}

}  // namespace lib::platform::crypto
