#pragma once
// Fetching the member map that the release index names for a package (install/member_map.h):
// read whole with a bound, its SHA-256 checked against the index's "maphash", then parsed.
#include <atomic>
#include <optional>
#include <string>

#include "catalogue/release_index.h"
#include "install/member_map.h"

// Fetches selection.mapname from the release's container over the calling thread's connection
// and reads it into map; empty on success, else why there is none (for the log). A set cancel
// flag ends the transfer at its next read. Messages are not pumped.
std::string FetchMemberMap(const SetupSelection& selection, const std::atomic<bool>& cancel,
                           std::optional<MemberMap>& map);
