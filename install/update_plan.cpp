/*
 * Plans the byte ranges an update fetches from a package. PlanFetch resolves the wanted names to
 * map indexes, turns each member into a span from its local header to the end of its compressed
 * bytes, and hands the spans to Merge. Merge sorts the spans and joins neighbours into requests,
 * then sums the requests and their bytes. WorthUpdating then holds that total against the
 * percentage cap. PlanPatchFetch feeds patch-table spans through the same Merge, but asks only
 * whether any range results.
 */
#include "install/update_plan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/safe_text.h"

namespace {

// The member's local header to the end of its compressed bytes (saturated: a map read by
// ParseMemberMap never needs it).
std::uint64_t RangeEnd(const MemberMapEntry& member) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // The sum is computed only when it cannot wrap; otherwise the range is pinned to the largest
    // value.
    return member.compressedsize > most - member.dataoffset
               ? most
               : member.dataoffset + member.compressedsize;
}

struct IndexedSpan {
    ByteSpan span;
    std::size_t index = 0;
};

// The spans in file order as ranges, neighbours merged when the gap between them is fewer bytes
// than the path delivers in one round trip (asking anew costs that round trip); the plan's ranges,
// requests and bytes.
void Merge(std::vector<IndexedSpan> spans, double bytesPerSecond, std::uint64_t roundTripMs,
           FetchPlan& plan) {
    std::sort(spans.begin(), spans.end(), [](const IndexedSpan& a, const IndexedSpan& b) {
        // Equal starts are ordered by index, so the plan is the same whatever order the caller
        // gave.
        return std::pair(a.span.start, a.index) < std::pair(b.span.start, b.index);
    });
    // For example, 1,000,000 bytes/s and 50 ms give 50,000, so a 40,000-byte gap is merged. A rate
    // of zero or less gives 0, so only overlapping or touching spans merge.
    const double gapWorthARequest =
        bytesPerSecond > 0 ? bytesPerSecond * static_cast<double>(roundTripMs) / 1000.0 : 0.0;
    for (const IndexedSpan& item : spans) {
        if (!plan.ranges.empty()) {
            FetchRange& last = plan.ranges.back();
            // The subtraction runs only when the start lies past the last end, so it cannot
            // underflow.
            if (item.span.start <= last.end ||
                static_cast<double>(item.span.start - last.end) < gapWorthARequest) {
                // The larger end is kept because a span may lie wholly inside the previous one.
                last.end = std::max(last.end, item.span.end);
                last.members.push_back(item.index);
                continue;
            }
        }
        plan.ranges.push_back({item.span, {item.index}});
    }
    plan.requests = plan.ranges.size();
    for (const FetchRange& range : plan.ranges) {
        plan.bytes += range.Length();
    }
}

}  // namespace

FetchPlan PlanPatchFetch(const PatchTable& table, const std::vector<std::size_t>& chosen,
                         double bytesPerSecond, std::uint64_t roundTripMs) {
    FetchPlan plan;
    std::vector<IndexedSpan> spans;
    // The set drops repeated indexes and visits them in ascending order.
    for (const std::size_t index : std::set<std::size_t>(chosen.begin(), chosen.end())) {
        const MemberPatch& patch = table.entries[index];
        spans.push_back({ByteSpan::OfLength(patch.offset, patch.length), index});
    }
    plan.members = spans.size();
    Merge(std::move(spans), bytesPerSecond, roundTripMs, plan);
    plan.worthIt = !plan.ranges.empty();
    return plan;
}

bool WorthUpdating(std::uint64_t bytes, std::uint64_t packageSize) {
    // The share of the size, rounded down, without a product that could wrap around.
    const std::uint64_t limit = packageSize / 100 * kMaxUpdateFetchPercent +
                                packageSize % 100 * kMaxUpdateFetchPercent / 100;
    return bytes <= limit;
}

FetchPlan PlanFetch(const MemberMap& map, const std::vector<std::string>& wanted,
                    std::uint64_t packageSize, double bytesPerSecond, std::uint64_t roundTripMs) {
    FetchPlan plan;
    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < map.members.size(); ++i) {
        // When the map lists a name twice, emplace keeps its first index.
        byName.emplace(map.members[i].name, i);
    }
    std::set<std::size_t> chosen;
    for (const std::string& name : wanted) {
        const auto found = byName.find(name);
        if (found == byName.end()) {
            plan.reason = "the member " + ShownName(name) + " is not in the member map";
            // Nothing is planned: ranges stay empty and worthIt stays false.
            return plan;
        }
        chosen.insert(found->second);
    }

    std::vector<IndexedSpan> spans;
    for (const std::size_t index : chosen) {
        const MemberMapEntry& member = map.members[index];
        spans.push_back({{member.headeroffset, RangeEnd(member)}, index});
    }
    Merge(std::move(spans), bytesPerSecond, roundTripMs, plan);
    plan.members = chosen.size();
    plan.worthIt = WorthUpdating(plan.bytes, packageSize);
    if (!plan.worthIt) {
        plan.reason = "the update would fetch " + std::to_string(plan.bytes) + " bytes in " +
                      std::to_string(plan.requests) + " requests, more than " +
                      std::to_string(kMaxUpdateFetchPercent) + " % of the package's " +
                      std::to_string(packageSize) + " bytes";
    }
    return plan;
}
