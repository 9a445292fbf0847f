/*
 * Builds complete HTML pages as strings, with one inline style that the browser applies only if
 * its nonce matches the one in the response's policy header.
 */
#include "htmlpages.h"

namespace talvora::alpaca {

namespace {

// Only the title is escaped here. `body` goes in as markup, so callers must pass any outside text
// in it through html() first.
std::string page(const std::string& title, const std::string& body, const std::string& nonce) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           html(title) + "</title><style nonce=\"" + nonce +
           "\">body{background:#140606;color:#e8b4a8;font:16px sans-serif;"
           "margin:1.5em;max-width:40em}a{color:#ff8a70}label{display:block;margin:.8em 0 .2em}"
           "input{background:#2a0d0a;color:#ffd0c4;border:1px solid #7a2a20;padding:.4em;"
           "font-size:1em}button{margin-top:1em;padding:.5em 1.2em;font-size:1em;"
           "background:#5a1a12;color:#ffd0c4;border:1px solid #a33}p.store{margin:1.8em 0 0}"
           "input:disabled,button:disabled{opacity:.5}</style></head><body><h1>" +
           html(title) + "</h1>\n" + body + "\n</body></html>\n";
}

}  // namespace

// Both quote marks are escaped, so the result also fits inside attribute values. Escape once only:
// a second pass turns "&lt;" into "&amp;lt;".
std::string html(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Answer htmlAnswer(const View& v, int status, const std::string& title, const std::string& body) {
    // The nonce goes into the page and into the answer, from which send() writes the policy; if
    // the two differed, the style would be blocked.
    return {status, "text/html; charset=utf-8", page(title, body, v.nonce), v.nonce};
}

std::string hiddenToken(const View& v) {
    return "<input type=\"hidden\" name=\"token\" value=\"" + html(v.setupToken) + "\">\n";
}

}  // namespace talvora::alpaca
