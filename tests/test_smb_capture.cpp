// The SMB client's output capture when it cannot be set up: without the
// memory file that catches the client's "cannot encrypt" warning, a session
// that requires encryption is refused, since nothing proves the encryption.
// memfd_create is replaced in this test program, so that it fails on demand.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "lib/smb.h"
#include "tests/support/samba_server.h"

namespace {

std::atomic<bool> memfd_fails{false};

}  // namespace

// Takes the place of the C library's function for the whole program.
extern "C" int memfd_create(const char* name, unsigned int flags) noexcept {
    if (memfd_fails) {
        errno = ENOSYS;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_memfd_create, name, flags));
}

namespace {

TEST(SmbCapture, NoMemoryFileNoEncryptedSession) {
    if (auto why = testsupport::samba_unavailable()) GTEST_SKIP() << *why;
    const testsupport::SambaServers& s = testsupport::samba();
    std::ofstream(s.secure_dir / "c.txt") << "secret\n";
    std::ofstream(s.share_dir / "c.txt") << "plain\n";
    const std::string secure = s.host + "/" + s.secure_share + "/c.txt";
    const std::string plain = s.host + "/" + s.share + "/c.txt";
    auto glob = [&](const std::string& loc, bool encrypt) {
        return lib::smb::glob(loc, s.user, s.password, 5, {.encrypt = encrypt});
    };
    ASSERT_TRUE(glob(secure, true)) << "the encrypted session works with the capture";

    memfd_fails = true;
    std::fflush(stdout);
    auto refused = glob(secure, true);
    auto opened = lib::smb::open_file(secure, s.user, s.password, 5, {.encrypt = true});
    // Without the requirement nothing needs proving.
    auto unencrypted = glob(plain, false);
    memfd_fails = false;

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unknown error opening or reading " + secure +
                                   ":\nThe SMB client's output cannot be read, so encryption cannot be verified.");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("encryption cannot be verified"), std::string::npos) << opened.error();
    ASSERT_TRUE(unencrypted) << unencrypted.error();
    EXPECT_EQ(unencrypted->size(), 1u);
}

}  // namespace
