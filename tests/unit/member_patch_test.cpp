// Patches of members: made by the publisher against an older package, listed in the member map
// and read back within its rules, applied as their bytes come (a large member in segments, within
// the memory bound), and refused when they do not make the member.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash_context.h"
#include "install/member_map.h"
#include "install/member_patch.h"
#include "install/patched_members.h"
#include "support/package_builder.h"
#include "support/publisher_process.h"
#include "support/test_digests.h"
#include "support/test_environment.h"
#include "tools/publisher/release/member_map.h"
#include "tools/publisher/release/patch_maker.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

using Files = std::vector<std::pair<std::string, std::string>>;  // destination, content

std::string ArcInfoOf(const Files& files) {
    std::map<std::string, std::vector<std::string>> byContent;
    for (const auto& [to, content] : files) byContent[content].push_back(to);
    nlohmann::json arcinfo = nlohmann::json::array();
    for (const auto& [content, to] : byContent) {
        arcinfo.push_back({{"hash", Sha256Of(content)}, {"dst", to}});
    }
    return arcinfo.dump();
}

// An older release's package and a newer one's, and the newer one's patches against the older.
class Patched {
  public:
    Patched(const Files& oldFiles, const Files& newFiles, bool stored, int level = 3) {
        Write(oldFiles, stored, oldPackage);
        Write(newFiles, stored, newPackage);
        std::string error;
        const std::optional<MemberMap> derived = DeriveMemberMap(newPackage, error);
        EXPECT_TRUE(derived) << error;
        if (derived) map = *derived;
        result = MakePatches(newPackage, map, {{"1.0", oldPackage}}, packFile, level);
        map.patches = result.table;
        if (fs::exists(packFile)) pack = ReadFileBytes(packFile);
    }

    // The patch of the member with this content; nullptr when it has none.
    const MemberPatch* PatchOf(const std::string& content) const {
        for (const MemberPatch& patch : map.patches.entries) {
            if (patch.member == Sha256Of(content)) return &patch;
        }
        return nullptr;
    }
    const MemberMapEntry& MemberOf(const std::string& content) const {
        for (const MemberMapEntry& member : map.members) {
            if (member.name == Sha256Of(content)) return member;
        }
        throw std::runtime_error("no such member");
    }
    std::string BytesOf(const MemberPatch& patch) const {
        return pack.substr(patch.offset, patch.length);
    }

    TempDir dir;
    fs::path oldPackage = dir.path() / "1.0.zip";
    fs::path newPackage = dir.path() / "2.0.zip";
    fs::path packFile = dir.path() / "2.0.zip.patches";
    MemberMap map;
    PatchResult result;
    std::string pack;

  private:
    static void Write(const Files& files, bool stored, const fs::path& path) {
        PackageBuilder builder;
        if (stored) builder.Stored();
        std::map<std::string, bool> added;
        for (const auto& [to, content] : files) {
            if (!added[content]) builder.AddContent(content);
            added[content] = true;
        }
        builder.ArcInfo(ArcInfoOf(files)).ArcConfig(R"({"startCommands":[]})").Write(path);
    }
};

// The contents of the patch maker's cases, in an older and a newer release.
struct Contents {
    std::string lib = NoiseBytes(300000, 21);
    std::string libEdited = EditedBytes(lib, 1);
    std::string text = ProseBytes(400000, "entry");
    std::string textEdited = EditedBytes(text, 2);
    std::string other = NoiseBytes(200000, 22);  // bin/other.dll, then tools/other.dll
    std::string otherEdited = EditedBytes(other, 3);
    std::string same = NoiseBytes(50000, 23);
    std::string fresh = NoiseBytes(80000, 24);      // new, like nothing of 1.0
    std::string replaced = NoiseBytes(90000, 25);   // data.bin in 1.0
    std::string unrelated = NoiseBytes(90000, 26);  // data.bin in 2.0, unlike the old one

    Files Old() const {
        return {{"lib.bin", lib},
                {"notes.txt", text},
                {"bin/other.dll", other},
                {"same.bin", same},
                {"data.bin", replaced}};
    }
    Files New() const {
        return {{"lib.bin", libEdited}, {"notes.txt", textEdited}, {"tools/other.dll", otherEdited},
                {"same.bin", same},     {"fresh.bin", fresh},      {"data.bin", unrelated}};
    }
};

// Members whose content is new get a patch against the content the older release put at their
// destination (else at one of the same file name) when it saves enough; a member like nothing
// old, or one whose patch would save too little, gets none; each patch makes its member.
TEST(PatchMaker, PatchesChangedMembersThatSaveEnough) {
    const Contents c;
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        const Patched patched(c.Old(), c.New(), stored);
        struct Expected {
            const std::string* content;
            const std::string* base;  // nullptr: no patch
            bool binary = true;       // its edits are a small share of its compressed bytes
        };
        const Expected cases[] = {{&c.libEdited, &c.lib},     {&c.textEdited, &c.text, false},
                                  {&c.otherEdited, &c.other}, {&c.same, nullptr},
                                  {&c.fresh, nullptr},        {&c.unrelated, nullptr}};
        for (const Expected& expected : cases) {
            const MemberPatch* patch = patched.PatchOf(*expected.content);
            if (expected.base == nullptr) {
                EXPECT_EQ(patch, nullptr) << Sha256Of(*expected.content);
                continue;
            }
            ASSERT_NE(patch, nullptr) << Sha256Of(*expected.content);
            EXPECT_EQ(patch->base, Sha256Of(*expected.base));
            EXPECT_EQ(patch->basesize, expected.base->size());
            // Edits of 2 % of a binary's pages cost a small share of the member (in text that
            // deflates to an eighth, the rewritten pages' noise weighs more).
            if (expected.binary) {
                EXPECT_LT(patch->length * 10, patched.MemberOf(*expected.content).compressedsize);
            }
            std::string error;
            EXPECT_EQ(ApplyPatch(*patch, *expected.base, patched.BytesOf(*patch), error),
                      *expected.content)
                << error;
        }
        EXPECT_EQ(patched.result.membersNew, 5u);
        EXPECT_EQ(patched.map.patches.packsize, patched.pack.size());
        // The table survives the map's document and the launcher's reading of it.
        std::string error;
        const auto read =
            ParseMemberMap(MemberMapText(patched.map), fs::file_size(patched.newPackage), error);
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(read->patches, patched.map.patches);
    }
}

// A member larger than a segment is patched in segments, each against a bounded region of its
// base; applying them holds no more than a segment's window besides the region.
TEST(PatchMaker, ALargeMemberIsPatchedInSegmentsWithinTheMemoryBound) {
    const std::string base = NoiseBytes(40 * MiB, 31);
    const std::string edited = EditedBytes(base, 4);
    const Patched patched({{"big.bin", base}}, {{"big.bin", edited}}, true, 1);
    const MemberPatch* patch = patched.PatchOf(edited);
    ASSERT_NE(patch, nullptr);
    ASSERT_EQ(patch->segments.size(), 2u);
    EXPECT_LT(patch->length * 10, edited.size());

    PatchDecoder decoder;
    std::string made;
    std::uint64_t at = patch->offset;
    for (const PatchSegment& segment : patch->segments) {
        EXPECT_LE(segment.referencesize, kMaxPatchReference);
        EXPECT_LE(segment.size, kMaxPatchSegment);
        decoder.Begin(base.data() + segment.reference, segment.referencesize, segment.size);
        for (std::uint64_t fed = 0; fed < segment.length; fed += 100000) {
            const std::uint64_t piece = std::min<std::uint64_t>(100000, segment.length - fed);
            ASSERT_TRUE(decoder.Feed(
                patched.pack.data() + at + fed, piece,
                [&made](const char* data, std::size_t length) { made.append(data, length); }));
            EXPECT_LE(decoder.MemoryInUse(), kMaxPatchSegment + 2 * MiB);
        }
        EXPECT_TRUE(decoder.End());
        at += segment.length;
    }
    EXPECT_TRUE(made == edited);
}

// The launcher reads a patch table only as the rules have it: every patch of a member the map
// lists, in the pack's order inside it, each segment inside its base and its bounds, the segments
// making up the patch and the member.
TEST(PatchTableReading, RefusesWhatBreaksARule) {
    const Contents c;
    const Patched patched(c.Old(), c.New(), false);
    ASSERT_GE(patched.map.patches.entries.size(), 2u);
    const std::uint64_t packageSize = fs::file_size(patched.newPackage);
    const nlohmann::json valid = nlohmann::json::parse(MemberMapText(patched.map));
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"a member the map does not list",
         [](nlohmann::json& p) { p["entries"][0]["member"] = std::string(64, 'a'); },
         "is not in the map"},
        {"a base that is no digest", [](nlohmann::json& p) { p["entries"][0]["base"] = "lib.bin"; },
         "no member, base and numbers"},
        {"a region beyond the base",
         [](nlohmann::json& p) { p["entries"][0]["segments"][0]["reference"] = 1; },
         "beyond its base"},
        {"a region over the bound",
         [](nlohmann::json& p) {
             p["entries"][0]["basesize"] = 64 * MiB;
             p["entries"][0]["segments"][0]["referencesize"] = kMaxPatchReference + 1;
         },
         "larger than a segment may be"},
        {"segments longer than the patch",
         [](nlohmann::json& p) {
             p["entries"][0]["length"] = p["entries"][0]["length"].get<int>() - 1;
         },
         "longer than the patch"},
        {"segments that make too little",
         [](nlohmann::json& p) { p["entries"][0]["segments"][0]["size"] = 1; }, "do not make up"},
        {"patches out of the pack's order",
         [](nlohmann::json& p) { std::swap(p["entries"][0], p["entries"][1]); }, "do not follow"},
        {"a patch beyond the pack", [](nlohmann::json& p) { p["packsize"] = 1; }, "do not follow"},
        {"a second patch from one base",
         [](nlohmann::json& p) {
             auto second = p["entries"][0];
             second["offset"] = p["packsize"];
             p["packsize"] = p["packsize"].get<std::uint64_t>() * 2;
             p["entries"].push_back(second);
         },
         "a second patch"},
    };
    for (const Case& c : cases) {
        nlohmann::json document = valid;
        c.change(document["patches"]);
        std::string error;
        EXPECT_FALSE(ParseMemberMap(document.dump(), packageSize, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

// Applied as its bytes come in pieces of any size, a patch makes its member's file in the folder;
// a base that changed since it was hashed, bytes of the pack that changed, or a base that is gone
// or behind a link each fail only that member, and its file is not left behind.
TEST(PatchedMembersTest, AppliesAsBytesComeAndFailsWhatDoesNotMakeTheMember) {
    const Contents c;
    const Patched patched(c.Old(), c.New(), false);
    const MemberPatch* lib = patched.PatchOf(c.libEdited);
    const MemberPatch* text = patched.PatchOf(c.textEdited);
    ASSERT_NE(lib, nullptr);
    ASSERT_NE(text, nullptr);
    const std::size_t libIndex = static_cast<std::size_t>(lib - patched.map.patches.entries.data());
    const std::size_t textIndex =
        static_cast<std::size_t>(text - patched.map.patches.entries.data());

    struct Case {
        const char* name;
        std::function<void(const fs::path& bases, std::string& pack)> spoil;
        bool libGood;
    };
    const Case cases[] = {
        {"as published", [](const fs::path&, std::string&) {}, true},
        {"a base changed after its hash",
         [](const fs::path& bases, std::string&) {
             std::string changed = ReadFileBytes(bases / "lib.bin");
             changed[1000] ^= 0x20;
             WriteFileBytes(bases / "lib.bin", changed);
         },
         false},
        {"a byte of the pack changed",
         [&](const fs::path&, std::string& pack) { pack[lib->offset + lib->length / 2] ^= 1; },
         false},
        {"a base that is gone",
         [](const fs::path& bases, std::string&) { fs::remove(bases / "lib.bin"); }, false},
        {"a base behind a link",
         [](const fs::path& bases, std::string&) {
             fs::rename(bases / "lib.bin", bases / "elsewhere.bin");
             fs::create_symlink(bases / "elsewhere.bin", bases / "lib.bin");
         },
         false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir folder;
        const fs::path bases = folder.path() / "old";
        fs::create_directories(bases);
        fs::create_directories(folder.path() / "members");
        WriteFileBytes(bases / "lib.bin", c.lib);
        WriteFileBytes(bases / "notes.txt", c.text);
        std::string pack = patched.pack;
        testCase.spoil(bases, pack);
        const std::u16string old = folder.folder() + u"old/";
        const std::u16string members = folder.folder() + u"members/";
        FetchRange range{{0, pack.size()}, {}};
        for (std::size_t i = 0; i < patched.map.patches.entries.size(); ++i) {
            if (i == libIndex || i == textIndex) range.members.push_back(i);
        }
        std::map<std::size_t, LocalSource> sources = {{libIndex, {old, u"lib.bin", old}},
                                                      {textIndex, {old, u"notes.txt", old}}};
        {
            PatchedMembers received(patched.map.patches, {range}, sources, members);
            for (std::size_t at = 0; at < pack.size(); at += 7777) {
                received.Feed(pack.data() + at, std::min<std::size_t>(7777, pack.size() - at));
            }
            EXPECT_TRUE(received.Complete());
            EXPECT_EQ(received.Broken(), "");
            const std::vector<std::string> libOnly = {lib->member};
            const std::vector<std::string> textOnly = {text->member};
            const std::vector<std::string> both = {lib->member, text->member};
            const bool libFirst = libIndex < textIndex;
            if (testCase.libGood) {
                EXPECT_EQ(received.Good(),
                          libFirst ? both : std::vector<std::string>(both.rbegin(), both.rend()));
                EXPECT_TRUE(received.Failed().empty());
            } else {
                EXPECT_EQ(received.Good(), textOnly);
                EXPECT_EQ(received.Failed(), libOnly);
            }
        }
        EXPECT_EQ(fs::exists(folder.path() / "members" / lib->member), testCase.libGood);
        if (testCase.libGood) {
            EXPECT_TRUE(ReadFileBytes(folder.path() / "members" / lib->member) == c.libEdited);
        }
        EXPECT_TRUE(ReadFileBytes(folder.path() / "members" / text->member) == c.textEdited);
    }
}

// release makes patches against the releases it has staged (by default), stages the pack beside
// the package and lists it in the map; verify applies every patch to its base from the other
// package and reports a pack that no longer makes its member; --no-patches makes none.
TEST(PatchPublication, ReleaseMakesPatchesAndVerifyAppliesThem) {
    TempDir dir;
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    const Contents c;
    const Patched packages(c.Old(), c.New(), false);
    const fs::path staging = dir.path() / "staging";
    const auto release = [&](const fs::path& package, const char* key,
                             std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {
            "release", package.string(), "-s",       staging.string(),
            "-p",      "patch-product",  "-r",       key,
            "-b",      "64KiB",          "--current"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const PublisherRun run = RunPublisher(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    };
    const auto verify = [&] {
        return RunPublisher({"verify", "-p", "patch-product", "-s", staging.string()});
    };
    release(packages.oldPackage, "1.0");
    const PublisherRun second = release(packages.newPackage, "2.0");
    const fs::path pack = staging / "patch-product" / "patch-product-2.0.zip.patches";
    ASSERT_TRUE(fs::exists(pack)) << second.out;
    EXPECT_NE(second.out.find("  patches " + pack.string() + " (3 patches, "), std::string::npos)
        << second.out;
    std::string error;
    const auto map =
        ParseMemberMap(ReadFileBytes(staging / "patch-product" / "patch-product-2.0.zip.map.json"),
                       fs::file_size(packages.newPackage), error);
    ASSERT_TRUE(map) << error;
    EXPECT_EQ(map->patches.entries.size(), 3u);
    const std::string packBytes = ReadFileBytes(pack);
    release(packages.newPackage, "2.0");
    EXPECT_TRUE(ReadFileBytes(pack) == packBytes) << "publishing is reproducible";

    const PublisherRun good = verify();
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("3 patches applied and checked"), std::string::npos) << good.out;

    std::string spoiled = ReadFileBytes(pack);
    const MemberPatch& first = map->patches.entries.front();
    spoiled[first.offset + first.length / 2] ^= 0x10;
    WriteFileBytes(pack, spoiled);
    const PublisherRun bad = verify();
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_NE(bad.out.find("FAULT: patch 0 of the pack does not make the member " + first.member),
              std::string::npos)
        << bad.out;

    release(packages.newPackage, "2.0", {"--no-patches"});
    EXPECT_FALSE(fs::exists(pack));
}

}  // namespace
