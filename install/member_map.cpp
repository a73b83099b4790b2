/*
 * Reads and writes the member map: a JSON object with a format number, the SHA-256 of the two
 * descriptors, one object per package member holding its name and the numbers in
 * kMemberMapNumbers, and an optional patch table. ParseMemberMap checks the text's size, the
 * format, both digests and each member in turn before it parses the patches against the members'
 * sizes. It stops at the first fault and puts the reason in error. MemberMapText writes the same
 * fields back, and the name tests below are what FetchedMembers uses to pick a member's expected
 * digest.
 */
#include "install/member_map.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/json_reader.h"
#include "core/safe_text.h"

namespace {

// A zip name field holds at most this many bytes.
constexpr std::size_t kLongestMemberName = 65535;

// Used for field names in messages; member names are shown through ShownName.
std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Exactly 64 lower-case hex characters; upper-case hex is refused.
bool IsDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Whether the member is an unsigned integer; value receives it.
bool ReadNumber(const nlohmann::json& object, const char* name, std::uint64_t& value) {
    // Negative numbers, fractions and numbers written as strings are not unsigned and are refused.
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_unsigned()) {
        return false;
    }
    value = found->get<std::uint64_t>();
    return true;
}

std::optional<std::string> Digest(const nlohmann::json& document, const char* name,
                                  std::string& error) {
    // A missing, non-string or malformed value gives the same message naming the field.
    const auto found = document.find(name);
    if (found == document.end() || !found->is_string() || !IsDigest(found->get<std::string>())) {
        error = Quoted(name) + " is no lower-case hex SHA-256 digest";
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The entry's local header, then its compressed bytes, inside the package, with no sum that
// wraps around.
bool LiesInside(const MemberMapEntry& entry, std::uint64_t packageSize) {
    // Each bound is taken as a difference from packageSize, so no sum can wrap. Example: package
    // 1000, dataoffset 900 and compressedsize 150 is refused because 150 > 1000 − 900. The exact
    // header length is checked only when the header arrives (FetchedMembers::CheckHeader).
    return entry.headeroffset <= packageSize &&
           kLocalHeaderFixedLength <= packageSize - entry.headeroffset &&
           entry.dataoffset >= entry.headeroffset + kLocalHeaderFixedLength &&
           entry.dataoffset <= packageSize &&
           entry.compressedsize <= packageSize - entry.dataoffset;
}

// Reads one member into entry; false (with the reason in error) when it is none. Plain values
// rather than optionals, since this runs in loops that MinGW's g++ warns about.
bool ParseEntry(const nlohmann::json& member, std::size_t index, std::uint64_t packageSize,
                MemberMapEntry& entry, std::string& error) {
    // Messages give the member's position in the list, counted from 0.
    const std::string where = "member " + std::to_string(index) + ": ";
    if (!member.is_object() || !member.contains("name") || !member["name"].is_string()) {
        error = where + "no object with a \"name\"";
        return false;
    }
    entry.name = member["name"].get<std::string>();
    // The name is joined to a folder to make a file path, so it must be plain before anything else
    // is read.
    if (!IsPlainMemberName(entry.name)) {
        error = where + ShownName(entry.name) + " is no plain member name";
        return false;
    }
    // Each field of kMemberMapNumbers is stored through its member pointer into entry; the first
    // one that is missing or not unsigned ends the parse.
    for (const auto& [field, value] : kMemberMapNumbers) {
        if (!ReadNumber(member, field, entry.*value)) {
            error = where + Quoted(field) + " is no unsigned number";
            return false;
        }
    }
    if (!LiesInside(entry, packageSize)) {
        error = where + "its header and data do not lie inside the package's " +
                std::to_string(packageSize) + " bytes";
        return false;
    }
    return true;
}

}  // namespace

bool IsPlainMemberName(const std::string& name) {
    if (name.empty() || name.size() > kLongestMemberName) {
        return false;
    }
    // Control bytes, DEL, backslashes and colons are refused; bytes at or above 0x80 pass, so
    // UTF-8 names are allowed.
    const bool refused = std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '\\' || c == ':';
    });
    if (refused) {
        return false;
    }
    // Every part between separators is a real name; only a folder entry's final "/" leaves an
    // empty last part.
    std::size_t start = 0;
    // Example: "a/b/" yields "a" and "b", and start then runs past the end, so it is accepted.
    // "a//b", "/a", "a/./b" and "../a" each give an empty, "." or ".." part and are refused.
    while (start < name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string MemberMapName(const std::string& filename) {
    return filename + ".map.json";
}

std::string MemberMapText(const MemberMap& map) {
    nlohmann::json members = nlohmann::json::array();
    for (const MemberMapEntry& entry : map.members) {
        nlohmann::json member = {{"name", entry.name}};
        for (const auto& [field, value] : kMemberMapNumbers) {
            member[field] = entry.*value;
        }
        members.push_back(std::move(member));
    }
    nlohmann::json document = {{"format", kMemberMapFormat},
                               {"arcinfohash", map.arcinfohash},
                               {"arcconfighash", map.arcconfighash},
                               {"members", std::move(members)}};
    // Without patches the key is left out, which ParseMemberMap reads as an empty patch table.
    if (!map.patches.entries.empty()) {
        document["patches"] = PatchTableJson(map.patches);
    }
    return document.dump() + "\n";
}

std::optional<MemberMap> ParseMemberMap(const std::string& text, std::uint64_t packageSize,
                                        std::string& error) {
    // The bound is checked before parsing, so an oversized text is never parsed.
    if (text.size() > kMaxMemberMapSize) {
        error = "it is larger than " + std::to_string(kMaxMemberMapSize) + " bytes";
        return std::nullopt;
    }
    const JsonValue parsed = JsonValue::Parse(text);
    const nlohmann::json& document = parsed.Raw();
    if (!document.is_object()) {
        error = "it is no JSON object";
        return std::nullopt;
    }
    std::uint64_t format = 0;
    if (!ReadNumber(document, "format", format) || format != kMemberMapFormat) {
        error = "its \"format\" is not " + std::to_string(kMemberMapFormat);
        return std::nullopt;
    }
    MemberMap map;
    // Both digests are read before either is tested, so when both are bad, error holds the second
    // one's message.
    const auto arcinfo = Digest(document, "arcinfohash", error);
    const auto arcconfig = Digest(document, "arcconfighash", error);
    if (!arcinfo || !arcconfig) {
        return std::nullopt;
    }
    map.arcinfohash = *arcinfo;
    map.arcconfighash = *arcconfig;
    const auto members = document.find("members");
    if (members == document.end() || !members->is_array()) {
        error = "it has no \"members\" list";
        return std::nullopt;
    }
    if (members->size() > kMaxMapMembers) {
        error = "it lists more than " + std::to_string(kMaxMapMembers) + " members";
        return std::nullopt;
    }
    // Members are looked up by name: a second one of a name would leave it open which is meant.
    std::set<std::string> names;
    map.members.reserve(members->size());
    for (const nlohmann::json& member : *members) {
        MemberMapEntry entry;
        // map.members.size() is the index of the member being read, since every earlier member was
        // pushed.
        if (!ParseEntry(member, map.members.size(), packageSize, entry, error)) {
            return std::nullopt;
        }
        if (!names.insert(entry.name).second) {
            error = "member " + std::to_string(map.members.size()) + ": a second member named " +
                    ShownName(entry.name);
            return std::nullopt;
        }
        map.members.push_back(std::move(entry));
    }
    if (const auto patches = document.find("patches"); patches != document.end()) {
        // The lookup answers a patch table name with that member's size, or with nothing for a
        // name the map does not list.
        std::map<std::string, std::uint64_t> sizes;
        for (const MemberMapEntry& member : map.members) {
            sizes.emplace(member.name, member.size);
        }
        std::optional<PatchTable> table = ParsePatchTable(
            *patches,
            [&sizes](const std::string& name) -> std::optional<std::uint64_t> {
                const auto found = sizes.find(name);
                if (found == sizes.end()) return std::nullopt;
                return found->second;
            },
            error);
        if (!table) {
            return std::nullopt;
        }
        map.patches = std::move(*table);
    }
    return map;
}

// A content member's name is its SHA-256 in lower-case hex, the same test IsDigest makes.
bool IsDigestName(const std::string& name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Only name is folded, and only ASCII A–Z, so descriptor must already be lower case.
// "ArcInfo.JSON" matches "arcinfo.json", while bytes outside A–Z must match exactly.
bool IsDescriptorName(const std::string& name, const std::string& descriptor) {
    return name.size() == descriptor.size() &&
           std::equal(name.begin(), name.end(), descriptor.begin(), [](char c, char lower) {
               return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lower;
           });
}
