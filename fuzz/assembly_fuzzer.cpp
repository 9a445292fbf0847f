// The reply-assembly rules fed a fuzzer-chosen run of datagrams and failed receives, each
// with its sender and arrival time, in process and on a clock of the harness's own. Every step
// and the reply must match a plain model of the rules: which senders count, the terminator,
// the buffer's limit, the half-second quiet window, the two-second deadline and the pairing of
// a reply that names its command with the command sent.

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "replyassembler.h"

namespace {

using talvora::ReplyAssembler;
using Step = ReplyAssembler::Step;
using Micros = std::chrono::microseconds;

sockaddr_in endpoint(std::uint32_t address, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// The rules written out plainly, in microseconds since the send.
struct Model {
    std::string command;
    std::string gathered;
    long lastHeard = 0;
    long heardBefore = 0;
    std::size_t dropped = 0;

    long windowEnd() const { return std::min(lastHeard + 500000, 2000000L); }
    void reset() {
        gathered.clear();
        lastHeard = 0;
        heardBefore = 0;
        dropped = 0;
    }
    // A reply whose first field begins with '!' names its command: the one sent must begin
    // with that field.
    bool ours(const std::string& reply) const {
        if (command.empty() || reply.empty() || reply[0] != '!') {
            return true;
        }
        const std::string field0 = reply.substr(0, reply.find(':'));
        return command.compare(0, field0.size(), field0) == 0;
    }
    Step datagram(bool fromController, const std::string& bytes, long at, std::string& reply) {
        if (!fromController) {
            ++dropped;
            return at < windowEnd() ? Step::GoOn : Step::Failed;
        }
        if (gathered.empty()) {
            heardBefore = lastHeard;
        }
        gathered.append(bytes, 0, 4095 - gathered.size());
        lastHeard = at;
        if (!gathered.empty() && gathered.back() == '#') {
            reply.assign(gathered, 0, gathered.size() - 1);
            reply.resize(std::min(reply.size(), reply.find('\0')));
            if (ours(reply)) {
                return Step::Done;
            }
            ++dropped;
            gathered.clear();
            lastHeard = heardBefore;
            return at < windowEnd() ? Step::GoOn : Step::Failed;
        }
        if (gathered.size() == 4095) {
            return Step::Failed;
        }
        return at < windowEnd() ? Step::GoOn : Step::Failed;
    }
};

[[noreturn]] void mismatch(const char* what, long at) {
    std::fprintf(stderr, "mismatch: %s at %ld us\n", what, at);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const sockaddr_in controller = endpoint(0x7f000005, 10000);
    const sockaddr_in senders[] = {controller, endpoint(0x7f000006, 10000),
                                   endpoint(0x7f000005, 10001)};
    const ReplyAssembler::TimePoint sent{std::chrono::seconds(1)};
    // Kept across inputs, as the controller client keeps its own across exchanges.
    static ReplyAssembler assembler;
    // The first byte chooses the command: one a reply may name in full or in part, or none.
    static const std::string kCommands[] = {"!relio sndgrd 0 0#", "!relio rlpulse 0 0 1000#",
                                            "!seletek version#", ""};
    if (size == 0) {
        return 0;
    }
    const std::string& command = kCommands[data[0] % 4];
    ++data;
    --size;
    assembler.begin(controller, sent, '#', command);
    const std::size_t droppedBefore = assembler.droppedDatagrams();
    // Kept too, so that the harness allocates nothing once its strings have grown.
    static Model model;
    model.reset();
    model.command = command;
    static std::string bytes;
    static std::string want;

    // Then each event: a flags byte, two bytes of time since the previous event (in units of
    // 50 us), a length byte, then that many bytes. Flags bits 0-1: 0 the controller, 1 another
    // address, 2 another port of the controller's address, 3 a receive that fails. Bit 2: a
    // filler of 3900 bytes or more in place of the bytes, ending in '#' with bit 3; with bit 4
    // carrying '#' exactly where the room ends.
    std::size_t at = 0;
    long now = 0;
    while (at + 4 <= size) {
        const std::uint8_t flags = data[at];
        now += static_cast<long>(data[at + 1] | (data[at + 2] << 8)) * 50;
        std::size_t length = data[at + 3];
        at += 4;
        if ((flags & 4) != 0) {
            bytes.assign(3900 + length * 2, 'f');
            if ((flags & 8) != 0) {
                bytes.back() = '#';
            }
            if ((flags & 16) != 0 && assembler.roomSize() > 0 &&
                assembler.roomSize() <= bytes.size()) {
                bytes[assembler.roomSize() - 1] = '#';
            }
        } else {
            length = std::min(length, size - at);
            bytes.assign(reinterpret_cast<const char*>(data + at), length);
            at += length;
        }

        // As the socket loop does: no receive once the time is up, and a receive that waits
        // longer than it was allowed to ends in a time-out.
        const Micros left = assembler.waitLimit(sent + Micros(now));
        const long modelLeft = model.windowEnd() - now;
        if (left.count() != modelLeft) {
            mismatch("wait limit", now);
        }
        Step step;
        Step expected;
        if (left.count() <= 0 || (flags & 3) == 3) {
            step = assembler.receiveFailed();
            expected = Step::Failed;
        } else {
            const int sender = flags & 3;
            const std::size_t kept = std::min(bytes.size(), assembler.roomSize());
            std::memcpy(assembler.room(), bytes.data(), kept);
            step = assembler.received(senders[sender], kept, sent + Micros(now));
            expected = model.datagram(sender == 0, bytes, now, want);
        }
        if (step != expected) {
            mismatch("step", now);
        }
        if (assembler.droppedDatagrams() - droppedBefore != model.dropped) {
            mismatch("dropped count", now);
        }
        if (step == Step::Done && (assembler.text() != want || assembler.text().size() > 4094)) {
            mismatch("reply text", now);
        }
        if (step != Step::GoOn) {
            break;
        }
    }
    return 0;
}
