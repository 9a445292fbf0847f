// The worker's decisions as sentences: a reason that is a sentence of its own (the lock's, with
// its remedy) is not followed by a second stop before "nothing was sent".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "decision.h"

using talvora::service::Decision;
using talvora::service::decisionSentence;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DecisionSentence, AReasonThatEndsItsOwnSentenceGetsOneStop) {
    const struct {
        Decision::Reason reason;
        std::string detail;
        std::string said;
    } cases[] = {
        {Decision::Reason::LockProblem,
         "cannot open the roof's movement lock /run/talvora/x.lock: Permission denied. Only "
         "members of the group talvora may move the roof: add this account with 'sudo adduser "
         "ann talvora', then log in again.",
         "then log in again; nothing was sent."},
        {Decision::Reason::LockProblem, "the lock folder is missing", "missing; nothing was sent."},
        {Decision::Reason::LockHeld, "talvora-host (process 12)", "'talvora-host abort'; nothing"},
    };
    for (const auto& c : cases) {
        Decision d;
        d.request = talvora::service::Request::Open;
        d.outcome = Decision::Outcome::Refused;
        d.reason = c.reason;
        d.detail = c.detail;
        const std::string sentence = decisionSentence(d);
        EXPECT_THAT(sentence, HasSubstr(c.said)) << sentence;
        EXPECT_THAT(sentence, Not(HasSubstr(".;"))) << sentence;
        EXPECT_THAT(sentence, EndsWith("nothing was sent.")) << sentence;
    }
}
