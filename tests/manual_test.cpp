// The manual pages: each renders without a warning, and the pages of the tools name every
// command, option, setting and console command that the programs themselves list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "commandline.h"
#include "console.h"
#include "options.h"
#include "testutil.h"

using talvora::testing::Outcome;
using talvora::testing::runProgram;
using talvora::testing::TempFolder;
using ::testing::HasSubstr;

namespace {

const char* const kPages[] = {"talvora-host", "talvora-sim", "talvora-install-plugin",
                              "indi_talvora_roof", "talvora-alpaca"};

// The page as man shows it, plain, on lines wide enough that no word is broken; and man's
// warnings about its source.
struct Rendered {
    std::string text;
    std::string warnings;
};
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

// The first word of each line indented under one of `headings` in a --help text, in its long
// form ("-h,--help" gives "--help").
std::vector<std::string> listed(const std::string& help, const std::vector<std::string>& headings) {
    std::vector<std::string> words;
    std::istringstream in(help);
    bool under = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != ' ') {
            under = false;
            for (const std::string& h : headings) {
                under = under || line.rfind(h, 0) == 0;
            }
            continue;
        }
        if (!under) {
            continue;
        }
        std::istringstream first(line);
        std::string word;
        first >> word;
        words.push_back(word.substr(word.rfind(',') + 1));
    }
    return words;
}

// The text of the section under `heading` of a rendered page, up to the next heading.
std::string section(const std::string& page, const std::string& heading) {
    const std::string mark = "\n" + heading + "\n";
    const auto from = page.find(mark);
    if (from == std::string::npos) {
        return "";
    }
    const std::size_t start = from + mark.size();
    // Headings stand at the start of a line, in capitals; everything under them is indented.
    for (auto at = page.find('\n', start); at != std::string::npos; at = page.find('\n', at + 1)) {
        if (at + 1 < page.size() && std::isupper(static_cast<unsigned char>(page[at + 1]))) {
            return page.substr(start, at - start);
        }
    }
    return page.substr(start);
}

// `word` among the tags of the section `text`: the terms its paragraphs describe, which man
// sets at the first indent ("       goto AZIMUTH", "       -h, --help", "       press  the ...").
bool tagged(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("       ", 0) != 0 || line.size() < 8 || line[7] == ' ') {
            continue;
        }
        std::istringstream tag(line.substr(7, line.find("  ", 7) - 7));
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

}  // namespace

TEST(Manual, EveryPageRendersWithoutAWarning) {
    for (const char* page : kPages) {
        const Rendered r = render(page);
        EXPECT_THAT(r.text, HasSubstr("NAME")) << page;
        EXPECT_THAT(r.text, HasSubstr("SEE ALSO")) << page;
        EXPECT_EQ(r.warnings, "") << page;
    }
}

TEST(Manual, TalvoraHostNamesEveryCommandOptionAndSetting) {
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(talvora::host::runCommandLine({"--help"}, out, err, {}), 0);
    const std::string page = render("talvora-host").text;
    const struct {
        const char* listedUnder;
        const char* describedIn;
    } parts[] = {{"Options:", "OPTIONS"}, {"Subcommands:", "COMMANDS"}, {"SETTINGS", "SETTINGS"}};
    for (const auto& part : parts) {
        const std::vector<std::string> words = listed(out.str(), {part.listedUnder});
        EXPECT_GE(words.size(), 5u) << part.listedUnder;
        const std::string described = section(page, part.describedIn);
        for (const std::string& word : words) {
            EXPECT_TRUE(tagged(described, word)) << word << " in " << part.describedIn;
        }
    }
    for (const char* section : {"JSON", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"}) {
        EXPECT_THAT(page, HasSubstr("\n" + std::string(section) + "\n")) << section;
    }
}

TEST(Manual, TalvoraSimNamesEveryOptionFaultAndConsoleCommand) {
    std::ostringstream out;
    std::ostringstream err;
    talvora::sim::SimulatorOptions parsed;
    ASSERT_EQ(talvora::sim::parseSimulatorOptions({"--help"}, parsed, out, err), 0);
    const std::string page = render("talvora-sim").text;
    const std::string described = section(page, "OPTIONS") + section(page, "FAULTS");
    const std::vector<std::string> options = listed(out.str(), {"Options:", "Faults:"});
    ASSERT_GE(options.size(), 15u) << out.str();
    for (const std::string& option : options) {
        EXPECT_TRUE(tagged(described, option)) << option;
    }
    std::vector<std::string> words;
    // The console's commands: each word of its help that is not punctuation or a value.
    std::istringstream console(talvora::sim::kConsoleHelp);
    for (std::string word; console >> word;) {
        while (!word.empty() && (word.back() == ',' || word.back() == ':')) {
            word.pop_back();
        }
        if (word.find_first_of("|()0123456789") == std::string::npos && word != "commands" &&
            word != "to" && word != "lists" && word != "them" && word != "off" && word != "N" &&
            word != "SHARE" && word != "MS" && word != "the" && word != "roof's" &&
            word != "own" && word != "button") {
            words.push_back(word);
        }
    }
    const std::string consoleSection = section(page, "CONSOLE");
    for (const std::string& word : words) {
        EXPECT_TRUE(tagged(consoleSection, word)) << word;
    }
}
