#include "roofworker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "roofsentences.h"

namespace talvora::service {

using motion::Direction;
using motion::Event;

namespace {

// How many decisions are kept for front-ends to read.
constexpr std::size_t kDecisionsKept = 256;
// The longest time between two readings of a moving roof.
constexpr std::chrono::milliseconds kTravelPoll{500};

bool failed(Event e) {
    return !motion::succeeded(e) && e != Event::Aborted && e != Event::None &&
           e != Event::NothingToAbort && e != Event::Started && e != Event::WrongDirection;
}

bool sameLimits(const motion::LimitReading& a, const motion::LimitReading& b) {
    return a.ok == b.ok && a.open == b.open && a.closed == b.closed && a.cancelled == b.cancelled;
}

bool sameSnapshot(const RoofSnapshot& a, const RoofSnapshot& b) {
    return a.linked == b.linked && a.linkAttempts == b.linkAttempts && a.firmware == b.firmware &&
           sameLimits(a.limits, b.limits) && a.interlocks[0] == b.interlocks[0] &&
           a.interlocks[1] == b.interlocks[1] && a.moving == b.moving &&
           a.direction == b.direction && a.finished == b.finished && a.lastFailed == b.lastFailed &&
           a.handled == b.handled && a.lastMessage == b.lastMessage && a.lastError == b.lastError &&
           a.movingSince == b.movingSince;
}

const char* going(Direction d) {
    return d == Direction::Open ? "opening" : "closing";
}

}  // namespace

RoofWorker::RoofWorker(std::string name, std::unique_ptr<RoofLink> link)
    : name_(std::move(name)),
      link_(link != nullptr ? std::move(link) : std::make_unique<ControllerLink>()) {
    int changed[2] = {-1, -1};
    if (::pipe2(changed, O_CLOEXEC | O_NONBLOCK) == 0) {
        changedRead_ = Descriptor(changed[0]);
        changedWrite_ = Descriptor(changed[1]);
    }
    // An abort waits for no more than the exchange in flight: the readings it would wait for
    // are not made.
    link_->setInterruption([this] { return abortPending(); });
    // A stop asked through the lock ('talvora-host abort', another server's Stop) wakes the
    // thread at once; the lock's own thread has answered its client.
    lock_.onAbort([this] {
        { std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    });
    link_->setExchangeObserver([this](std::string_view command, std::string_view reply,
                                      ResultCode result, std::chrono::milliseconds took) {
        if (!debug_) {
            return;
        }
        std::string text = "exchange: " + std::string(command) + " -> ";
        text += result == rc::kOk ? "'" + showable(reply) + "#'"
                                  : "no reply (error " + std::to_string(result) + ")";
        say(Message::Level::Debug, text + " in " + std::to_string(took.count()) + " ms");
    });
    thread_ = std::thread([this] { run(); });
}

RoofWorker::~RoofWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void RoofWorker::configure(const RoofSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = settings;
        settingsChanged_ = true;
    }
    wake_.notify_all();
}

unsigned RoofWorker::request(Request request) {
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        number = nextNumber_++;
        queue_.push_back({request, number});
        if (request == Request::Abort) {
            ++abortsQueued_;
        }
    }
    wake_.notify_all();
    return number;
}

RoofSnapshot RoofWorker::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

std::vector<Message> RoofWorker::takeMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> taken;
    taken.swap(messages_);
    return taken;
}

bool RoofWorker::takeChanged() {
    bool was = false;
    char drained[64];
    while (::read(changedRead_.get(), drained, sizeof drained) > 0) {
        was = true;
    }
    return was;
}

void RoofWorker::signalChanged() {
    // A full pipe is already readable: the byte that did not fit is not missed.
    const char byte = 1;
    (void)!::write(changedWrite_.get(), &byte, 1);
}

void RoofWorker::say(Message::Level level, std::string text) {
    Message m;
    m.level = level;
    m.text = std::move(text);
    post(std::move(m));
}

void RoofWorker::sayAbout(Message::Level level, std::string text, const motion::Report& report) {
    Message m;
    m.level = level;
    m.text = std::move(text);
    m.about = true;
    m.report = report;
    post(std::move(m));
}

void RoofWorker::post(Message m) {
    // Only this thread says anything, and only it writes local_.
    if (m.level != Message::Level::Debug) {
        local_.lastMessage = m.text;
    }
    if (m.level == Message::Level::Error) {
        local_.lastError = m.text;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(m));
    }
    signalChanged();
}

void RoofWorker::publish() {
    bool decided = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [number, d] : undecided_) {
            decisions_[number] = std::move(d);
            decided = true;
        }
        undecided_.clear();
        while (decisions_.size() > kDecisionsKept) {
            decisions_.erase(decisions_.begin());
        }
        if (sameSnapshot(snapshot_, local_) && !decided) {
            return;
        }
        snapshot_ = local_;
    }
    if (decided) {
        decided_.notify_all();
    }
    signalChanged();
}

void RoofWorker::decide(unsigned number, Decision decision) {
    undecided_.emplace_back(number, std::move(decision));
}

Decision RoofWorker::decision(unsigned number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = decisions_.find(number);
    return found != decisions_.end() ? found->second : Decision{};
}

Decision RoofWorker::awaitDecision(unsigned number, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto known = [&] { return decisions_.count(number) > 0; };
    if (!decided_.wait_for(lock, bound, known)) {
        const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                         [&](const Queued& q) { return q.number == number; });
        if (queued != queue_.end()) {
            if (queued->request == Request::Abort) {
                --abortsQueued_;
            }
            queue_.erase(queued);
            Decision withdrawn;
            withdrawn.reason = Decision::Reason::Withdrawn;
            return withdrawn;
        }
        return {};
    }
    return decisions_[number];
}

void RoofWorker::run() {
    nextRead_ = std::chrono::steady_clock::now();
    for (;;) {
        bool changed = false;
        std::optional<Queued> next;
        RoofSettings settings;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_until(lock, nextRead_, [&] {
                return stop_ || !queue_.empty() || settingsChanged_ || lock_.abortWaiting();
            });
            if (stop_) {
                return;
            }
            if (settingsChanged_) {
                settings = settings_;
                settingsChanged_ = false;
                changed = true;
            }
            if (!queue_.empty()) {
                next = queue_.front();
                queue_.pop_front();
                if (next->request == Request::Abort) {
                    // One stop is enough: later aborts in the queue are the same wish.
                    queue_.erase(
                        std::remove_if(queue_.begin(), queue_.end(),
                                       [](const Queued& q) { return q.request == Request::Abort; }),
                        queue_.end());
                    abortsQueued_ = 0;
                }
            }
        }
        if (changed) {
            applied_ = settings;
            markInterlocksUnread(local_);
            link_->configure(settings);
            supervisor_.setLimits(motion::MovementSupervisor::Limits::withTravelTimeout(
                settings.travelTimeoutSeconds));
        }
        if (lock_.held() && lock_.abortRequested() && supervisor_.moving()) {
            say(Message::Level::Info, "stop asked for through the movement lock.");
            record(supervisor_.abort());
        }
        if (next) {
            handle(*next);
            // The decision is news before the next reading, which may take a while.
            publish();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextRead_ && !abortPending()) {
            if (local_.linked) {
                if (supervisor_.moving()) {
                    record(supervisor_.poll());
                } else {
                    readIdle();
                }
            }
            // A moving roof is watched closely whatever the front-end's period: the interlocks
            // in travel and the time-out are checked at each reading.
            nextRead_ =
                std::chrono::steady_clock::now() +
                (supervisor_.moving() ? std::min(applied_.poll, kTravelPoll) : applied_.poll);
        }
        publish();
    }
}

void RoofWorker::markInterlocksUnread(RoofSnapshot& s) const {
    s.interlocks[0] = applied_.checkSafe ? InterlockReading::NotYetRead : InterlockReading::Off;
    s.interlocks[1] =
        applied_.checkMountParked ? InterlockReading::NotYetRead : InterlockReading::Off;
}

void RoofWorker::endRequest(unsigned number, bool failedRequest) {
    // A movement may end after a later request was refused: the latest request's word counts.
    if (number >= local_.finished) {
        local_.finished = number;
        local_.lastFailed = failedRequest;
    }
}

void RoofWorker::handle(const Queued& queued) {
    local_.handled = queued.number;
    Decision d;
    d.request = queued.request;
    switch (queued.request) {
        case Request::Link: {
            const std::string& address = applied_.address;
            std::string firmware;
            std::string problem;
            const ResultCode r = link_->link(address, firmware, problem);
            local_.linkAttempts++;
            local_.linked = r == rc::kOk;
            // What the controller says is shown, never obeyed: by a terminal, JSON or a page.
            local_.firmware = local_.linked ? showable(firmware) : "";
            // The link is news at once; the first reading follows.
            publish();
            if (local_.linked) {
                say(Message::Level::Info, "linked to the controller at " + address +
                                              ":10000, firmware " + local_.firmware + ".");
                // The interlocks are read before the link counts as made: a movement asked
                // for next is decided on what they say.
                if (applied_.readOnLink) {
                    readIdle();
                    if (local_.limits.between()) {
                        // Found so, after a restart say, it may still be on its way.
                        say(Message::Level::Info,
                            "the roof reads between its limits; it may be moving.");
                    }
                }
                nextRead_ = std::chrono::steady_clock::now() + applied_.poll;
                d.outcome = Decision::Outcome::Done;
            } else {
                d.outcome = Decision::Outcome::Refused;
                d.reason = Decision::Reason::LinkFailed;
                d.detail = problem;
                say(Message::Level::Error, d.detail);
            }
            break;
        }
        case Request::Unlink: {
            // Nothing is sent: a roof on its way is left to its drive, which stops it at the
            // limit. The request it answered ends here, and so does everything on record.
            if (supervisor_.moving()) {
                endRequest(movement_, true);
            }
            link_->unlink();
            supervisor_.forget();
            lock_.release();
            RoofSnapshot kept;
            kept.linkAttempts = local_.linkAttempts;
            kept.finished = local_.finished;
            kept.lastFailed = local_.lastFailed;
            kept.handled = local_.handled;
            kept.lastMessage = local_.lastMessage;
            kept.lastError = local_.lastError;
            // Unread until the next link reads them.
            markInterlocksUnread(kept);
            local_ = kept;
            d.outcome = Decision::Outcome::Done;
            break;
        }
        case Request::Open:
        case Request::Close:
            d.direction = queued.request == Request::Open ? Direction::Open : Direction::Close;
            if (!local_.linked) {
                d.outcome = Decision::Outcome::Refused;
                d.reason = Decision::Reason::NotLinked;
                endRequest(queued.number, true);
                break;
            }
            startMovement(queued.number, d);
            break;
        case Request::Abort:
            abortRequest(queued.number);
            return;
    }
    decide(queued.number, std::move(d));
}

void RoofWorker::abortRequest(unsigned number) {
    Decision d;
    d.request = Request::Abort;
    if (supervisor_.moving()) {
        record(supervisor_.abort());
        d.outcome = Decision::Outcome::Done;
        decide(number, std::move(d));
        return;
    }
    // Not ours: another program may be moving the roof, and may be asked to stop, link or no
    // link.
    if (!applied_.address.empty()) {
        LockHolder holder;
        std::string problem;
        if (MovementLock::requestAbort(applied_.address, holder, problem)) {
            d.outcome = Decision::Outcome::Done;
            d.detail = holder.describe();
            say(Message::Level::Info, decisionSentence(d));
            decide(number, std::move(d));
            return;
        }
        if (holder.held) {
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::LockProblem;
            d.detail = problem;
            say(Message::Level::Error, problem);
            decide(number, std::move(d));
            return;
        }
    }
    if (!local_.linked) {
        d.outcome = Decision::Outcome::Refused;
        d.reason = Decision::Reason::NotLinked;
    } else if (local_.limits.atLimit()) {
        d.outcome = Decision::Outcome::Nothing;
    } else {
        // Between its limits with no movement of ours: it may be moving (its own button,
        // another program before this one started), or stand. Nothing can tell, and a pulse
        // would start one that stands.
        d.outcome = Decision::Outcome::Refused;
        d.reason = Decision::Reason::MayBeMoving;
    }
    say(d.refused() ? Message::Level::Error : Message::Level::Info, decisionSentence(d));
    decide(number, std::move(d));
}

void RoofWorker::startMovement(unsigned number, Decision& d) {
    const Direction direction = d.direction;
    if (supervisor_.moving()) {
        if (supervisor_.report().direction != direction) {
            // A pulse now would only stop the roof on a single-button drive.
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::MovingOtherWay;
            d.direction = supervisor_.report().direction;
            say(Message::Level::Error, decisionSentence(d));
            endRequest(number, true);
        } else {
            // The same way again: this request ends with the movement under way.
            d.outcome = Decision::Outcome::Done;
            movement_ = number;
        }
        return;
    }
    LockHolder holder;
    std::string problem;
    if (!lock_.acquire(applied_.address, name_, holder, problem)) {
        d.outcome = Decision::Outcome::Refused;
        d.reason = problem.empty() ? Decision::Reason::LockHeld : Decision::Reason::LockProblem;
        d.detail = problem.empty() ? holder.describe() : problem;
        say(Message::Level::Error, decisionSentence(d));
        endRequest(number, true);
        return;
    }
    movement_ = number;
    local_.movingSince = std::chrono::steady_clock::now();
    const motion::Report report = supervisor_.request(direction);
    switch (report.event) {
        case Event::Started:
            d.outcome = Decision::Outcome::Done;
            // Watched closely from the pulse on, whatever the period for a standing roof.
            nextRead_ = std::min(nextRead_, std::chrono::steady_clock::now() + kTravelPoll);
            sayAbout(
                Message::Level::Info,
                std::string(going(direction)) + " the roof" +
                    (report.unconfirmed ? " (the pulse got no reply; following it all the same)"
                                        : "") +
                    ".",
                report);
            break;
        case Event::AlreadyThere:
            d.outcome = Decision::Outcome::Nothing;
            break;
        case Event::Refused: {
            d.outcome = Decision::Outcome::Refused;
            const motion::RefusalCause cause = link_->whyRefused();
            d.reason = cause.kind == motion::RefusalCause::Kind::Interlock
                           ? Decision::Reason::Interlock
                       : cause.kind == motion::RefusalCause::Kind::Reading
                           ? Decision::Reason::ReadingFailed
                           : Decision::Reason::ControllerRefused;
            d.interlock = cause.interlock;
            d.answered = cause.answered;
            if (cause.kind == motion::RefusalCause::Kind::Interlock) {
                local_.interlocks[static_cast<int>(cause.interlock)] =
                    cause.answered ? InterlockReading::Refuses : InterlockReading::Failed;
            }
            say(Message::Level::Error, decisionSentence(d));
            break;
        }
        case Event::ReadingFailed:
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::ReadingFailed;
            break;
        case Event::BothLimits:
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::BothLimits;
            break;
        case Event::Cancelled:
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::StopFirst;
            say(Message::Level::Info, decisionSentence(d));
            break;
        default:
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::ControllerRefused;
            break;
    }
    record(report);
}

void RoofWorker::record(const motion::Report& report) {
    if (!report.last.cancelled) {
        local_.limits = report.last;
    }
    for (int i = 0; i < 2; ++i) {
        if (report.interlocks.readings[i] != InterlockReading::Off) {
            local_.interlocks[i] = report.interlocks.readings[i];
        }
    }
    local_.moving = report.moving;
    local_.direction = report.direction;
    if (report.event == Event::None || report.event == Event::Started) {
        return;
    }
    std::string text = motion::movementSentence(report, applied_.travelTimeoutSeconds);
    if (report.event == Event::Aborted) {
        text = report.stopSent ? "roof stopped part-way: a stop pulse was sent."
                               : "abort: no stop pulse was needed, since the roof reads at a "
                                 "limit.";
    }
    if (!text.empty()) {
        sayAbout(failed(report.event) ? Message::Level::Error : Message::Level::Info, text, report);
    }
    if (!report.moving) {
        lock_.release();
        endRequest(movement_, failed(report.event));
    }
}

void RoofWorker::readIdle() {
    const motion::LimitReading limits = link_->drive().readLimits();
    if (limits.cancelled) {
        return;
    }
    local_.limits = limits;
    {
        // Shutting down waits for no more than the exchange under way.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            return;
        }
    }
    const motion::InterlockCheck check = link_->drive().checkInterlocks();
    if (check.cancelled) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        local_.interlocks[i] = check.readings[i];
    }
}

}  // namespace talvora::service
