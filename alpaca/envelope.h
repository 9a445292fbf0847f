#pragma once

// The Alpaca API's side of every request and answer: the checks of the client's own numbers
// and the reading of parameters, the envelope every answer comes in, plain-text refusals, and
// the answer a decision of a roof's worker gives. Shared by the mapping's parts.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apitypes.h"
#include "asciitext.h"

namespace talvora::alpaca {

// The request's header `name` (in lower case), or null.
const std::string* header(const Request& request, std::string_view name);

// The ClientTransactionID of a request: a 32-bit unsigned number, else 0.
std::uint32_t clientTransaction(const Request& request);
// Why the request's ClientID or ClientTransactionID, when it has one, is no unsigned 32-bit
// number ("ClientID must be ..."); empty when both are good or absent.
std::string badClientNumbers(const Request& request);
// `text` as an unsigned 32-bit number in decimal digits alone (leading zeros allowed).
bool readClientNumber(std::string_view text, std::uint32_t& out);

// A parameter by the Alpaca rules: any casing in a GET query, exactly as named in a PUT form.
const std::string* parameter(const Request& r, std::string_view name);

// A plain-text answer: a refusal, out of the way of the requests that are answered (the code
// that makes one is kept apart from theirs).
[[gnu::cold]] Answer plain(int status, const std::string& text);
Answer jsonAnswer(const nlohmann::json& j);
Answer value(const Request& r, std::uint32_t server, nlohmann::json v);
// The same for the Values that clients poll most: a flag and a whole number.
Answer flagValue(const Request& r, std::uint32_t server, bool v);
Answer numberValue(const Request& r, std::uint32_t server, long long v);
Answer done(const Request& r, std::uint32_t server);
Answer failure(const Request& r, std::uint32_t server, int error, const std::string& message);
// An error's answer to a GET: with `empty`, the empty value of the member's type, as Value.
Answer failedValue(const Request& r, std::uint32_t server, int error, const std::string& message,
                   nlohmann::json empty);

// Room for an answer's body, left by an answer that this thread sent before: a kept
// connection's answers of one size allocate nothing. The HTTP side gives back each body that
// it has sent; a large one is let go.
std::string takeRoom();
void giveRoom(std::string&& room);

bool readBool(const std::string& text, bool& out);
bool readDouble(const std::string& text, double& out);

// The answer to `request`, which asked the worker, once the worker decided (or the wait for it
// ran out: the decision is then Pending). A refusal is never a success.
Answer decidedAnswer(const Request& request, const service::Decision& decision,
                     std::uint32_t serverTransaction);

}  // namespace talvora::alpaca
