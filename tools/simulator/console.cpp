#include "console.h"

#include <sstream>

namespace talvora::sim {

const char* const kConsoleHelp =
    "commands: safe 0|1, mount 0|1, input N V, silent on|off, drop SHARE, late MS,\n"
    "          split on|off, error on|off, stranger on|off, otherport on|off, faults off,\n"
    "          help, quit";

namespace {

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

}  // namespace

std::string runConsoleCommand(SimulatorServer& server, const std::string& line, bool& quit) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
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
    if (verb == "safe" || verb == "mount" || verb == "input") {
        int number = verb == "safe" ? 2 : 7;
        if (verb == "input" && !(in >> number)) {
            return "usage: input N VALUE";
        }
        int value = 0;
        if (!(in >> value) || number < 2 || number > 7) {
            return "usage: " + verb + (verb == "input" ? " N" : "") + " VALUE (inputs 2 to 7)";
        }
        server.setInput(number, value);
        return "input " + std::to_string(number) + " now reads " + std::to_string(value);
    }
    if (verb == "faults") {
        server.setFaults(Faults{});
        return "all faults off";
    }
    std::string word;
    in >> word;
    bool on = false;
    if (verb == "drop") {
        double share = 0;
        if (!(std::istringstream(word) >> share) || share < 0 || share > 1) {
            return "usage: drop SHARE (0 to 1)";
        }
        faults.dropShare = share;
    } else if (verb == "late") {
        long ms = 0;
        if (!(std::istringstream(word) >> ms) || ms < 0) {
            return "usage: late MILLISECONDS";
        }
        faults.late = std::chrono::milliseconds(ms);
    } else if (verb == "silent" && parseSwitch(word, on)) {
        faults.silent = on;
    } else if (verb == "split" && parseSwitch(word, on)) {
        faults.split = on;
    } else if (verb == "error" && parseSwitch(word, on)) {
        faults.answerError = on;
    } else if (verb == "stranger" && parseSwitch(word, on)) {
        faults.fromStranger = on;
    } else if (verb == "otherport" && parseSwitch(word, on)) {
        faults.fromOtherPort = on;
    } else {
        return std::string("unknown command; ") + kConsoleHelp;
    }
    server.setFaults(faults);
    return verb + " " + word;
}

}  // namespace talvora::sim
