// A fresh directory tree for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace testsupport {

// The directory lies in the test directory (test_tmp()) and is named after the test
// suite; paths are given relative to it.
class TempTree : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override {
        std::filesystem::create_directories(test_tmp());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string tmpl = test_tmp() + "/" + (info ? info->test_suite_name() : "tree") + "-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string p(const std::string& rel) const { return root + "/" + rel; }
    // Writes a file (its directories made first); returns its path.
    std::string file(const std::string& rel, const std::string& content = "x") const {
        std::filesystem::create_directories(std::filesystem::path(p(rel)).parent_path());
        std::ofstream(p(rel), std::ios::binary) << content;
        return p(rel);
    }
    void dir(const std::string& rel) const { std::filesystem::create_directories(p(rel)); }
    void link(const std::string& target, const std::string& rel) const {
        std::filesystem::create_directories(std::filesystem::path(p(rel)).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), p(rel).c_str()), 0) << rel;
    }
    std::string slurp(const std::string& rel) const {
        std::ifstream in(p(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(p(rel)); }
    // An executable shell script in bin/.
    void tool(const std::string& name, const std::string& body) const {
        file("bin/" + name, "#!/bin/sh\n" + body);
        ::chmod(p("bin/" + name).c_str(), 0755);
    }
};

}  // namespace testsupport
