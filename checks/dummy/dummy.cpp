// dummy: returns the state, message and performance data given on its
// command line. Serves to test monitoring configurations and to simulate
// alerts.
#include <optional>
#include <string>
#include <vector>

#include "lib/args.h"
#include "lib/base.h"
#include "lib/globals.h"

namespace checks::dummy {

// Turns its options straight into a check result without measuring anything: the global main hands
// run to program_entry, run calls the namespace's main inside run_main, and that parses the
// options into Args, maps the state word to a number and passes everything to oao.
inline constexpr const char* VERSION = "2026071201";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

inline constexpr const char* DESCRIPTION =
    "Returns a freely configurable message, state, and perfdata. Useful for testing\n"
    "monitoring configurations, simulating alerts, or generating placeholder data.";
inline constexpr const char* DEFAULT_MSG = "Everything is ok.";
inline constexpr const char* DEFAULT_STATE = "ok";

struct Args {
    bool ALWAYS_OK = false;
    std::string MESSAGE = DEFAULT_MSG;
    bool NO_PERFDATA = false;
    std::optional<std::string> PERFDATA;  // nothing: no performance data
    std::string STATE = DEFAULT_STATE;
};

// The parser is bound to the fields of args before it reads argv, so the initializers in Args
// serve as the defaults. argv must hold at least the program name, else at(0) throws
// std::out_of_range.
Args parse_args(const std::vector<std::string>& argv) {
    Args args;
    lib::args::ArgumentParser parser(argv.at(0), DESCRIPTION, lib::args::epilog(argv.at(0)));
    parser.add_version({"-V", "--version"}, std::string("%(prog)s: v") + VERSION + " by " + AUTHOR);
    parser.add_flag({"--always-ok"}, args.ALWAYS_OK, lib::args::help("--always-ok"));
    parser.add_option({"--message"}, args.MESSAGE, {.help = "Message to return. Default: %(default)s"});
    parser.add_flag({"--no-perfdata"}, args.NO_PERFDATA, lib::args::help("--no-perfdata"));
    parser.add_option({"--perfdata"}, args.PERFDATA,
                      {.help = "Perfdata to return, formatted according to the Nagios guidelines. "
                               "Default: %(default)s"});
    parser.add_option({"--state"}, args.STATE,
                      {.help = "State to return (ok, warn, crit, unk). Default: %(default)s",
                       .choices = {"ok", "warn", "crit", "unk"}});
    parser.parse_known_args(argv);
    return args;
}

void main(const std::vector<std::string>& argv) {
    Args args = parse_args(argv);
    // Dereferenced without a test: this relies on the choices of --state and on DEFAULT_STATE
    // being words that str2state knows, so extend them together.
    int state = *lib::base::str2state(args.STATE);
    lib::base::oao(args.MESSAGE, {.state = state,
                                  .perfdata = args.PERFDATA.value_or(""),
                                  .always_ok = args.ALWAYS_OK,
                                  .no_perfdata = args.NO_PERFDATA});
}

int run(std::vector<std::string> argv) {
    // Inside this namespace the name main finds checks::dummy::main, not the program's entry
    // point.
    return lib::base::run_main([&] { main(argv); });
}

}  // namespace checks::dummy

#ifndef CHECKS_NO_MAIN
// Left out when CHECKS_NO_MAIN is defined, so that a program with its own main can call
// checks::dummy::run.
int main(int argc, char** argv) {
    return lib::base::program_entry(argc, argv, {lib::args::init, lib::base::init, lib::globals::init},
                                    checks::dummy::run);
}
#endif
