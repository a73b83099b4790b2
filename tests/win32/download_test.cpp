// The download engine over WinINet: several connections at once, each with its own request handle
// on a thread of the pool, and a verified file from a server that allows only two; a package
// unpacked while it downloads.
#include <gtest/gtest.h>
#include <tuple>

#include <windows.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/progress_recorder.h"
#include "app/launch_flow.h"
#include "core/endpoints.h"
#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "core/win32_support.h"
#include "download/archive_download.h"
#include "download/block_fetcher.h"
#include "install/archive_extraction.h"
#include "install/member_map.h"
#include "install/unpack_stage.h"
#include "tools/publisher/release/member_map.h"
#include "tools/publisher/release/patch_maker.h"
#include "win32_test_support.h"

namespace {
constexpr std::uint64_t kBlock = 65536;

std::string NoiseBytes(std::size_t size, std::uint32_t seed = 5) {
    std::string data(size, '\0');
    std::uint32_t state = seed;
    for (char& c : data) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return data;
}

class Win32DownloadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sAuthority = new TrustedTestAuthority(TestServers::Shared().AuthorityPem());
    }
    static void TearDownTestSuite() {
        delete sAuthority;
        sAuthority = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(sAuthority->Trusted()); }
    void TearDown() override {
        SetDownloadConnectionLimits({});
        DownloadHost = Endpoint{};
    }

    // Publishes a release of the given number of blocks on the server and downloads it; the
    // failure's message, empty when the file arrived verified.
    std::string Download(const std::string& server, std::size_t blocks = 32) {
        TestServers& servers = TestServers::Shared();
        const std::string release = NoiseBytes(blocks * kBlock);
        std::string list = "[";
        for (std::size_t at = 0; at < release.size(); at += kBlock)
            list += (at == 0 ? "\"" : ",\"") +
                    Md5Hex(std::string_view(release).substr(at, kBlock)) + "\"";
        servers.PutObject(server, "c/release.zip", release);
        servers.PutObject(server, "c/release.blocks", list + "]");
        DownloadHost = Endpoint{u"localhost", servers.Port(server), true};

        SetupSelection selection;
        selection.containername = "c";
        selection.filename = "release.zip";
        selection.filetype = "arc";
        selection.blockhash = "release.blocks";
        selection.blocksize = kBlock;
        selection.filesize = release.size();
        selection.hash = HashText(release, "SHA256", true);
        selection.destination = mFolder.Path() + u"\\";
        try {
            DownloadArchive(selection);
        } catch (const DownloadException& error) {
            return error.what();
        }
        EXPECT_TRUE(ReadBytes(mFolder / u"release.zip") == release);
        return {};
    }

    static inline TrustedTestAuthority* sAuthority = nullptr;
    TempFolder mFolder;
    ProgressRecorder mViews;
};

TEST_F(Win32DownloadTest, BlocksComeOverSeveralConnectionsAtOnce) {
    SetDownloadConnectionLimits({4, 8});
    EXPECT_EQ(Download("counted"), "");
    EXPECT_GE(TestServers::Shared().Connections("counted")["peak"].get<int>(), 2);
}

TEST_F(Win32DownloadTest, AServerThatResetsExtraConnectionsStillGivesAVerifiedFile) {
    SetDownloadConnectionLimits({8, 8});
    EXPECT_EQ(Download("limited"), "");
}

// A server a round trip away gets requests that span several blocks once each connection has
// timed its round trips; every block is asked for exactly once.
// Spans of blocks from a server a round trip away; a block spoiled inside a span is asked for
// again alone, with its own range, and the file is whole.
TEST_F(Win32DownloadTest, AFarServerGetsSpansOfBlocks) {
    constexpr std::size_t kBlocks = 96;
    constexpr std::uint64_t kBad = 45;
    SetDownloadConnectionLimits({2, 2});
    TestServers& servers = TestServers::Shared();
    servers.Clear("far");
    servers.SpoilFar(kBad * kBlock + 100, kBlock);
    EXPECT_EQ(Download("far", kBlocks), "");
    std::vector<int> asked(kBlocks, 0);
    std::uint64_t longest = 0;
    bool badAlone = false;
    for (const auto& request : servers.Requests("far")) {
        if (request["path"] != "/c/release.zip") continue;
        for (const std::string& range : HeaderValues(request, "Range")) {
            unsigned long long first = 0;
            unsigned long long last = 0;
            ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last), 2);
            ASSERT_EQ(first % kBlock, 0u);
            ASSERT_EQ((last + 1) % kBlock, 0u);
            for (auto at = first; at <= last; at += kBlock) ++asked[at / kBlock];
            longest = std::max<std::uint64_t>(longest, (last + 1 - first) / kBlock);
            badAlone = badAlone || (first == kBad * kBlock && last + 1 == (kBad + 1) * kBlock);
        }
    }
    std::vector<int> once(kBlocks, 1);
    once[kBad] = 2;
    EXPECT_EQ(asked, once);
    EXPECT_TRUE(badAlone) << "the spoiled block was asked for alone";
    EXPECT_GT(longest, 1u);
}
}  // namespace

namespace {

// A package of three content members under their digests and its "arcinfo.json", built with
// libzip (deflated, or stored).
std::string BuildPackage(const TempFolder& folder, const std::vector<std::string>& contents,
                         const std::string& arcinfo, bool stored,
                         const std::string& arcconfig = std::string()) {
    const std::string path = ToUtf8(folder / u"built.zip");
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    if (archive == nullptr) return {};
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& content : contents)
        members.emplace_back(HashText(content, "SHA256", true), content);
    members.emplace_back("arcinfo.json", arcinfo);
    if (!arcconfig.empty()) members.emplace_back("arcconfig.json", arcconfig);
    for (const auto& [name, content] : members) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
        EXPECT_GE(index, 0);
        if (stored)
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return ReadBytes(folder / u"built.zip");
}

// Publishes the package as c/p.zip with its digest list on the "counted" server, where downloads
// go from now on; the selection of release `version` of product "p", download only, into folder.
// The setup is not started.
SetupSelection PublishPackage(const std::string& package, const std::string& version,
                              const TempFolder& folder) {
    TestServers& servers = TestServers::Shared();
    std::string list = "[";
    for (std::size_t at = 0; at < package.size(); at += kBlock)
        list +=
            (at == 0 ? "\"" : ",\"") + Md5Hex(std::string_view(package).substr(at, kBlock)) + "\"";
    servers.PutObject("counted", "c/p.zip", package);
    servers.PutObject("counted", "c/p.blocks", list + "]");
    DownloadHost = Endpoint{u"localhost", servers.Port("counted"), true};
    SetSetupStarter([](const std::u16string&) {});

    SetupSelection selection;
    selection.product = u"p";
    selection.version = version;
    selection.containername = "c";
    selection.filename = "p.zip";
    selection.filetype = "arc";
    selection.download_only = true;
    selection.blockhash = "p.blocks";
    selection.blocksize = kBlock;
    selection.filesize = package.size();
    selection.hash = HashText(package, "SHA256", true);
    selection.destination = folder.Path() + u"\\";
    return selection;
}

class Win32UnpackStageTest : public Win32DownloadTest,
                             public ::testing::WithParamInterface<bool> {};

// The package is unpacked while it downloads, through its hidden staging folder, and moved into
// place; the staging folder is gone afterwards and nothing was unpacked after the download.
TEST_P(Win32UnpackStageTest, APackageIsUnpackedWhileItDownloadsAndMovedIntoPlace) {
    SetDownloadConnectionLimits({2, 4});
    const std::vector<std::string> contents = {NoiseBytes(300000), std::string(200000, 'a'),
                                               NoiseBytes(500000) + "end"};
    std::vector<std::string> digests;
    for (const std::string& content : contents)
        digests.push_back(HashText(content, "SHA256", true));
    const std::string arcinfo = "[{\"hash\":\"" + digests[0] + "\",\"dst\":[\"a\\\\one.bin\"]}," +
                                "{\"hash\":\"" + digests[1] + "\",\"dst\":[\"two.txt\"]}," +
                                "{\"hash\":\"" + digests[2] +
                                "\",\"dst\":[\"b/three.bin\",\"c\\\\copy.bin\"]}]";
    TempFolder build;
    const std::string package = BuildPackage(build, contents, arcinfo, GetParam());
    const SetupSelection selection = PublishPackage(package, "1.0", mFolder);
    const std::u16string logBefore = LogFilePath();
    const std::string logStart = ReadBytes(logBefore);
    {
        UnpackStage stage(selection);
        EXPECT_NO_THROW(InstallArchive(DownloadArchive(selection, &stage), &stage));
    }
    SetSetupStarter(nullptr);
    EXPECT_TRUE(ReadBytes(mFolder / u"p.1.0\\a\\one.bin") == contents[0]);
    EXPECT_TRUE(ReadBytes(mFolder / u"p.1.0\\two.txt") == contents[1]);
    EXPECT_TRUE(ReadBytes(mFolder / u"p.1.0\\b\\three.bin") == contents[2]);
    EXPECT_TRUE(ReadBytes(mFolder / u"p.1.0\\c\\copy.bin") == contents[2]);
    EXPECT_EQ(GetFileAttributesW(Wide(mFolder / u".p.1.0.unpacking")), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(Wide(mFolder / u"p.zip")), INVALID_FILE_ATTRIBUTES);
    const std::string log = ReadBytes(logBefore);
    EXPECT_EQ(log.find("after its download", logStart.size()), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Methods, Win32UnpackStageTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stored" : "Deflated"; });

// An update over WinINet: a file of the older release in the destination is reused (none of its
// bytes asked for), the member it lacks is fetched as a range of the package, and the tree is the
// release's; a member map whose digest is not the index's ends in the whole package's download.
TEST_F(Win32DownloadTest, AnUpdateReusesOldFilesFetchesTheRestOrFallsBack) {
    SetDownloadConnectionLimits({2, 4});
    const std::string reused = NoiseBytes(400000);
    const std::string fetched = std::string(30000, 'f') + NoiseBytes(20000);
    const std::string reusedName = HashText(reused, "SHA256", true);
    const std::string fetchedName = HashText(fetched, "SHA256", true);
    const std::string arcinfo = "[{\"hash\":\"" + reusedName + "\",\"dst\":[\"a\\\\kept.bin\"]}," +
                                "{\"hash\":\"" + fetchedName + "\",\"dst\":[\"new.bin\"]}]";
    TempFolder build;
    const std::string package =
        BuildPackage(build, {reused, fetched}, arcinfo, false, R"({"startCommands":[]})");
    std::string error;
    const std::optional<MemberMap> map =
        DeriveMemberMap(std::filesystem::path(Wide(build / u"built.zip")), error);
    ASSERT_TRUE(map) << error;
    const std::string mapText = MemberMapText(*map);
    SetupSelection selection = PublishPackage(package, "2.0", mFolder);
    TestServers& servers = TestServers::Shared();
    servers.PutObject("counted", "c/p.zip.map.json", mapText);
    selection.mapname = "p.zip.map.json";
    const MemberMapEntry* reusedMember = nullptr;
    for (const MemberMapEntry& member : map->members)
        if (member.name == reusedName) reusedMember = &member;
    ASSERT_NE(reusedMember, nullptr);

    for (const bool mapMatches : {true, false}) {
        SCOPED_TRACE(mapMatches ? "update" : "fallback");
        selection.maphash = HashText(mapMatches ? mapText : mapText + " ", "SHA256", true);
        // The older release as an earlier install left it.
        ASSERT_TRUE(CreateDirectoryOnce(mFolder / u"p.1.0"));
        ASSERT_TRUE(CreateDirectoryOnce(mFolder / u"p.1.0\\a"));
        WriteBytes(mFolder / u"p.1.0\\a\\kept.bin", reused);
        servers.Clear("counted");
        const std::string logStart = ReadBytes(LogFilePath());

        LaunchStations stations;
        EXPECT_NO_THROW(stations.InstallArchive(stations.DownloadArchive(selection)));

        EXPECT_TRUE(ReadBytes(mFolder / u"p.2.0\\a\\kept.bin") == reused);
        EXPECT_TRUE(ReadBytes(mFolder / u"p.2.0\\new.bin") == fetched);
        EXPECT_TRUE(ReadBytes(mFolder / u"p.1.0\\a\\kept.bin") == reused);
        EXPECT_EQ(GetFileAttributesW(Wide(mFolder / u".p.2.0.unpacking")), INVALID_FILE_ATTRIBUTES);
        bool reusedAsked = false;
        for (const auto& request : servers.Requests("counted")) {
            if (request["path"] != "/c/p.zip") continue;
            for (const std::string& range : HeaderValues(request, "Range")) {
                unsigned long long first = 0;
                unsigned long long last = 0;
                ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last), 2);
                reusedAsked = reusedAsked ||
                              (first < reusedMember->dataoffset + reusedMember->compressedsize &&
                               last >= reusedMember->headeroffset);
            }
        }
        const std::string log = ReadBytes(LogFilePath()).substr(logStart.size());
        if (mapMatches) {
            EXPECT_FALSE(reusedAsked);
            EXPECT_NE(log.find("updating p.zip from older releases: reused 1 files"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_TRUE(reusedAsked);
            EXPECT_NE(log.find("downloading the whole package p.zip: its member map"),
                      std::string::npos)
                << log;
        }
        std::ignore = DeleteDirectoryTree(mFolder / u"p.2.0");
        std::ignore = DeleteDirectoryTree(mFolder / u"p.1.0");
    }
    SetSetupStarter(nullptr);
}

// An update over WinINet whose changed member comes as its patch against the older release's file:
// none of the member's bytes of the package are asked for, only the patch pack's. A pack whose
// bytes were spoiled makes no member, which is then fetched whole; the tree is the release's
// either way.
TEST_F(Win32DownloadTest, AnUpdatePatchesAChangedMemberOrFetchesItWhole) {
    SetDownloadConnectionLimits({2, 4});
    // The reused file is most of the package, so that the changed member fetched whole is still
    // an update rather than the whole package.
    const std::string kept = NoiseBytes(600000, 7);
    const std::string lib = NoiseBytes(300000, 11);
    // The new lib.bin: a few runs rewritten and one inserted.
    std::string edited = lib;
    constexpr std::size_t kRewritten[] = {20000, 150000, 280000};
    for (const std::size_t at : kRewritten)
        edited.replace(at, 3000, NoiseBytes(3000, static_cast<std::uint32_t>(at)));
    edited.insert(90000, NoiseBytes(5000, 13));
    const auto arcinfo = [&kept](const std::string& libContent) {
        return "[{\"hash\":\"" + HashText(kept, "SHA256", true) +
               "\",\"dst\":[\"a\\\\kept.bin\"]}," + "{\"hash\":\"" +
               HashText(libContent, "SHA256", true) + "\",\"dst\":[\"lib.bin\"]}]";
    };
    const std::string arcconfig = R"({"startCommands":[]})";
    TempFolder oldBuild;
    BuildPackage(oldBuild, {kept, lib}, arcinfo(lib), false, arcconfig);
    TempFolder build;
    const std::string package =
        BuildPackage(build, {kept, edited}, arcinfo(edited), false, arcconfig);
    std::string error;
    std::optional<MemberMap> map =
        DeriveMemberMap(std::filesystem::path(Wide(build / u"built.zip")), error);
    ASSERT_TRUE(map) << error;
    map->patches = MakePatches(std::filesystem::path(Wide(build / u"built.zip")), *map,
                               {{"1.0", std::filesystem::path(Wide(oldBuild / u"built.zip"))}},
                               std::filesystem::path(Wide(build / u"pack")), 3)
                       .table;
    ASSERT_EQ(map->patches.entries.size(), 1u);
    const std::string pack = ReadBytes(build / u"pack");
    const std::string mapText = MemberMapText(*map);
    SetupSelection selection = PublishPackage(package, "2.0", mFolder);
    TestServers& servers = TestServers::Shared();
    servers.PutObject("counted", "c/p.zip.map.json", mapText);
    selection.mapname = "p.zip.map.json";
    selection.maphash = HashText(mapText, "SHA256", true);
    const std::string editedName = HashText(edited, "SHA256", true);
    const MemberMapEntry* editedMember = nullptr;
    for (const MemberMapEntry& member : map->members)
        if (member.name == editedName) editedMember = &member;
    ASSERT_NE(editedMember, nullptr);

    struct Case {
        const char* name;
        bool spoiled;
        const char* logged;
    };
    const Case cases[] = {
        {"patched", false, "patched 1 files ("},
        {"spoiled pack", true, "did not make the member; it is fetched whole"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::string served = pack;
        if (test.spoiled) served[served.size() / 2] ^= 0x01;
        servers.PutObject("counted", "c/" + PatchPackName("p.zip"), served);
        // The older release as an earlier install left it.
        ASSERT_TRUE(CreateDirectoryOnce(mFolder / u"p.1.0"));
        ASSERT_TRUE(CreateDirectoryOnce(mFolder / u"p.1.0\\a"));
        WriteBytes(mFolder / u"p.1.0\\a\\kept.bin", kept);
        WriteBytes(mFolder / u"p.1.0\\lib.bin", lib);
        servers.Clear("counted");
        const std::string logStart = ReadBytes(LogFilePath());

        LaunchStations stations;
        EXPECT_NO_THROW(stations.InstallArchive(stations.DownloadArchive(selection)));

        EXPECT_TRUE(ReadBytes(mFolder / u"p.2.0\\a\\kept.bin") == kept);
        EXPECT_TRUE(ReadBytes(mFolder / u"p.2.0\\lib.bin") == edited);
        EXPECT_TRUE(ReadBytes(mFolder / u"p.1.0\\lib.bin") == lib);
        bool editedAsked = false;
        bool packAsked = false;
        for (const auto& request : servers.Requests("counted")) {
            packAsked = packAsked || request["path"] == "/c/" + PatchPackName("p.zip");
            if (request["path"] != "/c/p.zip") continue;
            for (const std::string& range : HeaderValues(request, "Range")) {
                unsigned long long first = 0;
                unsigned long long last = 0;
                ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last), 2);
                editedAsked = editedAsked ||
                              (first < editedMember->dataoffset + editedMember->compressedsize &&
                               last >= editedMember->headeroffset);
            }
        }
        EXPECT_TRUE(packAsked);
        EXPECT_EQ(editedAsked, test.spoiled);
        const std::string log = ReadBytes(LogFilePath()).substr(logStart.size());
        EXPECT_NE(log.find(test.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("downloading the whole package"), std::string::npos) << log;
        std::ignore = DeleteDirectoryTree(mFolder / u"p.2.0");
        std::ignore = DeleteDirectoryTree(mFolder / u"p.1.0");
    }
    SetSetupStarter(nullptr);
}

// Moving and hiding: a folder is renamed to a free name, a file replaces a file, and a hidden
// folder carries the attribute.
TEST(Win32FileMoves, FoldersMoveFilesReplaceAndFoldersHide) {
    TempFolder folder;
    ASSERT_TRUE(CreateDirectoryOnce(folder / u"from"));
    WriteBytes(folder / u"from\\inside.txt", "inside");
    EXPECT_TRUE(MoveBelow(folder / u"", u"from\\", u"to"));
    EXPECT_EQ(ReadBytes(folder / u"to\\inside.txt"), "inside");
    WriteBytes(folder / u"new.txt", "new");
    WriteBytes(folder / u"old.txt", "old");
    EXPECT_TRUE(MoveBelow(folder / u"", u"new.txt", u"old.txt"));
    EXPECT_EQ(ReadBytes(folder / u"old.txt"), "new");
    HideEntry(folder / u"to\\");
    const DWORD attributes = GetFileAttributesW(Wide(folder / u"to"));
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
}

}  // namespace
