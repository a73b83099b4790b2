// What an update asks of the new package: member ranges merged where a request costs more than the
// gap, and whether that is cheaper enough than the whole package.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "install/update_plan.h"

namespace {

// A member whose range (local header to the end of its data) is [start, end).
MemberMapEntry Member(const std::string& name, std::uint64_t start, std::uint64_t end) {
    MemberMapEntry member;
    member.name = name;
    member.headeroffset = start;
    member.dataoffset = start + 100;
    member.compressedsize = end - member.dataoffset;
    return member;
}

// Over a path of 1,000,000 bytes per second and 60 ms a gap of fewer than 60,000 bytes is merged.
// "b" touches "a"; 59,999 bytes lie between "b" and "c", 60,000 between "c" and "d"; "e" overlaps
// "d" (a map may place members so, though the publisher never does).
const MemberMap kMap = {{Member("a", 0, 1000), Member("b", 1000, 3000), Member("c", 62999, 70000),
                         Member("d", 130000, 140000), Member("e", 135000, 150000)},
                        "",
                        "",
                        {}};
constexpr double kRate = 1000000;
constexpr std::uint64_t kRoundTripMs = 60;
constexpr std::uint64_t kPackage = 1000000;

TEST(UpdatePlan, MergesNeighboursWhoseGapCostsLessThanARoundTrip) {
    struct Case {
        const char* what;
        std::vector<std::string> wanted;
        double rate;
        std::uint64_t roundTripMs;
        std::vector<FetchRange> ranges;
        std::uint64_t members;
    };
    const Case cases[] = {
        {"adjacent members are one request",
         {"b", "a"},
         kRate,
         kRoundTripMs,
         {{0, 3000, {0, 1}}},
         2},
        {"a gap just below a round trip's bytes is merged",
         {"c", "b"},
         kRate,
         kRoundTripMs,
         {{1000, 70000, {1, 2}}},
         2},
        {"a gap of a round trip's bytes is asked apart",
         {"c", "d"},
         kRate,
         kRoundTripMs,
         {{62999, 70000, {2}}, {130000, 140000, {3}}},
         2},
        {"without a measured path only touching ranges merge",
         {"a", "b", "c"},
         0,
         kRoundTripMs,
         {{0, 3000, {0, 1}}, {62999, 70000, {2}}},
         3},
        {"a member named twice is one member, overlapping ranges one request",
         {"d", "e", "d"},
         kRate,
         0,
         {{130000, 150000, {3, 4}}},
         2},
        {"everything reused: nothing to ask", {}, kRate, kRoundTripMs, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FetchPlan plan = PlanFetch(kMap, c.wanted, kPackage, c.rate, c.roundTripMs);
        EXPECT_EQ(plan.ranges, c.ranges);
        EXPECT_EQ(plan.members, c.members);
        EXPECT_EQ(plan.requests, c.ranges.size());
        std::uint64_t bytes = 0;
        for (const FetchRange& range : c.ranges) {
            bytes += range.end - range.start;
        }
        EXPECT_EQ(plan.bytes, bytes);
        EXPECT_TRUE(plan.worthIt);
        EXPECT_EQ(plan.reason, "");
    }
}

TEST(UpdatePlan, FallsBackAboveSixtyPercentOfThePackage) {
    // "a" and "b" ask for 3,000 bytes: 60 % of a package of 5,000.
    const FetchPlan within = PlanFetch(kMap, {"a", "b"}, 5000, kRate, kRoundTripMs);
    EXPECT_TRUE(within.worthIt);
    const FetchPlan beyond = PlanFetch(kMap, {"a", "b"}, 4999, kRate, kRoundTripMs);
    EXPECT_FALSE(beyond.worthIt);
    EXPECT_EQ(beyond.reason,
              "the update would fetch 3000 bytes in 1 requests, more than 60 % of the package's "
              "4999 bytes");

    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t bytes;
        std::uint64_t packageSize;
        bool worth;
    };
    const Case cases[] = {
        {0, 0, true},
        {1, 0, false},
        {6, 10, true},
        {7, 10, false},
        // 60 % of 2^64 - 1, rounded down, with no product that wraps around.
        {11068046444225730969u, most, true},
        {11068046444225730970u, most, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WorthUpdating(c.bytes, c.packageSize), c.worth)
            << c.bytes << " of " << c.packageSize;
    }
}

TEST(UpdatePlan, AMemberTheMapDoesNotListMakesNoPlan) {
    const FetchPlan plan = PlanFetch(kMap, {"a", "zz"}, kPackage, kRate, kRoundTripMs);
    EXPECT_FALSE(plan.worthIt);
    EXPECT_EQ(plan.reason, "the member \"zz\" is not in the member map");
}

}  // namespace
