/*
 * Turns one typed line into an action on the running simulator and a text to show for it. The
 * first word picks the branch, and small helpers read the words after it. Input commands go
 * straight to the server, while fault commands change a copy of the current faults and hand the
 * whole set back. Commands that take a value check the entire line before they touch the server,
 * so a usage error changes nothing.
 */
#include "console.h"

#include <cmath>
#include <sstream>

#include "numbertext.h"

namespace talvora::sim {

const char* const kConsoleHelp =
    "commands: press (the roof's own button), safe 0|1, mount 0|1, input N 0|1,\n"
    "          silent on|off, drop SHARE (0 to 1), late MS (0 to 60000), split on|off,\n"
    "          error on|off, stranger on|off, otherport on|off, losepulse on|off,\n"
    "          faults (lists them), faults off, help, quit";

namespace {

// Any other word, the empty one included, returns false and leaves `on` as it was.
bool parseSwitch(const std::string& word, bool& on) {
    if (word == "on" || word == "1") {
        on = true;
        return true;
    }
    if (word == "off" || word == "0") {
        on = false;
        return true;
    }
    return false;
}

// The next word of `in` as a number from `low` to `high`, read whole.
bool nextNumber(std::istringstream& in, double low, double high, double& value) {
    std::string word;
    std::string problem;
    // The chain stops at a missing word, so readNumber() is not asked to read an empty one. Both
    // ends of the range are allowed.
    return (in >> word) && readNumber(word, value, problem) && value >= low && value <= high;
}

// Extraction skips white space, so trailing blanks do not count as more.
bool nothingMore(std::istringstream& in) {
    std::string rest;
    return !(in >> rest);
}

}  // namespace

bool checkInputValue(double value) {
    return value == 0 || value == 1;
}

std::string runConsoleCommand(SimulatorServer& server, const std::string& line, bool& quit) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    // A copy to edit: changing one field and sending all of them back keeps the other faults as
    // they are.
    Faults faults = server.status().faults;
    if (verb.empty()) {
        return "";
    }
    if (verb == "quit" || verb == "exit") {
        quit = true;
        return "stopping";
    }
    if (verb == "help") {
        return kConsoleHelp;
    }
    if (verb == "press") {
        server.press();
        return "the roof's button was pressed";
    }
    if (verb == "safe" || verb == "mount" || verb == "input") {
        double number = verb == "safe" ? 2 : 7;
        double value = 0;
        // Only "input" reads a number; "safe" and "mount" keep the 2 or 7 set above. "input 3 1"
        // gives number 3 and value 1, while "input 2.5 1" fails the floor test and "safe 0.5"
        // passes the range but fails checkInputValue().
        if ((verb == "input" && !nextNumber(in, 2, 7, number)) || number != std::floor(number) ||
            !nextNumber(in, 0, 1, value) || !checkInputValue(value) || !nothingMore(in)) {
            return "usage: " + verb + (verb == "input" ? " N (2 to 7)" : "") + " 0|1";
        }
        const int n = static_cast<int>(number);
        const int v = static_cast<int>(value);
        server.setInput(n, v);
        return "input " + std::to_string(n) + " now reads " + std::to_string(v);
    }
    if (verb == "faults") {
        std::string word;
        if (!(in >> word)) {
            return describeFaults(faults);
        }
        if (word != "off" || !nothingMore(in)) {
            return "usage: faults, or faults off";
        }
        server.setFaults(Faults{});
        return "all faults off";
    }
    std::string word;
    bool on = false;
    double number = 0;
    if (verb == "drop") {
        if (!nextNumber(in, 0, 1, number) || !nothingMore(in)) {
            return "usage: drop SHARE (0 to 1)";
        }
        faults.dropShare = number;
    } else if (verb == "late") {
        if (!nextNumber(in, 0, 60000, number) || !nothingMore(in)) {
            return "usage: late MILLISECONDS (0 to 60000)";
        }
        // The cast drops any fraction, so "late 1.9" becomes 1 ms; the range check above keeps the
        // value well within a long.
        faults.late = std::chrono::milliseconds(static_cast<long>(number));
    } else {
        in >> word;
        // Points at the flag in the copy that the command names. Null means an unknown command,
        // and it is tested before the switch word so that a mistyped command gets the help text,
        // not a usage line.
        bool* fault = verb == "silent"      ? &faults.silent
                      : verb == "split"     ? &faults.split
                      : verb == "error"     ? &faults.answerError
                      : verb == "stranger"  ? &faults.fromStranger
                      : verb == "otherport" ? &faults.fromOtherPort
                      : verb == "losepulse" ? &faults.losePulseReplies
                                            : nullptr;
        if (fault == nullptr) {
            return std::string("unknown command; ") + kConsoleHelp;
        }
        if (!parseSwitch(word, on) || !nothingMore(in)) {
            return "usage: " + verb + " on|off";
        }
        *fault = on;
    }
    // setFaults() also restarts the count behind the drop share, so changing any fault here starts
    // that pattern again.
    server.setFaults(faults);
    return describeFaults(faults);
}

}  // namespace talvora::sim
