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
    return member.compressedsize > most - member.dataoffset
               ? most
               : member.dataoffset + member.compressedsize;
}

}  // namespace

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
        byName.emplace(map.members[i].name, i);
    }
    std::set<std::size_t> chosen;
    for (const std::string& name : wanted) {
        const auto found = byName.find(name);
        if (found == byName.end()) {
            plan.reason = "the member " + ShownName(name) + " is not in the member map";
            return plan;
        }
        chosen.insert(found->second);
    }

    std::vector<std::size_t> order(chosen.begin(), chosen.end());
    std::sort(order.begin(), order.end(), [&map](std::size_t a, std::size_t b) {
        return std::pair(map.members[a].headeroffset, a) <
               std::pair(map.members[b].headeroffset, b);
    });
    // Asking anew costs one round trip, in which the path would have delivered this many bytes.
    const double gapWorthARequest =
        bytesPerSecond > 0 ? bytesPerSecond * static_cast<double>(roundTripMs) / 1000.0 : 0.0;
    for (const std::size_t index : order) {
        const MemberMapEntry& member = map.members[index];
        const std::uint64_t start = member.headeroffset;
        const std::uint64_t end = RangeEnd(member);
        if (!plan.ranges.empty()) {
            FetchRange& last = plan.ranges.back();
            if (start <= last.end || static_cast<double>(start - last.end) < gapWorthARequest) {
                last.end = std::max(last.end, end);
                last.members.push_back(index);
                continue;
            }
        }
        plan.ranges.push_back({{start, end}, {index}});
    }

    plan.members = chosen.size();
    plan.requests = plan.ranges.size();
    for (const FetchRange& range : plan.ranges) {
        plan.bytes += range.Length();
    }
    plan.worthIt = WorthUpdating(plan.bytes, packageSize);
    if (!plan.worthIt) {
        plan.reason = "the update would fetch " + std::to_string(plan.bytes) + " bytes in " +
                      std::to_string(plan.requests) + " requests, more than " +
                      std::to_string(kMaxUpdateFetchPercent) + " % of the package's " +
                      std::to_string(packageSize) + " bytes";
    }
    return plan;
}
