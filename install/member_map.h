#pragma once
// The member map of an "arc" package, the one definition the publisher writes and the launcher
// reads: for every member of the zip, in the order of its central directory, where its compressed
// bytes lie in the package and what they inflate to, and the SHA-256 of the two descriptors. With
// the map (vouched for by the signed index through "maphash") single members can be fetched as
// byte ranges of the package and checked without the package's central directory.
//
// The document is JSON:
//   {"format": 1,
//    "arcinfohash": "<SHA-256 of arcinfo.json>", "arcconfighash": "<SHA-256 of arcconfig.json>",
//    "members": [{"name": "...", "headeroffset": n, "dataoffset": n, "compressedsize": n,
//                 "method": n, "crc32": n, "size": n}, ...],
//    "patches": {...}}
// where "patches", when there is one, lists patches of members against older content
// (install/member_patch.h).
//
// Reading is bounded and strict, since the map comes from the store: a document larger than
// kMaxMemberMapSize or with more than kMaxMapMembers members, a name that is no plain member name,
// a name given twice, or a member whose bytes do not lie inside the package is refused with the
// reason.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "install/member_patch.h"

inline constexpr std::uint64_t kMemberMapFormat = 1;
// The most bytes of a map document that are read.
inline constexpr std::uint64_t kMaxMemberMapSize = 64ull * 1024 * 1024;
// The most members a map may list: far more files than a product has, few enough that the parsed
// map stays small beside the 32-bit program's other buffers.
inline constexpr std::size_t kMaxMapMembers = std::size_t{1} << 18;
// A zip local header's fixed part; a member's data begins at least this far after its header.
inline constexpr std::uint64_t kLocalHeaderFixedLength = 30;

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

// The numbers of an entry, in the order the document and a comparison list them.
inline constexpr std::pair<const char*, std::uint64_t MemberMapEntry::*> kMemberMapNumbers[] = {
    {"headeroffset", &MemberMapEntry::headeroffset},
    {"dataoffset", &MemberMapEntry::dataoffset},
    {"compressedsize", &MemberMapEntry::compressedsize},
    {"method", &MemberMapEntry::method},
    {"crc32", &MemberMapEntry::crc32},
    {"size", &MemberMapEntry::size},
};

struct MemberMap {
    std::vector<MemberMapEntry> members;
    std::string arcinfohash;  // lower-case hex
    std::string arcconfighash;
    PatchTable patches;  // no entries: the map offers no patches

    bool operator==(const MemberMap&) const = default;
};

// Name of the member map beside a release file.
std::string MemberMapName(const std::string& filename);

// The document, as the publisher stages it.
std::string MemberMapText(const MemberMap& map);
// The map of a package of packageSize bytes read back from its document; nothing when the document
// is not one or breaks a bound above (then error says why).
std::optional<MemberMap> ParseMemberMap(const std::string& text, std::uint64_t packageSize,
                                        std::string& error);

// Whether a name from a map can be a member of a package: not empty, relative, "/" between
// non-empty parts (a folder entry ends with one), no "." or ".." part, no "\", ":" or control
// character, and no longer than a zip name field holds.
bool IsPlainMemberName(const std::string& name);

// Whether a member's name is a content digest: 64 lower-case hex digits (its content's SHA-256).
bool IsDigestName(const std::string& name);
// Whether the name is that of a descriptor ("arcinfo.json" or "arcconfig.json"; pass one of the
// two, lower case), ASCII letter case ignored as the package's readers ignore it.
bool IsDescriptorName(const std::string& name, const std::string& descriptor);
