// Windows side of the cryptography seam: the system's CNG (bcrypt). The
// digest names are OpenSSL's names of the digests that CNG offers, so that
// both sides take the same names for the same digests.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>

#include "lib/errors.h"
#include "lib/platform/crypto.h"

namespace lib::platform::crypto {

namespace {

bool succeeded(NTSTATUS s) { return s >= 0; }

std::string status_text(const char* what, NTSTATUS s) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(s));
    return std::string(what) + " failed (NTSTATUS " + code + ")";
}

struct Algorithm {
    const wchar_t* id;
    std::array<const char*, 4> names;  // lower case; unused slots null
};

// OpenSSL's names and aliases of each digest.
constexpr Algorithm kAlgorithms[] = {
    {BCRYPT_MD5_ALGORITHM, {"md5", "ssl3-md5"}},
    {BCRYPT_SHA1_ALGORITHM, {"sha1", "sha-1", "ssl3-sha1"}},
    {BCRYPT_SHA256_ALGORITHM, {"sha256", "sha-256", "sha2-256"}},
    {BCRYPT_SHA384_ALGORITHM, {"sha384", "sha-384", "sha2-384"}},
    {BCRYPT_SHA512_ALGORITHM, {"sha512", "sha-512", "sha2-512"}},
    // Offered by newer systems only; elsewhere opening them fails.
    {L"SHA3-256", {"sha3-256"}},
    {L"SHA3-384", {"sha3-384"}},
    {L"SHA3-512", {"sha3-512"}},
};

// Extendable-output digests: OpenSSL knows them, but they have no length.
constexpr const char* kExtendable[] = {"shake128", "shake-128", "shake256", "shake-256"};

class CngHasher : public Hasher {
public:
    ~CngHasher() override {
        if (hash_) BCryptDestroyHash(hash_);
        if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
    }
    // The reason when the system refuses the digest; nothing on success.
    std::optional<std::string> open(const wchar_t* id) {
        NTSTATUS s = BCryptOpenAlgorithmProvider(&alg_, id, nullptr, 0);
        if (!succeeded(s)) {
            alg_ = nullptr;
            return "unsupported on this system (" + status_text("BCryptOpenAlgorithmProvider", s) + ")";
        }
        DWORD len = 0, got = 0;
        s = BCryptGetProperty(alg_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof len, &got, 0);
        if (!succeeded(s)) return status_text("BCryptGetProperty", s);
        length_ = len;
        // The hash object's memory is left to the system (Windows 7 and later).
        s = BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0);
        if (!succeeded(s)) {
            hash_ = nullptr;
            return status_text("BCryptCreateHash", s);
        }
        return std::nullopt;
    }
    void update(const void* data, std::size_t n) override {
        const auto* p = static_cast<const unsigned char*>(data);
        while (n > 0) {
            ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
            NTSTATUS s = BCryptHashData(hash_, const_cast<PUCHAR>(p), chunk, 0);
            if (!succeeded(s)) throw Error("Digest update failed: " + status_text("BCryptHashData", s));
            p += chunk;
            n -= chunk;
        }
    }
    std::string finish() override {
        std::string out(length_, '\0');
        NTSTATUS s = BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(out.data()), length_, 0);
        if (!succeeded(s)) throw Error("Digest failed: " + status_text("BCryptFinishHash", s));
        return out;
    }

private:
    BCRYPT_ALG_HANDLE alg_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    ULONG length_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Hasher>, std::string> open_hasher(const std::string& name) {
    std::string key;
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* x : kExtendable)
        if (key == x) return std::unexpected(std::string("an extendable-output digest has no fixed length"));
    for (const Algorithm& a : kAlgorithms) {
        for (const char* n : a.names) {
            if (!n || key != n) continue;
            auto h = std::make_unique<CngHasher>();
            if (std::optional<std::string> refused = h->open(a.id)) return std::unexpected(*refused);
            return std::unique_ptr<Hasher>(std::move(h));
        }
    }
    return std::unexpected(std::string("unsupported (no digest of that name on this system)"));
}

std::string sha1(std::string_view data) {
    auto h = open_hasher("sha1");
    if (!h) throw Error("SHA-1 digest failed: " + h.error());
    (*h)->update(data.data(), data.size());
    return (*h)->finish();
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    auto* p = reinterpret_cast<PUCHAR>(out.data());
    while (n > 0) {
        ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
        NTSTATUS s = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!succeeded(s))
            throw Error("No random numbers: the system's random source failed (" + status_text("BCryptGenRandom", s) +
                        ")");
        p += chunk;
        n -= chunk;
    }
    return out;
}

}  // namespace lib::platform::crypto
