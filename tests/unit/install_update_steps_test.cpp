// The update's steps on their own (the whole update runs in install_release_update_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/hash_context.h"
#include "core/text_conversion.h"
#include "install/update_steps.h"
#include "support/test_environment.h"

namespace fs = std::filesystem;

namespace {

// 2^20 bytes; the unit test below builds every range edge from it.
constexpr std::uint64_t MiB = 1048576;

// The reason a step declines with; empty when it does not.
std::string Declines(const std::function<void()>& step) {
    // Only UpdateDeclined is caught, so any other exception escapes to the test; an empty result
    // means the step ran without declining.
    try {
        step();
    } catch (const UpdateDeclined& declined) {
        return declined.why;
    }
    return {};
}

TEST(UpdateSteps, OlderReleasesSaysWhyNoUpdateCanBeTried) {
    TempDir dir;
    SetupSelection selection;
    selection.product = u"p";
    selection.version = "2.0";
    selection.filename = "p.zip";
    selection.filesize = 100;
    selection.mapname = "p.zip.map.json";
    selection.destination = dir.folder();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no map", [&] { selection.mapname.clear(); },
         "the release index names no member map for it"},
        {"the package is complete",
         [&] { WriteFileBytes(dir.path() / "p.zip", std::string(100, 'z')); },
         "the package is already in the destination"},
        {"no other release", [] {}, "no other release of p is unpacked in the destination"},
        {"a folder of another product only", [&] { fs::create_directories(dir.path() / "q.1.0"); },
         "no other release of p is unpacked in the destination"},
        {"an older release", [&] { fs::create_directories(dir.path() / "p.1.0"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass removes the package and restores the map name, so a case differs only by its
        // own arrange. Folders made by earlier cases stay, so the last case still sees q.1.0.
        fs::remove_all(dir.path() / "p.zip");
        selection.mapname = "p.zip.map.json";
        c.arrange();
        std::vector<OldRelease> releases;
        EXPECT_EQ(Declines([&] { releases = OlderReleases(selection); }), c.reason);
        if (c.reason.empty()) {
            // q.1.0, left by the previous case, belongs to another product and must not be
            // counted.
            ASSERT_EQ(releases.size(), 1u);
            EXPECT_EQ(releases[0].key, "1.0");
        }
    }
}

// Ranges become units of at most 4 MiB, each within its range, in file order.
TEST(UpdateSteps, UnitsOfCutsRangesIntoUnitsOfTheEngine) {
    // The 9 MiB range gives units 0–4, 4–8 and 8–9 MiB. The one-byte range at 10 MiB becomes a
    // unit of its own, because units never cross the 1 MiB gap between ranges.
    std::vector<FetchRange> ranges(2);
    ranges[0].start = 0;
    ranges[0].end = 9 * MiB;
    ranges[1].start = 10 * MiB;
    ranges[1].end = 10 * MiB + 1;
    const std::vector<ByteSpan> expected = {
        {0, 4 * MiB}, {4 * MiB, 8 * MiB}, {8 * MiB, 9 * MiB}, {10 * MiB, 10 * MiB + 1}};
    EXPECT_EQ(UnitsOf(ranges), expected);
    EXPECT_TRUE(UnitsOf({}).empty());
}

// The descriptors are read back from the staging folder and compared with the map once more: a
// descriptor changed after its check declines the update.
TEST(UpdateSteps, ReadBackDescriptorsComparesWithTheMapAgain) {
    const std::string arcinfo = R"([{"hash":"x","dst":["a"]}])";
    const std::string arcconfig = R"({"startCommands":[]})";
    MemberMap map;
    // The map expects the digests of the exact descriptor texts, so one appended space is enough
    // to make the read-back decline.
    map.arcinfohash = HashText(arcinfo, "SHA256", true);
    map.arcconfighash = HashText(arcconfig, "SHA256", true);
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed" : "as checked");
        TempDir dir;
        WriteFileBytes(dir.path() / "arcinfo.json", changed ? arcinfo + " " : arcinfo);
        WriteFileBytes(dir.path() / "arcconfig.json", arcconfig);
        Descriptors read;
        const std::string why = Declines([&] {
            read = ReadBackDescriptors(map, dir.folder(), "arcinfo.json", "arcconfig.json");
        });
        if (changed) {
            EXPECT_EQ(why, "its descriptors changed in the staging folder after they were checked");
        } else {
            EXPECT_EQ(why, "");
            EXPECT_EQ(read.arcinfo, arcinfo);
            EXPECT_EQ(read.arcconfig, arcconfig);
        }
        // Holds in both passes: the arcinfo file is gone even when the update is declined.
        EXPECT_FALSE(fs::exists(dir.path() / "arcinfo.json")) << "read back once, then removed";
    }
}

}  // namespace
