// What the API and the page ask of a roof's worker: a device connected or disconnected (the
// link follows whoever wants it), and a movement or a stop, each answered with the worker's
// decision on it.

#include "envelope.h"
#include "observatory.h"
#include "server.h"

namespace talvora::alpaca {

namespace {

service::Decision decided(service::Request request) {
    service::Decision d;
    d.request = request;
    d.outcome = service::Decision::Outcome::Done;
    return d;
}

}  // namespace

Answer AlpacaServer::connection(const Request& request, const Route& o, Roof& roof,
                                std::uint32_t transaction) {
    const int mine = static_cast<int>(o.device);
    unsigned number = 0;
    auto late = service::RoofWorker::Withdraw;
    {
        // The wish and the request that serves it are one step: a view taken between them
        // would find nobody connected.
        Changing lock(roof);
        const service::RoofSnapshot now = roof.worker.snapshot();
        if (*o.ask == service::Request::Unlink) {
            roof.wanted[mine] = false;
            if (roof.wanted[1 - mine] || keptLinked(roof.config)) {
                // The other device, the status file or the guard keeps the link: this one
                // lets go of it, and nothing is sent.
                if (o.page) {
                    return pageNote(true,
                                    "Disconnected here; the roof stays linked for its safety "
                                    "monitor, its status file or its guard, and nothing was "
                                    "sent to it.");
                }
                return decidedAnswer(request, decided(service::Request::Unlink), transaction);
            }
            number = roof.worker.request(service::Request::Unlink, asker(request, o));
        } else {
            roof.wanted[mine] = true;
            if (now.linked) {
                return o.answer
                           ? *o.answer
                           : decidedAnswer(request, decided(service::Request::Link), transaction);
            }
            if (roof.lastLink > now.handled) {
                // A link on its way for the other device: this one waits for it too.
                number = roof.lastLink;
                late = service::RoofWorker::Keep;
            } else {
                number = roof.lastLink =
                    roof.worker.request(service::Request::Link, asker(request, o));
            }
        }
    }
    if (o.answer) {
        return *o.answer;  // Connect: Connecting tells when it is done
    }
    const service::Decision d =
        roof.worker.awaitDecision(number, std::chrono::seconds(kDecisionWaitSeconds), late);
    if (d.reason == service::Decision::Reason::Withdrawn) {
        // A link withdrawn is on its way no more: the next Connect asks for one of its own
        // rather than wait for this one's decision, which never comes.
        Changing lock(roof);
        if (roof.lastLink == number) {
            roof.lastLink = 0;
        }
    }
    return o.page ? pageAnswer(d) : decidedAnswer(request, d, transaction);
}

Answer AlpacaServer::act(const Request& request, const Route& o, Roof& roof,
                         std::uint32_t transaction) {
    const service::Decision d = decide(roof, *o.ask, asker(request, o));
    return o.page ? pageAnswer(d) : decidedAnswer(request, d, transaction);
}

service::Decision AlpacaServer::decide(Roof& roof, service::Request asked, const std::string& who) {
    unsigned number = 0;
    {
        // A change of the settings is decided under this lock too: no movement starts between
        // its check and the change.
        std::lock_guard<std::mutex> storing(settingsMutex_);
        Changing lock(roof);
        number = roof.worker.request(asked, who);
        if (asked != service::Request::Abort) {
            roof.lastMove = number;
        }
    }
    // No decision here: the worker makes it on a fresh reading, in order, and the answer is
    // what it decided.
    const service::Decision d =
        roof.worker.awaitDecision(number, std::chrono::seconds(kDecisionWaitSeconds));
    if (d.reason == service::Decision::Reason::Withdrawn) {
        Changing lock(roof);
        if (roof.lastMove == number) {
            roof.lastMove = 0;  // withdrawn: no movement is on its way for it
        }
    }
    if (d.request == service::Request::Abort && d.decided() && !d.detail.empty()) {
        Changing lock(roof);
        roof.holderCheckedAt = {};  // another program was asked to stop: look again
    }
    return d;
}

}  // namespace talvora::alpaca
