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
#include "manpage.h"
#include "options.h"
#include "testutil.h"

using talvora::testing::render;
using talvora::testing::Rendered;
using talvora::testing::section;
using talvora::testing::tagged;
using ::testing::HasSubstr;

namespace {

// Only the first test walks this list. The tests that compare a page with a program's help name
// their page themselves, so a page added here gets just the render, NAME and SEE ALSO checks.
const char* const kPages[] = {"talvora-host", "talvora-sim", "talvora-install-plugin",
                              "indi_talvora_roof", "talvora-alpaca"};

// The first word of each line indented under one of `headings` in a --help text, in its long
// form ("-h,--help" gives "--help").
std::vector<std::string> listed(const std::string& help, const std::vector<std::string>& headings) {
    std::vector<std::string> words;
    std::istringstream in(help);
    bool under = false;
    for (std::string line; std::getline(in, line);) {
        // An empty or unindented line ends the current block, and opens a new one only if it
        // begins with one of the headings. Entries that follow a blank line are therefore not
        // collected until another heading matches.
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
        // Without a comma rfind gives npos, and npos + 1 wraps to 0, so the whole word is kept. In
        // "-h,--help" the comma is at 2 and the text from 3 on is taken.
        words.push_back(word.substr(word.rfind(',') + 1));
    }
    return words;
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
        // If a heading in the help were reworded, listed() would return nothing and the loop below
        // would pass without checking a word. The minimum count turns that into a failure.
        EXPECT_GE(words.size(), 5u) << part.listedUnder;
        const std::string described = section(page, part.describedIn);
        for (const std::string& word : words) {
            EXPECT_TRUE(tagged(described, word)) << word << " in " << part.describedIn;
        }
    }
    // The newlines on both sides demand the heading on a line of its own, so a mention in running
    // text does not count. The loop variable hides the section() helper here.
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
    // The help's options and faults are collected into one list, so a word may be described in
    // either section of the page.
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
        // A word holding a bar, parenthesis or digit is dropped whole, so "a|b" would go
        // unchecked. The prose words are matched exactly, case included: a new one in kConsoleHelp
        // must be added here, or the page is expected to describe it as a command.
        if (word.find_first_of("|()0123456789") == std::string::npos && word != "commands" &&
            word != "to" && word != "lists" && word != "them" && word != "off" && word != "N" &&
            word != "SHARE" && word != "MS" && word != "the" && word != "roof's" && word != "own" &&
            word != "button") {
            words.push_back(word);
        }
    }
    const std::string consoleSection = section(page, "CONSOLE");
    for (const std::string& word : words) {
        EXPECT_TRUE(tagged(consoleSection, word)) << word;
    }
}
