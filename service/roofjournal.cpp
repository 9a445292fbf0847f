// What the worker says goes into the roof's journal beside its lock too, which every program
// that moves the roof shares: each line whole, with the program and who asked.

#include "journal.h"
#include "roofworker.h"

namespace talvora::service {

void RoofWorker::journalMessage(const Message& m, std::chrono::system_clock::time_point now) {
    if (m.level == Message::Level::Debug || applied_.address.empty()) {
        return;
    }
    JournalEntry e;
    e.time = now;
    e.roof = -1;
    e.error = m.level == Message::Level::Error;
    e.who = m.who;
    e.text = m.text;
    e.program = name_;
    e.address = applied_.address;
    std::string problem;
    // The lock's paths found once for each address: the controller's name is resolved then,
    // not at each line, on the thread that sends every pulse.
    if (journalFor_ != applied_.address || !journalPathsKnown_) {
        journalFor_ = applied_.address;
        journalPathsKnown_ = lockPaths(journalFor_, journalPaths_, problem);
    }
    const bool written = journalPathsKnown_ && appendRoofJournal(journalPaths_, e, problem);
    if (!written && problem != journalProblem_) {
        // Said once, to the front-end's log only: the journal is what failed.
        Message failed;
        failed.level = Message::Level::Error;
        failed.text = "the roof's journal cannot be written: " + problem;
        queue_.post(std::move(failed));
    }
    journalProblem_ = written ? "" : problem;
}

}  // namespace talvora::service
