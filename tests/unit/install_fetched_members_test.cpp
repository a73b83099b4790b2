// The receiving side of an update: members arrive as ranges of the package, cut into pieces of any
// size, and each becomes its file only when its local header is the one the map describes and its
// content matches the map's size, CRC-32 and digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/text_conversion.h"
#include "install/fetched_members.h"
#include "install/update_plan.h"
#include "support/package_builder.h"
#include "support/test_digests.h"
#include "support/test_environment.h"
#include "tools/publisher/release/member_map.h"

namespace fs = std::filesystem;

namespace {

struct Package {
    std::string bytes;
    MemberMap map;
};

// Build writes a package in which each content becomes a member named by AddContent. It adds an
// arcinfo array that lists every member by that name with dst ["f"], then derives the map from the
// file on disk. If derivation fails, the test records a failure and gets an empty map, so later
// loops over members do nothing.
Package Build(const fs::path& at, const std::vector<std::string>& contents, bool stored,
              bool zip64) {
    PackageBuilder builder;
    if (stored) builder.Stored();
    if (zip64) builder.Zip64End();
    std::string arcinfo = "[";
    for (const std::string& content : contents) {
        const std::string name = builder.AddContent(content);
        // The comma goes in only after the first entry, because arcinfo is just "[" (size 1)
        // before it. Two contents therefore give
        // [{"hash":"…","dst":["f"]},{"hash":"…","dst":["f"]}].
        arcinfo.append(arcinfo.size() > 1 ? "," : "")
            .append(R"({"hash":")")
            .append(name)
            .append(R"(","dst":["f"]})");
    }
    builder.ArcInfo(arcinfo + "]");
    builder.ArcConfig(R"({"startCommands":[]})");
    builder.Write(at);
    std::string error;
    const std::optional<MemberMap> map = DeriveMemberMap(at, error);
    EXPECT_TRUE(map) << error;
    return {ReadFileBytes(at), map.value_or(MemberMap{})};
}

// Feeds the plan's ranges of the package in pieces of `piece` bytes.
void Receive(FetchedMembers& received, const std::string& package, const FetchPlan& plan,
             std::size_t piece) {
    for (const FetchRange& range : plan.ranges) {
        // Each range is fed in order, in contiguous pieces of at most `piece` bytes. For example,
        // range 100..160 with piece 29 is fed as 29, 29, then min(29, 160-158) = 2 bytes.
        for (std::uint64_t at = range.start; at < range.end; at += piece) {
            const std::uint64_t length = std::min<std::uint64_t>(piece, range.end - at);
            received.Feed(package.data() + at, static_cast<std::size_t>(length));
        }
    }
}

TEST(FetchedMembers, EveryMemberBecomesItsCheckedFileWhereverThePiecesAreCut) {
    TempDir dir;
    // The empty and one-byte contents cover zero and minimal member lengths alongside larger ones.
    const std::vector<std::string> contents = {NoiseBytes(30000), ProseBytes(100000), "", "x",
                                               NoiseBytes(5000) + ProseBytes(20000)};
    for (const bool stored : {false, true}) {
        for (const bool zip64 : {false, true}) {
            const Package package = Build(dir.path() / "p.zip", contents, stored, zip64);
            std::vector<std::string> wanted;
            for (const MemberMapEntry& member : package.map.members) wanted.push_back(member.name);
            // Every member in one request (gaps of any size merged), then each one apart; pieces
            // from a byte (a few bytes for stored members, written as they come) to all at once.
            for (const double rate : {1e12, 0.0}) {
                // The package's real size is passed as the total, so every planned range lies
                // inside package.bytes, which Receive reads without clamping.
                const FetchPlan plan =
                    PlanFetch(package.map, wanted, package.bytes.size(), rate, 1000);
                // The last piece size is the whole package, so each range then arrives in a single
                // Feed call.
                for (const std::size_t piece :
                     {std::size_t{1}, std::size_t{29}, std::size_t{4096}, package.bytes.size()}) {
                    SCOPED_TRACE(std::string(stored ? "stored" : "deflated") +
                                 (zip64 ? ", zip64" : "") + ", " + std::to_string(plan.requests) +
                                 " requests, pieces of " + std::to_string(piece));
                    const fs::path folder = dir.path() / "members";
                    // The folder is emptied and recreated for every combination, so files left by
                    // an earlier pass cannot satisfy this pass's checks.
                    fs::remove_all(folder);
                    fs::create_directories(folder);
                    FetchedMembers received(package.map, plan.ranges,
                                            AsDirectoryPath(ToUtf16(folder.string())));
                    Receive(received, package.bytes, plan, piece);
                    EXPECT_EQ(received.Broken(), "");
                    EXPECT_TRUE(received.Failed().empty());
                    EXPECT_TRUE(received.Complete());
                    EXPECT_EQ(received.Good().size(), package.map.members.size());
                    // Files are looked up by the SHA-256 of their content, which is also how
                    // index() below matches a member's name. Each file's bytes must equal the
                    // content exactly.
                    for (const std::string& content : contents) {
                        EXPECT_TRUE(ReadFileBytes(folder / Sha256Of(content)) == content);
                    }
                }
            }
        }
    }
}

// A member whose bytes do not make its content fails alone and leaves no file; bytes that are not
// the package the map describes break the whole receipt.
TEST(FetchedMembers, BadBytesFailTheirMemberAndAForeignPackageBreaksTheReceipt) {
    TempDir dir;
    const std::string first = NoiseBytes(30000);
    const std::string second = ProseBytes(60000);
    const Package package = Build(dir.path() / "p.zip", {first, second}, false, false);
    // index finds the member whose name is the content's SHA-256. It falls back to 0 when none
    // matches.
    const auto index = [&](const std::string& content) {
        for (std::size_t i = 0; i < package.map.members.size(); ++i) {
            if (package.map.members[i].name == Sha256Of(content)) return i;
        }
        return std::size_t{0};
    };
    struct Case {
        const char* what;
        std::function<void(std::string& bytes, MemberMap& map)> spoil;
        std::vector<std::string> failed;  // contents whose member fails
        std::string broken;               // part of the reason, empty when not broken
    };
    const std::vector<Case> cases = {
        {"a flipped data byte",
         [&](std::string& bytes, MemberMap& map) {
             // This flips one bit 100 bytes into the second member's data. Only that member should
             // fail, while the first still becomes its file.
             bytes[map.members[index(second)].dataoffset + 100] ^= 1;
         },
         {second},
         ""},
        {"a map that claims less content",
         [&](std::string&, MemberMap& map) { map.members[index(first)].size -= 1; },
         {first},
         ""},
        {"a map that claims another CRC-32",
         [&](std::string&, MemberMap& map) { map.members[index(second)].crc32 ^= 1; },
         {second},
         ""},
        {"another name in the local header",
         [&](std::string& bytes, MemberMap& map) {
             // The byte right after the local header's fixed part is the first byte of the stored
             // name. Flipping it makes the header name differ from the map's, and that breaks the
             // whole receipt instead of failing one member.
             bytes[map.members[index(first)].headeroffset + kLocalHeaderFixedLength] ^= 1;
         },
         {},
         "is not that of the member"},
        {"members that overlap",
         [&](std::string&, MemberMap& map) {
             MemberMapEntry& a = map.members[index(first)];
             MemberMapEntry& b = map.members[index(second)];
             MemberMapEntry& later = a.headeroffset < b.headeroffset ? b : a;
             const MemberMapEntry& earlier = a.headeroffset < b.headeroffset ? a : b;
             // Moving the later member's header 10 bytes into the earlier member's data makes the
             // map describe members that share bytes.
             later.headeroffset = earlier.dataoffset + 10;
         },
         {},
         "overlap"},
        {"a local header longer than a zip's",
         [&](std::string&, MemberMap& map) {
             // A header at 0 with data at 200000 claims a local header far longer than any zip
             // header can be.
             map.members[index(first)].headeroffset = 0;
             map.members[index(first)].dataoffset = 200000;
         },
         {},
         "longer than a zip's"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::string bytes = package.bytes;
        MemberMap map = package.map;
        test.spoil(bytes, map);
        const FetchPlan plan =
            PlanFetch(map, {Sha256Of(first), Sha256Of(second)}, bytes.size() * 10, 1e12, 1000);
        const fs::path folder = dir.path() / "members";
        fs::remove_all(folder);
        fs::create_directories(folder);
        FetchedMembers received(map, plan.ranges, AsDirectoryPath(ToUtf16(folder.string())));
        for (const FetchRange& range : plan.ranges) {
            // Each range is clamped to the bytes actually present and fed in one piece, so no read
            // runs past the string.
            const std::uint64_t end = std::min<std::uint64_t>(range.end, bytes.size());
            received.Feed(bytes.data() + range.start, static_cast<std::size_t>(end - range.start));
        }
        // For a breaking spoil, only the reason substring and WriteFailed are checked. The
        // per-member expectations below do not apply.
        if (!test.broken.empty()) {
            EXPECT_NE(received.Broken().find(test.broken), std::string::npos) << received.Broken();
            EXPECT_TRUE(received.WriteFailed());
            continue;
        }
        EXPECT_EQ(received.Broken(), "");
        std::vector<std::string> failed;
        for (const std::string& content : test.failed) failed.push_back(Sha256Of(content));
        // Failed is compared as an ordered list of member names. Every case lists at most one, so
        // order cannot differ here.
        EXPECT_EQ(received.Failed(), failed);
        // A failed member must leave no file behind, not even a partial one.
        for (const std::string& name : failed) EXPECT_FALSE(fs::exists(folder / name));
        // Every member that did not fail counts as good, out of the two in this package.
        EXPECT_EQ(received.Good().size(), 2 - failed.size());
    }
}

}  // namespace
