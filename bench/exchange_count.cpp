// Runs a given number of controller exchanges against the in-process responder, for
// counting instructions per exchange under callgrind (see callgrind.sh).

#include <cstdlib>
#include <string>

#include "ctalvora.h"
#include "loopbackblock.h"
#include "responder.h"

int main(int argc, char** argv) {
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string address = talvora::tools::loopbackAddress(1);
    talvora::bench::Responder responder(address, talvora::tools::loopbackAddress(2));
    talvora::CTalvora client;
    if (client.Connect(address) != 0) {
        return 1;
    }
    std::string reply;
    for (int i = 0; i < exchanges; ++i) {
        if (client.domeCommand("!relio sndgrd 0 0#", reply) != 0) {
            return 1;
        }
    }
    return 0;
}
