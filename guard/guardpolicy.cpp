/*
 * Decides, one look at a time, whether the guard closes the roof. look() joins the sky's reason
 * with the clients' silence, settles how the last close ended, follows when it became unsafe,
 * moves the reopen hold, and then asks for a close or sets a countdown. What it remembers sits in
 * `view_` and a few private fields, so the caller must report the fate of each close it was asked
 * for: until then `closing` stays set and no other close is asked for. guardSentence() puts the
 * view into words.
 */
#include "guardpolicy.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "timetext.h"

namespace talvora::guard {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

// Goes through a double, so settings may be fractions: a hold of 0.5 minutes becomes 30 s. The
// cast cuts off what is finer than the clock's tick.
template <typename Clock>
typename Clock::duration span(double seconds) {
    return duration_cast<typename Clock::duration>(duration<double>(seconds));
}

// Rounded up, so that a countdown with 0.2 s left says 1 and not 0; a moment already past gives 0.
long secondsUntil(SteadyTime at, SteadyTime now) {
    return std::max(0L, static_cast<long>(std::ceil(duration<double>(at - now).count())));
}

}  // namespace

// A failure is told before anything else, even before the reason for being unsafe. When unsafe, a
// close under way goes before a countdown, and a countdown before the last close.
std::string guardSentence(const GuardView& v, SteadyTime now, WallTime wallNow) {
    std::string s;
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
            s += "; closed by the guard at " + v.lastCloseTime;
        } else {
            s += "; the roof is closed";
        }
        return s;
    }
    s = v.lastClose.empty() ? "safe" : "safe; " + v.lastClose;
    if (v.holdUntil && *v.holdUntil > wallNow) {
        const long left =
            static_cast<long>(std::ceil(duration<double>(*v.holdUntil - wallNow).count()));
        s += "; opens are refused for " + waitText(left) + " more";
    }
    return s;
}

std::chrono::steady_clock::duration GuardPolicy::delay() const {
    return span<std::chrono::steady_clock>(settings_.unsafeDelaySeconds);
}

GuardStep GuardPolicy::look(const GuardFacts& f) {
    GuardStep step;
    const auto note = [&](bool error, std::string text) {
        step.notes.push_back({error, std::move(text)});
    };
    // The clients' silence counts only while the roof is open: a closed roof needs nobody.
    const auto silence = span<std::chrono::steady_clock>(settings_.clientSilenceMinutes * 60);
    // Silence needs a linked roof that is not closed, so an unlinked one does not count as left
    // alone. A setting of 0 turns it off.
    const bool silent = settings_.clientSilenceMinutes > 0 && f.linked && !f.closed &&
                        f.now - f.lastClientRequest >= silence;
    std::string why = f.skyUnsafe;
    if (silent) {
        const long quietFor =
            static_cast<long>(duration<double>(f.now - f.lastClientRequest).count());
        // Whole minutes, cut off: 1259 s of quiet is told as 20 min.
        const std::string quiet = "no Alpaca client has asked anything for " +
                                  std::to_string(quietFor / 60) + " min while the roof is open";
        why = why.empty() ? quiet : why + "; " + quiet;
    }
    const bool unsafe = !why.empty();

    // How the guard's own close went.
    if (view_.closing && f.fate != CloseFate::Underway && f.fate != CloseFate::None) {
        // Cleared for each way a close can end, so that the decision further down may ask for
        // another one in this same look if the time has come.
        view_.closing = false;
        switch (f.fate) {
            case CloseFate::Closed:
                view_.failure.clear();
                view_.lastCloseTime = localTimeText(f.wallNow, "%H:%M");
                view_.lastClose =
                    "closed by the guard at " + view_.lastCloseTime + " for " + closingFor_;
                note(false, view_.lastClose + ".");
                break;
            case CloseFate::Stopped:
                // The next try waits a full delay from now. Without it the close would be asked
                // for again at once, since `unsafeSince_` lies further back than the delay by
                // then.
                retryAt_ = f.now + delay();
                note(true,
                     "the guard's close was stopped short of the closed limit; " +
                         std::string(unsafe ? "while it is unsafe the guard tries again in " +
                                                  waitText(secondsUntil(*retryAt_, f.now)) + "."
                                            : "it is safe again, so the guard leaves it."));
                break;
            default:
                retryAt_ = f.now + delay();
                view_.failure = f.fateWhy;
                note(true, "the guard could not close the roof: " + f.fateWhy +
                               ". It tries again in " + waitText(secondsUntil(*retryAt_, f.now)) +
                               " while it is unsafe.");
                break;
        }
    }

    // Runs on the change from safe to unsafe alone. If rain gives way to cloud without a safe look
    // between, `unsafeSince_` stays and the countdown does not start over.
    if (unsafe && !unsafeSince_) {
        unsafeSince_ = f.now;
        note(!f.closed, "unsafe: " + why +
                            (f.closed ? "; the roof is closed."
                                      : "; the guard "
                                        "closes the roof in " +
                                            waitText(secondsUntil(f.now + delay(), f.now)) +
                                            " unless it is safe again first."));
    } else if (!unsafe && unsafeSince_) {
        // One safe look forgets the start and the retry, so the next unsafe spell has to last the
        // whole delay again.
        unsafeSince_.reset();
        retryAt_.reset();
        note(false, std::string("safe again") +
                        (f.closed || view_.closing ? "." : "; the guard moved nothing."));
    }
    if (!unsafe && !view_.closing) {
        view_.failure.clear();  // a failure stands while it is unsafe, or a close may still fail
    }
    // Held back while unsafe, and for the hold from the moment it is safe again.
    const WallTime heldUntil =
        f.wallNow + span<std::chrono::system_clock>(settings_.reopenHoldMinutes * 60);
    // The hold follows the sky, not the clients' silence. Each unsafe look moves its end on; the
    // first safe look sets it a last time. With 30 minutes and a first safe look at 02:41, opens
    // are held back until 03:11.
    if (!f.skyUnsafe.empty()) {
        skyWasUnsafe_ = true;
        view_.holdUntil = heldUntil;
        view_.holdReason = view_.lastClose.empty()
                               ? "the guard found the sky unsafe (" + f.skyUnsafe + ")"
                               : "the roof was " + view_.lastClose;
    } else {
        // The flag is cleared here so that later safe looks leave the end where it is; otherwise
        // the hold would never run out.
        if (skyWasUnsafe_) {
            skyWasUnsafe_ = false;
            view_.holdUntil = heldUntil;
        }
        if (view_.holdUntil && *view_.holdUntil <= f.wallNow) {
            view_.holdUntil.reset();
            view_.holdReason.clear();
        }
    }
    view_.unsafe = unsafe;
    view_.why = why;
    view_.closeAt.reset();
    if (unsafe && !f.closed && !view_.closing) {
        // The later of two moments counts. With a delay of 60 s and unsafe since second 0, the
        // close is due at 60; if it fails at 100, `retryAt_` moves it to 160.
        SteadyTime at = *unsafeSince_ + delay();
        if (retryAt_) {
            at = std::max(at, *retryAt_);
        }
        if (f.now >= at) {
            step.close = true;
            view_.closing = true;
            // Kept apart from `view_.why`, which may change before the close ends; the sentence
            // about the finished close names the reason it began with.
            closingFor_ = why;
            retryAt_.reset();
            note(false, "the guard closes the roof: " + why + ".");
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
    // The hold's end is on the wall clock and the next look on the steady one, so what is left is
    // added to `now`. While the sky is unsafe the end keeps moving and is no moment to wait for.
    if (view_.holdUntil && f.skyUnsafe.empty()) {
        next = std::min(next, f.now + duration_cast<std::chrono::steady_clock::duration>(
                                          std::max(*view_.holdUntil - f.wallNow,
                                                   std::chrono::system_clock::duration::zero())));
    }
    step.nextLook = next;
    return step;
}

}  // namespace talvora::guard
