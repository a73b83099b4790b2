// Reading a member map that came from the store: what is refused, and why, before the launcher
// would fetch a single range by it.
#include <gtest/gtest.h>

#include <string>

#include "install/member_map.h"

namespace {

// Sixty-four lower-case hex characters, the length of a SHA-256 digest in hex, so that both hash
// fields pass the digest check.
const std::string kHash(64, 'a');
// The head of a valid format-1 document, up to the open members array; cases append members and
// close it, or leave it unclosed to show that a cut-off document is refused.
const std::string kHead = R"({"format": 1, "arcinfohash": ")" + kHash + R"(", "arcconfighash": ")" +
                          kHash + R"(", "members": [)";

// Builds one member object with a fixed method, crc32 and size, so that only the name and the
// three offsets vary; the range checks use only the offsets and the compressed size.
std::string Member(const std::string& name, std::uint64_t header, std::uint64_t data,
                   std::uint64_t compressed) {
    return R"({"name": ")" + name + R"(", "headeroffset": )" + std::to_string(header) +
           R"(, "dataoffset": )" + std::to_string(data) + R"(, "compressedsize": )" +
           std::to_string(compressed) + R"(, "method": 8, "crc32": 5, "size": 9})";
}

std::string Document(const std::string& members) {
    return kHead + members + "]}";
}

TEST(MemberMapReading, AcceptsAMapWhoseMembersLieInsideThePackage) {
    const std::string digest(64, 'b');
    // Ranges fit end to end: 42+10 ends at 52, 146+54 ends at 200, and the folder's empty data
    // ends at 237, exactly the package size, so a member may end on the package's last byte.
    const std::string text =
        Document(Member("arcinfo.json", 0, 42, 10) + "," + Member(digest, 52, 146, 54) + "," +
                 Member("folder/", 200, 237, 0));
    std::string error;
    const auto map = ParseMemberMap(text, 237, error);
    ASSERT_TRUE(map) << error;
    ASSERT_EQ(map->members.size(), 3u);
    EXPECT_EQ(map->members[1].name, digest);
    EXPECT_EQ(map->members[1].dataoffset, 146u);
    EXPECT_EQ(map->members[1].size, 9u);
    EXPECT_EQ(map->arcinfohash, kHash);

    // What the publisher writes reads back to the same map.
    const auto again = ParseMemberMap(MemberMapText(*map), 237, error);
    // Checks the round trip: MemberMapText's output must parse again under the same package size.
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *map);
}

TEST(MemberMapReading, RefusesDocumentsThatAreNoMapOrBreakABound) {
    // The largest unsigned 64-bit value, so that an offset plus a size wraps around.
    const std::uint64_t max = ~std::uint64_t{0};
    struct Case {
        std::string text;
        std::uint64_t packageSize;
        std::string reason;
    };
    // Each case pairs a document and a package size with the exact error; an empty reason marks
    // the one document that must be accepted. In these cases the data starts at least 30 bytes
    // after its header: a header at 0 with data at 30 is accepted, a header at 10 with data at 39
    // is refused, and 70→100 with no data ends exactly at 100. The last case adds 30 to max, which
    // wraps to 29, yet it is still refused.
    const Case cases[] = {
        {"[]", 100, "it is no JSON object"},
        {kHead + "]", 100, "it is no JSON object"},
        {"\xEF\xBB\xBF" + Document(""), 100, "it is no JSON object"},
        {R"({"format": 2})", 100, "its \"format\" is not 1"},
        {R"({"format": 1, "arcinfohash": "A", "arcconfighash": ")" + kHash + R"(", "members": []})",
         100, "\"arcinfohash\" is no lower-case hex SHA-256 digest"},
        {R"({"format": 1, "arcinfohash": ")" + kHash + R"(", "arcconfighash": ")" + kHash + "\"}",
         100, "it has no \"members\" list"},
        {Document(R"({"name": "n", "headeroffset": -1})"), 100,
         "member 0: \"headeroffset\" is no unsigned number"},
        {Document(R"({"name": "n", "headeroffset": 1.5})"), 100,
         "member 0: \"headeroffset\" is no unsigned number"},
        {Document(Member("n", 0, 30, 1) + R"(, {"headeroffset": 0})"), 100,
         "member 1: no object with a \"name\""},
        // Names: a zip member name, never a path out of a folder.
        {Document(Member("../x", 0, 30, 1)), 100, "member 0: \"../x\" is no plain member name"},
        {Document(Member("/etc/x", 0, 30, 1)), 100, "member 0: \"/etc/x\" is no plain member name"},
        {Document(Member("a\\\\b", 0, 30, 1)), 100, "member 0: \"a\\b\" is no plain member name"},
        {Document(Member("C:x", 0, 30, 1)), 100, "member 0: \"C:x\" is no plain member name"},
        {Document(Member("a//b", 0, 30, 1)), 100, "member 0: \"a//b\" is no plain member name"},
        {Document(Member("a/./b", 0, 30, 1)), 100, "member 0: \"a/./b\" is no plain member name"},
        {Document(Member("", 0, 30, 1)), 100, "member 0: \"\" is no plain member name"},
        {Document(Member("a\\u0001", 0, 30, 1)), 100,
         "member 0: \"a\\x01\" is no plain member name"},
        {Document(Member("n", 0, 30, 1) + "," + Member("n", 31, 61, 1)), 100,
         "member 1: a second member named \"n\""},
        // Ranges: inside the package, the data after its local header, no sum that wraps.
        {Document(Member("n", 0, 30, 71)), 100,
         "member 0: its header and data do not lie inside the package's 100 bytes"},
        {Document(Member("n", 70, 100, 0)), 100, ""},
        {Document(Member("n", 70, 101, 0)), 100,
         "member 0: its header and data do not lie inside the package's 100 bytes"},
        {Document(Member("n", 10, 39, 1)), 100,
         "member 0: its header and data do not lie inside the package's 100 bytes"},
        {Document(Member("n", 90, 120, 0)), 100,
         "member 0: its header and data do not lie inside the package's 100 bytes"},
        {Document(Member("n", max, 30, 0)), 100,
         "member 0: its header and data do not lie inside the package's 100 bytes"},
        {Document(Member("n", 0, 30, max)), max,
         "member 0: its header and data do not lie inside the package's " + std::to_string(max) +
             " bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto map = ParseMemberMap(c.text, c.packageSize, error);
        // A map comes back exactly when no reason is expected.
        EXPECT_EQ(map.has_value(), c.reason.empty());
        // On success the error must stay empty, so a parse that succeeds must not leave a message
        // behind.
        EXPECT_EQ(error, c.reason);
    }
}

TEST(MemberMapReading, RefusesMoreThanItsBounds) {
    std::string error;
    // The document itself is valid and the padding is only whitespace, so only its length can be
    // refused: it exceeds kMaxMemberMapSize by the document's own length.
    const std::string large = Document("") + std::string(kMaxMemberMapSize, ' ');
    EXPECT_FALSE(ParseMemberMap(large, 100, error));
    // The message spells out the bound in bytes.
    EXPECT_EQ(error, "it is larger than 67108864 bytes");

    // The count is refused before any member is looked at.
    std::string members = "0";
    for (std::size_t i = 1; i <= kMaxMapMembers; ++i) {
        members += ",0";
    }
    EXPECT_FALSE(ParseMemberMap(Document(members), 100, error));
    EXPECT_EQ(error, "it lists more than 262144 members");
}

}  // namespace
