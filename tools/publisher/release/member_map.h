#pragma once
// The publisher's side of the member map (install/member_map.h holds the document and its reading,
// which the launcher shares): the map derived from a package file, and how a published map differs
// from it.
#include <filesystem>
#include <optional>
#include <string>

#include "install/member_map.h"

// The map of a package file; nothing when it cannot be made (then error says why: the package
// does not open, its directory or a local header does not parse, a descriptor is missing).
std::optional<MemberMap> DeriveMemberMap(const std::filesystem::path& package, std::string& error);

// The first way in which a published map differs from the package's, as a phrase for a report;
// empty when they are equal.
std::string FirstMapDifference(const MemberMap& published, const MemberMap& package);
