#pragma once

// Manual pages as a reader sees them: rendered by man, and looked into by section and tag.

#include <string>

namespace talvora::testing {

// The page as man shows it, plain, on lines wide enough that no word is broken; and groff's
// warnings about its source (all of them).
struct Rendered {
    std::string text;
    std::string warnings;
};
// `page` names a page of packaging/man without its ".1".
Rendered render(const std::string& page);

// The text of the section under `heading` of a rendered page, up to the next heading.
std::string section(const std::string& page, const std::string& heading);

// `word` among the tags of the section `text`: the terms its paragraphs describe, which man
// sets at the first indent ("       goto AZIMUTH", "       -h, --help", "       press  the ...").
bool tagged(const std::string& text, const std::string& word);

}  // namespace talvora::testing
