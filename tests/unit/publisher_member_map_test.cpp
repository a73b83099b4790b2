// The member map that release writes beside an "arc" package: what it says about every member is
// enough to read the member's compressed bytes from the package alone and inflate them to what
// its name and the map promise, whatever shape the package's records have.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include <nlohmann/json.hpp>

#include "core/hash_context.h"
#include "core/little_endian.h"
#include "support/package_builder.h"
#include "support/publisher_process.h"
#include "support/test_digests.h"
#include "support/test_environment.h"
#include "tools/publisher/release/member_map.h"

namespace fs = std::filesystem;

namespace {

// The hash in this arcinfo is never checked against any member; the tests only compare the map's
// arcinfohash with the SHA-256 of this exact text, so the text itself is what gets hashed.
const std::string kArcInfo = R"([{"hash": "x", "dst": ["a.txt"]}])";
const std::string kArcConfig = R"({"startCommands": []})";

// The same seed always yields the same bytes, so packages built from them are repeatable between
// runs; each byte is the low eight bits of one generator output, which leaves deflate little to
// shrink.
std::string RandomBytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Raw deflate data inflated; "" with a test failure when it does not inflate completely.
std::string Inflate(const std::string& compressed, std::uint64_t size) {
    // The output is sized to the size the map promises, so with Z_FINISH one inflate call must end
    // the stream exactly; data that would inflate to more or fewer bytes does not return
    // Z_STREAM_END and fails.
    std::string out(size, '\0');
    z_stream stream{};
    // A negative window size selects raw deflate with no zlib header or trailer, which is how zip
    // stores method 8 data.
    EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    EXPECT_EQ(result, Z_STREAM_END);
    // Bytes left after the stream's end mean the map's compressedsize reaches past the member's
    // data.
    EXPECT_EQ(stream.avail_in, 0u) << "compressed bytes left over";
    return result == Z_STREAM_END ? out : std::string();
}

// Each shape is one package layout; the two Zip64 shapes put 64-bit fields in the member records,
// and the last does so in the archive's end records as well.
enum class Shape { Deflated, Stored, Zip64Members, Zip64MembersAndEnd };

struct ShapeCase {
    Shape shape;
    const char* name;
};

// gtest calls this to print the parameter in failure messages, so a failure shows the shape's name
// and not its raw bytes.
void PrintTo(const ShapeCase& shapeCase, std::ostream* out) {
    *out << shapeCase.name;
}

class MemberMapShapeTest : public ::testing::TestWithParam<ShapeCase> {
  protected:
    TempDir dir;
    fs::path package = dir.path() / "p.zip";
};

TEST_P(MemberMapShapeTest, LetsEveryMemberBeReadFromThePackageAlone) {
    // One content that deflates well, one of random bytes, an empty member of size 0, and a short
    // text, so the map is checked across very different compressed sizes.
    const std::vector<std::string> contents = {std::string(70000, 'a') + "tail\n",
                                               RandomBytes(50000, 3), "", "short text\n"};
    PackageBuilder builder;
    builder.ArcInfo(kArcInfo).Add("folder/", "");
    // The map must list members in the order they were written: arcinfo.json, the directory entry,
    // the four contents, then arcconfig.json last.
    std::vector<std::string> names = {"arcinfo.json", "folder/"};
    for (const std::string& content : contents) {
        names.push_back(builder.AddContent(content));
    }
    builder.ArcConfig(kArcConfig);
    names.push_back("arcconfig.json");
    const Shape shape = GetParam().shape;
    if (shape == Shape::Stored) {
        builder.Stored();
    }
    if (shape == Shape::Zip64Members || shape == Shape::Zip64MembersAndEnd) {
        builder.Zip64Members();
    }
    if (shape == Shape::Zip64MembersAndEnd) {
        builder.Zip64End();
    }
    builder.Write(package);
    const std::string bytes = ReadFileBytes(package);

    std::string error;
    const auto map = DeriveMemberMap(package, error);
    ASSERT_TRUE(map) << error;
    EXPECT_EQ(map->arcinfohash, Sha256Of(kArcInfo));
    EXPECT_EQ(map->arcconfighash, Sha256Of(kArcConfig));
    ASSERT_EQ(map->members.size(), names.size());
    bool deflated = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const MemberMapEntry& member = map->members[i];
        SCOPED_TRACE(member.name);
        EXPECT_EQ(member.name, names[i]);
        // The local header is where the map says, and the data follows its own name and extra.
        ASSERT_LE(member.headeroffset + 30, bytes.size());
        EXPECT_EQ(LittleEndian(bytes, member.headeroffset, 4), 0x04034b50u);
        // The name length sits at offset 26 and the extra length at 28, two bytes each; for
        // example a 64-byte name with a 20-byte extra puts the data at headeroffset + 114.
        EXPECT_EQ(member.dataoffset, member.headeroffset + 30 +
                                         LittleEndian(bytes, member.headeroffset + 26, 2) +
                                         LittleEndian(bytes, member.headeroffset + 28, 2));
        if (shape == Shape::Zip64Members || shape == Shape::Zip64MembersAndEnd) {
            // Offset 18 holds the 4-byte compressed size; in Zip64 members it is 0xFFFFFFFF, so a
            // map that took the size from here would be wrong, and the real size must come from
            // elsewhere.
            EXPECT_EQ(LittleEndian(bytes, member.headeroffset + 18, 4), 0xFFFFFFFFu);
        }
        ASSERT_LE(member.dataoffset + member.compressedsize, bytes.size());
        const std::string compressed = bytes.substr(member.dataoffset, member.compressedsize);
        // Only stored (0) and deflated (8) members are expected; stored data is compared as it
        // lies in the package.
        ASSERT_TRUE(member.method == 0 || member.method == 8) << member.method;
        deflated = deflated || member.method == 8;
        const std::string content =
            member.method == 8 ? Inflate(compressed, member.size) : compressed;
        EXPECT_EQ(content.size(), member.size);
        // The CRC is computed from zero over the inflated bytes, so a match shows the map's
        // offsets, sizes and method together yield the member's real content.
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                        static_cast<uInt>(content.size())),
                  member.crc32);
        // Only the members added by AddContent are named by their content's SHA-256; arcinfo.json,
        // folder/ and arcconfig.json keep their plain names.
        if (i >= 2 && i < 2 + contents.size()) {
            EXPECT_EQ(Sha256Of(content), member.name);
        }
    }
    // Every shape but Stored must hold at least one deflated member, and Stored must hold none.
    EXPECT_EQ(deflated, shape != Shape::Stored);

    // The document reads back to the same map.
    const auto again = ParseMemberMap(MemberMapText(*map), bytes.size(), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *map);
}

// The name generator makes each shape's name the test's suffix, for example
// Shapes/MemberMapShapeTest.LetsEveryMemberBeReadFromThePackageAlone/Stored.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MemberMapShapeTest,
    ::testing::Values(ShapeCase{Shape::Deflated, "Deflated"}, ShapeCase{Shape::Stored, "Stored"},
                      ShapeCase{Shape::Zip64Members, "Zip64Members"},
                      ShapeCase{Shape::Zip64MembersAndEnd, "Zip64MembersAndEnd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemberMap, NamesWhatKeepsAPackageFromHavingOne) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> write;
        std::string reason;
    };
    const Case cases[] = {
        {"no zip", [](const fs::path& p) { WriteFileBytes(p, "not a zip archive"); },
         "the package does not open as a zip archive"},
        {"no arcconfig.json",
         [](const fs::path& p) { PackageBuilder().ArcInfo(kArcInfo).Write(p); },
         "the package has no arcconfig.json"},
        {"no arcinfo.json",
         [](const fs::path& p) { PackageBuilder().ArcConfig(kArcConfig).Write(p); },
         "the package has no arcinfo.json"},
    };
    // Every case writes to the same path, each overwriting the last, and must fail with its own
    // reason in the error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path package = dir.path() / "p.zip";
        c.write(package);
        std::string error;
        EXPECT_FALSE(DeriveMemberMap(package, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// A published map is compared field by field; the report names the first difference.
TEST(MemberMap, FirstDifferenceNamesTheMemberAndTheField) {
    TempDir dir;
    PackageBuilder builder;
    builder.ArcInfo(kArcInfo).ArcConfig(kArcConfig);
    const std::string member = builder.AddContent("content\n");
    builder.Write(dir.path() / "p.zip");
    std::string error;
    const auto map = DeriveMemberMap(dir.path() / "p.zip", error);
    ASSERT_TRUE(map) << error;
    // ArcConfig is set before the content is added here, so arcinfo.json is member 0,
    // arcconfig.json is member 1, and the content is member 2.
    ASSERT_EQ(map->members[2].name, member);
    // A map compared with itself has no difference and gives the empty report.
    EXPECT_EQ(FirstMapDifference(*map, *map), "");

    struct Case {
        std::function<void(MemberMap&)> change;
        std::string difference;
    };
    // Each case changes one field of a copy; the report gives the published value first and then
    // the package's, for example a dataoffset one too high.
    const Case cases[] = {
        {[](MemberMap& m) { m.members[2].dataoffset += 1; },
         "member 2 (\"" + member + "\"): \"dataoffset\" is " +
             std::to_string(map->members[2].dataoffset + 1) + ", the package has " +
             std::to_string(map->members[2].dataoffset)},
        {[](MemberMap& m) { m.members[2].crc32 ^= 1; }, "\"crc32\" is "},
        {[](MemberMap& m) { m.members[1].name = "other"; },
         "member 1 is \"other\", the package's is \"arcconfig.json\""},
        {[](MemberMap& m) { m.members.pop_back(); }, "it lists 2 members, the package has 3"},
        {[](MemberMap& m) { m.arcconfighash = std::string(64, 'f'); },
         "\"arcconfighash\" is " + std::string(64, 'f') + ", the package's arcconfig.json has " +
             Sha256Of(kArcConfig)},
    };
    for (const Case& c : cases) {
        MemberMap published = *map;
        c.change(published);
        EXPECT_NE(FirstMapDifference(published, *map).find(c.difference), std::string::npos)
            << FirstMapDifference(published, *map);
    }
}

// release stages the map beside the package and names it in the object that holds the file's
// other members: the release's own object, or the language edition's.
TEST(MemberMapRelease, IsStagedAndNamedBesideEachPackage) {
    TempDir dir;
    // TMPDIR points into the test folder, so the publisher's temporary files go there and are
    // removed with it.
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    const fs::path staging = dir.path() / "staging";
    PackageBuilder builder;
    builder.ArcInfo(kArcInfo).ArcConfig(kArcConfig).AddContent("content\n");
    builder.Write(dir.path() / "p.zip");
    WriteFileBytes(dir.path() / "broken.zip", "no zip");
    // The copy holds everything p.zip has plus one member whose name leaves the folder; as the
    // expected message shows, it becomes member 3.
    PackageBuilder(builder).Add("../outside.txt", "x").Write(dir.path() / "escaping.zip");
    const auto release = [&](const std::string& file, const std::vector<std::string>& options) {
        std::vector<std::string> arguments = {"release", (dir.path() / file).string(),
                                              "-s",      staging.string(),
                                              "-p",      "map-product",
                                              "-b",      "4KiB"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const PublisherRun run = RunPublisher(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    };
    // Five releases: 1.0 its own current release, 2.0 only a de-DE language edition, 3.0 a file
    // that is no zip, 4.0 a disc image, 5.0 the escaping package; every run must still exit 0, so
    // a missing map never fails a release.
    const PublisherRun own = release("p.zip", {"-r", "1.0", "--current"});
    release("p.zip", {"-r", "2.0", "-l", "de-DE"});
    const PublisherRun broken = release("broken.zip", {"-r", "3.0"});
    release("p.zip", {"-r", "4.0", "--type", "iso"});
    const PublisherRun escaping = release("escaping.zip", {"-r", "5.0"});

    std::string error;
    const auto map = DeriveMemberMap(dir.path() / "p.zip", error);
    ASSERT_TRUE(map) << error;
    const std::string text = MemberMapText(*map);
    const nlohmann::json index =
        nlohmann::json::parse(ReadFileBytes(staging / "map-product-v2" / "index"));
    const nlohmann::json& releases = index["releases"];
    struct Case {
        const nlohmann::json& holder;
        std::string filename;
    };
    // Each case points at the object that holds a package's other fields: the 1.0 release itself,
    // or the de-DE edition inside 2.0.
    const Case cases[] = {{releases["1.0"], "map-product-1.0.zip"},
                          {releases["2.0"]["languages"]["de-DE"], "map-product-2.0-de-DE.zip"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename);
        EXPECT_EQ(c.holder["mapname"], c.filename + ".map.json");
        // The staged file and the listed hash must both match the text derived afresh from p.zip,
        // byte for byte.
        EXPECT_EQ(c.holder["maphash"], HashText(text, "SHA256", true));
        EXPECT_EQ(ReadFileBytes(staging / "map-product" / (c.filename + ".map.json")), text);
    }
    // 2.0 has no package of its own, so only its language edition names a map.
    EXPECT_FALSE(releases["2.0"].contains("mapname"));
    EXPECT_NE(own.out.find("  map     " +
                           (staging / "map-product" / "map-product-1.0.zip.map.json").string()),
              std::string::npos)
        << own.out;

    // A file that is no package, a disc image, and a package whose map launchers would refuse
    // have no map.
    for (const char* key : {"3.0", "4.0", "5.0"}) {
        // None of these three may name a map or list its hash.
        EXPECT_FALSE(releases[key].contains("mapname")) << key;
        EXPECT_FALSE(releases[key].contains("maphash")) << key;
    }
    EXPECT_FALSE(fs::exists(staging / "map-product" / "map-product-3.0.zip.map.json"));
    // The refusal for a file that is no zip is printed in the output, not returned as an exit
    // code.
    EXPECT_NE(broken.out.find("no member map for map-product-3.0.zip: the package does not open "
                              "as a zip archive"),
              std::string::npos)
        << broken.out;
    EXPECT_NE(escaping.out.find("no member map for map-product-5.0.zip: launchers would not read "
                                "it (member 3: \"../outside.txt\" is no plain member name)"),
              std::string::npos)
        << escaping.out;
}

}  // namespace
