// The testcase runner of lib::vhtest in GoogleTest: a test class whose
// methods become registered GoogleTest tests, and the running test's
// assertions as GoogleTest assertions.
//
//   testsupport::GtestTestClass& cases() {
//       static testsupport::GtestTestClass c("ServiceCases", {{"check", testsupport::check_path("service")}});
//       return c;
//   }
//   const bool attached = (lib::vhtest::attach_tests(cases(), kServiceCases), true);
//
// The class must live until the tests have run (a function-local static),
// and it is attached while the executable loads, before GoogleTest lists or
// runs its tests. Its suite name must not be used by TEST()/TEST_F().
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "lib/base.h"
#include "lib/errors.h"
#include "lib/vhtest.h"

namespace testsupport {

// The running test: each assertion is a fatal GoogleTest assertion in a
// scope of its own, so a failure is recorded with GoogleTest's description
// and the runner stops.
class GtestInstance : public lib::vhtest::TestInstance {
public:
    explicit GtestInstance(const std::map<std::string, std::string>& attributes) : attributes_(attributes) {}

    std::string attribute(const std::string& name) const override {
        auto it = attributes_.find(name);
        if (it == attributes_.end()) throw lib::KeyError("the test class has no attribute " + name);
        return it->second;
    }
    bool assert_equal(std::int64_t expected, std::int64_t actual, const std::string& msg) override {
        bool ok = false;
        [&] {
            ASSERT_EQ(expected, actual) << msg;
            ok = true;
        }();
        return ok;
    }
    bool assert_equal(const std::string& expected, const std::string& actual) override {
        bool ok = false;
        [&] {
            ASSERT_EQ(expected, actual);
            ok = true;
        }();
        return ok;
    }
    bool assert_in(const std::string& member, const std::string& container) override {
        bool ok = false;
        [&] {
            ASSERT_THAT(container, ::testing::HasSubstr(member));
            ok = true;
        }();
        return ok;
    }
    bool assert_not_in(const std::string& member, const std::string& container) override {
        bool ok = false;
        [&] {
            ASSERT_THAT(container, ::testing::Not(::testing::HasSubstr(member)));
            ok = true;
        }();
        return ok;
    }
    bool assert_regex(const std::string& text, const lib::Regex& regex) override {
        bool ok = false;
        [&] {
            ASSERT_TRUE(regex.search(text).has_value())
                << "Regex didn't match: \"" << regex.pattern() << "\" not found in \"" << text << "\"";
            ok = true;
        }();
        return ok;
    }

private:
    const std::map<std::string, std::string>& attributes_;
};

// A GoogleTest suite as a test class. The first method of a name registers a
// test; a later one of the same name replaces what that test runs.
class GtestTestClass : public lib::vhtest::TestClass {
public:
    explicit GtestTestClass(std::string suite, std::map<std::string, std::string> attributes = {},
                            const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : attributes(std::move(attributes)), suite_(std::move(suite)), file_(file), line_(line) {}

    // The class attributes (the program under test); read when a test runs.
    std::map<std::string, std::string> attributes;

    void set_method(const std::string& name, Method method) override {
        bool known = methods_.contains(name);
        methods_[name] = std::move(method);
        if (known) return;
        ::testing::RegisterTest(suite_.c_str(), name.c_str(), nullptr, nullptr, file_, line_,
                                [this, name]() -> ::testing::Test* { return new Body(*this, name); });
    }

    const std::string& suite() const { return suite_; }

private:
    class Body : public ::testing::Test {
    public:
        Body(GtestTestClass& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        void TestBody() override {
            GtestInstance instance(owner_.attributes);
            try {
                owner_.methods_.at(name_)(instance);
            } catch (const lib::vhtest::SkipTest& skip) {
                GTEST_SKIP() << skip.reason();
            } catch (const lib::base::RunEnd& end) {
                // coe() inside the runner: the program could not be started;
                // its message went to standard output.
                FAIL() << "the run ended with state " << end.state << " (message on standard output)";
            }
        }

    private:
        GtestTestClass& owner_;
        std::string name_;
    };

    std::map<std::string, Method> methods_;
    std::string suite_;
    const char* file_;
    int line_;
};

}  // namespace testsupport
