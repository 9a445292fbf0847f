// talvora-alpaca: the roof for ASCOM programs, as an Alpaca Dome over HTTP with discovery.

#include <time.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "inisettings.h"
#include "server.h"
#include "site.h"
#include "version.h"

namespace {

// "ADDR:PORT" or ":PORT" or "PORT".
bool readListen(const std::string& text, talvora::alpaca::ServerOptions& options) {
    // The last colon parts address from port, so an address with colons of its own stays whole:
    // "[::1]:80" gives "[::1]" and "80". ":8080" gives an empty address, which leaves
    // listenAddress as the options hold it.
    const auto colon = text.rfind(':');
    const std::string address = colon == std::string::npos ? "" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    // The length and digit tests come before std::stoi, which throws on text without digits and on
    // numbers too large for an int. At most five plain digits reach it, so neither can happen; a
    // sign or a space is refused as well.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int n = std::stoi(port);
    // Five digits still allow 99999, and zeros alone give 0: both are refused here.
    if (n < 1 || n > 65535) {
        return false;
    }
    // The options are written only after every test has passed, so a false return leaves them as
    // they were.
    options.port = n;
    if (!address.empty()) {
        options.listenAddress = address;
    }
    return true;
}

}  // namespace

// The exit codes: 0 after help, version, an ordered stop or files marked closed; 1 when the server
// did not start or the marking failed; 2 for a wrong command line.
int main(int argc, char** argv) {
    // The zone rules read before any thread starts: the HTTP library's threads word their Date
    // headers by them, beside ours.
    tzset();
    talvora::alpaca::ServerOptions options;
    options.settingsPath = talvora::defaultSettingsPath();
    // Kept as text so that the default takes the same way through readListen as a given value.
    std::string listen = "0.0.0.0:11111";

    CLI::App app{
        "talvora-alpaca: every Talvora roll-off roof of a site as an ASCOM Alpaca Dome and "
        "SafetyMonitor (device 0, 1, ...), with Alpaca discovery, a page and setup pages.",
        "talvora-alpaca"};
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", std::string("talvora-alpaca ") + talvora::kVersion,
                         "the program's version");
    app.add_option("--listen", listen, "the HTTP address and port (default 0.0.0.0:11111)")
        ->option_text("ADDRESS:PORT");
    app.add_option("--discovery-port", options.discoveryPort,
                   "the UDP discovery port, 0 to 65535; 0 for none (default 32227)")
        ->option_text("PORT")
        ->check(CLI::Range(0, 65535));
    app.add_option("--settings", options.settingsPath,
                   "the settings file (default ~/.config/talvora/settings.ini, as talvora-host)")
        ->option_text("FILE");
    app.add_option("--status-dir", options.statusFolder,
                   "where a roof status file named without a folder is kept (default: the "
                   "folder 'status' beside the settings file)")
        ->option_text("DIR");
    app.add_option("--allow-host", options.allowedHosts,
                   "a further name the server answers under, besides its addresses, localhost "
                   "and this machine's names (repeatable; also AllowHost= in [talvora-alpaca], "
                   "names apart by commas)")
        ->option_text("NAME");
    bool markClosed = false;
    app.add_flag("--mark-closed", markClosed,
                 "write CLOSED into every roof's status file and end, serving nothing: for "
                 "after the server ended, however it ended");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version too, with exit code 0: app.exit then prints their
        // text. Every other parse error ends with 2 below.
        if (e.get_exit_code() == 0) {
            return app.exit(e);
        }
        std::cerr << "talvora-alpaca: " << e.what() << "\n(talvora-alpaca --help tells more)\n";
        return 2;
    }
    // Done before --listen is read and before a server exists, so this run opens no port.
    if (markClosed) {
        std::string said;
        const bool done = talvora::alpaca::markStatusFilesClosed(
            options.settingsPath,
            talvora::alpaca::statusFolderFor(options.settingsPath, options.statusFolder), said);
        std::cerr << (said.empty() ? std::string("talvora-alpaca: no roof keeps a status file.\n")
                                   : said);
        return done ? 0 : 1;
    }
    if (!readListen(listen, options)) {
        std::cerr << "talvora-alpaca: --listen takes ADDRESS:PORT, like 0.0.0.0:11111\n";
        return 2;
    }

    // The signals are taken by this thread alone, with sigwait: every thread started below
    // inherits the mask.
    sigset_t stopping;
    // Blocked before the server is built. A thread started earlier would keep the signals open,
    // and SIGTERM taken there would end the process without running the server's destructor.
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    // A client that closes its connection early then makes a write fail with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    int code = 0;
    {
        // The block bounds the server's life: it is destroyed after the stopping line is printed
        // and before main returns.
        talvora::alpaca::AlpacaServer server(options);
        std::string problem;
        if (!server.start(problem)) {
            std::cerr << "talvora-alpaca: " << problem << "\n";
            return 1;
        }
        std::cerr << "talvora-alpaca: serving the roof on " << options.listenAddress << ":"
                  << options.port;
        if (options.discoveryPort != 0) {
            std::cerr << ", discovery on UDP port " << options.discoveryPort;
        }
        std::cerr << "; settings in " << options.settingsPath << std::endl;
        int signal = 0;
        // A signal that came while the server was starting stays pending, being blocked, and is
        // taken here at once.
        sigwait(&stopping, &signal);
        // A roof on its way is left to its drive, which stops it at its limit.
        std::cerr << "talvora-alpaca: stopping; nothing was sent to the roof." << std::endl;
    }
    return code;
}
