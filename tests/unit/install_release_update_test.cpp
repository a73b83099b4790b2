// Updates: a release built from the files of an older release unpacked in the same destination,
// fetching only the members none of them holds, as ranges of the package. The launch's stations run
// in-process against the scripted server, which records every range asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_flow.h"
#include "core/endpoints.h"
#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/message_pump.h"
#include "core/setup_log.h"
#include "download/block_fetcher.h"
#include "install/archive_extraction.h"
#include "install/member_map.h"
#include "install/update_sources.h"
#include "support/held_answer_queue.h"
#include "support/package_builder.h"
#include "support/process_seams.h"
#include "support/release_download_fixture.h"
#include "support/scripted_server.h"
#include "support/setup_log_reader.h"
#include "support/test_digests.h"
#include "support/test_environment.h"
#include "tools/publisher/release/member_map.h"
#include "tools/publisher/release/patch_maker.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBlock = 16384;
constexpr char kPackagePath[] = "/c/p.zip";

// Every file and link below a folder: relative path to content ("-> target" for a link).
std::map<std::string, std::string> TreeOf(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(folder)) return tree;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        if (it->is_symlink()) {
            tree[relative] = std::string("-> ").append(fs::read_symlink(it->path()).string());
        } else if (it->is_regular_file()) {
            tree[relative] = ReadFileBytes(it->path());
        }
    }
    return tree;
}

// The old release 1.0 as it was unpacked, and the new release 2.0 that changes some of it.
struct Contents {
    std::string kept = ProseBytes(200000, "kept");      // second.txt in both
    std::string twice = NoiseBytes(150000, 11);         // b/third.bin and c/copy.bin in both
    std::string moved = NoiseBytes(120000, 12);         // old/moved.bin, then new/moved.bin
    std::string userChanged = NoiseBytes(20000, 13);    // a/first.bin, changed on disk by the user
    std::string linked = NoiseBytes(10000, 14);         // linked.bin, a link in the old folder
    std::string added = NoiseBytes(30000, 15);          // added.bin, new in 2.0
    std::string changedOld = ProseBytes(15000, "old");  // changed.txt in 1.0
    std::string changedNew = ProseBytes(15000, "new");  // changed.txt in 2.0
    std::string removed = NoiseBytes(5000, 16);         // removed.bin, only in 1.0
};

class ReleaseUpdateTest : public ReleaseDownloadTest {
  protected:
    Contents c;
    std::string package;
    MemberMap map;
    std::map<std::string, std::string> newTree;  // the files of a full install of 2.0

    void SetUp() override {
        ReleaseDownloadTest::SetUp();
        SetSetupStarter([](const std::u16string&) {});
        selection.product = std::u16string(1, u'p');  // (GCC 12 warns on u"p" here)
        selection.version = "2.0";
        selection.filename = "p.zip";
        selection.filetype = "arc";
        selection.download_only = true;
        fs::create_directories(Destination());
    }

    fs::path Destination() const { return dir.path() / "dest"; }
    fs::path Old() const { return Destination() / "p.1.0"; }
    fs::path New() const { return Destination() / "p.2.0"; }
    fs::path Staging() const { return Destination() / ".p.2.0.unpacking"; }

    // The old release's folder and its record, as an earlier install left them.
    void UnpackOldRelease() {
        const std::map<std::string, std::string> files = {
            {"second.txt", c.kept},         {"b/third.bin", c.twice},
            {"c/copy.bin", c.twice},        {"old/moved.bin", c.moved},
            {"a/first.bin", c.userChanged}, {"changed.txt", c.changedOld},
            {"removed.bin", c.removed}};
        for (const auto& [relative, content] : files) {
            fs::create_directories((Old() / relative).parent_path());
            WriteFileBytes(Old() / relative, content);
        }
        // The user changed a/first.bin after the install (same size, other bytes).
        std::string changed = c.userChanged;
        changed[100] ^= 0x55;
        WriteFileBytes(Old() / "a" / "first.bin", changed);
        // linked.bin is a link to a file outside the release with the right content.
        WriteFileBytes(dir.path() / "outside.bin", c.linked);
        fs::create_symlink(dir.path() / "outside.bin", Old() / "linked.bin");
        const std::string arcinfo =
            "[" + Entry(c.kept, {"second.txt"}) + "," +
            Entry(c.twice, {"b/third.bin", "c/copy.bin"}) + "," +
            Entry(c.moved, {"old/moved.bin"}) + "," + Entry(c.userChanged, {"a/first.bin"}) + "," +
            Entry(c.linked, {"linked.bin"}) + "," + Entry(c.changedOld, {"changed.txt"}) + "," +
            Entry(c.removed, {"removed.bin"}) + "]";
        ASSERT_TRUE(KeepArcInfoRecord(dir.folder() + u"dest/", u"p", "1.0", arcinfo));
    }

    static std::string Entry(const std::string& content, const std::vector<std::string>& to) {
        std::string entry = R"({"hash":")" + Sha256Of(content) + R"(","dst":[)";
        for (std::size_t i = 0; i < to.size(); ++i) {
            entry.append(i ? ",\"" : "\"").append(to[i]).append("\"");
        }
        return entry + "]}";
    }

    // Publishes 2.0 with its member map (mapText replaces the map's document when given).
    void PublishNewRelease(const std::optional<std::string>& mapText = std::nullopt) {
        PackageBuilder builder;
        const std::vector<std::pair<std::string, std::vector<std::string>>> entries = {
            {c.kept, {"second.txt"}},       {c.twice, {"b/third.bin", "c/copy.bin"}},
            {c.moved, {"new/moved.bin"}},   {c.userChanged, {"a/first.bin"}},
            {c.linked, {"linked.bin"}},     {c.added, {"added.bin"}},
            {c.changedNew, {"changed.txt"}}};
        std::string arcinfo = "[";
        for (const auto& [content, to] : entries) {
            builder.AddContent(content);
            arcinfo.append(arcinfo.size() > 1 ? "," : "").append(Entry(content, to));
            for (const std::string& relative : to) newTree[relative] = content;
        }
        builder.ArcInfo(arcinfo + "]");
        builder.ArcConfig(R"({"startCommands":[]})");
        builder.Write(dir.path() / "package.zip");
        package = ReadFileBytes(dir.path() / "package.zip");
        std::string error;
        const std::optional<MemberMap> derived = DeriveMemberMap(dir.path() / "package.zip", error);
        ASSERT_TRUE(derived) << error;
        map = *derived;
        const std::string text = mapText.value_or(MemberMapText(map));
        server.PutObject("c/p.zip", package);
        server.PutObject("c/p.blocks", DigestListJson(DigestsOf(package, kBlock)));
        server.PutObject("c/p.zip.map.json", text);
        selection.blockhash = "p.blocks";
        selection.blocksize = kBlock;
        selection.filesize = package.size();
        selection.hash = Sha256Of(package);
        selection.mapname = "p.zip.map.json";
        selection.maphash = HashText(MemberMapText(map), "SHA256", true);
    }

    // One launch's download and install, as the flow runs them; the message it ends with.
    std::string Launch() {
        LaunchStations stations;
        try {
            stations.InstallArchive(stations.DownloadArchive(selection));
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    const MemberMapEntry& MemberOf(const std::string& content) const {
        const std::string name = Sha256Of(content);
        return *std::find_if(map.members.begin(), map.members.end(),
                             [&](const MemberMapEntry& m) { return m.name == name; });
    }
    // The ranges of the package asked for: [first, last].
    std::vector<std::pair<std::uint64_t, std::uint64_t>> PackageRanges() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (const RecordedRequest& request : server.Requests()) {
            if (request.path != kPackagePath) continue;
            const std::string range = request.Header("Range").value_or("bytes=0-");
            const std::size_t dash = range.find('-');
            const std::string last = range.substr(dash + 1);
            ranges.emplace_back(std::stoull(range.substr(6, dash - 6)),
                                last.empty() ? package.size() - 1 : std::stoull(last));
        }
        return ranges;
    }
    // Whether any request asked for a byte of the member's local header or data.
    bool Asked(const std::string& content) const {
        const MemberMapEntry& member = MemberOf(content);
        const std::uint64_t end = member.dataoffset + member.compressedsize;
        for (const auto& [first, last] : PackageRanges()) {
            if (first < end && last >= member.headeroffset) return true;
        }
        return false;
    }
    bool WholePackageAsked() const {
        std::uint64_t asked = 0;
        for (const auto& [first, last] : PackageRanges()) asked += last - first + 1;
        return asked >= package.size();
    }
};

// An update reuses what the old release holds unchanged (also a file moved to another path, found
// through the old release's record), fetches what changed, was added, was changed on disk by the
// user or stands behind a link, and ends with exactly the tree a full install makes; the old
// release is only read.
TEST_F(ReleaseUpdateTest, ReusesUnchangedFilesAndFetchesTheRest) {
    UnpackOldRelease();
    PublishNewRelease();
    const auto oldBefore = TreeOf(Old());
    server.ClearRequests();

    ASSERT_EQ(Launch(), "");

    EXPECT_EQ(TreeOf(New()), newTree);
    EXPECT_EQ(TreeOf(Old()), oldBefore) << "the old release is only read";
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(fs::exists(Destination() / "p.zip"));
    for (const std::string* reused : {&c.kept, &c.twice, &c.moved}) {
        EXPECT_FALSE(Asked(*reused)) << "reused member " << Sha256Of(*reused) << " was fetched";
    }
    for (const std::string* fetched : {&c.userChanged, &c.linked, &c.added, &c.changedNew}) {
        EXPECT_TRUE(Asked(*fetched)) << "member " << Sha256Of(*fetched) << " was not fetched";
    }
    EXPECT_FALSE(WholePackageAsked());
    const std::string log = SetupLogText();
    EXPECT_NE(log.find("updating p.zip from older releases: reused 3 files (" +
                       std::to_string(c.kept.size() + c.twice.size() + c.moved.size()) +
                       " bytes), fetched 4 members"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("3 files"), std::string::npos);
    // The new release's record: a later update finds its files.
    EXPECT_TRUE(fs::exists(Destination() / ".p.2.0.arcinfo.json"));
}

// A member with no local candidate is fetched while the local files are searched, into the same
// members folder a killed update leaves its members in. When the search reaches that member after
// it arrived (here: behind a large reused file), it is not taken for one an earlier launch left.
TEST_F(ReleaseUpdateTest, MembersFetchedDuringTheSearchAreNotTakenForKeptOnes) {
    const std::string added = Sha256Of(c.added);
    for (unsigned seed = 100;; ++seed) {
        c.kept = NoiseBytes(48 << 20, seed);
        if (Sha256Of(c.kept) < added) break;  // the search, in digest order, hashes it first
    }
    UnpackOldRelease();
    PublishNewRelease();

    ASSERT_EQ(Launch(), "");

    EXPECT_EQ(TreeOf(New()), newTree);
    const std::string log = SetupLogText();
    EXPECT_EQ(log.find("kept from an earlier launch"), std::string::npos) << log;
    EXPECT_NE(log.find("reused 3 files"), std::string::npos) << log;
}

// Whenever the update cannot be trusted or is not worth it, the launch downloads the whole package
// as before, says why in the log, leaves no staging folder and installs the same tree.
TEST_F(ReleaseUpdateTest, FallsBackToTheWholePackageSayingWhy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no map in the index", [this] { selection.mapname.clear(); },
         "the release index names no member map for it"},
        {"the map's digest differs",
         [this] { server.PutObject("c/p.zip.map.json", MemberMapText(map) + " "); },
         "its SHA-256 is not the index's maphash"},
        {"no other release", [this] { fs::remove_all(Old()); },
         "no other release of p is unpacked in the destination"},
        {"a member whose bytes fail their checks",
         [this] {
             server.SetHook([this](const RecordedRequest& request, Reply& reply) {
                 const std::optional<std::string> range = request.Header("Range");
                 if (request.path != kPackagePath || !range) return;
                 // Whole blocks of the full download stay good: only the update's ranges, which
                 // begin at a member's local header, are spoiled.
                 const std::uint64_t first = std::stoull(range->substr(6));
                 const MemberMapEntry& added = MemberOf(c.added);
                 const std::uint64_t at = added.dataoffset + 10;
                 if (first % kBlock != 0 && first <= at && at - first < reply.body.size()) {
                     reply.body[at - first] ^= 0x01;
                 }
             });
         },
         "still fails its checks after 3 attempts"},
        {"the store's package is not the one the map describes",
         [this] {
             MemberMap shifted = map;
             for (MemberMapEntry& member : shifted.members) {
                 member.headeroffset += 1;
                 member.dataoffset += 1;
             }
             const std::string text = MemberMapText(shifted);
             server.PutObject("c/p.zip.map.json", text);
             selection.maphash = HashText(text, "SHA256", true);
         },
         "of the package is not that of the member"},
        {"too much changed",
         [this] {
             fs::remove(Old() / "second.txt");
             fs::remove(Old() / "b" / "third.bin");
             fs::remove(Old() / "c" / "copy.bin");
         },
         "the update would fetch"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(Destination());
        fs::create_directories(Destination());
        server.SetHook(nullptr);
        UnpackOldRelease();
        PublishNewRelease();
        test.arrange();
        const auto oldBefore = TreeOf(Old());
        const std::size_t logStart = SetupLogText().size();

        ASSERT_EQ(Launch(), "");

        const std::string log = SetupLogText().substr(logStart);
        EXPECT_NE(log.find("downloading the whole package p.zip: "), std::string::npos) << log;
        EXPECT_NE(log.find(test.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("updating p.zip from older releases"), std::string::npos);
        EXPECT_EQ(TreeOf(New()), newTree);
        EXPECT_EQ(TreeOf(Old()), oldBefore);
        EXPECT_FALSE(fs::exists(Staging()));
        server.SetHook(nullptr);
    }
}

// A killed update leaves the members it checked in its staging folder: the next launch checks
// them again, keeps the good ones instead of fetching them, and fetches a spoiled one again.
TEST_F(ReleaseUpdateTest, ResumeKeepsTheMembersAKilledUpdateChecked) {
    UnpackOldRelease();
    PublishNewRelease();
    const fs::path members = Staging() / "members";
    fs::create_directories(members);
    fs::create_directories(Staging() / "tree" / "half");
    WriteFileBytes(members / Sha256Of(c.added), c.added);
    // Written under a umask of 002: group-writable, still the user's own.
    fs::permissions(members / Sha256Of(c.added), fs::perms::group_write, fs::perm_options::add);
    std::string spoiled = c.changedNew;
    spoiled[5] ^= 0x20;
    WriteFileBytes(members / Sha256Of(c.changedNew), spoiled);
    server.ClearRequests();

    ASSERT_EQ(Launch(), "");

    EXPECT_EQ(TreeOf(New()), newTree);
    EXPECT_FALSE(Asked(c.added)) << "kept from the killed update";
    EXPECT_TRUE(Asked(c.changedNew)) << "its spoiled file is not kept";
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_NE(SetupLogText().find("1 files (" + std::to_string(c.added.size()) +
                                  " bytes) kept from an earlier launch in "),
              std::string::npos);
}

// What an earlier launch left in the staging folder is adopted only when it is this user's own.
// A planted folder (another user's, or one others may write to) is removed and the update goes on
// without it; one that cannot be removed declines the update; either way the launch installs the
// genuine release and keeps nothing of the planted files.
TEST_F(ReleaseUpdateTest, AStagingFolderThatIsNotTheUsersOwnIsNotAdopted) {
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<bool(const fs::path& members)> plant;  // false: cannot be shown here
        bool removable;
    };
    const std::vector<Case> cases = {
        {"a members folder others may write to", false,
         [](const fs::path& members) {
             fs::permissions(members, fs::perms::all);
             return true;
         },
         true},
        {"another user's members folder", true,
         [](const fs::path& members) { return GiveToAnotherUser(members); }, true},
        {"another user's staging folder", true,
         [this](const fs::path&) { return GiveToAnotherUser(Staging()); }, true},
        {"another user's staging folder that cannot be removed", true,
         [this](const fs::path&) { return GiveToAnotherUser(Staging()); }, false},
        // The staging folder's name is a link to a folder that holds the planted member: the link
        // goes, its target stays as it was.
        {"a link at the staging folder", false,
         [this](const fs::path&) {
             fs::rename(Staging(), dir.path() / "planted");
             fs::create_directory_symlink(dir.path() / "planted", Staging());
             return true;
         },
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(Destination());
        fs::create_directories(Destination());
        UnpackOldRelease();
        PublishNewRelease();
        // The planted member is what the release wants (it would be kept if it were adopted), but
        // its owner could rewrite it after the check.
        const fs::path members = Staging() / "members";
        fs::create_directories(members);
        WriteFileBytes(members / Sha256Of(c.added), c.added);
        if (!test.plant(members)) {
            continue;  // not root: another user's folder cannot be planted here
        }
        std::optional<ScopedImmutable> stuck;
        if (!test.removable) {
            stuck.emplace(Staging());
            if (!stuck->Made()) continue;
        }
        server.ClearRequests();
        const std::size_t logStart = SetupLogText().size();

        ASSERT_EQ(Launch(), "");

        const std::string log = SetupLogText().substr(logStart);
        EXPECT_EQ(TreeOf(New()), newTree);
        EXPECT_TRUE(Asked(c.added)) << "the planted member was adopted";
        EXPECT_EQ(log.find("kept from an earlier launch"), std::string::npos) << log;
        if (!test.removable) {
            EXPECT_NE(log.find("downloading the whole package p.zip: the staging folder "),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("is not this user's own and cannot be removed"), std::string::npos);
        } else {
            EXPECT_NE(log.find("updating p.zip from older releases"), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(Staging()));
        }
        stuck.reset();
        fs::remove_all(Staging());
        if (fs::exists(dir.path() / "planted")) {
            EXPECT_TRUE(ReadFileBytes(dir.path() / "planted" / "members" / Sha256Of(c.added)) ==
                        c.added)
                << "the link's target was changed";
            fs::remove_all(dir.path() / "planted");
        }
    }
}

// A member an earlier launch left is hashed where it lies, and again as it is placed: one rewritten
// in between (the moment its owner could) is not installed, and the launch falls back to the whole
// package.
TEST_F(ReleaseUpdateTest, AKeptFileChangedAfterItsCheckIsNotInstalled) {
    UnpackOldRelease();
    PublishNewRelease();
    const fs::path members = Staging() / "members";
    fs::create_directories(members);
    const fs::path kept = members / Sha256Of(c.added);
    WriteFileBytes(kept, c.added);
    // changed.txt's spoiled copy is found by its size and fails its hash: its member is fetched
    // after the search, when the kept file has been checked. That request rewrites the kept file.
    std::string spoiled = c.changedNew;
    spoiled[5] ^= 0x20;
    WriteFileBytes(members / Sha256Of(c.changedNew), spoiled);
    const MemberMapEntry& late = MemberOf(c.changedNew);
    std::atomic<bool> rewritten{false};
    server.SetHook([&](const RecordedRequest& request, Reply&) {
        const std::optional<std::string> range = request.Header("Range");
        if (request.path != kPackagePath || !range || rewritten) return;
        if (std::stoull(range->substr(6)) <= late.headeroffset && fs::exists(kept)) {
            std::string other = c.added;
            other[0] ^= 0x01;
            WriteFileBytes(kept, other);
            rewritten = true;
        }
    });

    ASSERT_EQ(Launch(), "");

    ASSERT_TRUE(rewritten);
    EXPECT_EQ(TreeOf(New()), newTree);
    const std::string log = SetupLogText();
    EXPECT_NE(log.find("is not this user's alone or changed after it was checked"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("downloading the whole package p.zip: "), std::string::npos);
}

// The map and the descriptors travel on a thread of their own while the windows answer; the
// user's cancel while the map is on its way ends the launch as a cancel does.
TEST_F(ReleaseUpdateTest, TheWindowsAnswerWhileTheMapIsFetched) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "answer");
        fs::remove_all(Destination());
        fs::create_directories(Destination());
        UnpackOldRelease();
        PublishNewRelease();
        HeldAnswerQueue queue;
        queue.cancel = cancel;
        SetMessageQueue(&queue);
        server.SetHook([&queue](const RecordedRequest& request, Reply&) {
            if (request.path == "/c/p.zip.map.json") queue.Hold();
        });
        if (cancel) {
            LaunchStations stations;
            EXPECT_THROW(stations.DownloadArchive(selection), AbortException);
            EXPECT_FALSE(fs::exists(New()));
        } else {
            EXPECT_EQ(Launch(), "");
            EXPECT_EQ(TreeOf(New()), newTree);
            EXPECT_NE(SetupLogText().find("updating p.zip from older releases"), std::string::npos);
        }
        EXPECT_TRUE(queue.pumpedWhileHeld) << "no message was pumped while the map was fetched";
        SetMessageQueue(nullptr);
        server.SetHook(nullptr);
    }
}

// The older releases' records are held within their bounds: the newest kMaxRecordsRead, at most
// kMaxRecordBytes in all; the others stay unknown (their files are looked for at the new paths).
TEST_F(ReleaseUpdateTest, OlderReleasesRecordsAreReadWithinBounds) {
    const std::u16string destination = dir.folder() + u"dest/";
    const std::string small = "[" + Entry(c.kept, {"second.txt"}) + "]";
    // A record of more than half of kMaxRecordBytes: valid JSON padded with spaces.
    const std::string large = small + std::string(kMaxRecordBytes / 2, ' ');
    struct Case {
        const char* name;
        std::vector<std::string> records;  // newest first
        std::vector<bool> known;
    };
    const std::vector<Case> cases = {
        {"more releases than the count",
         {small, small, small, small, small, small},
         {true, true, true, true, false, false}},
        {"more bytes than the bound", {large, small, large, small}, {true, true, false, true}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(Destination());
        std::vector<OldRelease> releases;
        for (std::size_t i = 0; i < test.records.size(); ++i) {
            const std::string key = "1." + std::to_string(9 - i);
            fs::create_directories(Destination() / ("p." + key));
            ASSERT_TRUE(KeepArcInfoRecord(destination, u"p", key, test.records[i]));
        }
        releases = OtherReleaseFolders(destination, u"p", "2.0");
        ASSERT_EQ(releases.size(), test.records.size());
        ReadArcInfoRecords(destination, u"p", releases);
        for (std::size_t i = 0; i < releases.size(); ++i) {
            EXPECT_EQ(releases[i].arcinfoKnown, test.known[i]) << releases[i].key;
        }
    }
}

// Updates with patches: 1.0 holds lib.bin, 2.0 an edited lib.bin (a few of its pages rewritten,
// a few runs inserted) beside a reused keep.bin and a new add.bin; the member map lists the
// publisher's patch of lib.bin against 1.0's, and its pack lies beside the package.
class PatchedUpdateTest : public ReleaseUpdateTest {
  protected:
    std::string lib = NoiseBytes(600000, 41);
    std::string libEdited = EditedBytes(lib, 6);
    std::string add = NoiseBytes(20000, 42);
    std::string keep;  // as large as the case needs

    // Unpacks 1.0 and publishes 2.0 with its patches; keepBytes sizes the reused file.
    void Publish(std::size_t keepBytes) {
        keep = NoiseBytes(keepBytes, 43);
        const std::map<std::string, std::string> oldFiles = {{"lib.bin", lib}, {"keep.bin", keep}};
        const std::map<std::string, std::string> newFiles = {
            {"lib.bin", libEdited}, {"keep.bin", keep}, {"add.bin", add}};
        fs::create_directories(Old());
        PackageBuilder old;
        std::string oldInfo = "[";
        for (const auto& [relative, content] : oldFiles) {
            WriteFileBytes(Old() / relative, content);
            old.AddContent(content);
            oldInfo.append(oldInfo.size() > 1 ? "," : "").append(Entry(content, {relative}));
        }
        ASSERT_TRUE(KeepArcInfoRecord(dir.folder() + u"dest/", u"p", "1.0", oldInfo + "]"));
        old.ArcInfo(oldInfo + "]").ArcConfig(R"({"startCommands":[]})");
        old.Write(dir.path() / "old.zip");
        PackageBuilder builder;
        std::string arcinfo = "[";
        for (const auto& [relative, content] : newFiles) {
            builder.AddContent(content);
            arcinfo.append(arcinfo.size() > 1 ? "," : "").append(Entry(content, {relative}));
            newTree[relative] = content;
        }
        builder.ArcInfo(arcinfo + "]").ArcConfig(R"({"startCommands":[]})");
        builder.Write(dir.path() / "package.zip");
        package = ReadFileBytes(dir.path() / "package.zip");
        std::string error;
        const std::optional<MemberMap> derived = DeriveMemberMap(dir.path() / "package.zip", error);
        ASSERT_TRUE(derived) << error;
        map = *derived;
        map.patches = MakePatches(dir.path() / "package.zip", map,
                                  {{"1.0", dir.path() / "old.zip"}}, dir.path() / "pack", 3)
                          .table;
        ASSERT_EQ(map.patches.entries.size(), 1u);
        pack = ReadFileBytes(dir.path() / "pack");
        server.PutObject("c/p.zip", package);
        server.PutObject("c/p.zip.patches", pack);
        server.PutObject("c/p.blocks", DigestListJson(DigestsOf(package, kBlock)));
        server.PutObject("c/p.zip.map.json", MemberMapText(map));
        selection.blockhash = "p.blocks";
        selection.blocksize = kBlock;
        selection.filesize = package.size();
        selection.hash = Sha256Of(package);
        selection.mapname = "p.zip.map.json";
        selection.maphash = HashText(MemberMapText(map), "SHA256", true);
    }

    bool PackAsked() const {
        for (const RecordedRequest& request : server.Requests()) {
            if (request.path == "/c/p.zip.patches") return true;
        }
        return false;
    }

    std::string pack;
};

// The changed member comes as its patch: the update asks for no byte of it, ends with exactly the
// tree a full install makes, and says what it patched. Nearly all of the package changed (the
// edited member is most of it), yet what is fetched is a small share: an update, not the whole
// package.
TEST_F(PatchedUpdateTest, FetchesThePatchInsteadOfTheChangedMember) {
    Publish(50000);
    server.ClearRequests();

    ASSERT_EQ(Launch(), "");

    EXPECT_EQ(TreeOf(New()), newTree);
    EXPECT_FALSE(Asked(libEdited)) << "the patched member was fetched";
    EXPECT_TRUE(Asked(add));
    EXPECT_FALSE(Asked(keep));
    EXPECT_TRUE(PackAsked());
    EXPECT_FALSE(WholePackageAsked());
    const MemberPatch& patch = map.patches.entries.front();
    EXPECT_NE(SetupLogText().find("patched 1 files (" + std::to_string(patch.length) +
                                  " bytes of patches for " + std::to_string(libEdited.size()) +
                                  " bytes of members)"),
              std::string::npos)
        << SetupLogText();
}

// A patch that cannot be used leaves its member to be fetched whole, and the update still ends
// with the full install's tree: a base the user changed is not taken (its SHA-256 is not the
// base's), a pack whose bytes were spoiled makes no member, and a pack missing from the store
// is logged.
TEST_F(PatchedUpdateTest, APatchThatCannotBeUsedLeavesItsMemberToBeFetchedWhole) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* logged;  // nullptr: nothing to say (no patch was tried)
    };
    const Case cases[] = {
        {"a base the user changed",
         [this] {
             std::string changed = lib;
             changed[4096] ^= 0x40;
             WriteFileBytes(Old() / "lib.bin", changed);
         },
         nullptr},
        {"a spoiled pack",
         [this] {
             std::string spoiled = pack;
             spoiled[spoiled.size() / 2] ^= 0x01;
             server.PutObject("c/p.zip.patches", spoiled);
         },
         "did not make the member; it is fetched whole"},
        {"a pack missing from the store", [this] { server.RemoveObject("c/p.zip.patches"); },
         "its patches could not be fetched"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(Destination());
        fs::create_directories(Destination());
        newTree.clear();
        // The reused file is most of the package, so that the whole member is still an update.
        Publish(1500000);
        test.spoil();
        server.ClearRequests();
        const std::size_t logged = SetupLogText().size();

        ASSERT_EQ(Launch(), "");

        EXPECT_EQ(TreeOf(New()), newTree);
        EXPECT_TRUE(Asked(libEdited));
        EXPECT_FALSE(WholePackageAsked());
        const std::string log = SetupLogText().substr(logged);
        EXPECT_NE(log.find("patched 0 files"), std::string::npos) << log;
        if (test.logged != nullptr) {
            EXPECT_NE(log.find(test.logged), std::string::npos) << log;
        }
    }
}

}  // namespace
