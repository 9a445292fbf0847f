/*
 * Turns the simulator's arguments into a SimulatorOptions. Most options are bound straight to
 * fields of `o`, so parsing fills them and an absent option keeps the struct's default. The start
 * position and the delay are parsed into locals first, because their fields have other types, and
 * are converted once parsing has succeeded. The stranger's address comes last, since its default
 * depends on the final address.
 */
#include "options.h"

#include "commandoptions.h"
#include "numbertext.h"
#include "version.h"

namespace talvora::sim {

const char* const kSimulatorShortUsage =
    "usage: talvora-sim [--address A] [--travel SECONDS] [--start closed|open|half] [faults] "
    "(talvora-sim --help tells more)\n";

std::string strangerBeside(const std::string& address) {
    const auto dot = address.rfind('.');
    if (dot == std::string::npos) {
        return "127.0.0.254";
    }
    const std::string last = address.substr(dot + 1);
    return address.substr(0, dot + 1) + (last == "254" ? "253" : "254");
}

int parseSimulatorOptions(const std::vector<std::string>& args, SimulatorOptions& o,
                          std::ostream& out, std::ostream& err) {
    CLI::App app{
        "talvora-sim: a Talvora roof controller on a loopback address, with a roof "
        "that moves and faults to switch on. While it runs, type commands on its "
        "standard input ('help' lists them); Ctrl-C stops it.",
        "talvora-sim"};
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", std::string("talvora-sim ") + kVersion,
                         "the program's version");
    app.add_option("--address", o.address, "answer on this address, port 10000 (default 127.0.0.1)")
        ->option_text("A");
    app.add_option("--stranger-address", o.stranger,
                   "where --stranger replies come from (default: A with its last number 254, "
                   "so that it stays in A's loopback block)")
        ->option_text("B");
    app.add_option("--travel", o.travelSeconds,
                   "the roof's travel time from limit to limit (default 15)")
        ->option_text("SECONDS")
        ->check(tools::numberFrom(0, 3600, "a number of seconds"))
        ->check(CLI::Validator(
            [](std::string& text) {
                // A second check on top of the range, to refuse 0, which would leave the roof no
                // travel time. An empty string means accepted; any other text is the complaint.
                double seconds = 0;
                std::string problem;
                return readNumber(text, seconds, problem) && seconds > 0 ? std::string()
                                                                         : "more than 0 seconds";
            },
            ""));
    // Held as a word because o.start is a number; the conversion follows the parse.
    std::string start = "closed";
    app.add_option("--start", start, "where the roof starts (default closed)")
        ->option_text("closed|open|half")
        ->check(CLI::IsMember({"closed", "open", "half"}));
    // Compares the text itself, so "01" or "1.0" is refused although it equals 1. Both inputs
    // share this check.
    const CLI::Validator input(
        [](std::string& text) { return text == "0" || text == "1" ? "" : "0 or 1"; }, "0|1");
    app.add_option("--safe", o.safe, "input 2, safe to move: 0 lets the roof move (default 0)")
        ->option_text("0|1")
        ->check(input);
    app.add_option("--mount", o.mount, "input 7, mount parked: 0 lets the roof move (default 0)")
        ->option_text("0|1")
        ->check(input);
    app.add_option("--firmware", o.firmware, "the version the controller reports (default sim-1.0)")
        ->option_text("TEXT");
    const char* faults = "Faults";
    app.add_flag("--silent", o.faults.silent, "answer nothing at all")->group(faults);
    app.add_option("--drop", o.faults.dropShare, "lose this share of the replies, evenly spread")
        ->option_text("SHARE")
        ->check(tools::numberFrom(0, 1, "a share"))
        ->group(faults);
    double late = 0;
    app.add_option("--late", late, "answer every command this many milliseconds late")
        ->option_text("MS")
        ->check(tools::numberFrom(0, 60000, "a number of milliseconds"))
        ->group(faults);
    app.add_flag("--split", o.faults.split, "send every reply in two datagrams")->group(faults);
    app.add_flag("--error", o.faults.answerError, "put 'error' in place of every value")
        ->group(faults);
    // Only this flag switches the fault on; --stranger-address by itself just changes where such
    // replies would come from.
    app.add_flag("--stranger", o.faults.fromStranger,
                 "send the replies from the stranger's address (--stranger-address)")
        ->group(faults);
    app.add_flag("--other-port", o.faults.fromOtherPort,
                 "send the replies from another port of the simulator's own address")
        ->group(faults);
    app.add_flag("--lose-pulse-replies", o.faults.losePulseReplies,
                 "act on relay pulses but lose their replies")
        ->group(faults);
    app.add_flag("--quiet", o.quiet, "no status line");
    app.footer("Console commands: 'help' lists them while it runs; man talvora-sim tells more.");

    // Help, version and usage errors leave here, before the conversions below, so the caller must
    // not use `o` unless the result is -1.
    if (const int ended = tools::parseCommandLine(app, args, out, err, kSimulatorShortUsage);
        ended >= 0) {
        return ended;
    }
    // IsMember let only three words through, so the last branch is "closed".
    o.start = start == "open" ? 1.0 : start == "half" ? 0.5 : 0.0;
    // The cast drops any fraction: 250.9 becomes 250 ms. The 60000 limit keeps the value well
    // within a long.
    o.faults.late = std::chrono::milliseconds(static_cast<long>(late));
    if (o.stranger.empty()) {
        o.stranger = strangerBeside(o.address);
    }
    return -1;
}

}  // namespace talvora::sim
