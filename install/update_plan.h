#pragma once
// What an update fetches of the new package, decided without sockets: the byte ranges of the
// members that have no local source, merged where asking separately would cost more than the gap,
// and whether that is worth doing instead of downloading the whole package.
//
// A member's range runs from its local header to the end of its compressed bytes. The local header
// costs a few dozen bytes, and in return the receiver can compare it with the map (its signature
// and name, and the data offset they give) before it inflates anything, so a package in the store
// that is not the one the map describes is caught at its first range; and members that follow one
// another in the package touch, so a run of them is one request without gap arithmetic.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_span.h"
#include "install/member_map.h"

// An update fetches at most this share of the package's bytes: beyond it the whole package costs
// little more, and its whole-file check is kept.
inline constexpr std::uint64_t kMaxUpdateFetchPercent = 60;

// One request: the package's bytes [start, end), and the members (indexes into the map, in file
// order) whose ranges it holds; for a patch pack, the patches (indexes into its table).
struct FetchRange : ByteSpan {
    std::vector<std::size_t> members;

    bool operator==(const FetchRange&) const = default;
};

struct FetchPlan {
    std::vector<FetchRange> ranges;  // in file order, neither touching nor overlapping
    std::uint64_t members = 0;       // distinct members fetched
    std::uint64_t bytes = 0;         // what the ranges ask for, merged gaps included
    std::uint64_t requests = 0;      // ranges.size()
    // Whether the update should run; otherwise the whole package is downloaded, and reason says
    // why for the log.
    bool worthIt = false;
    std::string reason;
};

// The plan for fetching the named members (names as the map lists them; a name given twice is one
// member) out of a package of packageSize bytes, over a path that delivers bytesPerSecond and
// answers a request after roundTripMs: two neighbouring ranges are one request when the gap between
// them is fewer bytes than the path delivers in one round trip. A name the map does not list makes
// no plan (worthIt false, with the name in reason).
FetchPlan PlanFetch(const MemberMap& map, const std::vector<std::string>& wanted,
                    std::uint64_t packageSize, double bytesPerSecond, std::uint64_t roundTripMs);

// The plan for fetching the chosen patches (indexes into the table) out of their pack: ranges whose
// members are those indexes, merged by the same rule. worthIt says only whether there is any.
FetchPlan PlanPatchFetch(const PatchTable& table, const std::vector<std::size_t>& chosen,
                         double bytesPerSecond, std::uint64_t roundTripMs);

// Whether fetching bytes of a package of packageSize bytes is within kMaxUpdateFetchPercent.
bool WorthUpdating(std::uint64_t bytes, std::uint64_t packageSize);
