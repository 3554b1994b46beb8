// Runs a built program as a real child process and collects what it wrote.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
    std::string out;
    std::string err;
    int exit_code = -1;
};

// argv[0] is the program's path. env: entries to set (a value of nothing
// removes the entry).
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& cwd = "");

// The path of a built check program: <build>/bin/<name>.
std::string check_path(const std::string& name);

}  // namespace testsupport
