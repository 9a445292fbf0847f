// The receive path fed a fuzzer-chosen sequence of datagrams over real loopback sockets:
// from the controller, from another address or from another port of the controller's
// address, empty, oversized, with NUL bytes. The controller client's reply and result must
// match the reading rules exactly. The rules themselves are fuzzed at full speed, without
// sockets, by the assembly fuzzer; this one proves that the socket loop feeds them. Its
// addresses come from the block that TALVORA_TEST_NET names.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctalvora.h"
#include "loopbackblock.h"
#include "udpendpoint.h"

namespace {

enum class From { Controller, Stranger, OtherPort };

struct Datagram {
    From from;
    std::string bytes;
};

const std::string kController = talvora::tools::loopbackAddress(0);
const std::string kStranger = talvora::tools::loopbackAddress(1);

// The controller side: answers the link check, and each probe with the scripted datagrams
// followed by a lone terminator, so that every read ends without waiting.
class Responder {
public:
    Responder()
        : controller_(kController, 10000), stranger_(kStranger, 0), otherPort_(kController, 0) {
        thread_ = std::thread([this] { serve(); });
    }
    // Waits until the last probe's datagrams are all out, then scripts the next probe. A
    // reply that ends early leaves datagrams behind that must not meet the next probe.
    void script(std::vector<Datagram> datagrams) {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return !busy_; });
        script_ = std::move(datagrams);
        busy_ = true;
    }

private:
    void serve() {
        for (;;) {
            auto in = controller_.receive(std::chrono::milliseconds(1000));
            if (!in) {
                continue;
            }
            if (in->bytes == "!seletek version#") {
                controller_.sendTo("v:1#", in->from);
                continue;
            }
            std::vector<Datagram> script;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                script = script_;
            }
            for (const Datagram& d : script) {
                auto& via = d.from == From::Stranger    ? stranger_
                            : d.from == From::OtherPort ? otherPort_
                                                        : controller_;
                via.sendTo(d.bytes, in->from);
            }
            controller_.sendTo("#", in->from);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
            }
            idle_.notify_all();
        }
    }
    talvora::tools::UdpEndpoint controller_;
    talvora::tools::UdpEndpoint stranger_;
    talvora::tools::UdpEndpoint otherPort_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;
    std::vector<Datagram> script_;
    std::thread thread_;
};

// What the reading rules make of the datagrams, the final terminator included, for a reply to
// "!fuzz#".
int expected(const std::vector<Datagram>& datagrams, std::string& reply) {
    std::string gathered;
    std::vector<Datagram> all = datagrams;
    all.push_back({From::Controller, "#"});
    for (const Datagram& d : all) {
        if (d.from != From::Controller) {
            continue;
        }
        gathered += d.bytes.substr(0, 4095 - gathered.size());
        if (gathered.size() == 4095 && gathered.back() != '#') {
            break;  // nothing can end it now
        }
        if (gathered.empty() || gathered.back() != '#') {
            continue;
        }
        gathered.pop_back();
        reply = gathered.substr(0, gathered.find('\0'));
        // A reply that names another command than ours ("!fuzz#") is someone else's.
        const std::string field0 = reply.substr(0, reply.find(':'));
        if (!field0.empty() && field0[0] == '!' && std::string("!fuzz#").rfind(field0, 0) != 0) {
            gathered.clear();
            continue;
        }
        return reply.empty() ? 206 : 0;
    }
    reply.clear();
    return 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once and kept for the process's life: the responder's thread never ends.
    static Responder& responder = *new Responder;
    static talvora::CTalvora client;
    static const bool linked = client.Connect(kController) == 0;
    if (!linked) {
        std::abort();
    }
    // Each datagram: a flags byte, two length bytes, then its bytes from the input. Flag bit 0:
    // not from the controller: from another port of its address with bit 4, else from another
    // address. Bits 1 to 3 all set: a filler of 4000 bytes or more instead, which overflows the
    // receive buffer, carrying a terminator exactly where the buffer ends so that the cut-off
    // reply is complete, unless bits 4 to 7 are clear. The ordinary datagrams from the
    // controller stay below the buffer's size.
    std::vector<Datagram> datagrams;
    std::size_t at = 0;
    std::size_t total = 0;
    std::size_t ordinaryFromController = 0;
    std::size_t fromController = 0;
    while (at + 3 <= size && datagrams.size() < 16) {
        const std::uint8_t flags = data[at];
        std::size_t length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        const From from = (flags & 1) == 0      ? From::Controller
                          : (flags & 0x10) != 0 ? From::OtherPort
                                                : From::Stranger;
        Datagram d{from, {}};
        if ((flags & 0x0e) == 0x0e) {
            d.bytes.assign(4000 + length % 2000, static_cast<char>('a' + (flags >> 5)));
            const std::size_t room = 4095 - std::min<std::size_t>(4095, fromController);
            if ((flags & 0xf0) != 0 && room > 0 && room <= d.bytes.size()) {
                d.bytes[room - 1] = '#';
            }
        } else {
            length = std::min(length % 600, size - at);
            d.bytes.assign(reinterpret_cast<const char*>(data + at), length);
            at += length;
            if (d.from == From::Controller) {
                d.bytes.resize(std::min(d.bytes.size(), 3900 - ordinaryFromController));
                ordinaryFromController += d.bytes.size();
            }
        }
        if (d.from == From::Controller) {
            fromController += d.bytes.size();
        }
        total += d.bytes.size();
        if (total > 60000) {
            break;
        }
        datagrams.push_back(std::move(d));
    }
    responder.script(datagrams);
    std::string reply = "stale";
    const int result = client.domeCommand("!fuzz#", reply);
    std::string want;
    const int wanted = expected(datagrams, want);
    if (result != wanted || reply != want || reply.size() > 4094 ||
        reply.find('\0') != std::string::npos) {
        std::fprintf(stderr, "result %d, expected %d; reply of %zu bytes, expected %zu\n", result,
                     wanted, reply.size(), want.size());
        std::abort();
    }
    return 0;
}
