// The receive path fed a fuzzer-chosen sequence of datagrams over real loopback sockets:
// from the controller or from another address, empty, oversized, with NUL bytes. The
// controller client's reply and result must match the reading rules exactly.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctalvora.h"
#include "udpendpoint.h"

namespace {

struct Datagram {
    bool fromStranger;
    std::string bytes;
};

constexpr const char* kController = "127.77.0.1";
constexpr const char* kStranger = "127.77.0.2";

// The controller side: answers the link check, and each probe with the scripted datagrams
// followed by a lone terminator, so that every read ends without waiting.
class Responder {
public:
    Responder() : controller_(kController, 10000), stranger_(kStranger, 0) {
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
                (d.fromStranger ? stranger_ : controller_).sendTo(d.bytes, in->from);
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
    std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;
    std::vector<Datagram> script_;
    std::thread thread_;
};

// What the reading rules make of the datagrams, the final terminator included.
int expected(const std::vector<Datagram>& datagrams, std::string& reply) {
    std::string gathered;
    std::vector<Datagram> all = datagrams;
    all.push_back({false, "#"});
    for (const Datagram& d : all) {
        if (d.fromStranger) {
            continue;
        }
        gathered += d.bytes.substr(0, 4095 - gathered.size());
        if (gathered.empty() || gathered.back() != '#') {
            continue;
        }
        gathered.pop_back();
        reply = gathered.substr(0, gathered.find('\0'));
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
    // from the stranger. Bits 1 to 3 all set: a filler of 4000 bytes or more instead, which
    // overflows the receive buffer, carrying a terminator exactly where the buffer ends so
    // that the cut-off reply is complete. Only the flags 0x0e and 0x0f give a filler without
    // it, whose read can only end by the reply time-out: kept rare, as each costs half a
    // second. The ordinary datagrams from the controller stay below the buffer's size.
    std::vector<Datagram> datagrams;
    std::size_t at = 0;
    std::size_t total = 0;
    std::size_t ordinaryFromController = 0;
    std::size_t fromController = 0;
    while (at + 3 <= size && datagrams.size() < 16) {
        const std::uint8_t flags = data[at];
        std::size_t length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        Datagram d{(flags & 1) != 0, {}};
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
            if (!d.fromStranger) {
                d.bytes.resize(std::min(d.bytes.size(), 3900 - ordinaryFromController));
                ordinaryFromController += d.bytes.size();
            }
        }
        if (!d.fromStranger) {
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
