#pragma once

// The server's own HTML pages, in its look: the setup pages and their answers.

#include <string>

#include "apitypes.h"

namespace talvora::alpaca {

// Text made safe for HTML.
std::string html(const std::string& text);
// A page titled `title` around `body`, its style carrying the view's nonce.
Answer htmlAnswer(const View& v, int status, const std::string& title, const std::string& body);
// The setup form's hidden token.
std::string hiddenToken(const View& v);

}  // namespace talvora::alpaca
