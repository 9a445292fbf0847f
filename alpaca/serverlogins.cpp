// The login that Users= asks for: which requests need one, and the answer to those that have
// none that holds. Discovery and /management stay open (clients find the device with them);
// without LoginForReading=on a GET does too, but for the setup pages.

#include <chrono>
#include <cstdio>
#include <thread>

#include "envelope.h"
#include "protocol.h"
#include "server.h"

namespace talvora::alpaca {

namespace {

// How late a wrong login is answered: each guess costs its connection this long.
constexpr auto kWrongLoginDelay = std::chrono::seconds(1);

Answer askForLogin(const std::string& why) {
    Answer a{401, "text/plain; charset=utf-8", why};
    a.askLogin = true;
    return a;
}

}  // namespace

Answer AlpacaServer::refuseWithoutLogin(const Request& request) {
    std::shared_ptr<const Logins> logins;
    bool forReading = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logins = logins_;
        forReading = loginForReading_;
    }
    if (logins == nullptr || request.path.rfind("/management/", 0) == 0) {
        return {0, "", ""};
    }
    const bool reads = request.method == "GET" && request.path.rfind("/setup", 0) != 0;
    if (reads && !forReading) {
        return {0, "", ""};
    }
    std::string name;
    switch (logins->check(header(request, "authorization"), name)) {
        case Logins::Verdict::Ok:
            return {0, "", ""};
        case Logins::Verdict::None:
            return askForLogin(
                "This server asks for a login (Users= in its settings): give the user name and "
                "password in the client's settings. Nothing was done.");
        case Logins::Verdict::Unknown:
        case Logins::Verdict::Wrong:
            break;
    }
    // The name as given, shown safely; never the password.
    std::fprintf(stderr,
                 "talvora-alpaca: a login as '%s' from %s was refused: a wrong user name or "
                 "password. Nothing was done.\n",
                 showable(name.substr(0, 64)).c_str(),
                 request.peer.empty() ? "an unknown address" : request.peer.c_str());
    std::this_thread::sleep_for(kWrongLoginDelay);
    return askForLogin("The user name or the password is wrong. Nothing was done.");
}

}  // namespace talvora::alpaca
