/*
 * Runs man and groff on the source of a manual page and picks the rendered text apart, so that a
 * test can check what a reader would see. The text from render goes to section, and what that cuts
 * out goes to tagged. Both parse by layout alone: headings start in the first column, the text
 * under them is indented, and tags stand at the least indent.
 */
#include "manpage.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "testutil.h"

namespace talvora::testing {

Rendered render(const std::string& page) {
    const TempFolder folder;
    const std::string source = std::string(TALVORA_MAN_DIR) + "/" + page + ".1";
    const std::vector<std::string> env = {"LC_ALL=C", "MANWIDTH=250", "MANPAGER=cat"};
    Rendered r;
    r.text = runProgram({"/usr/bin/man", "-l", source}, folder.path() + "/text.txt", nullptr, env)
                 .output;
    // Every warning groff has, with the page's own macros.
    r.warnings = runProgram({"/usr/bin/groff", "-man", "-ww", "-z", "-Tutf8", source},
                            folder.path() + "/warnings.txt", nullptr, env)
                     .output;
    return r;
}

std::string section(const std::string& page, const std::string& heading) {
    // Line breaks on both sides make the heading match as a whole line, not inside a sentence.
    const std::string mark = "\n" + heading + "\n";
    const auto from = page.find(mark);
    if (from == std::string::npos) {
        return "";
    }
    const std::size_t start = from + mark.size();
    // Headings stand at the start of a line, in capitals; everything under them is indented.
    for (auto at = page.find('\n', start); at != std::string::npos; at = page.find('\n', at + 1)) {
        // The cast matters: isupper is undefined for the negative values a char may hold in UTF-8
        // text.
        if (at + 1 < page.size() && std::isupper(static_cast<unsigned char>(page[at + 1]))) {
            return page.substr(start, at - start);
        }
    }
    return page.substr(start);
}

bool tagged(const std::string& text, const std::string& word) {
    // The first indent is the section's least: 7 columns with groff 1.22, 5 with 1.23.
    std::size_t indent = std::string::npos;
    {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            const std::size_t first = line.find_first_not_of(' ');
            if (first != std::string::npos && first > 0 && first < indent) {
                indent = first;
            }
        }
    }
    if (indent == std::string::npos) {
        return false;
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of(' ') != indent) {
            continue;
        }
        // The tag ends at the first double blank, or with the line. At indent 7, "       -h,
        // --help  Show" yields "-h, --help", whose terms match as "-h" and "--help".
        std::istringstream tag(line.substr(indent, line.find("  ", indent) - indent));
        for (std::string term; tag >> term;) {
            while (!term.empty() && (term.back() == ',' || term.back() == ')')) {
                term.pop_back();
            }
            if (term == word) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace talvora::testing
