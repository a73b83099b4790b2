// The slowest pace a transfer may keep: bytes at ticks of waiting, and when the attempt ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/transfer_pace.h"

namespace {

using namespace std::chrono_literals;

// One event of a scripted transfer, at a given millisecond. Pause and Resume map to StopWaiting
// and StartWaiting.
struct Step {
    enum What { Moved, Pause, Resume };
    int at = 0;  // milliseconds
    What what = Moved;
    std::uint64_t bytes = 0;  // with Moved; 0 only looks at the clock
};

// Every `every` ms from `from` up to `to`, `bytes` bytes.
std::vector<Step> Trickle(int from, int to, int every, std::uint64_t bytes) {
    std::vector<Step> steps;
    // The end point is included. For example, Trickle(100, 3000, 100, 100) yields 30 steps of 100
    // bytes, at 100 ms through 3000 ms.
    for (int at = from; at <= to; at += every) steps.push_back({at, Step::Moved, bytes});
    return steps;
}

std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

struct PaceCase {
    std::string name;
    std::uint64_t rate;
    std::vector<Step> steps;
    std::optional<int> endsAt;  // the first step after which the pace is too slow
};

// Every case uses a window of 1000 ms. 100 bytes every 100 ms is 1000 per second, below 1024, so
// the transfer ends at 1000 ms. 110 bytes per 100 ms is 1100 per second and goes on. The
// 20000-byte burst at 100 ms leaves the window at 1100 ms, and the trickle of 10 bytes per 100 ms
// then fails. The 60 s pause is not counted as waiting.
TEST(TransferPaceTest, EndsOnlyWhenTheLastWindowOfWaitingFellBelowTheRate) {
    const std::vector<PaceCase> cases = {
        {"a trickle just below the rate ends once a window has passed", 1024,
         Trickle(100, 3000, 100, 100), 1000},
        {"a steady flow just above the rate goes on", 1024, Trickle(100, 5000, 100, 110),
         std::nullopt},
        {"a fast start buys no lasting trickle after it", 1024,
         Then({{100, Step::Moved, 20000}}, Trickle(200, 5000, 100, 10)), 1100},
        {"silence after a burst ends the attempt once the burst left the window",
         1024,
         {{100, Step::Moved, 5000},
          {1000, Step::Moved, 0},
          {1099, Step::Moved, 0},
          {1200, Step::Moved, 0}},
         1200},
        {"time the reader holds the bytes is no time the server took", 1024,
         Then({{100, Step::Moved, 600},
               {400, Step::Moved, 600},
               {500, Step::Pause},
               {60500, Step::Resume}},
              Trickle(60600, 62000, 300, 600)),
         std::nullopt},
        {"a rate of zero checks nothing", 0, Trickle(100, 5000, 100, 1), std::nullopt},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TransferPace pace(c.rate, 1000ms);
        pace.StartWaiting(0ms);
        std::optional<int> endedAt;
        for (const Step& step : c.steps) {
            const std::chrono::milliseconds at(step.at);
            if (step.what == Step::Pause) pace.StopWaiting(at);
            if (step.what == Step::Resume) pace.StartWaiting(at);
            if (step.what == Step::Moved) pace.Count(step.bytes, at);
            // TooSlow is asked after every step, and the first step at which it holds is recorded
            // as the end.
            if (pace.TooSlow(at)) {
                endedAt = step.at;
                break;
            }
        }
        EXPECT_EQ(endedAt, c.endsAt);
    }
}

TEST(TransferPaceTest, RestartJudgesTheNextAttemptOnItsOwn) {
    TransferPace pace(1024, 1000ms);
    pace.StartWaiting(0ms);
    pace.Count(10, 500ms);
    // Only 10 bytes arrived in the 1500 ms waited, far below 1024 bytes per second.
    EXPECT_TRUE(pace.TooSlow(1500ms));
    pace.Restart();
    pace.StartWaiting(1500ms);
    // After Restart, waiting begins again at 1500 ms, so at 2400 ms only 900 ms have passed: less
    // than a full window.
    EXPECT_FALSE(pace.TooSlow(2400ms));  // a new attempt has not waited a whole window yet
    pace.Count(2000, 2450ms);
    EXPECT_FALSE(pace.TooSlow(2600ms));
}

}  // namespace
