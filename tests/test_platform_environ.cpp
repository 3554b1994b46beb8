// The environment and identity seams on POSIX: which names are variable
// names, the listing, and the user of the process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/errors.h"
#include "lib/platform/environ.h"
#include "lib/platform/user.h"
#include "tests/support/env_var.h"

using lib::platform::get_env;
using testsupport::EnvVar;

TEST(Environ, ANameWithAnEqualsSignIsNoVariableName) {
    // The system's own lookup would find A='B=1' under the name "A=B".
    EnvVar a("VHTEST_ENV_A", "B=1");
    EXPECT_EQ(get_env("VHTEST_ENV_A"), "B=1");
    EXPECT_EQ(get_env("VHTEST_ENV_A=B"), std::nullopt);
    EXPECT_EQ(get_env("="), std::nullopt);
    EXPECT_EQ(get_env(""), std::nullopt);
    // The explicit length 14 keeps the NUL and the "x" in the name. Cut at the NUL, as a C string
    // would be, it would find the variable set above.
    EXPECT_EQ(get_env(std::string("VHTEST_ENV_A\0x", 14)), std::nullopt);
    EXPECT_THROW(lib::platform::set_env("VHTEST_ENV_A=B", "1"), lib::OSError);
    EXPECT_THROW(lib::platform::unset_env("VHTEST_ENV_A=B"), lib::OSError);
    // The refused calls must leave the existing variable untouched.
    EXPECT_EQ(get_env("VHTEST_ENV_A"), "B=1");
}

TEST(Environ, ListingHoldsEachVariableOnceWithItsValue) {
    EnvVar a("VHTEST_ENV_LIST", "x=y");
    EnvVar b("VHTEST_ENV_EMPTY", "");
    // Taken while both variables are set; counting whole pairs reveals a duplicate as well as a
    // wrong value. "x=y" shows that an entry is split at its first equals sign.
    auto env = lib::platform::environment();
    auto count = [&](const char* name, const char* value) {
        return std::count(env.begin(), env.end(), std::pair<std::string, std::string>(name, value));
    };
    EXPECT_EQ(count("VHTEST_ENV_LIST", "x=y"), 1);
    EXPECT_EQ(count("VHTEST_ENV_EMPTY", ""), 1);
    EXPECT_FALSE(lib::platform::env_names_ignore_case());
}

TEST(User, IdsNamesAndHome) {
    EXPECT_EQ(lib::platform::user_id(), static_cast<std::uint64_t>(::getuid()));
    EXPECT_EQ(lib::platform::effective_uid(), static_cast<std::uint64_t>(::geteuid()));
    EXPECT_EQ(lib::platform::user_id("root"), 0u);
    EXPECT_EQ(lib::platform::user_id("vhtest-no-such-user"), std::nullopt);
    // Cut at the NUL, this name would be "root" and give 0; it must match no user.
    EXPECT_EQ(lib::platform::user_id(std::string("root\0x", 6)), std::nullopt);
    {
        // The inner scope ends this override before HOME is set again below.
        EnvVar home("HOME", "/vhtest/home");
        EXPECT_EQ(lib::platform::home_dir(), "/vhtest/home");
    }
    EnvVar home("HOME", "");  // empty: the user database
    struct passwd* pw = ::getpwuid(::getuid());
    // getpwuid returns null for an id without an entry, so the test stops before reading pw_dir.
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(lib::platform::home_dir(), std::string(pw->pw_dir));
}
