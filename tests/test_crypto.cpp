// The cryptography seam against published test vectors (FIPS 180 and
// RFC 1321), on both platforms: the same table runs here with OpenSSL and,
// in the Windows build under Wine, with CNG.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/db_sqlite.h"
#include "lib/disk.h"
#include "lib/errors.h"
#include "lib/platform/crypto.h"
#include "lib/utf8.h"

namespace {

namespace crypto = lib::platform::crypto;
using lib::utf8::hex;
using namespace std::string_literals;

// Gives 768 bytes holding each byte value three times. NUL and bytes above 0x7f are among them, so
// a digest that stopped at a NUL would be caught.
std::string all_bytes_three_times() {
    std::string s;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

// The input is a std::string because it may contain NUL bytes; the digest is lower-case hex, the
// form that hex() is compared with.
struct Vector {
    const char* algorithm;
    std::string input;
    const char* digest;
};

// These strings must stay above the table: objects at namespace scope are initialised in the order
// of their definition, and the table copies them.
const std::string kFox = "The quick brown fox jumps over the lazy dog";
// 56 bytes are 448 bits. With the padding byte and the 8-byte length that makes 65, one more than
// a 64-byte block, so SHA-1 and SHA-256 need a second block for the padding alone.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMillion(1000000, 'a');

const Vector kVectors[] = {
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", kFox, "9e107d9d372bb6826bd81d3542a419d6"},
    {"md5", all_bytes_three_times(), "e6899eaaf06fd702f3ed3f988eb19362"},
    {"md5", kMillion, "7707d6ae4e027c70eea2a935c2296f21"},
    {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", all_bytes_three_times(), "ac2a264c8ec1f4232a40854e8239bc3a697ab1d2"},
    {"sha1", kMillion, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", all_bytes_three_times(), "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363"},
    {"sha256", kMillion, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"sha384", kMillion,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {"sha512", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
     "38327af927da3e"},
    {"sha512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
     "9ac94fa54ca49f"},
    {"sha512", kFox,
     "07e547d9586f6a73f73fbac0435ed76951218fb7d0c8d788a309d785436bbb642e93a252a954f23912547d1e8a3b5ed6e1bfd7097821233fa0"
     "538f3db854fee6"},
    {"sha512", kMillion,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4e"
     "adb217ad8cc09b"},
    // Names in another case and OpenSSL's aliases.
    {"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha2-512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
     "9ac94fa54ca49f"},
};

// Feeds the input in chunks of at most piece bytes, which must not be 0 or the loop would not
// advance. An empty input makes no update call at all. A refused algorithm comes back as text that
// cannot equal a hex digest, so the caller's comparison fails and shows the reason.
std::string digest_in_pieces(const Vector& v, std::size_t piece) {
    auto h = crypto::open_hasher(v.algorithm);
    if (!h) return "refused: " + h.error();
    for (std::size_t i = 0; i < v.input.size(); i += piece)
        (*h)->update(v.input.data() + i, std::min(piece, v.input.size() - i));
    return hex((*h)->finish());
}

TEST(Crypto, KnownVectors) {
    for (const Vector& v : kVectors) {
        const std::string what = std::string(v.algorithm) + " of " + std::to_string(v.input.size()) + " bytes";
        // At once, and in pieces that cross the digests' block boundaries.
        EXPECT_EQ(digest_in_pieces(v, v.input.size() + 1), v.digest) << what;
        // 7 divides neither 64 nor 128, so chunks straddle the block edges: the tenth one covers
        // bytes 63 to 69.
        EXPECT_EQ(digest_in_pieces(v, 7), v.digest) << what;
        // The one-shot function takes no algorithm name, so just the rows spelled exactly "sha1"
        // are run through it as well.
        if (std::string(v.algorithm) == "sha1") {
            EXPECT_EQ(hex(crypto::sha1(v.input)), v.digest) << what;
        }
    }
}

TEST(Crypto, FingerprintsAndIndexNames) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "vhtest-crypto-vectors.bin";
    for (const Vector& v : kVectors) {
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before the fingerprint reads them. Opening it again replaces the content of the previous
        // vector.
        std::ofstream(file, std::ios::binary) << v.input;
        // A length of 0 sets no limit: the count checked below equals the full size, even for a
        // million bytes.
        auto r = lib::disk::get_fingerprint(file.string(), {.length = 0, .algorithm = v.algorithm});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->digest, v.digest) << v.algorithm;
        EXPECT_EQ(r->count, static_cast<std::int64_t>(v.input.size()));
    }
    std::filesystem::remove(file);
    // The index name of the size trend check's table: the SHA-1 of its key.
    EXPECT_EQ(lib::db_sqlite::detail::index_name("perfdata", {"name"}, false),
              "idx_" + hex(crypto::sha1("perfdata\0name\0"s "0")));
    EXPECT_EQ(lib::db_sqlite::detail::sha1sum("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Crypto, RefusedNames) {
    for (const char* name : {"no-such-digest", "", "sha257"}) {
        auto h = crypto::open_hasher(name);
        ASSERT_FALSE(h) << name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(h.error().rfind("unsupported", 0), 0u) << name << ": " << h.error();
    }
    // These names are recognised, in either case, but have no fixed output size; they get a
    // message of their own and not the "unsupported" one.
    for (const char* name : {"shake128", "SHAKE256"}) {
        auto h = crypto::open_hasher(name);
        ASSERT_FALSE(h) << name;
        EXPECT_EQ(h.error(), "an extendable-output digest has no fixed length") << name;
    }
}

TEST(Crypto, RandomBytes) {
    EXPECT_EQ(crypto::random_bytes(0), "");
    const std::string a = crypto::random_bytes(32), b = crypto::random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equality means that
    // the source repeats itself.
    EXPECT_NE(a, b);
}

}  // namespace
