/*
 * Turns refusals from CLI11 into one-line sentences and exit codes. numberFrom builds a check that
 * CLI11 runs while parsing; its sentence comes back as a ParseError, which parseCommandLine prints
 * after the program's name. A result of -1 is the sole one that lets the caller go on.
 */
#include "commandoptions.h"

#include <ostream>

#include "numbertext.h"

namespace talvora::tools {

CLI::Validator numberFrom(double low, double high, const std::string& what) {
    return CLI::Validator(
        [low, high, what](std::string& text) -> std::string {
            double value = 0;
            std::string problem;
            if (!readNumber(text, value, problem) || value < low || value > high) {
                // The reason goes inside brackets, so its closing full stops are dropped.
                while (!problem.empty() && problem.back() == '.') {
                    problem.pop_back();
                }
                return what + " from " + formatPlain(low) + " to " + formatPlain(high) +
                       (problem.empty() ? "" : " (" + problem + ")");
            }
            return {};
        },
        "NUMBER");
}

int parseCommandLine(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err, const std::string& shortUsage) {
    const std::string program = app.get_name();
    const auto usage = [&](const std::string& problem) {
        err << program << ": " << problem << "\n" << shortUsage;
        return 2;
    };
    // This runs before parsing because later messages may repeat an argument to the terminal.
    for (const std::string& arg : args) {
        if (hasControlCharacter(arg)) {
            return usage("an argument holds a control character");
        }
    }
    // CLI11 takes its words last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // Help and version arrive as exceptions derived from ParseError, so their handlers must stand
    // before the general one.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        out << app.version() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        // A word where a command belongs is a command we do not know.
        const std::vector<std::string> rest = app.remaining();
        // With no command recognised, a leftover word such as "opn" gives "unknown command opn",
        // and no leftover gives "no command given".
        if (e.get_name() == "RequiredError" && app.get_subcommands().empty()) {
            return usage(rest.empty() ? "no command given" : "unknown command " + rest.front());
        }
        return usage(e.what());
    }
    return -1;
}

}  // namespace talvora::tools
