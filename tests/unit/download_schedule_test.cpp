// The download's decisions from tables of facts, without sockets or sleeps: the span a connection
// asks for, the order of requests, what a cut span keeps, and what a refused connection does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/download_schedule.h"

namespace {
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

ConnectionFacts Facts(std::uint64_t roundTrips, std::uint64_t leastRoundTripMs, double rate) {
    ConnectionFacts facts;
    facts.roundTrips = roundTrips;
    facts.leastRoundTripMs = leastRoundTripMs;
    facts.flowingRate = rate;
    return facts;
}

// What a request covers, for comparing: "unit+units" or "unit.piece".
std::string Shape(const std::optional<UnitRequest>& request) {
    if (!request) return "none";
    if (request->split) {
        return std::to_string(request->unit) + "." + std::to_string(request->piece);
    }
    return std::to_string(request->unit) + "+" + std::to_string(request->units);
}

TEST(DownloadScheduleTest, ASpanLastsAboutFourRoundTripsOfItsConnection) {
    struct Case {
        const char* name;
        ConnectionFacts facts;
        std::uint64_t unitLength;
        std::uint64_t limit;
        std::uint64_t units;
    };
    const Case cases[] = {
        {"loopback: the round trip is next to nothing", Facts(40, 0, 2e9), 64 * KiB, 16, 1},
        {"a LAN, or loopback on a busy machine", Facts(40, 4, 1e9), 64 * KiB, 16, 1},
        {"two round trips are no measure yet (one held the handshake)", Facts(2, 60, 20e6),
         64 * KiB, 16, 1},
        {"no rate yet", Facts(3, 60, 0), 64 * KiB, 16, 1},
        // 4 x 60 ms at 20 MB/s is 4.8 MB: a 4 MiB block falls short, so two; five 1 MiB ones.
        {"60 ms at 20 MB/s, 4 MiB blocks", Facts(3, 60, 20e6), 4 * MiB, 16, 2},
        {"60 ms at 20 MB/s, 1 MiB blocks", Facts(3, 60, 20e6), 1 * MiB, 16, 5},
        // 4 x 120 ms at 8 MB/s is 3.84 MB: one 4 MiB block lasts longer than that.
        {"120 ms at 8 MB/s, 4 MiB blocks", Facts(3, 120, 8e6), 4 * MiB, 16, 1},
        {"120 ms at 8 MB/s, 512 KiB blocks", Facts(3, 120, 8e6), 512 * KiB, 16, 8},
        {"bounded by the units that wait", Facts(3, 60, 20e6), 64 * KiB, 5, 5},
        {"one unit waits", Facts(3, 60, 20e6), 64 * KiB, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpanUnits(c.facts, c.unitLength, c.limit), c.units);
    }
}

TEST(DownloadScheduleTest, RequestsGoOutInFileOrderWithTheBadUnitFirstAndAlone) {
    const ConnectionFacts far = Facts(3, 60, 20e6);  // 4 x 60 ms at 20 MB/s: 73 units of 64 KiB
    struct Case {
        const char* name;
        bool split;
        std::vector<std::uint64_t> lengths;   // of the units wanted, in order, from unit 0
        std::vector<std::uint64_t> again;     // units wanted again afterwards (their check failed)
        std::vector<ConnectionFacts> asking;  // the facts of each free connection in turn
        std::vector<std::string> requests;
        std::uint64_t gapBefore = 0;  // a unit that does not touch the one before (0: none)
    };
    const ConnectionFacts loopback = Facts(9, 0, 2e9);
    const Case cases[] = {
        {"loopback: one unit each",
         true,
         {64 * KiB, 64 * KiB, 64 * KiB},
         {},
         {loopback, loopback, loopback, loopback},
         {"0+1", "1+1", "2+1", "none"}},
        {"far: the wanted units in one span",
         true,
         {64 * KiB, 64 * KiB, 64 * KiB},
         {},
         {far, far},
         {"0+3", "none"}},
        {"a bad unit first and alone, then the span",
         true,
         {64 * KiB, 64 * KiB, 64 * KiB},
         {7},
         {far, far, far},
         {"7+1", "0+3", "none"}},
        {"a unit longer than a piece in pieces, alone",
         true,
         {64 * KiB, 20 * MiB, 64 * KiB, 64 * KiB},
         {},
         {far, far, far, far, far, far},
         {"0+1", "1.0", "1.1", "1.2", "2+2", "none"}},
        {"over one connection a long unit is one request",
         false,
         {20 * MiB},
         {},
         {far, far},
         {"0+1", "none"}},
        {"units that do not touch (an update's ranges) are never one span",
         true,
         {64 * KiB, 64 * KiB, 64 * KiB},
         {},
         {far, far, far},
         {"0+2", "2+1", "none"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadSchedule schedule(c.split);
        std::uint64_t first = 0;
        for (std::uint64_t unit = 0; unit < c.lengths.size(); ++unit) {
            if (unit == c.gapBefore && unit != 0) first += 1;
            schedule.Want(unit, first, c.lengths[unit], false);
            first += c.lengths[unit];
        }
        for (const std::uint64_t unit : c.again)
            schedule.Want(unit, unit * 64 * KiB, 64 * KiB, true);
        std::vector<std::string> requests;
        for (const ConnectionFacts& facts : c.asking)
            requests.push_back(Shape(schedule.Next(facts)));
        EXPECT_EQ(requests, c.requests);
    }
}

// A span whose body broke off keeps the whole units it delivered; the rest is asked for again,
// ahead of the units that wait, and a unit cut off too often fails.
TEST(DownloadScheduleTest, ASpanCutInTheMiddleKeepsItsWholeUnitsAndAsksForTheRest) {
    DownloadSchedule schedule(true);
    for (std::uint64_t unit = 0; unit < 6; ++unit) schedule.Want(unit, unit * 100, 100, false);
    const ConnectionFacts far = Facts(3, 60, 20e6);
    std::optional<UnitRequest> span = schedule.Next(far);
    ASSERT_EQ(Shape(span), "0+6");
    EXPECT_EQ(span->length, 600u);

    // Two units arrived whole, the third broke off.
    ASSERT_TRUE(schedule.Return(*span, 2, ReturnedBecause::Cut));
    EXPECT_EQ(schedule.Waiting(), 4u);
    std::optional<UnitRequest> rest = schedule.Next(far);
    ASSERT_EQ(Shape(rest), "2+4");
    EXPECT_EQ(rest->first, 200u);
    EXPECT_EQ(rest->length, 400u);
    EXPECT_EQ(rest->requests, 1);

    // A refused request goes back whole and is no request of its units.
    ASSERT_TRUE(schedule.Return(*rest, 0, ReturnedBecause::Refused));
    rest = schedule.Next(far);
    EXPECT_EQ(Shape(rest), "2+4");
    EXPECT_EQ(rest->requests, 1);

    // Cut again and again at the same unit: its last request fails it, and nothing goes back.
    for (int cut = 2; cut < kMaxUnitRequests; ++cut) {
        ASSERT_TRUE(schedule.Return(*rest, 0, ReturnedBecause::Cut));
        rest = schedule.Next(far);
    }
    EXPECT_FALSE(schedule.Return(*rest, 0, ReturnedBecause::Cut));
    EXPECT_EQ(schedule.Waiting(), 0u);
}

TEST(DownloadScheduleTest, ARefusedConnectionWaitsHandsOverTriesAgainOrGivesUp) {
    struct Case {
        const char* name;
        RefusalFacts facts;
        RefusalStep step;
    };
    // parallel, refusals, grew, start retries left, others stay, delivered since
    const Case cases[] = {
        {"at the start, while the server still counts the launch's connection",
         {true, 0, false, 2, true, false},
         RefusalStep::WaitThenAgain},
        {"at the start, the last connection too",
         {true, 0, false, 1, false, false},
         RefusalStep::WaitThenAgain},
        {"the start's waits are spent: over to the others",
         {true, 1, false, 0, true, false},
         RefusalStep::HandOver},
        {"later, beside other connections", {true, 0, true, 2, true, false}, RefusalStep::HandOver},
        {"the last one while the server delivers",
         {true, 3, true, 0, false, true},
         RefusalStep::Again},
        {"the last one of a server that refuses everything",
         {true, 3, true, 0, false, false},
         RefusalStep::GiveUp},
        {"refused as often as a request may be",
         {true, kMaxUnitRequests, true, 0, true, true},
         RefusalStep::GiveUp},
        {"one connection keeps the rule of a single request",
         {false, 0, false, 1, false, true},
         RefusalStep::GiveUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NextRefusalStep(c.facts), c.step);
    }
}

}  // namespace
