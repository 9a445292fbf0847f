/*
 * Checks the login name, reads a password from the standard input, hashes it and prints the name
 * and hash joined by a colon. Each step returns early on failure, so `out` gets either the whole
 * line or nothing. Prompts and errors go to `err`, which keeps `out` fit for redirecting.
 */
#include "passwdcommand.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "commandline.h"
#include "passwordhash.h"

namespace talvora::host {

namespace {

// One line of the standard input, without its end; false at its end.
bool readLine(std::string& line) {
    line.clear();
    for (char c = 0;;) {
        // One byte per read, unbuffered, so nothing past the newline is consumed and a second call
        // starts at the next line.
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            // A last line that lacks its newline still counts.
            return !line.empty();
        }
        if (c == '\n') {
            return true;
        }
        line += c;
        // The 4097th byte ends the read as a failure, which bounds the memory used.
        if (line.size() > 4096) {
            return false;
        }
    }
}

// At a terminal, the line is typed without being shown.
bool askHidden(const std::string& prompt, std::string& line, std::ostream& err) {
    termios before{};
    // Fails when the input is a pipe or file, which is then read without a prompt.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        termios hidden = before;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
        err << prompt << std::flush;
    }
    const bool read = readLine(line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        // The user's Enter was not echoed either.
        err << "\n";
    }
    return read;
}

}  // namespace

int runPasswdCommand(const std::string& name, std::ostream& out, std::ostream& err) {
    if (!validLoginName(name)) {
        err << "talvora-host: a user name has 1 to 64 letters, digits or signs, without a colon "
               "or a space; nothing was made.\n";
        return kExitUsage;
    }
    std::string password;
    if (!askHidden("password for " + name + ": ", password, err) || password.empty()) {
        err << "talvora-host: no password was given; nothing was made.\n";
        return kExitFailed;
    }
    if (::isatty(STDIN_FILENO) == 1) {
        std::string again;
        if (!askHidden("the same again: ", again, err) || again != password) {
            err << "talvora-host: the two passwords differ; nothing was made.\n";
            return kExitFailed;
        }
    }
    std::string problem;
    const std::string hash = hashPassword(password, problem);
    if (hash.empty()) {
        err << "talvora-host: " << problem << "\n";
        return kExitFailed;
    }
    out << name << ":" << hash << "\n";
    return kExitOk;
}

}  // namespace talvora::host
