// Where an update finds members on disk: files of older releases in the same destination, taken
// only when they are what the member is, and never through a link.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/text_conversion.h"
#include "install/update_sources.h"
#include "support/test_digests.h"
#include "support/test_environment.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    WriteFileBytes(path, bytes);
}

// Release "2" left its "arcinfo.json" (the caller knows it), release "1" did not: its files are
// looked for where the new release puts them.
class UpdateSourcesTest : public ::testing::Test {
  protected:
    TempDir dir;
    const fs::path dest = dir.path() / "dest";
    const fs::path newer = dest / "p.2";
    const fs::path older = dest / "p.1";
    const fs::path outside = dir.path() / "outside";

    struct Member {
        const char* what;
        std::string content;
        std::string newDestination;
        std::string source;  // expected, relative to dest; empty for none
    };
    const std::vector<Member> members = {
        {"unchanged at its old path", "unchanged\n", "bin/a.dll", "p.1/bin/a.dll"},
        {"moved, found by the old arcinfo", "moved\n", "lib/b.dat", "p.2/old/b.dat"},
        {"in both old releases: the newest", "in both\n", "n.txt", "p.2/n2.txt"},
        {"changed by the user (same size)", "changed\n", "c.txt", ""},
        {"a link to a file", "file link\n", "e.txt", ""},
        {"behind a folder link", "folder link\n", "sub/f.txt", ""},
        {"another size", "resized\n", "g.txt", ""},
        {"where a known arcinfo does not list it", "unlisted\n", "u.txt", ""},
        {"where a known arcinfo leads out of its folder", "escaping\n", "x.txt", ""},
    };

    std::vector<ArcInfoEntry> entries;
    MemberMap map;
    std::vector<OldRelease> releases;

    void SetUp() override {
        for (const Member& member : members) {
            entries.push_back({Sha256Of(member.content), {ToUtf16(member.newDestination)}});
            MemberMapEntry mapped;
            mapped.name = Sha256Of(member.content);
            mapped.size = member.content.size();
            map.members.push_back(mapped);
        }
        Write(older / "bin/a.dll", "unchanged\n");
        Write(newer / "old/b.dat", "moved\n");
        Write(newer / "n2.txt", "in both\n");
        Write(older / "n.txt", "in both\n");
        Write(older / "c.txt", "chanGed\n");
        Write(outside / "e.txt", "file link\n");
        fs::create_symlink(outside / "e.txt", older / "e.txt");
        Write(outside / "sub/f.txt", "folder link\n");
        fs::create_directory_symlink(outside / "sub", older / "sub");
        Write(older / "g.txt", "resized\n\n");
        Write(newer / "u.txt", "unlisted\n");
        Write(outside / "x.txt", "escaping\n");

        releases = OtherReleaseFolders(ToUtf16(dest.string()), u"p", "3");
        ASSERT_EQ(releases.size(), 2u);
        ASSERT_EQ(releases[0].key, "2");
        releases[0].arcinfoKnown = true;
        releases[0].arcinfo = {{Sha256Of("moved\n"), {u"old\\b.dat"}},
                               {Sha256Of("in both\n"), {u"n2.txt"}},
                               {Sha256Of("escaping\n"), {u"../../outside/x.txt"}}};
    }
};

TEST_F(UpdateSourcesTest, TakesOnlyFilesThatAreTheMemberReachedWithoutALink) {
    std::atomic<std::uint64_t> reported{0};  // the search's workers each report
    const LocalSources found =
        FindLocalSources(entries, map, releases,
                         {[&reported](std::uint64_t bytes) { reported += bytes; }, nullptr, {}});
    std::uint64_t reusedBytes = 0;
    for (const Member& member : members) {
        SCOPED_TRACE(member.what);
        const auto source = found.sources.find(Sha256Of(member.content));
        if (member.source.empty()) {
            EXPECT_EQ(source, found.sources.end());
            continue;
        }
        ASSERT_NE(source, found.sources.end());
        EXPECT_EQ(source->second.Path(), ToUtf16((dest / member.source).string()));
        reusedBytes += member.content.size();
    }
    EXPECT_EQ(found.filesReused, 3u);
    EXPECT_EQ(found.bytesReused, reusedBytes);
    // Hashed: the three sources and the changed file; links, the resized file and the second copy
    // of a member already found are never read.
    EXPECT_EQ(found.filesHashed, 4u);
    EXPECT_EQ(found.bytesHashed, reusedBytes + std::string("changed\n").size());
    EXPECT_EQ(reported, found.bytesHashed);
    EXPECT_FALSE(found.cancelled);
}

// Copying while checking: each source's bytes are read once, into a copy named by the member,
// which the source then names; a candidate that does not match leaves no copy behind. Without
// reading anything, the candidates of the right size are told apart from members that have none.
TEST_F(UpdateSourcesTest, SourcesAreCopiedAsTheyAreCheckedAndCandidatesFoundBySize) {
    const fs::path copies = dir.path() / "copies";
    fs::create_directories(copies);
    SourceSearch search;
    search.copyInto = ToUtf16(copies.string());
    const LocalSources found = FindLocalSources(entries, map, releases, search);
    std::set<std::string> copied;
    for (const auto& entry : fs::directory_iterator(copies)) {
        copied.insert(entry.path().filename().string());
    }
    std::set<std::string> expected;
    for (const Member& member : members) {
        if (member.source.empty()) continue;
        const std::string name = Sha256Of(member.content);
        expected.insert(name);
        ASSERT_EQ(found.sources.count(name), 1u);
        const LocalSource& source = found.sources.at(name);
        EXPECT_EQ(source.Path(), AsDirectoryPath(ToUtf16(copies.string())) + ToUtf16(name));
        EXPECT_EQ(ReadFileBytes(copies / name), member.content);
        // The release folder it was found in: the first part of the expected source.
        EXPECT_EQ(source.origin, ToUtf16((dest / *fs::path(member.source).begin()).string() + "/"));
    }
    EXPECT_EQ(copied, expected) << "nothing of the changed file";

    const LocalSources bySize = CandidatesBySize(entries, map, releases);
    EXPECT_EQ(bySize.filesHashed, 0u);
    std::set<std::string> sized;
    for (const auto& [name, source] : bySize.sources) sized.insert(name);
    expected.insert(Sha256Of("changed\n"));  // its size matches; only its digest does not
    EXPECT_EQ(sized, expected);
}

TEST_F(UpdateSourcesTest, AFolderThatIsALinkIsNotSearched) {
    fs::create_directory_symlink(older, dest / "p.0");
    OldRelease linked;
    linked.folder = ToUtf16((dest / "p.0").string() + "/");
    const LocalSources found = FindLocalSources(entries, map, {linked});
    EXPECT_TRUE(found.sources.empty());
    EXPECT_EQ(found.filesHashed, 0u);
}

TEST_F(UpdateSourcesTest, ACancelStopsBeforeTheNextPiece) {
    std::atomic<bool> cancel = false;
    const LocalSources found = FindLocalSources(
        entries, map, releases, {[&cancel](std::uint64_t) { cancel = true; }, &cancel, {}});
    EXPECT_TRUE(found.cancelled);
    EXPECT_EQ(found.filesHashed, 1u);
    EXPECT_LE(found.sources.size(), 1u);
}

TEST(UpdateSources, OtherReleaseFoldersAreThePlainFoldersOfTheProductNewestFirst) {
    TempDir dir;
    for (const char* folder :
         {"p.2024.0", "p.2023.10", "p.2024.1", "p.9", "q.2025", "p.", ".p.2024.1.unpacking"}) {
        fs::create_directories(dir.path() / folder);
    }
    WriteFileBytes(dir.path() / "p.2025", "a file");
    fs::create_directory_symlink(dir.path() / "p.9", dir.path() / "p.2026");

    std::vector<std::string> keys;
    for (const OldRelease& release : OtherReleaseFolders(dir.folder(), u"p", "2024.1")) {
        keys.push_back(release.key);
        EXPECT_EQ(release.folder, dir.folder() + u"p." + ToUtf16(release.key) + u"/");
        EXPECT_FALSE(release.arcinfoKnown);
    }
    // 2024.0 and 2023.10 have one number (20240): the larger key first.
    EXPECT_EQ(keys, (std::vector<std::string>{"2024.0", "2023.10", "9"}));
}

}  // namespace
