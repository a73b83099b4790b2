#pragma once
// The member map of an "arc" package: for every member of the zip, in the order of its central
// directory, where its compressed bytes lie in the package and what they inflate to, and the
// SHA-256 of the two descriptors. A launcher that has the map (vouched for by the signed index
// through "maphash") can fetch single members as byte ranges of the package and check each one
// without the package's central directory.
//
// The document is JSON:
//   {"format": 1,
//    "arcinfohash": "<SHA-256 of arcinfo.json>", "arcconfighash": "<SHA-256 of arcconfig.json>",
//    "members": [{"name": "...", "headeroffset": n, "dataoffset": n, "compressedsize": n,
//                 "method": n, "crc32": n, "size": n}, ...]}
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::uint64_t kMemberMapFormat = 1;

struct MemberMapEntry {
    std::string name;                // as stored in the central directory
    std::uint64_t headeroffset = 0;  // the local header
    std::uint64_t dataoffset = 0;    // the compressed bytes, after the local header
    std::uint64_t compressedsize = 0;
    std::uint64_t method = 0;  // 0 stored, 8 deflated
    std::uint64_t crc32 = 0;
    std::uint64_t size = 0;  // uncompressed

    bool operator==(const MemberMapEntry&) const = default;
};

struct MemberMap {
    std::vector<MemberMapEntry> members;
    std::string arcinfohash;  // lower-case hex
    std::string arcconfighash;

    bool operator==(const MemberMap&) const = default;
};

// Name of the member map beside a release file.
std::string MemberMapName(const std::string& filename);

// The map of a package file; nothing when it cannot be made (then error says why: the package
// does not open, its directory or a local header does not parse, a descriptor is missing).
std::optional<MemberMap> DeriveMemberMap(const std::filesystem::path& package, std::string& error);

// The document, as release stages it.
std::string MemberMapText(const MemberMap& map);
// A document read back; nothing when it is not one (then error says why).
std::optional<MemberMap> ParseMemberMap(const std::string& text, std::string& error);

// The first way in which a published map differs from the package's, as a phrase for a report;
// empty when they are equal.
std::string FirstMapDifference(const MemberMap& published, const MemberMap& package);
