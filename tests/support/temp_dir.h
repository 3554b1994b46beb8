// Temporary directories of the tests below the test directory, and two file
// helpers for what the tests put there.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/run_dir.h"

// Header-only: CHECKS_TEST_TMP is defined for the test executables, not for
// the support units.
#ifndef CHECKS_TEST_TMP
#error "temp_dir.h needs CHECKS_TEST_TMP (include it from a test, not from a support unit)"
#endif

namespace testsupport {

// The test directory: "test-tmp" in the run's directory under ./test, else
// the build's own (CHECKS_TEST_TMP).
inline std::string test_tmp() {
    const std::optional<std::filesystem::path> run = run_dir();
    return run ? (*run / "test-tmp").string() : std::string(CHECKS_TEST_TMP);
}

// A private directory "<prefix>.XXXXXX" below the test directory (its
// canonical path), removed with everything in it at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::filesystem::create_directories(test_tmp());
        std::string tmpl = test_tmp() + "/" + prefix + ".XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The test process's own directory "<name>-<PID>" below the test directory,
// emptied on the first call, with TMPDIR pointing at its "tmp" directory.
// Call it before anything asks for the temporary directory: that is found
// once per process. One name per test program (later calls return the first
// directory).
inline const std::filesystem::path& process_test_root(const std::string& name) {
    static const std::filesystem::path root = [&name] {
        std::filesystem::path r = std::filesystem::path(test_tmp()) / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(r);
        std::filesystem::create_directories(r / "tmp");
        ::setenv("TMPDIR", (r / "tmp").c_str(), 1);
        return r;
    }();
    return root;
}

// Writes a file, its directories made first.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The whole content of a file (empty when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
