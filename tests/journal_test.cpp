// The journal of what every roof did: its lines read back across its rotation, a line cut short
// by a power cut, talvora-host's times, local time from many threads; and the journal beside
// each roof's lock that every program appends to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "journal.h"
#include "journalcommand.h"
#include "testutil.h"
#include "timetext.h"

using namespace std::chrono_literals;
using namespace talvora;
using ::testing::HasSubstr;

TEST(Journal, EachEntryIsOneLineReadBackAcrossItsRotationAndALineCutShortIsSkipped) {
    talvora::testing::TempFolder folder;
    const std::string path = folder.path() + "/journal.jsonl";
    Journal journal(path, 300);
    const auto t0 = std::chrono::system_clock::from_time_t(1798250000);
    std::string problem;
    for (int i = 0; i < 8; ++i) {
        JournalEntry e;
        e.time = t0 + std::chrono::minutes(i);
        e.roof = i % 2;
        e.error = i == 3;
        e.who = i == 2 ? "the guard" : "Alpaca client 127.0.0.1";
        e.text = "entry " + std::to_string(i) + (i == 5 ? " \x1b]0;owned\x07\xff" : "");
        ASSERT_TRUE(journal.write(e, problem)) << problem;
    }
    // A line from before the clock's time began, edited by hand; a power cut in the middle of
    // a line.
    std::ofstream(path, std::ios::app) << R"({"time":"1013-12-26T02:14:07Z","roof":0,"text":"x"})"
                                       << "\n"
                                       << R"({"time":"2026-12-26T02:14:07Z","roof":0,"te)";
    const std::vector<JournalEntry> all = readJournal(path, t0, -1);
    ASSERT_GE(all.size(), 4u);
    EXPECT_LT(all.size(), 8u);  // the oldest went with the rotation
    EXPECT_EQ(all.back().text.substr(0, 7), "entry 7");
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_LT(all[i - 1].time, all[i].time);
    }
    const std::vector<JournalEntry> roof1 = readJournal(path, t0 + 5min, 1);
    ASSERT_EQ(roof1.size(), 2u);
    EXPECT_EQ(roof1[0].text.substr(0, 7), "entry 5");
    EXPECT_EQ(roof1[0].roof, 1);

    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(talvora::host::readSince("8h", now), now - 8h);
    EXPECT_EQ(talvora::host::readSince("90m", now), now - 90min);
    const auto at = talvora::host::readSince("23:59", now);
    ASSERT_TRUE(at);
    EXPECT_LE(*at, now);
    EXPECT_GT(*at, now - 24h);
    for (const char* bad :
         {"", "tonight", "25:00", "2026-13-01", "8x", "-3h", "12:5", "1013-12-26", "9999-01-01"}) {
        EXPECT_FALSE(talvora::host::readSince(bad, now)) << bad;
    }
}

// The server's threads read the journal and word moments at once: local time is asked from
// several threads, each getting the answer one thread alone gets.
TEST(Journal, LocalTimeFromManyThreadsAtOnce) {
    const auto now = std::chrono::system_clock::now();
    const auto night = talvora::lastNightStart(now);
    const std::string words = talvora::localTimeText(now, "%H:%M:%S");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                wrong += talvora::lastNightStart(now) != night;
                wrong += talvora::localTimeText(now, "%H:%M:%S") != words;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
}

namespace {

JournalEntry entryOf(const std::string& text, std::chrono::system_clock::time_point at) {
    JournalEntry e;
    e.time = at;
    e.roof = -1;
    e.text = text;
    e.program = "talvora-host";
    e.address = "127.0.0.9";
    return e;
}

}  // namespace

// Two programs append to one roof's journal at once, 5,000 lines each: every line is whole,
// none is lost, and each says which program wrote it.
TEST(RoofJournal, TwoWritersAtOnceNeverBreakALine) {
    talvora::testing::TempFolder folder;
    ::setenv("TALVORA_LOCK_DIR", folder.path().c_str(), 1);
    const auto now = std::chrono::system_clock::now();
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string problem;
            for (int i = 0; i < 5000; ++i) {
                JournalEntry e = entryOf("writer " + std::to_string(w) + " line " +
                                             std::to_string(i) + std::string(100 + i % 300, 'x'),
                                         now);
                if (!appendRoofJournal("127.0.0.9", e, problem)) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        writers.push_back(child);
    }
    for (const pid_t w : writers) {
        int status = 0;
        ::waitpid(w, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string path = roofJournalPath("127.0.0.9");
    std::ifstream in(path);
    std::size_t lines = 0;
    std::size_t whole = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        whole += journalEntry(line).has_value() ? 1 : 0;
    }
    EXPECT_EQ(lines, 10000u);
    EXPECT_EQ(whole, 10000u);
    ::unsetenv("TALVORA_LOCK_DIR");
}

// A roof's journal is bounded: past its bound it becomes FILE.1 and a new one begins, and the
// page reads only the end of a long one, the latest entries first kept.
TEST(RoofJournal, BoundedAndReadFromItsEnd) {
    talvora::testing::TempFolder folder;
    ::setenv("TALVORA_LOCK_DIR", folder.path().c_str(), 1);
    const auto t0 = std::chrono::system_clock::from_time_t(1798250000);
    std::string problem;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(appendRoofJournal(
            "127.0.0.9", entryOf("entry " + std::to_string(i), t0 + std::chrono::seconds(i)),
            problem, 64 * 1024))
            << problem;
    }
    const std::string path = roofJournalPath("127.0.0.9");
    std::ifstream current(path, std::ios::ate);
    std::ifstream older(path + ".1", std::ios::ate);
    EXPECT_LE(static_cast<std::size_t>(current.tellg()), 64u * 1024);
    EXPECT_GT(static_cast<std::size_t>(older.tellg()), 0u);
    const std::vector<JournalEntry> end = readJournalEnd(path, t0, -1, 50, 4096);
    ASSERT_FALSE(end.empty());
    EXPECT_LE(end.size(), 50u);
    EXPECT_EQ(end.back().text, "entry 2999");
    for (std::size_t i = 1; i < end.size(); ++i) {
        EXPECT_LT(end[i - 1].time, end[i].time);
    }
    // A short file is read whole, with its older file before it.
    const std::vector<JournalEntry> more = readJournalEnd(path, t0, -1, 100000);
    EXPECT_GT(more.size(), end.size());
    EXPECT_EQ(more.back().text, "entry 2999");
    ::unsetenv("TALVORA_LOCK_DIR");
}

// talvora-alpaca writes its own journal and the roof's: what both hold is shown once.
TEST(RoofJournal, AnEntryInBothJournalsIsShownOnce) {
    const auto t0 = std::chrono::system_clock::from_time_t(1798250000);
    JournalEntry own = entryOf("closing the roof.", t0);
    own.roof = 0;
    own.program.clear();
    own.address.clear();
    JournalEntry beside = entryOf("closing the roof.", t0 + 1s);
    beside.roof = 0;
    beside.program = "talvora-alpaca";
    JournalEntry other = entryOf("opening the roof.", t0 + 30s);
    other.roof = 0;
    const std::vector<JournalEntry> merged = mergeJournals({{own}, {beside, other}}, 100);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].program, "talvora-alpaca");
    EXPECT_EQ(merged[1].text, "opening the roof.");
}

// A journal that this account may not read is not "no journal": each says which it is.
TEST(JournalCommand, NotAllowedToReadIsToldFromNoJournal) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file: run as a user";
    }
    const talvora::testing::TempFolder folder;
    const std::string path = folder.path() + "/journal.jsonl";
    std::ofstream(path)
        << journalJson(entryOf("closing the roof.", std::chrono::system_clock::now())).dump()
        << "\n";
    const struct {
        const char* name;
        bool there;
        mode_t mode;  // of the journal, when it is there
        int code;
        const char* said;
    } cases[] = {
        {"readable", true, 0644, 0, "closing the roof."},
        {"not allowed", true, 0000, 1, "not allowed to read the journal "},
        {"none", false, 0, 1, "there is no journal at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.there) {
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        } else {
            std::remove(path.c_str());
        }
        host::JournalQuery q;
        q.path = path;
        q.pathGiven = true;
        q.since = "2d";
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(host::printJournal(q, out, err), c.code) << err.str();
        EXPECT_THAT(out.str() + err.str(), HasSubstr(c.said));
        if (c.there) {
            EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("there is no journal")));
        }
    }
}
