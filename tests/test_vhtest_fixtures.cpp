// The fixture readers: text, JSON and HTTP-response fixtures read through
// test() from the "unit-test" directory beside this test executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/base.h"
#include "lib/platform/console.h"
#include "lib/vhtest.h"

namespace fs = std::filesystem;
using lib::vhtest::HttpResponse;

namespace {

// Fixtures in a directory of this process's own below the fixture directory
// beside the executable; removed afterwards.
class Readers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures = fs::path(lib::platform::executable_path()).parent_path() / "unit-test";
        base = "vhtest-readers-" + std::to_string(::getpid());
        write("text/other", "other text\r\n");
        write("text/empty", "");
        write(base_path("text/self"), base_path("text/self"));
        write("json/array", "[1, \"two\", {\"three\": null}]");
        write("json/half", "{\"a\": 1, \"b\": ");
        write("resp/full-header",
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type :  text/plain \r\n"
              "X-Empty:\r\n"
              "Date: Tue, 01 Jan 2026 10:20:30 GMT\r\n"
              "X-Twice: first\n"
              "x-twice: second\x1e"
              "X-Last: yes\n");
        write("resp/full-body", "not here\n");
        write("resp/no-body-header", "Server: x\n");
        write("resp/no-header-body", "a body without headers");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The fixture directory itself stays: test processes side by side
        // use it too.
        fs::remove_all(fixtures / base, ec);
    }
    static std::string base_path(const std::string& rel) { return base + "/" + rel; }
    static void write(const std::string& rel, const std::string& content) {
        fs::path p = fixtures / (rel.starts_with(base) ? rel : base_path(rel));
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    // Runs f; when it ends the run, the state and what was written.
    template <class F>
    static std::optional<std::pair<int, std::string>> ended(F&& f) {
        std::string out;
        lib::base::set_output_sink([&](std::string_view t) { out += t; });
        try {
            f();
        } catch (const lib::base::RunEnd& end) {
            lib::base::set_output_sink(nullptr);
            return std::make_pair(end.state, out);
        }
        lib::base::set_output_sink(nullptr);
        return std::nullopt;
    }

    static inline fs::path fixtures;
    static inline std::string base;
};

TEST_F(Readers, TextByPathKeepsTheCallersList) {
    const std::vector<std::string> args{base_path("json/array"), "", "0"};
    EXPECT_EQ(lib::vhtest::test_text(args, {.path = base_path("text/other")}), "other text\n");
    EXPECT_EQ(args[0], base_path("json/array"));
    EXPECT_EQ(lib::vhtest::test_text(args), "[1, \"two\", {\"three\": null}]");
    EXPECT_EQ(lib::vhtest::test_text({base_path("text/empty")}), "");  // empty is valid
    // An empty list and a path: the path is the first item.
    EXPECT_EQ(lib::vhtest::test_text({}, {.path = base_path("text/other")}), "other text\n");
}

TEST_F(Readers, MissingText) {
    const std::vector<std::string> args{base_path("text/other")};
    EXPECT_EQ(lib::vhtest::test_text(args, {.path = "no/such", .missing_ok = true}), std::nullopt);
    // A fixture whose content is its own path counts as missing.
    EXPECT_EQ(lib::vhtest::test_text({base_path("text/self")}, {.missing_ok = true}), std::nullopt);

    auto end = ended([&] { lib::vhtest::test_text(args, {.path = "no/such"}); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, 3);
    EXPECT_EQ(end->second, "Test fixture not found: \"no/such\".\n\n");

    // The exit-code error of test() passes through every reader.
    EXPECT_THROW(lib::vhtest::test_text({base_path("text/other"), "", "x"}), lib::ValueError);
    EXPECT_THROW(lib::vhtest::test_json({base_path("json/array"), "", "x"}), lib::ValueError);
    EXPECT_THROW(lib::vhtest::test_http_response({base_path("resp/full"), "", "x"}), lib::ValueError);
}

TEST_F(Readers, Json) {
    nlohmann::json v = lib::vhtest::test_json({"ignored"}, base_path("json/array"));
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v, nlohmann::json::parse(R"([1, "two", {"three": null}])"));

    auto end = ended([&] { lib::vhtest::test_json({base_path("json/half")}); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, 3);
    const std::string head = "Test fixture \"" + base_path("json/half") + "\" does not hold valid JSON: ";
    EXPECT_EQ(end->second.rfind(head, 0), 0u) << end->second;
    // The parse error's trace is attached.
    EXPECT_NE(end->second.find(" (Traceback for debugging purposes attached)\n\nTraceback"), std::string::npos)
        << end->second;

    end = ended([&] { lib::vhtest::test_json({"json/none"}); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->second, "Test fixture not found: \"json/none\".\n\n");
    // Literal text that happens to be JSON is no fixture either.
    end = ended([&] { lib::vhtest::test_json({"[1]"}); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->second, "Test fixture not found: \"[1]\".\n\n");
}

TEST_F(Readers, HttpResponse) {
    std::optional<HttpResponse> r = lib::vhtest::test_http_response({base_path("resp/full"), "", "404"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 404);
    EXPECT_EQ(r->response, "not here\n");
    std::vector<std::pair<std::string, std::string>> fields(r->response_header.begin(), r->response_header.end());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"content-type", "text/plain"},             // name lower-cased and trimmed, value trimmed
        {"x-empty", ""},                            // nothing after the colon
        {"date", "Tue, 01 Jan 2026 10:20:30 GMT"},  // colons in the value stay
        {"x-twice", "second"},                      // the later field replaces the earlier
        {"x-last", "yes"},                          // U+001E ended the line before it
    };
    EXPECT_EQ(fields, want);

    // A path in place of the first item; no exit-code item gives status 0;
    // no body fixture gives an empty body.
    r = lib::vhtest::test_http_response({"whatever"}, base_path("resp/no-body"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (HttpResponse{"", {{"server", "x"}}, 0}));

    // No header fixture: no response, also when a body exists.
    EXPECT_EQ(lib::vhtest::test_http_response({base_path("resp/no-header")}), std::nullopt);
    EXPECT_EQ(lib::vhtest::test_http_response({"resp/none"}), std::nullopt);
}

}  // namespace
