// service: checks Windows services. Selects the installed services whose
// service name matches a case-insensitive regular expression, keeps those
// whose start type is in the chosen set, counts how many of them are in an
// expected status and rates that count against the thresholds. With --test
// the service list comes from a fixture instead of the service manager.
//
// Fixture lines: "name, display name, status, start type" (fields separated
// by a comma and one blank, taken as they stand).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/args.h"
#include "lib/base.h"
#include "lib/errors.h"
#include "lib/globals.h"
#include "lib/platform/services.h"
#include "lib/regex.h"
#include "lib/txt.h"
#include "lib/value.h"
#include "lib/vhtest.h"

namespace checks::service {

inline constexpr const char* VERSION = "2026041402";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

inline constexpr const char* DESCRIPTION =
    "Checks the state of one or more Windows services. Accepts the case-insensitive\n"
    "service name (not the display name) and supports regular expressions to match multiple\n"
    "services. Alerts on services that are not in the expected state.";
inline constexpr const char* DEFAULT_WARN = "1:";
// No critical threshold.
inline constexpr std::optional<std::string_view> DEFAULT_CRIT = std::nullopt;

inline const std::vector<std::string>& DEFAULT_STATUS() {
    static const std::vector<std::string> v{"running"};
    return v;
}
inline const std::vector<std::string>& DEFAULT_STARTTYPE() {
    static const std::vector<std::string> v{"automatic"};
    return v;
}

struct Args {
    bool ALWAYS_OK = false;
    std::optional<std::string> CRIT;                    // nothing: no critical threshold
    std::string SERVICE;                                // required
    std::optional<std::vector<std::string>> STARTTYPE;  // nothing: DEFAULT_STARTTYPE
    std::optional<std::vector<std::string>> STATUS;     // nothing: DEFAULT_STATUS
    std::optional<std::vector<std::string>> TEST;       // the fixture value
    std::string WARN = DEFAULT_WARN;
};

// One service whose name matched; also one row of the table. The fields are
// exactly what the source gave.
struct ServiceMatch {
    std::string name;
    std::string display_name;
    std::string status;
    std::string start_type;
    friend bool operator==(const ServiceMatch&, const ServiceMatch&) = default;
};

Args parse_args(const std::vector<std::string>& argv) {
    Args args;
    lib::args::ArgumentParser parser(argv.at(0), DESCRIPTION, lib::args::epilog(argv.at(0)));
    parser.add_version({"-V", "--version"}, std::string("%(prog)s: v") + VERSION + " by " + AUTHOR);
    parser.add_flag({"--always-ok"}, args.ALWAYS_OK, lib::args::help("--always-ok"));
    parser.add_option({"-c", "--critical"}, args.CRIT,
                      {.help = "CRIT threshold for the number of services in the expected status. Accepts Nagios "
                               "ranges. Default: %(default)s",
                       .metavar = "CRIT"});
    parser.add_option(
        {"--service"}, args.SERVICE,
        {.help = "Name of the Windows service(s) to check. Supports regular expressions (regex).", .required = true});
    parser.add_append({"--starttype"}, args.STARTTYPE,
                      lib::args::OptionSpec<std::string>{
                          .help = "Filter by service start type. Can be specified multiple times. Default: automatic.",
                          .choices = {"automatic", "disabled", "manual"}});
    parser.add_append({"--status"}, args.STATUS,
                      lib::args::OptionSpec<std::string>{
                          .help = "Expected service status. Can be specified multiple times. Default: running.",
                          .choices = {"continue_pending", "pause_pending", "paused", "running", "start_pending",
                                      "stop_pending", "stopped"}});
    parser.add_option(
        {"--test"}, args.TEST,
        lib::args::OptionSpec<std::vector<std::string>>{
            .help = lib::args::help("--test"), .type = [](const std::string& s) { return lib::args::csv(s); }});
    parser.add_option({"-w", "--warning"}, args.WARN,
                      {.help = "WARN threshold for the number of services in the expected status. Accepts Nagios "
                               "ranges. Default: %(default)s",
                       .metavar = "WARN"});
    parser.parse_known_args(argv);
    return args;
}

namespace detail {

// "['automatic', 'manual']": each item in its quoted form.
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + lib::quoted_text(items[i]);
    return out + "]";
}

// The pattern as the user gave it: r`...`.
std::string pattern_text(const std::string& pattern) { return "r`" + pattern + "`"; }

// The lines of a fixture text: a line feed, a carriage return or both end a
// line (and nothing else does); a final line end adds no empty line.
std::vector<std::string_view> fixture_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        out.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// A fixture line split at every ", ".
std::vector<std::string> fixture_fields(std::string_view line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = line.find(", ", start);
        if (at == std::string_view::npos) break;
        out.emplace_back(line.substr(start, at - start));
        start = at + 2;
    }
    out.emplace_back(line.substr(start));
    return out;
}

}  // namespace detail

// The services whose name the pattern matches (anywhere in the name), in the
// order in which the source delivered them: the service manager, or with a
// fixture value its standard-output text. Status and start type are read
// only for matching names. A service that vanishes between the listing and
// the query ends the collection with what was found so far; every other
// error of the sources is raised.
std::vector<ServiceMatch> collect_matches(const lib::Regex& compiled_regex,
                                          const std::optional<std::vector<std::string>>& test_arg,
                                          lib::platform::ServiceManager& manager) {
    std::vector<ServiceMatch> matches;
    try {
        if (!test_arg) {
            for (const lib::platform::ServiceEntry& entry : manager.enumerate()) {
                if (!compiled_regex.search(entry.name)) continue;
                ServiceMatch m;
                m.name = entry.name;
                m.display_name = entry.display_name;
                m.status = manager.status(entry.name);
                m.start_type = manager.start_type(entry.name);
                matches.push_back(std::move(m));
            }
        } else {
            const std::string out = lib::vhtest::test(*test_arg).stdout_text;
            std::size_t number = 0;
            for (std::string_view line : detail::fixture_lines(out)) {
                ++number;
                std::vector<std::string> fields = detail::fixture_fields(line);
                if (fields.size() != 4)
                    throw lib::ValueError("Fixture line " + std::to_string(number) + " " + lib::quoted_text(line) +
                                          ": expected 4 fields separated by \", \" " +
                                          "(service name, display name, status, start type), got " +
                                          std::to_string(fields.size()));
                if (!compiled_regex.search(fields[0])) continue;
                matches.push_back(
                    {std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])});
            }
        }
    } catch (const lib::platform::NoSuchServiceError&) {
        // Gone between the listing and the query: keep what was collected.
    }
    return matches;
}

void main(const std::vector<std::string>& argv, lib::platform::ServiceManager& manager) {
    using lib::base::cu;
    Args args = parse_args(argv);

    if (!args.TEST && (!lib::base::WINDOWS || !manager.live())) cu("This check runs on Windows only.");

    const std::vector<std::string> starttype = args.STARTTYPE ? *args.STARTTYPE : DEFAULT_STARTTYPE();
    const std::vector<std::string> status = args.STATUS ? *args.STATUS : DEFAULT_STATUS();

    lib::Regex compiled_regex;
    try {
        compiled_regex = lib::Regex::compile(args.SERVICE, lib::Regex::kCaseless);
    } catch (const lib::ValueError& e) {
        cu("Invalid regex \"" + args.SERVICE + "\": " + e.message());
    }

    const std::vector<ServiceMatch> regex_matches = collect_matches(compiled_regex, args.TEST, manager);
    if (regex_matches.empty()) cu(detail::pattern_text(args.SERVICE) + " does not match any service name.");

    std::int64_t svcstate_cnt = 0;
    std::vector<lib::Dict> table_data;
    for (const ServiceMatch& m : regex_matches) {
        if (std::find(starttype.begin(), starttype.end(), m.start_type) == starttype.end()) continue;
        if (std::find(status.begin(), status.end(), m.status) != status.end()) ++svcstate_cnt;
        lib::Dict row;
        row["display_name"] = m.display_name;
        row["name"] = m.name;
        row["status"] = m.status;
        row["start_type"] = m.start_type;
        table_data.push_back(std::move(row));
    }

    if (table_data.empty()) {
        std::vector<std::string> sorted_types = starttype;
        std::sort(sorted_types.begin(), sorted_types.end());
        std::vector<std::string> seen_types;
        for (const ServiceMatch& m : regex_matches) seen_types.push_back(m.start_type);
        std::sort(seen_types.begin(), seen_types.end());
        seen_types.erase(std::unique(seen_types.begin(), seen_types.end()), seen_types.end());
        std::string samples;
        for (std::size_t i = 0; i < regex_matches.size() && i < 5; ++i)
            samples += (i ? ", " : "") + regex_matches[i].name + " (" + regex_matches[i].start_type + ")";
        if (regex_matches.size() > 5) samples += ", ...";
        cu(detail::pattern_text(args.SERVICE) + " matched " + std::to_string(regex_matches.size()) + " " +
           lib::txt::pluralize("service", regex_matches.size()) + ", but none have a start_type in " +
           detail::list_text(sorted_types) + ". Matched start_types: " + detail::list_text(seen_types) +
           ". Matched services: " + samples + ". Adjust --starttype to include them.");
    }

    const std::size_t svc_cnt = table_data.size();
    const int state = lib::base::get_state(lib::Value(svcstate_cnt), lib::Value(args.WARN),
                                           args.CRIT ? lib::Value(*args.CRIT) : lib::Value(lib::None), "range");

    std::string msg;
    if (state == lib::globals::STATE_OK) msg += "Everything is ok. ";
    msg += std::to_string(svc_cnt) + " " + lib::txt::pluralize("service", svc_cnt) + " named " +
           detail::pattern_text(args.SERVICE) + " and start type " + detail::list_text(starttype) + " found, " +
           std::to_string(svcstate_cnt) + " in status " + detail::list_text(status) + " (thresholds " + args.WARN +
           "/" + (args.CRIT ? *args.CRIT : std::string("None")) + ")" + lib::base::state2str(state, {.prefix = " "}) +
           ".\n\n";
    msg += lib::base::get_table(table_data, {"display_name", "name", "status", "start_type"},
                                {.header = {"Display Name", "Service Name", "Status", "Startup"}});
    lib::base::oao(msg, {.state = state, .always_ok = args.ALWAYS_OK});
}

// The run after the modules are loaded: binds the service enumeration (a
// facility that cannot be loaded ends the run before any option is looked
// at), then main inside the catch-all handler.
int run(std::vector<std::string> argv) {
    auto loaded = lib::platform::load_service_manager();
    if (!loaded) {
        lib::base::write_output(loaded.error() + "\n");
        return lib::globals::STATE_UNKNOWN;
    }
    lib::platform::ServiceManager& manager = **loaded;
    return lib::base::run_main([&] { main(argv, manager); });
}

}  // namespace checks::service

#ifndef CHECKS_NO_MAIN
int main(int argc, char** argv) {
    return lib::base::program_entry(
        argc, argv, {lib::args::init, lib::base::init, lib::vhtest::init, lib::txt::init, lib::globals::init},
        checks::service::run);
}
#endif
