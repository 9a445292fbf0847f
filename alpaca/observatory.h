#pragma once

// The observatory page: GET / serves one page (its own HTML, CSS and script, nothing from
// elsewhere) that shows every roof of the server and moves each; GET /roofs.json is what it
// polls; POST /roof/{number}/{open,close,stop,connect,disconnect} are its buttons (/roof/{verb}
// for roof 0, as /status.json is roof 0's status). Every POST must carry the page's
// token in the X-Talvora-Token header and, when the browser sends one, an Origin of this server:
// a page of another site can neither read the token nor send the header without a CORS
// preflight, which this server never answers.

#include <utility>

#include "apitypes.h"

namespace talvora::alpaca {

// True when `request` is the page's: then `outcome` is its answer.
bool observatory(const Request& request, const View& view, Route& outcome);

// The observatory page's status, as GET /status.json answers it.
std::string statusJson(const View& view);

// Every roof's status, as GET /roofs.json answers it (the page polls it); GET /status.json is
// roof 0's alone.
std::string roofsJson(const std::vector<View>& views);
bool everyRoof(const Request& request);

// A button's answer: whether it did what it was for, and what the page says of it.
Answer pageNote(bool ok, const std::string& message);

// The answer to a button that asked the worker, once it decided.
Answer pageAnswer(const service::Decision& decision);
// What the page says of a decision: whether it was taken, and its sentence.
std::pair<bool, std::string> decisionWords(const service::Decision& decision);

// The page itself, with the token to send back; its script and style carry `nonce`.
std::string observatoryPage(const std::string& token, const std::string& nonce);

}  // namespace talvora::alpaca
