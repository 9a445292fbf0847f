/*
 * Turns what one look finds into whether to close the roof, call a close off or hold opens back,
 * and into when to look again. look() joins the reasons for unsafe into one text, hands over to
 * lookAside() while the guard is set aside, and otherwise settles an ended close through
 * closeEnded() before it decides. The GuardStep is for the caller to act on now; view_ lasts
 * between looks, and guardSentence() puts it in words. Waits are counted from moments kept at
 * earlier looks, so one object must see its looks in time order.
 */
#include "guardpolicy.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "numbertext.h"
#include "timetext.h"

namespace talvora::guard {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

template <typename Clock>
typename Clock::duration span(double seconds) {
    return duration_cast<typename Clock::duration>(duration<double>(seconds));
}

// The longest pause between two tries of a close that fails.
constexpr std::chrono::steady_clock::duration kLongestPause = std::chrono::minutes(5);

// Rounded up, so that a wait with 0.2 s left reads as 1 s and not as over; a moment already past
// gives 0.
long secondsUntil(SteadyTime at, SteadyTime now) {
    return std::max(0L, static_cast<long>(std::ceil(duration<double>(at - now).count())));
}

}  // namespace

// The order of the cases is their weight: a setting-aside is told before a failed close, and that
// before the plain reason for being unsafe. `now` may be later than the look that filled the view,
// so the times left are worked out here.
std::string guardSentence(const GuardView& v, SteadyTime now) {
    std::string s;
    if (v.asideUntil) {
        s = "set aside by " + v.asideWho + " for " + waitText(secondsUntil(*v.asideUntil, now)) +
            " more: the guard closes nothing and holds nothing";
        if (v.unsafe) {
            s += " (unsafe: " + v.why + ")";
        }
        return s;
    }
    if (!v.failure.empty()) {
        s = "the guard could not close the roof: " + v.failure;
        if (v.closeAt) {
            s += "; it tries again in " + waitText(secondsUntil(*v.closeAt, now));
        }
        return s;
    }
    if (v.unsafe) {
        s = "unsafe: " + v.why;
        if (v.closing) {
            s += "; the guard is closing the roof";
        } else if (v.closeAt) {
            s += "; closing in " + waitText(secondsUntil(*v.closeAt, now));
        } else if (!v.lastClose.empty()) {
            // look() sets closeAt for an unsafe roof that is neither closed nor closing, so here
            // the roof was closed at the last look.
            s += "; closed by the guard at " + v.lastCloseTime;
        } else {
            s += "; the roof is closed";
        }
        return s;
    }
    s = v.lastClose.empty() ? "safe" : "safe; " + v.lastClose;
    if (v.holdUntil && *v.holdUntil > now) {
        s += "; opens are refused for " + waitText(secondsUntil(*v.holdUntil, now)) + " more";
    }
    return s;
}

GuardPolicy::Duration GuardPolicy::delay() const {
    return span<std::chrono::steady_clock>(settings_.unsafeDelaySeconds);
}

GuardPolicy::Duration GuardPolicy::pauseFloor() const {
    return std::max<Duration>(delay(), std::chrono::seconds(10));
}

void GuardPolicy::closeEnded(const GuardFacts& f, bool unsafe, GuardStep& step) {
    const auto note = [&](bool error, std::string text) {
        step.notes.push_back({error, std::move(text)});
    };
    view_.closing = false;
    switch (f.fate) {
        case CloseFate::Closed:
            tries_ = 0;
            view_.failure.clear();
            view_.lastCloseTime = localTimeText(f.wallNow, "%H:%M");
            view_.lastClose =
                "closed by the guard at " + view_.lastCloseTime + " for " + closingFor_;
            note(false, view_.lastClose + ".");
            break;
        case CloseFate::Stopped:
            // A person's stop wins: the guard waits before it asks again.
            tries_ = 0;
            retryAt_ = f.now + pauseFloor();
            note(true, "the guard's close was stopped before the roof was closed; " +
                           std::string(unsafe ? "while it is unsafe the guard tries again in " +
                                                    waitText(secondsUntil(*retryAt_, f.now)) + "."
                                              : "it is safe again, so the guard leaves it."));
            break;
        default: {
            // Again after a pause that grows with each failure, up to 5 min.
            ++tries_;
            // With the default delay of 60 s the pauses are 60, 120 and 240 s; the fourth doubles
            // to 480 and is cut to 300. Doubling stops once the limit is reached, so a long row of
            // failures cannot overflow the duration.
            Duration pause = pauseFloor();
            for (int i = 1; i < tries_ && pause < kLongestPause; ++i) {
                pause *= 2;
            }
            pause = std::min<Duration>(pause, kLongestPause);
            retryAt_ = f.now + pause;
            view_.failure = f.fateWhy;
            const std::string again = waitText(secondsUntil(*retryAt_, f.now));
            // The first failure of a row and a new reason are written at once; the same reason
            // again only when 5 min have passed since the last such line, so a night of failing
            // tries does not flood the notes.
            if (tries_ == 1 || f.fateWhy != lastFailure_) {
                failureSaidAt_ = f.now;
                note(true, "the guard could not close the roof: " + f.fateWhy +
                               ". It tries again in " + again + " while it is unsafe.");
            } else if (f.now - failureSaidAt_ >= kLongestPause) {
                failureSaidAt_ = f.now;
                note(true, "the guard still cannot close the roof (" + std::to_string(tries_) +
                               " tries): " + f.fateWhy + ". It tries again in " + again + ".");
            }
            lastFailure_ = f.fateWhy;
            break;
        }
    }
}

// Needs unsafeSince_ to be set when `unsafe` is true; look() sees to that just before the call.
// wasUnsafe_ is the state at the last look, saidUnsafe_ the one last written, and they differ
// while a change waits for the window to pass.
void GuardPolicy::sayChange(const GuardFacts& f, bool unsafe, const std::string& why,
                            GuardStep& step) {
    const Duration window = pauseFloor();
    if (unsafe != wasUnsafe_) {
        lastFolded_ = changeSaidAt_ && f.now - *changeSaidAt_ < window;
        folded_ += lastFolded_ ? 1 : 0;
    }
    wasUnsafe_ = unsafe;
    if (unsafe == saidUnsafe_ || (changeSaidAt_ && f.now - *changeSaidAt_ < window)) {
        return;
    }
    std::string text;
    if (unsafe) {
        text = "unsafe: " + why +
               (f.closed ? "; the roof is closed"
                         : "; the guard closes the roof in " +
                               waitText(secondsUntil(*unsafeSince_ + delay(), f.now)) +
                               " unless it is safe again first");
    } else {
        text = std::string("safe again") +
               (f.closed || view_.closing ? "" : "; the guard moved nothing");
    }
    // The change written now is no fold, though it was counted when it came within the window.
    const int folded = lastFolded_ ? folded_ - 1 : folded_;
    // Say unsafe is written at 0 s with a window of 60 s, then comes safe at 10, unsafe at 20 and
    // safe at 30: folded_ is 3, and the line written at 60 speaks of 2, the changes at 10 and 20.
    if (folded > 0) {
        text += " (" + std::to_string(folded) +
                " changes since the last line are folded into this one)";
    }
    step.notes.push_back({unsafe && !f.closed, text + "."});
    saidUnsafe_ = unsafe;
    changeSaidAt_ = f.now;
    folded_ = 0;
}

// Stands in for the rest of look() while the setting-aside lasts. The view still tells whether it
// is unsafe and why, but changes get no note, as saidUnsafe_ is moved along with them.
GuardStep GuardPolicy::lookAside(const GuardFacts& f, bool unsafe, const std::string& why) {
    GuardStep step;
    if (!aside_) {
        aside_ = true;
        step.notes.push_back(
            {false, "the guard is set aside by " + f.asideWho + " for " + waitText(f.asideSeconds) +
                        ": it closes nothing and holds nothing until then, or until "
                        "talvora-host guard on."});
    }
    // A close that waits for the mount is called off; one under way goes on to its limit.
    if (view_.closing && f.waitingForMount) {
        step.callOff = true;
        view_.closing = false;
    }
    if (view_.closing && f.fate != CloseFate::Underway && f.fate != CloseFate::None) {
        view_.closing = false;
    }
    // When it ends, the guard counts afresh from what it sees then.
    unsafeSince_.reset();
    blindSince_.reset();
    retryAt_.reset();
    tries_ = 0;
    // Disarmed, so that an unsafe spell from before or during the setting-aside holds no opens
    // back after it.
    holdArmed_ = false;
    view_.holdUntil.reset();
    view_.holdReason.clear();
    view_.closeAt.reset();
    view_.failure.clear();
    view_.unsafe = unsafe;
    view_.why = why;
    view_.asideUntil = f.now + std::chrono::seconds(f.asideSeconds);
    view_.asideWho = f.asideWho;
    saidUnsafe_ = unsafe;
    wasUnsafe_ = unsafe;
    step.nextLook = std::min(f.now + std::chrono::seconds(60), *view_.asideUntil);
    return step;
}

GuardStep GuardPolicy::look(const GuardFacts& f) {
    GuardStep step;
    const auto note = [&](bool error, std::string text) {
        step.notes.push_back({error, std::move(text)});
    };
    // The clients' silence counts only while the roof is open: a closed roof needs nobody.
    const auto silence = span<std::chrono::steady_clock>(settings_.clientSilenceMinutes * 60);
    const bool silent = settings_.clientSilenceMinutes > 0 && f.linked && !f.closed &&
                        f.now - f.lastClientRequest >= silence;
    std::string why;
    const auto add = [&](const std::string& part) {
        if (!part.empty()) {
            why += (why.empty() ? "" : "; ") + part;
        }
    };
    add(f.skyUnsafe);
    add(f.skyBlind);
    if (silent) {
        add("no Alpaca client has asked this roof anything for " +
            formatPlain(settings_.clientSilenceMinutes) + " min while the roof is open");
    }
    const bool unsafe = !why.empty();

    if (f.asideSeconds > 0) {
        return lookAside(f, unsafe, why);
    }
    if (aside_) {
        aside_ = false;
        view_.asideUntil.reset();
        // What it sees now is said afresh.
        saidUnsafe_ = false;
        wasUnsafe_ = false;
        // With no last change to measure from, no window applies: an unsafe state is written in
        // this same look, while a safe one equals saidUnsafe_ and gets no line.
        changeSaidAt_.reset();
        note(false, "the guard watches again: its setting-aside has ended.");
    }

    // Done first because the decision further down reads what it leaves: closing is false again,
    // and retryAt_ keeps a failed close from being begun anew in the same look.
    if (view_.closing && f.fate != CloseFate::Underway && f.fate != CloseFate::None) {
        closeEnded(f, unsafe, step);
    }
    // Safe again before the mount parked: nothing has moved, and nothing needs to.
    // The worker says that it was called off.
    if (!unsafe && view_.closing && f.waitingForMount) {
        step.callOff = true;
        view_.closing = false;
    }

    // The delay runs from the first unsafe look, and a change of reason does not start it again.
    // One safe look ends the spell, and the next one waits the full delay.
    if (unsafe && !unsafeSince_) {
        unsafeSince_ = f.now;
    } else if (!unsafe && unsafeSince_) {
        unsafeSince_.reset();
        retryAt_.reset();
        tries_ = 0;
    }
    sayChange(f, unsafe, why, step);
    if (!unsafe && !view_.closing) {
        view_.failure.clear();  // a failure stands while it is unsafe, or a close may still fail
    }

    // Held back while the sky is unsafe, or the guard has not seen it for the delay; then for
    // the hold from the moment that ended.
    if (f.skyBlind.empty()) {
        blindSince_.reset();
    } else if (!blindSince_) {
        blindSince_ = f.now;
    }
    // An unsafe sky holds opens at once, blindness only when it lasts: blind since 0 s with a
    // delay of 60, a look at 59 does not hold and one at 60 does. The clients' silence alone holds
    // nothing back.
    const bool holds = !f.skyUnsafe.empty() || (blindSince_ && f.now - *blindSince_ >= delay());
    const SteadyTime heldUntil =
        f.now + span<std::chrono::steady_clock>(settings_.reopenHoldMinutes * 60);
    if (holds) {
        holdArmed_ = true;
        view_.holdUntil = heldUntil;
        view_.holdReason = !view_.lastClose.empty() ? "the roof was " + view_.lastClose
                           : !f.skyUnsafe.empty()
                               ? "the guard found the sky unsafe (" + f.skyUnsafe + ")"
                               : "the guard could not see the sky (" + f.skyBlind + ")";
    } else {
        // The first look that no longer holds sets the end one last time and later ones leave it:
        // with 30 min and that look at 03:00, opens are held until 03:30.
        if (holdArmed_) {
            holdArmed_ = false;
            view_.holdUntil = heldUntil;
        }
        if (view_.holdUntil && *view_.holdUntil <= f.now) {
            view_.holdUntil.reset();
            view_.holdReason.clear();
        }
    }
    view_.unsafe = unsafe;
    view_.why = why;
    view_.closeAt.reset();
    if (unsafe && !f.closed && !view_.closing) {
        // Both waits must be over: unsafe since 100 s with a delay of 60 and a retry at 220 gives
        // 220, not 160.
        SteadyTime at = *unsafeSince_ + delay();
        if (retryAt_) {
            at = std::max(at, *retryAt_);
        }
        if (f.now >= at) {
            step.close = true;
            // Set with the request and not when the roof moves, so that the next look does not ask
            // a second time while the fate still says None.
            view_.closing = true;
            closingFor_ = why;
            retryAt_.reset();
            if (tries_ == 0) {
                note(false, "the guard closes the roof: " + why + ".");
            }
        } else {
            view_.closeAt = at;
        }
    }

    // The next moment something changes by the clock alone.
    SteadyTime next = f.now + std::chrono::seconds(60);
    if (view_.closeAt) {
        next = std::min(next, *view_.closeAt);
    }
    if (settings_.clientSilenceMinutes > 0 && !silent) {
        next = std::min(next, std::max(f.now, f.lastClientRequest + silence));
    }
    // While the hold is being renewed its end moves with each look, so it is no moment to wake
    // for.
    if (view_.holdUntil && !holds) {
        next = std::min(next, std::max(f.now, *view_.holdUntil));
    }
    if (blindSince_ && !holds) {
        next = std::min(next, *blindSince_ + delay());
    }
    // A change is still unwritten: look again when the window ends, so that it is said then.
    if (unsafe != saidUnsafe_ && changeSaidAt_) {
        next = std::min(next, std::max(f.now, *changeSaidAt_ + pauseFloor()));
    }
    step.nextLook = next;
    return step;
}

}  // namespace talvora::guard
