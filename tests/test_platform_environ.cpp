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
    // The entry in the environment reads VHTEST_ENV_A=B=1, so a search for this name followed by
    // an equals sign would match it and give "1".
    EXPECT_EQ(get_env("VHTEST_ENV_A=B"), std::nullopt);
    EXPECT_EQ(get_env("="), std::nullopt);
    EXPECT_EQ(get_env(""), std::nullopt);
    // The explicit length of 14 keeps the NUL and the x after the 12 letters of the name. Cut at
    // the NUL, it would be the name of the variable set above and give "B=1".
    EXPECT_EQ(get_env(std::string("VHTEST_ENV_A\0x", 14)), std::nullopt);
    EXPECT_THROW(lib::platform::set_env("VHTEST_ENV_A=B", "1"), lib::OSError);
    EXPECT_THROW(lib::platform::unset_env("VHTEST_ENV_A=B"), lib::OSError);
    // Neither of the two refused calls may have changed or removed the variable.
    EXPECT_EQ(get_env("VHTEST_ENV_A"), "B=1");
}

TEST(Environ, ListingHoldsEachVariableOnceWithItsValue) {
    // An equals sign in the value shows where an entry is split: at the first one,
    // VHTEST_ENV_LIST=x=y gives the value "x=y"; at the last, the name would become
    // VHTEST_ENV_LIST=x.
    EnvVar a("VHTEST_ENV_LIST", "x=y");
    // A variable set to nothing is still set, so it has to be listed with an empty value.
    EnvVar b("VHTEST_ENV_EMPTY", "");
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
    // An unknown name must give no value, not 0, which is root's id.
    EXPECT_EQ(lib::platform::user_id("vhtest-no-such-user"), std::nullopt);
    // With its length of 6 the name goes on past the NUL; read as a C string it would be "root"
    // and give 0.
    EXPECT_EQ(lib::platform::user_id(std::string("root\0x", 6)), std::nullopt);
    // The system's own answer for a user that every system has besides root.
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(lib::platform::user_id("nobody"), static_cast<std::uint64_t>(nobody->pw_uid));
    // No user's name; and no option of the lookup either.
    for (const char* name : {"", "root:x", "root\n", "-h", "--help", "--service=passwd"})
        EXPECT_EQ(lib::platform::user_id(name), std::nullopt) << name;
    {
        // The block ends this object's life before HOME is set anew below.
        EnvVar home("HOME", "/vhtest/home");
        EXPECT_EQ(lib::platform::home_dir(), "/vhtest/home");
    }
    EnvVar home("HOME", "");  // empty: the user database
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(lib::platform::home_dir(), std::string(pw->pw_dir));
}

TEST(User, EntriesOfTheUserDatabaseText) {
    using lib::platform::detail::find_passwd_entry;
    using lib::platform::detail::PasswdEntry;
    // Only root, both svc lines, nohome and last can be found. The numbers mark the limits of an
    // id: 4294967295 is the largest that fits 32 bits and is taken, 4294967296 is one too many.
    const std::string text =
        "root:x:0:0:root:/root:/bin/bash\n"
        "\n"
        "broken line\n"
        "short:x:5:5\n"
        ":x:6:6::/nameless:/bin/sh\n"
        "+nis:::::::\n"
        "-excluded:x:7:7::/ex:/bin/sh\n"
        "big:x:4294967296:1::/big:/bin/sh\n"
        "neg:x:-1:1::/neg:/bin/sh\n"
        "hex:x:0x10:1::/hex:/bin/sh\n"
        "svc:x:998:998:Service,Room 1,,:/srv/svc:/usr/sbin/nologin\n"
        "svc:x:999:999::/second:/bin/sh\n"
        "nohome:*:1000:1000:::/bin/sh\n"
        "last:x:4294967295:1::/last:/bin/sh";  // no line end
    const std::pair<std::string, std::optional<PasswdEntry>> by_name[] = {
        {"root", PasswdEntry{"root", 0, "/root"}},
        {"roo", std::nullopt},  // a name is matched whole
        {"short", std::nullopt},
        {"", std::nullopt},
        {"+nis", std::nullopt},
        {"-excluded", std::nullopt},
        {"excluded", std::nullopt},
        {"big", std::nullopt},
        {"neg", std::nullopt},
        {"hex", std::nullopt},
        {"svc", PasswdEntry{"svc", 998, "/srv/svc"}},  // the first of two
        {"nohome", PasswdEntry{"nohome", 1000, ""}},
        {"last", PasswdEntry{"last", 4294967295u, "/last"}},
    };
    for (const auto& [name, want] : by_name) EXPECT_EQ(find_passwd_entry(text, name), want) << name;
    // A lookup by id reaches the second svc line, which the lookup by name never returns.
    EXPECT_EQ(find_passwd_entry(text, std::uint64_t{999}), (PasswdEntry{"svc", 999, "/second"}));
    EXPECT_EQ(find_passwd_entry(text, std::uint64_t{5}), std::nullopt);
    EXPECT_EQ(find_passwd_entry(text, std::uint64_t{6}), std::nullopt);
    // 16 is what 0x10 would be if ids were read as hexadecimal.
    EXPECT_EQ(find_passwd_entry(text, std::uint64_t{16}), std::nullopt);
    EXPECT_EQ(find_passwd_entry("", "root"), std::nullopt);
}
