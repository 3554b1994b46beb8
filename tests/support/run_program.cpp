#include "tests/support/run_program.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "lib/platform/environ.h"
#include "lib/shell.h"
#include "tests/support/run_dir.h"

namespace testsupport {

namespace {

ProgramResult run(const std::vector<std::string>& argv, const ProgramEnv& env, const std::string& cwd,
                  const std::string& lc_all) {
    lib::shell::ExecOptions opts;
    for (const auto& [k, v] : env) opts.env.insert_or_assign(k, v);
    if (!cwd.empty()) opts.cwd = cwd;
    opts.timeout = lib::shell::Seconds(120);
    opts.lc_all = lc_all;
    auto r = lib::shell::shell_exec(argv, opts);
    if (!r) throw std::runtime_error(r.error());
    return ProgramResult{r->stdout_text, r->stderr_text, r->exit_code};
}

// The test run's Wine prefix: in the directory that tests/windows/wine-dir
// names.
std::optional<std::string> wine_prefix() {
    if (std::optional<std::filesystem::path> run = run_dir()) return (*run / "wine" / "prefix").string();
    if (std::optional<std::string> dir = lib::platform::get_env("CHECKS_WINE_DIR")) return *dir + "/prefix";
    return std::nullopt;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const ProgramEnv& env, const std::string& cwd) {
    return run(argv, env, cwd, "C");
}

std::string check_path(const std::string& name) { return std::string(CHECKS_BIN_DIR) + "/" + name; }

std::vector<Platform> check_platforms() {
#ifdef CHECKS_WINDOWS_BIN_DIR
    return {Platform::Linux, Platform::Windows};
#else
    return {Platform::Linux};
#endif
}

std::string platform_name(Platform p) { return p == Platform::Windows ? "Windows" : "Linux"; }

void PrintTo(Platform p, std::ostream* os) { *os << platform_name(p); }

std::optional<std::string> platform_unavailable(Platform p) {
    if (p == Platform::Windows && !wine_prefix())
        return "no Wine prefix (CHECKS_WINE_DIR): the Windows programs run through ctest, whose fixture "
               "wine_prefix makes it";
    return std::nullopt;
}

std::string program_name(Platform p, const std::string& check) {
    return p == Platform::Windows ? check + ".exe" : check;
}

ProgramResult run_check(Platform p, const std::string& check, const std::vector<std::string>& args,
                        const ProgramEnv& env, const std::string& cwd) {
    if (p == Platform::Linux) {
        std::vector<std::string> argv{check_path(check)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env, cwd);
    }
#ifdef CHECKS_WINDOWS_BIN_DIR
    std::optional<std::string> prefix = wine_prefix();
    if (!prefix) throw std::runtime_error(*platform_unavailable(p));
    std::vector<std::string> argv{CHECKS_WINE, std::string(CHECKS_WINDOWS_BIN_DIR) + "/" + check + ".exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramEnv wine_env = env;
    wine_env.insert_or_assign("WINEPREFIX", *prefix);
    wine_env.insert_or_assign("WINEDEBUG", "-all");
    wine_env.insert_or_assign("TMPDIR", std::nullopt);
    // Wine reads the command line in the locale's character set.
    //
    // Now and then, on a loaded machine, Wine ends a program that it could
    // not start with exit code 1 and no output. A check always writes its
    // status line, and where its own start-up fails it still writes its
    // error trace: a run with neither never reached the program, and is
    // made again (twice at most), with a note of what Wine said.
    ProgramResult r = run(argv, wine_env, cwd, "C.UTF-8");
    for (int again = 0; again < 2 && r.exit_code == 1 && r.out.empty() &&
                        r.err.find("Traceback (most recent call last):") == std::string::npos;
         ++again) {
        std::fprintf(stderr,
                     "note: Wine did not start %s.exe (exit code 1, no output; standard error [%s]); once more\n",
                     check.c_str(), r.err.c_str());
        r = run(argv, wine_env, cwd, "C.UTF-8");
    }
    return r;
#else
    throw std::runtime_error("this build has no Windows programs");
#endif
}

std::string windows_temp_dir() {
    const struct passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw ? pw->pw_name : "root";
    return wine_prefix().value_or("") + "/drive_c/users/" + user + "/Temp";
}

}  // namespace testsupport
