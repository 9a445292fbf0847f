/*
 * Turns an argument list into one run of talvora-host: it parses the options and the command,
 * refuses bad operands with a sentence and hands the rest on. The guard, passwd and journal
 * commands go straight to their own functions; the others become a list of words, the command
 * first, which a Session runs. Parsing fills local variables that the option definitions refer to,
 * so defaults are set before it and values read after it. Operands refused here end the run before
 * a Session exists.
 */
#include "commandline.h"

#include <iostream>

#include "commandoptions.h"
#include "guardcommand.h"
#include "inisettings.h"
#include "inputcheck.h"
#include "journal.h"
#include "journalcommand.h"
#include "passwdcommand.h"
#include "session.h"

namespace talvora::host {

// The header's extern declaration gives this const pointer external linkage; without it, it would
// be local to this file. The ranges and defaults are plain text tied to no constant, so a limit
// changed elsewhere has to be changed here by hand.
const char* const kHostFooter =
    "SETTINGS (set KEY VALUE, get [KEY]):\n"
    "  IpAddress        the controller's host name or IPv4 address\n"
    "  RelayPulseTime   the relay pulse in seconds, 0.05 to 30, whole milliseconds\n"
    "  checkSafeInput3  1: the safe-to-move interlock (input 2) must allow a movement; 0: off\n"
    "  checkSafeInput8  1: the mount-parked interlock (input 7) must allow a movement; 0: off\n"
    "  TravelTimeout    seconds, 1 to 86400: how long open and close wait (--timeout)\n"
    "  MountParkWait    seconds, 0 to 86400: how long a close waits for the mount to park\n"
    "  WeatherFile      the guard's Boltwood II weather data file (the guard: talvora-alpaca)\n"
    "  WeatherUnsafe    unsafe also on: rain,wet (default),cloudy,windy,light,...; none: flags "
    "only\n"
    "  WeatherMaxAge    seconds, 10 to 86400: older weather data is unsafe (default 120)\n"
    "  WeatherSettle    seconds, 0 to 300: a bad read of the file counts once it lasts (5)\n"
    "  SafetyMonitorUrl http://HOST:PORT/api/v1/safetymonitor/N: another program's IsSafe\n"
    "  WeatherUrl       http://HOST/PATH: a station's key=value page (Solo: /cgi-bin/cgiLastData)\n"
    "  ObservingConditionsUrl  http://HOST:PORT/api/v1/observingconditions/N: its weather\n"
    "  CloudCoverMax    %, 0 to 100: more cloud cover there is unsafe (default 50)\n"
    "  WindMax          m/s, 0 to 100: more wind there is unsafe (default 12)\n"
    "  GustMax          m/s, 0 to 100: stronger gusts there are unsafe (default 18)\n"
    "  HumidityMax      %, 0 to 100: more humidity there is unsafe (default 95)\n"
    "  DewMargin        degrees C, 0 to 20: this near the dew point is unsafe (default 1)\n"
    "  ClientSilence    minutes, 0 to 1440: close an open roof its clients do not ask (0: off)\n"
    "  UnsafeDelay      seconds, 0 to 3600: how long unsafe lasts before the close (default 60)\n"
    "  ReopenHold       minutes, 0 to 1440: opens refused once safe again (default 30)\n"
    "  MountUrl         http://HOST:PORT/api/v1/telescope/N: parked before the guard closes\n"
    "  MqttBroker       mqtt://HOST:PORT or mqtts://HOST:PORT: talvora-alpaca publishes there\n"
    "  MqttUser         the broker's user name; MqttPasswordFile the file of its password\n"
    "  MqttCaFile       the CA certificate (PEM) of an mqtts broker (default: the system's)\n"
    "  MqttTopic        the base of every topic (default talvora)\n"
    "  MqttDiscovery    Home Assistant's discovery prefix (default homeassistant; empty: none)\n"
    "  MqttCommands     on: OPEN, CLOSE and STOP from the broker move the roof (default off)\n"
    "EXIT STATUS: 0 done, 1 failed (the sentence says why), 2 usage error, 130 interrupted.\n"
    "man talvora-host tells more.";

// Kept by hand: a command added in runCommandLine has to be named here as well. It ends with a
// line break because usage() writes nothing after it.
const char* const kShortUsage =
    "usage: talvora-host [options] "
    "status|open|close|abort|pulse|goto|sync|get|set|journal|guard|passwd ... "
    "(talvora-host --help tells more)\n";

// Only 201 and 203 put the address into their sentence. A code without a case of its own still
// reaches the user as a number: 999 gives "the plug-in answered error 999."
std::string explainResult(int code, const std::string& address) {
    switch (code) {
        case 0:
            return "done.";
        case 201:
            return "the controller address '" + address +
                   "' does not resolve: check the IpAddress setting or give --address.";
        case 203:
            return "no valid answer from " + address +
                   ":10000: check the controller's power, its network cable and the address.";
        case 206:
            return "a command to the controller failed or an interlock refused; run "
                   "'talvora-host status' to see the inputs.";
        case 211:
            return "the host could not show the settings form.";
        case 215:
            return "the driver is not linked to the controller; link it first.";
        default:
            return "the plug-in answered error " + std::to_string(code) + ".";
    }
}

int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const Signals& signals) {
    Options options;
    // CLI11 writes to a bound variable only when its option is given, so these paths stay unless
    // the command line replaces them.
    options.settingsPath = defaultSettingsPath();
    options.pluginPath = defaultPluginPath();
    auto usage = [&](const std::string& problem) {
        err << "talvora-host: " << problem << "\n" << kShortUsage;
        return kExitUsage;
    };

    CLI::App app{
        "The Talvora roof from a terminal, through the plug-in, as the "
        "host application drives it.",
        "talvora-host"};
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", std::string("talvora-host ") + kVersion,
                         "the program's version");
    app.add_option("--address", options.address,
                   "the controller's address for this run (not stored)")
        ->option_text("ADDRESS")
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11 takes an empty string from a validator as accepted and any other text as
                // the error, so a failing checkAddress hands its own sentence to the parser.
                std::string problem;
                return checkAddress(text, problem) ? std::string() : problem;
            },
            "ADDRESS"));
    app.add_option("--settings", options.settingsPath,
                   "the settings file (default ~/.config/talvora/settings.ini)")
        ->option_text("FILE");
    app.add_option("--plugin", options.pluginPath,
                   "the plug-in to load (default: the one beside this program)")
        ->option_text("FILE");
    app.add_option("--timeout", options.timeoutSeconds,
                   "how long open and close wait for the limit (default: the stored "
                   "TravelTimeout, or 120)")
        ->option_text("SECONDS")
        ->check(tools::numberFrom(kMinTravelSeconds, kMaxTravelSeconds, "a number of seconds"));
    app.add_flag("--json", options.json, "status and get: the result as one JSON object");
    // Exactly one command: the parser refuses none or two, which lets get_subcommands().front() be
    // read below without a check.
    app.require_subcommand(1);
    app.footer(kHostFooter);

    // The commands, with their operands as text: the checks below give their own sentences.
    std::vector<std::string> operands(2);
    // One row for each command that a Session runs. The rows share the two slots of the operands
    // vector above. The options keep references to its elements, so it must not grow once they are
    // bound, and a row with three operands needs a third slot from the start. The required count
    // covers the leading operands: get has one operand and 0 required, so a bare get is valid.
    struct Verb {
        const char* name;
        const char* help;
        std::vector<const char*> operands;
        std::size_t required;
    };
    const Verb verbs[] = {
        {"status", "link, firmware version, roof state and interlocks", {}, 0},
        {"open", "move the roof to its open limit and follow it there", {}, 0},
        {"close", "move the roof to its closed limit and follow it there", {}, 0},
        {"abort",
         "stop the movement that any program (another talvora-host, the INDI driver, the "
         "Alpaca server) runs on this controller, for any user",
         {},
         0},
        {"pulse",
         "send exactly one relay pulse, as the roof's own button does: it starts a standing "
         "roof and stops a moving one",
         {},
         0},
        {"goto", "remember an azimuth (the roof does not turn)", {"AZIMUTH"}, 1},
        {"sync", "set the azimuth and elevation on record", {"AZIMUTH", "ELEVATION"}, 2},
        {"get", "show the settings in effect (defaults marked), or one of them", {"KEY"}, 0},
        {"set", "store a setting (see SETTINGS below)", {"KEY", "VALUE"}, 2},
    };
    for (const Verb& verb : verbs) {
        // Falling through lets the main program's options follow the command as well, as in
        // talvora-host status --json.
        CLI::App* sub = app.add_subcommand(verb.name, verb.help)->fallthrough();
        for (std::size_t i = 0; i < verb.operands.size(); ++i) {
            CLI::Option* operand = sub->add_option(verb.operands[i], operands[i]);
            if (i < verb.required) {
                operand->required();
            }
        }
    }
    // journal, guard and passwd stand outside the table because they bind variables of their own.
    // They are not set to fall through, so journal and guard each define a --json, joined later
    // with the main one.
    JournalQuery journal;
    CLI::App* journalCommand = app.add_subcommand(
        "journal",
        "what talvora-alpaca's journal says each roof did and why, since the start of last "
        "night (noon)");
    journalCommand
        ->add_option("--since", journal.since,
                     "from then on: 22:00, 2026-12-25, '2026-12-25 22:00', or 8h, "
                     "90m, 2d ago")
        ->option_text("TIME");
    journalCommand->add_option("--roof", journal.roof, "only this roof's (its device number)")
        ->option_text("N")
        ->check(CLI::Range(0, 9999));
    journalCommand
        ->add_option("--journal", journal.path,
                     "the journal file (default: Journal= of the settings, else "
                     "journal.jsonl beside them)")
        ->option_text("FILE");
    journalCommand->add_flag("--json", journal.json, "each entry as the JSON line it is kept as");
    GuardCommand guardCommand;
    CLI::App* guardSub = app.add_subcommand(
        "guard",
        "what talvora-alpaca's guard sees of each roof's sources; 'guard off --for 2h' sets it "
        "aside for a while (at most 12 h), 'guard on' lets it watch again");
    guardSub->add_option("ACTION", guardCommand.action, "off or on")
        ->check(CLI::IsMember({"off", "on"}));
    guardSub->add_option("--roof", guardCommand.roof, "this roof (its device number; default 0)")
        ->option_text("N")
        ->check(CLI::Range(0, 9999));
    guardSub->add_option("--for", guardCommand.span, "with off: how long, like 2h or 90m (1h)")
        ->option_text("TIME");
    guardSub->add_flag("--json", guardCommand.json, "the guard's view as one JSON array");
    std::string loginName;
    app.add_subcommand("passwd",
                       "a line for talvora-alpaca's users file (Users=): NAME and a salted hash "
                       "of the password typed, or read from the standard input")
        ->add_option("NAME", loginName, "the user name the Alpaca clients give")
        ->required();
    // A result of 0 or more is the exit status of a run that ends in the parser; a negative one
    // means go on. The bound variables hold the user's values only from here.
    if (const int ended = tools::parseCommandLine(app, args, out, err, kShortUsage); ended >= 0) {
        return ended;
    }
    const CLI::App* chosen = app.get_subcommands().front();
    const std::string verb = chosen->get_name();
    if (verb == "guard") {
        guardCommand.json = guardCommand.json || options.json;
        guardCommand.address = options.address;
        return runGuardCommand(guardCommand, IniSettings(options.settingsPath), out, err);
    }
    if (verb == "passwd") {
        return runPasswdCommand(loginName, out, err);
    }
    if (verb == "journal") {
        const IniSettings settings(options.settingsPath);
        // Has to be noted before the default path is filled in below. Taken afterwards it would be
        // true even for a default path, and printJournal would leave out the journals beside the
        // roofs' locks.
        journal.pathGiven = !journal.path.empty();
        if (journal.path.empty()) {
            journal.path = journalPathFor(settings);
        }
        journal.roofs = roofsOf(settings);
        journal.json = journal.json || options.json;
        return printJournal(journal, out, err);
    }
    std::vector<std::string> command{verb};
    // Options come in the order they were added, so the operands keep the order of their table
    // row. Flags such as --help are not positional, and a count of 0 leaves out an operand that
    // was not given: get alone gives {get}, sync 180 45 gives {sync, 180, 45}.
    for (const CLI::Option* operand : chosen->get_options()) {
        if (operand->get_positional() && operand->count() > 0) {
            command.push_back(operand->as<std::string>());
        }
    }
    // Asks whether the option was typed, not what it holds: a typed value can equal the default
    // and still counts as given.
    options.settingsGiven = app.count("--settings") > 0;
    options.timeoutGiven = app.count("--timeout") > 0;

    std::string problem;
    double number = 0;
    // The main --json falls through to the table's commands, so the parser accepts it after open
    // or set too; the refusal has to be made here.
    if (options.json && verb != "status" && verb != "get") {
        return usage("--json goes with status and get");
    }
    // command[1] exists because the parser insists on required operands. The number is read for
    // the check alone; the Session receives the text as typed.
    if (verb == "goto") {
        if (!readNumber(command[1], number, problem)) {
            return usage("goto takes an azimuth in degrees: " + problem);
        }
        // Written as a negated range so that a NaN, for which each comparison is false, is refused
        // too. 0 passes and 360, the same direction, does not.
        if (!(number >= 0 && number < 360)) {
            return usage("goto takes an azimuth from 0 up to 360 degrees");
        }
    } else if (verb == "sync") {
        double elevation = 0;
        // The second operand is read only when the first one is good, so problem speaks of the
        // first bad one.
        if (!readNumber(command[1], number, problem) ||
            !readNumber(command[2], elevation, problem)) {
            return usage("sync takes an azimuth and an elevation in degrees: " + problem);
        }
        if (!(number >= 0 && number < 360) || !(elevation >= 0 && elevation <= 90)) {
            return usage(
                "sync takes an azimuth from 0 up to 360 degrees and an elevation from 0 "
                "to 90");
        }
    } else if (verb == "get") {
        if (command.size() == 2 && !isSettingName(command[1])) {
            // Called for the sentence it leaves in problem; the result is not needed, as the name
            // is already known to be wrong. The short usage is not printed here, nor after a
            // refused set.
            checkSetting(command[1], "", problem);
            err << "talvora-host: " << problem << "\n";
            return kExitUsage;
        }
    } else if (verb == "set") {
        // A refused value is a usage error, like a refused option: nothing is stored.
        if (!checkNewSetting(command[1], command[2], problem)) {
            err << "talvora-host: " << problem << "\n";
            return kExitUsage;
        }
    }
    Session session(options, out, err, signals);
    return session.run(command);
}

}  // namespace talvora::host
