#pragma once

// What the members of a device are, for their table (devices.cpp) and for the dispatch of a
// request to one of them (devicerequest.cpp).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "apitypes.h"

namespace talvora::alpaca::members {

// What a member needs before its handler is called: nothing; the device connected; or, for a
// movement, the device connected unless the roof has no link at all (then the worker refuses
// it, and says why).
enum class Needs { Nothing, Connection, ConnectionOrWorker };

// A parameter a PUT must carry, and what its text must be.
struct Parameter {
    enum class Kind { Text, Bool, Number };
    const char* name = nullptr;  // none when null
    Kind kind = Kind::Text;
};

struct Member;

// One request of a member, its parameters read, as its handler sees it.
struct Call {
    const Request& r;
    const View& v;
    std::uint32_t server;
    Device kind;
    bool connected;  // this device's own connection
    const Member& member;
    bool flag = false;  // a Bool parameter's value
    bool dome() const { return kind == Device::Dome; }
};

using Handler = Route (*)(const Call&);

// Every member of each device, once per verb: the empty value of its type for a GET (an error's
// answer carries it too: every GET answer has a Value, as ConformU's strict mode wants), and
// the handler that answers it.
struct Member {
    const char* name;
    bool get;  // else PUT
    Needs needs;
    Handler handle;
    nlohmann::json empty = nullptr;
    Parameter first = {};
    Parameter second = {};
};

// The members every device has, and each device's own.
const std::vector<Member>& commonMembers();
const std::vector<Member>& domeMembers();
const std::vector<Member>& monitorMembers();

// The answer to a member that needs its device connected, which is not.
Route notConnected(const Call& c);
Route answered(Answer a);

}  // namespace talvora::alpaca::members
