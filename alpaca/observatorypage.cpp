// The observatory page itself: its HTML, its style and its script (in alpaca/page, made one
// text by the build), all of its own (nothing from elsewhere, so it works offline), for every
// roof of the server.

#include <string>

#include "observatory.h"

namespace talvora::alpaca {

extern const char* const kObservatoryPage;

std::string observatoryPage(const std::string& token, const std::string& nonce) {
    std::string page = kObservatoryPage;
    // The token rides in the page, where only a page of this server can read it.
    const std::string meta = "<meta name=\"talvora-token\" content=\"" + token + "\">\n";
    page.insert(page.find("<title>"), meta);
    // Only the script and style that carry this answer's nonce run.
    page.replace(page.find("<style>"), 7, "<style nonce=\"" + nonce + "\">");
    page.replace(page.find("<script>"), 8, "<script nonce=\"" + nonce + "\">");
    return page;
}

}  // namespace talvora::alpaca
