#include "devices.h"

#include <string>
#include <unordered_map>

#include "devicemembers.h"
#include "envelope.h"

namespace talvora::alpaca {

namespace {

using members::answered;
using members::Call;
using members::commonMembers;
using members::domeMembers;
using members::Member;
using members::monitorMembers;
using members::Needs;
using members::notConnected;
using members::Parameter;
using Kind = Parameter::Kind;

// Each member of a device by name, as its GET and its PUT.
struct Verbs {
    const Member* get = nullptr;
    const Member* put = nullptr;
};
using Index = std::unordered_map<std::string, Verbs>;

Index indexOf(const std::vector<Member>& own) {
    Index index;
    for (const auto* list : {&commonMembers(), &own}) {
        for (const Member& m : *list) {
            (m.get ? index[m.name].get : index[m.name].put) = &m;
        }
    }
    return index;
}

const Index& domeIndex() {
    static const Index kIndex = indexOf(domeMembers());
    return kIndex;
}

const Index& monitorIndex() {
    static const Index kIndex = indexOf(monitorMembers());
    return kIndex;
}

// Why the parameter `p` (one the member has) is missing or its text is not of its kind; empty
// when it is good.
std::string badParameter(const Request& r, const Parameter& p, bool& flag) {
    const std::string name = p.name;
    const std::string* text = parameter(r, name);
    if (text == nullptr) {
        return "Missing parameter " + name + ".";
    }
    double number = 0;
    if (p.kind == Kind::Bool && !readBool(*text, flag)) {
        return name + " must be true or false, not '" + *text + "'.";
    }
    if (p.kind == Kind::Number && !readDouble(*text, number)) {
        return name + " must be a number, not '" + *text + "'.";
    }
    return "";
}

}  // namespace

Route deviceRequest(const Request& r, const View& v, std::uint32_t server, Device kind,
                    const std::string& name) {
    const bool get = r.isGet();
    const Index& members = kind == Device::Dome ? domeIndex() : monitorIndex();
    // A client asks for the same member again and again: the one that this thread found last
    // is looked at first.
    thread_local const Index* lastIndex = nullptr;
    thread_local const Index::value_type* found = nullptr;
    if (lastIndex != &members || found == nullptr || found->first != name) {
        const auto it = members.find(name);
        found = it != members.end() ? &*it : nullptr;
        lastIndex = &members;
    }
    const bool known = found != nullptr;
    const Member* member = !known ? nullptr
                           : get  ? found->second.get
                                  : (r.method == "PUT" ? found->second.put : nullptr);
    if (!known) {
        return answered(plain(400, "Unknown member '" + name + "' of the " +
                                       (kind == Device::Dome ? "Dome" : "SafetyMonitor") + "."));
    }
    if (member == nullptr) {
        return answered(plain(405, "Method " + r.method + " is not allowed for " + name + "."));
    }
    Call c{r, v, server, kind, v.connected[static_cast<int>(kind)], *member};
    // Parameters first: a missing or invalid one is a malformed request, whatever the state.
    for (const Parameter* p : {&member->first, &member->second}) {
        if (p->name == nullptr) {
            continue;
        }
        const std::string bad = badParameter(r, *p, c.flag);
        if (!bad.empty()) {
            return answered(plain(400, bad));
        }
    }
    // A roof whose link only the safety monitor holds moves for no Dome client that has not
    // connected; with no link at all the worker says so itself.
    if (!c.connected && (member->needs == Needs::Connection ||
                         (member->needs == Needs::ConnectionOrWorker && v.roof.linked))) {
        return notConnected(c);
    }
    return member->handle(c);
}

}  // namespace talvora::alpaca
