#include "tests/support/run_program.h"

#include <stdexcept>

#include "lib/shell.h"

namespace testsupport {

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd) {
    lib::shell::ExecOptions opts;
    for (const auto& [k, v] : env) opts.env.insert_or_assign(k, v);
    if (!cwd.empty()) opts.cwd = cwd;
    opts.timeout = lib::shell::Seconds(120);
    auto r = lib::shell::shell_exec(argv, opts);
    if (!r) throw std::runtime_error(r.error());
    return ProgramResult{r->stdout_text, r->stderr_text, r->exit_code};
}

std::string check_path(const std::string& name) { return std::string(CHECKS_BIN_DIR) + "/" + name; }

}  // namespace testsupport
