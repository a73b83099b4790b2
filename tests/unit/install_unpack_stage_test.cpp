// Unpacking an "arc" package while it downloads: members are unpacked into the staging folder as
// their blocks are verified, and only a package that passed every check is moved into place. The
// download and the install run in-process against the scripted server, as a launch runs them.
#include <gtest/gtest.h>

#include <mutex>

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/file_system.h"
#include "core/message_pump.h"
#include "core/setup_log.h"
#include "download/archive_download.h"
#include "download/block_fetcher.h"
#include "install/archive_extraction.h"
#include "install/directory_start.h"
#include "install/member_map.h"
#include "install/unpack_stage.h"
#include "support/held_answer_queue.h"
#include "support/package_builder.h"
#include "support/process_seams.h"
#include "support/progress_recorder.h"
#include "support/release_download_fixture.h"
#include "support/scripted_server.h"
#include "support/setup_log_reader.h"
#include "support/test_digests.h"
#include "support/test_environment.h"
#include "tools/publisher/release/member_map.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBlock = 16384;
constexpr char kPackagePath[] = "/c/p.zip";
constexpr char kFallback[] = "unpacking p.zip after its download: ";

// Three content members of 40000, 90000 and 150000 bytes (each crosses several 16 KiB blocks),
// the last needed in two places.
struct Contents {
    std::string first = NoiseBytes(40000);
    std::string second = ProseBytes(90000);
    std::string third = NoiseBytes(150000) + ProseBytes(1000);
};

class UnpackStageTest : public ReleaseDownloadTest {
  protected:
    std::string package;
    Contents contents;

    void SetUp() override {
        ReleaseDownloadTest::SetUp();
        SetSetupStarter([](const std::u16string&) {});
        selection.product = std::u16string(1, u'p');
        selection.version = "1.0";
        selection.filename = "p.zip";
        selection.filetype = "arc";
        selection.download_only = true;
    }

    // The usual package: the three contents under their digests and the descriptors (the third
    // content also at `further`, when given).
    PackageBuilder Builder(const std::string& further = std::string()) const {
        PackageBuilder builder;
        const std::string first = builder.AddContent(contents.first);
        const std::string second = builder.AddContent(contents.second);
        const std::string third = builder.AddContent(contents.third);
        builder.ArcInfo(R"([{"hash":")" + first + R"(","dst":["a/first.bin"]},)" + R"({"hash":")" +
                        second + R"(","dst":["second.txt"]},)" + R"({"hash":")" + third +
                        R"(","dst":["b/third.bin","c/copy.bin")" +
                        (further.empty() ? "" : ",\"" + further + "\"") + "]}]");
        builder.ArcConfig(R"({"startCommands":[]})");
        return builder;
    }

    void Publish(const PackageBuilder& builder) { Publish(builder, server); }
    void Publish(const PackageBuilder& builder, ScriptedServer& to) {
        builder.Write(dir.path() / "package.zip");
        package = ReadFileBytes(dir.path() / "package.zip");
        to.PutObject("c/p.zip", package);
        to.PutObject("c/p.blocks", DigestListJson(DigestsOf(package, kBlock)));
        selection.blockhash = "p.blocks";
        selection.blocksize = kBlock;
        selection.filesize = package.size();
        selection.hash = Sha256Of(package);
        EXPECT_GT(package.size(), 2 * 65536u) << "larger than the end the stage fetches first";
    }

    std::uint64_t LastBlock() const { return (package.size() - 1) / kBlock; }
    // The Range header with which the download asks for the block.
    std::string BlockRange(std::uint64_t block) const {
        return "bytes=" + std::to_string(block * kBlock) + "-" +
               std::to_string(std::min<std::uint64_t>((block + 1) * kBlock, package.size()) - 1);
    }

    // Downloads and installs with a stage, as a launch does; the message the launch ends with,
    // empty on success. The stage is gone when this returns.
    std::string Launch() {
        UnpackStage stage(selection);
        try {
            SetupSelection downloaded = DownloadArchive(selection, &stage);
            InstallArchive(downloaded, &stage);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    fs::path Destination() const { return dir.path() / "dest"; }
    fs::path Extraction() const { return Destination() / "p.1.0"; }
    fs::path Staging() const { return Destination() / ".p.1.0.unpacking"; }

    void ExpectInstalled() const {
        EXPECT_TRUE(ReadFileBytes(Extraction() / "a" / "first.bin") == contents.first);
        EXPECT_TRUE(ReadFileBytes(Extraction() / "second.txt") == contents.second);
        EXPECT_TRUE(ReadFileBytes(Extraction() / "b" / "third.bin") == contents.third);
        EXPECT_TRUE(ReadFileBytes(Extraction() / "c" / "copy.bin") == contents.third);
        EXPECT_FALSE(fs::exists(Staging()));
        EXPECT_FALSE(fs::exists(Destination() / "p.zip")) << "deleted after the unpack";
    }

    // Requests for the package that are not whole blocks: the stage's look at its end.
    int EndRequests() const {
        int count = 0;
        for (const RecordedRequest& request : server.Requests()) {
            const std::string range = request.Header("Range").value_or("");
            if (request.path == kPackagePath && std::stoull(range.substr(6)) % kBlock != 0) {
                ++count;
            }
        }
        return count;
    }
};

// Waits (bounded) until the file holds exactly `size` bytes; the hook that calls it holds the
// package's last block back meanwhile.
bool AppearsWithSize(const fs::path& path, std::uint64_t size) {
    for (int i = 0; i < 3000; ++i) {
        std::error_code error;
        if (fs::file_size(path, error) == size && !error) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The end records as a package's last bytes hold them (little-endian fields).
std::string LittleBytes(std::uint64_t value, std::size_t width) {
    std::string bytes;
    for (std::size_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return bytes;
}
std::string EndRecord(std::uint64_t directorySize, std::uint64_t directoryOffset) {
    return LittleBytes(0x06054b50, 4) + LittleBytes(0, 4) + LittleBytes(1, 2) + LittleBytes(1, 2) +
           LittleBytes(directorySize, 4) + LittleBytes(directoryOffset, 4) + LittleBytes(0, 2);
}
std::string SaturatedEndRecord() {
    return LittleBytes(0x06054b50, 4) + LittleBytes(0, 4) + LittleBytes(0xFFFF, 2) +
           LittleBytes(0xFFFF, 2) + LittleBytes(0xFFFFFFFF, 4) + LittleBytes(0xFFFFFFFF, 4) +
           LittleBytes(0, 2);
}
std::string Zip64Locator(std::uint64_t zip64End) {
    return LittleBytes(0x07064b50, 4) + LittleBytes(0, 4) + LittleBytes(zip64End, 8) +
           LittleBytes(1, 4);
}
std::string Zip64EndRecord(std::uint64_t directorySize, std::uint64_t directoryOffset) {
    return LittleBytes(0x06064b50, 4) + LittleBytes(44, 8) + LittleBytes(45, 2) +
           LittleBytes(45, 2) + LittleBytes(0, 4) + LittleBytes(0, 4) + LittleBytes(1, 8) +
           LittleBytes(1, 8) + LittleBytes(directorySize, 8) + LittleBytes(directoryOffset, 8);
}

// The end parser reads only inside the bytes it was given, whatever offsets they hold: the stage
// fetches kEndSearch bytes, so a package a few bytes larger begins its end a few bytes in, and a
// locator offset just below 2^64 must not wrap back before the buffer.
TEST(DirectoryStartTest, FindsTheDirectoryAndNeverReadsOutsideTheEnd) {
    const std::size_t fetched = kEndSearch;
    // `records` at the end of the fetched bytes of a package of `size` bytes.
    const auto endOf = [fetched](const std::string& records) {
        return std::string(fetched - records.size(), '\0') + records;
    };
    constexpr std::uint64_t kTop = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::uint64_t size;
        std::string records;
        std::optional<std::uint64_t> start;
    };
    const std::uint64_t size = 200000;
    const std::uint64_t endStart = size - fetched;
    const std::uint64_t zip64End = size - 22 - 20 - 56;  // where it lies in the fetched bytes
    const std::vector<Case> cases = {
        {"classic end record", size, EndRecord(1000, size - 22 - 1000), size - 22 - 1000},
        {"ZIP64 end records", size,
         Zip64EndRecord(1000, zip64End - 1000) + Zip64Locator(zip64End) + SaturatedEndRecord(),
         zip64End - 1000},
        {"a directory that overlaps the end records", size, EndRecord(1000, size - 22 - 999),
         std::nullopt},
        {"a ZIP64 end record before the fetched bytes", size,
         Zip64Locator(endStart - 1) + SaturatedEndRecord(), std::nullopt},
        {"a ZIP64 end record reaching past the fetched bytes", size,
         Zip64Locator(size - 55) + SaturatedEndRecord(), std::nullopt},
        // endStart 10: a locator offset whose distance from endStart lies 56 (or 11) below 2^64
        // wraps to just before the buffer when the record's 56 bytes are added to it.
        {"a locator 56 bytes short of wrapping", fetched + 10,
         Zip64Locator(kTop - 45) + SaturatedEndRecord(), std::nullopt},
        {"a locator 11 bytes short of wrapping", fetched + 10,
         Zip64Locator(kTop) + SaturatedEndRecord(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DirectoryStart(endOf(c.records), c.size - fetched, c.size), c.start);
    }
}

enum class PackageShape { Deflated, Stored, Zip64End };

class UnpackStageShapeTest : public UnpackStageTest,
                             public ::testing::WithParamInterface<PackageShape> {};

// Stored and deflated members that cross block borders are unpacked while the download still
// waits for its last block, then moved into place; also when the package ends as one over 4 GiB
// does, with ZIP64 end records.
TEST_P(UnpackStageShapeTest, MembersAreUnpackedBeforeTheLastBlockArrives) {
    PackageBuilder builder = Builder();
    if (GetParam() == PackageShape::Stored) {
        builder.Stored();
    } else if (GetParam() == PackageShape::Zip64End) {
        builder.Zip64End();
    }
    Publish(builder);
    const fs::path firstStaged = Staging() / "members" / Sha256Of(contents.first);
    const std::string last = BlockRange(LastBlock());
    bool stagedBeforeLast = false;
    server.SetHook([&](const RecordedRequest& request, Reply&) {
        if (request.Header("Range") == last) {
            stagedBeforeLast = AppearsWithSize(firstStaged, contents.first.size());
        }
    });
    EXPECT_EQ(Launch(), "");
    EXPECT_TRUE(stagedBeforeLast);
    ExpectInstalled();
    EXPECT_EQ(EndRequests(), 1);
    EXPECT_EQ(SetupLogText().find(kFallback), std::string::npos) << SetupLogText();
}

INSTANTIATE_TEST_SUITE_P(Shapes, UnpackStageShapeTest,
                         ::testing::Values(PackageShape::Deflated, PackageShape::Stored,
                                           PackageShape::Zip64End),
                         [](const auto& info) {
                             switch (info.param) {
                                 case PackageShape::Stored:
                                     return "Stored";
                                 case PackageShape::Zip64End:
                                     return "Zip64End";
                                 default:
                                     return "Deflated";
                             }
                         });

// A block that arrives damaged under a member being unpacked never reaches the member: the
// block is fetched again and the launch ends right, with the staged members used.
TEST_F(UnpackStageTest, ABlockThatMismatchesUnderAMemberIsFetchedAgain) {
    Publish(Builder().Stored());
    const std::string damaged = BlockRange(4);  // inside the second member
    bool damagedOnce = false;
    server.SetHook([&](const RecordedRequest& request, Reply& reply) {
        if (request.Header("Range") == damaged && !damagedOnce && reply.body.size() > 100) {
            reply.body[100] = static_cast<char>(reply.body[100] ^ 0x55);
            damagedOnce = true;
        }
    });
    EXPECT_EQ(Launch(), "");
    EXPECT_TRUE(damagedOnce);
    EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{2000}));
    ExpectInstalled();
    EXPECT_EQ(SetupLogText().find(kFallback), std::string::npos) << SetupLogText();
}

// The first blocks travel while the package's end arrives over the launch's own connection, which
// then carries on as one of the download's: a server that allows a client two connections sees
// two and refuses none, even one slow to notice a closed connection. The end's answer is held
// back (within a bound) until a block was asked for.
TEST_F(UnpackStageTest, TheFirstBlocksTravelWhileTheEndArrivesOverTwoConnections) {
    SetDownloadConnectionLimits({2, 8});
    ScriptedServer::Options options;
    options.keepAlive = true;
    options.countConnections = true;
    options.connectionLimit = 2;
    options.holdClosedConnections = true;
    options.requestsPerConnection = 1000;
    ScriptedServer limited(options);
    DownloadHost = Endpoint{limited.Host(), limited.Port(), true};
    Publish(Builder(), limited);
    std::mutex mutex;
    std::condition_variable asked;
    bool blockAsked = false;
    std::atomic<bool> blockBeforeEnd{false};
    limited.SetHook([&](const RecordedRequest& request, Reply&) {
        if (request.path != kPackagePath) return;
        const std::string range = request.Header("Range").value_or("");
        std::unique_lock lock(mutex);
        if (std::stoull(range.substr(6)) % kBlock != 0) {
            asked.wait_for(lock, std::chrono::seconds(5), [&] { return blockAsked; });
            if (blockAsked) blockBeforeEnd = true;
        } else {
            blockAsked = true;
            asked.notify_all();
        }
    });
    EXPECT_EQ(Launch(), "");
    EXPECT_TRUE(blockBeforeEnd) << "a block was asked for while the end was on its way";
    EXPECT_EQ(limited.RefusedConnections(), 0u);
    EXPECT_LE(limited.PeakConnections(), 2u);
    ExpectInstalled();
    EXPECT_EQ(SetupLogText().find(kFallback), std::string::npos) << SetupLogText();
}

// The launch's message queue while the package's end is fetched
// (tests/support/held_answer_queue.h).
using EndFetchQueue = HeldAnswerQueue;

class UnpackStageEndFetchTest : public UnpackStageTest {
  protected:
    EndFetchQueue queue;

    void SetUp() override {
        UnpackStageTest::SetUp();
        SetMessageQueue(&queue);
        SetDownloadConnectionLimits({2, 8});
        Publish(Builder());
        server.SetHook([this](const RecordedRequest& request, Reply&) {
            if (request.path != kPackagePath) return;
            const std::string range = request.Header("Range").value_or("");
            if (std::stoull(range.substr(6)) % kBlock != 0) queue.Hold();
        });
    }
    void TearDown() override { SetMessageQueue(nullptr); }
};

// While the package's end is on its way the windows keep answering (the first blocks travel
// meanwhile).
TEST_F(UnpackStageEndFetchTest, TheWindowsAnswerWhileTheEndIsFetched) {
    EXPECT_EQ(Launch(), "");
    EXPECT_TRUE(queue.pumpedWhileHeld) << "no message was pumped while the end was fetched";
    ExpectInstalled();
    EXPECT_EQ(SetupLogText().find(kFallback), std::string::npos) << SetupLogText();
}

// A cancel while the end is fetched ends the launch as a cancel does: the end's fetch is given up
// (not tried again), no block that travelled meanwhile reaches the file and nothing is staged.
TEST_F(UnpackStageEndFetchTest, ACancelWhileTheEndIsFetchedEndsTheLaunch) {
    queue.cancel = true;
    {
        UnpackStage stage(selection);
        EXPECT_THROW(DownloadArchive(selection, &stage), AbortException);
    }
    EXPECT_TRUE(queue.pumpedWhileHeld);
    EXPECT_EQ(EndRequests(), 1);
    EXPECT_EQ(fs::exists(Destination() / "p.zip") ? fs::file_size(Destination() / "p.zip") : 0u,
              0u);
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(fs::exists(Extraction()));
    EXPECT_TRUE(HasRecordFromASite(SetupLogText(), "throwing AbortException"));
}

// A member whose bytes do not match its name fails the launch as without the stage, after it was
// unpacked in the staging folder: nothing is moved into place, the staging folder is gone, the
// verified package stays.
TEST_F(UnpackStageTest, AMemberThatFailsItsDigestCommitsNothing) {
    PackageBuilder builder;
    const std::string bad = Sha256Of("what the member claims to be");
    builder.Add(bad, contents.first);
    const std::string good = builder.AddContent(contents.second);
    builder.AddContent(contents.third);
    builder.ArcInfo(R"([{"hash":")" + good + R"(","dst":["good.txt"]},)" + R"({"hash":")" + bad +
                    R"(","dst":["bad.bin"]}])");
    Publish(builder);
    // Members are unpacked in package order: once the good one after it is staged, the bad one
    // was unpacked in the staging folder and found wrong.
    const fs::path goodStaged = Staging() / "members" / good;
    const std::string last = BlockRange(LastBlock());
    bool unpackedInStaging = false;
    server.SetHook([&](const RecordedRequest& request, Reply&) {
        if (request.Header("Range") == last) {
            unpackedInStaging = AppearsWithSize(goodStaged, contents.second.size());
        }
    });
    EXPECT_EQ(
        Launch(),
        "The package p.zip could not be unpacked: \"bad.bin\" does not match its digest " + bad);
    EXPECT_TRUE(unpackedInStaging);
    EXPECT_FALSE(fs::exists(Extraction())) << "the good member was not moved into place either";
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_TRUE(ReadFileBytes(Destination() / "p.zip") == package) << "the verified package stays";
}

// The stage writes no more than the package's central directory claims before the whole-file
// check: a member that claims 1000 bytes and inflates to 96 MiB (zeros deflate to almost nothing)
// is cut off there, the stage is given up, and the package is unpacked after its download, whose
// own checks refuse the member; it never reaches the staging or extraction folder beyond its claim.
TEST_F(UnpackStageTest, AMemberThatInflatesPastItsClaimIsCutOff) {
    constexpr std::uint64_t kClaim = 1000;
    PackageBuilder builder;
    const std::string bomb = builder.AddContent(std::string(96 * 1048576, '\0'));
    builder.ClaimSize(bomb, kClaim);
    const std::string first = builder.AddContent(contents.first);
    const std::string second = builder.AddContent(contents.second);
    builder.ArcInfo(R"([{"hash":")" + first + R"(","dst":["first.bin"]},{"hash":")" + second +
                    R"(","dst":["second.txt"]},{"hash":")" + bomb + R"(","dst":["bomb.bin"]}])");
    Publish(builder);
    const std::uint64_t claimed = kClaim + contents.first.size() + contents.second.size();

    // The bytes in the staging folder, watched for the whole launch.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> mostStaged{0};
    std::thread watcher([&] {
        while (!stop) {
            std::uint64_t bytes = 0;
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(Staging(), error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                std::error_code ignored;
                const std::uint64_t size =
                    it->is_regular_file(ignored) ? it->file_size(ignored) : 0;
                bytes += ignored ? 0 : size;
            }
            mostStaged = std::max<std::uint64_t>(mostStaged, bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string message = Launch();
    stop = true;
    watcher.join();

    EXPECT_EQ(message,
              "The package p.zip could not be unpacked: the member " + bomb + " is incomplete");
    EXPECT_LE(mostStaged.load(), claimed);
    const fs::path unpacked = Extraction() / "bomb.bin";
    EXPECT_LE(fs::exists(unpacked) ? fs::file_size(unpacked) : 0, kClaim);
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_TRUE(HasRecordFromASite(SetupLogText(), std::string(kFallback) + "the member " + bomb +
                                                       " inflates beyond its declared size of " +
                                                       "1000 bytes"));
}

// A file that cannot be written fails the launch with the message it gives without the stage: it
// names the file in the extraction folder, not in the staging folder.
TEST_F(UnpackStageTest, AFileThatCannotBeWrittenIsNamedInTheExtractionFolder) {
    PackageBuilder builder;
    const std::string first = builder.AddContent(contents.first);
    const std::string second = builder.AddContent(contents.third);
    // "x" is made as a folder for "x/y" before any file is written: the file "x" cannot be.
    builder.ArcInfo(R"([{"hash":")" + first + R"(","dst":["x"]},{"hash":")" + second +
                    R"(","dst":["x/y"]}])");
    Publish(builder);
    EXPECT_EQ(Launch(), "The package p.zip could not be unpacked: \"" +
                            (Extraction() / "x").string() + "\" cannot be written");
    EXPECT_FALSE(fs::exists(Extraction()));
    EXPECT_FALSE(fs::exists(Staging()));
}

// The central directory fetched first must be the one in the verified package: when it is not,
// nothing of the staging folder is used and the package is unpacked after the download.
TEST_F(UnpackStageTest, ACentralDirectoryThatDisagreesWithTheVerifiedPackageIsNotUsed) {
    Publish(Builder());
    // The first directory entry's modification time: libzip reads it, nothing checks it.
    const std::size_t end = package.size() - 22;
    std::uint64_t directory = 0;
    for (int i = 3; i >= 0; --i) {
        directory = (directory << 8) | static_cast<unsigned char>(package[end + 16 + i]);
    }
    server.SetHook([&](const RecordedRequest& request, Reply& reply) {
        const std::string range = request.Header("Range").value_or("");
        if (request.path != kPackagePath || range.empty()) return;
        const std::uint64_t first = std::stoull(range.substr(6));
        if (first % kBlock != 0 && first <= directory + 12 && reply.status == 206) {
            reply.body[directory + 12 - first] ^= 0x01;
        }
    });
    EXPECT_EQ(Launch(), "");
    ExpectInstalled();
    EXPECT_TRUE(HasRecordFromASite(SetupLogText(),
                                   std::string(kFallback) +
                                       "the central directory fetched first differs from the "
                                       "verified package"));
}

// Packages the stage cannot follow are unpacked after the download, as without it, and the log
// says why.
TEST_F(UnpackStageTest, PackagesTheStageCannotFollowAreUnpackedAfterTheDownload) {
    // A destination that just fits the path limit below the extraction folder, but not below the
    // staging folder's deeper tree.
    const std::size_t room = 4095 - (Extraction().string() + "/").size();
    std::string deep;
    while (deep.size() + 101 < room) {
        deep += std::string(100, 'd') + "/";
    }
    deep += std::string(room - deep.size(), 'f');
    struct Case {
        const char* name;
        bool otherMember;
        std::uint64_t tailBound;
        std::string further;
        std::string why;
        std::uint64_t claim = 0;  // two unlisted content members claim this size each
    };
    const std::vector<Case> cases = {
        {"oversized central directory", false, 100, "",
         "its central directory and end records (* bytes) are larger than the bound of 100 bytes"},
        {"a member not named by its digest", true, 0, "",
         "it holds a member whose name is no digest"},
        {"a destination too deep for the staging folder", false, 0, deep,
         "a destination is too long for the staging folder"},
        // Added up without a check, the two claims wrap around to less than the room there is.
        {"claimed sizes whose sum overflows", false, 0, "",
         "there is too little room to unpack it while it downloads", (1ull << 63) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetTailBound(c.tailBound);
        PackageBuilder builder = Builder(c.further);
        if (c.otherMember) {
            builder.Add("readme.txt", "not listed anywhere");
        }
        if (c.claim != 0) {
            builder.ClaimSize(builder.AddContent("unlisted one"), c.claim);
            builder.ClaimSize(builder.AddContent("unlisted two"), c.claim);
        }
        Publish(builder);
        fs::remove(dir.path() / "CAD-Setup.log");
        EXPECT_EQ(Launch(), "");
        ExpectInstalled();
        const std::string log = SetupLogText();
        const std::size_t at = log.find(kFallback);
        ASSERT_NE(at, std::string::npos) << log;
        std::string why = log.substr(at + std::string(kFallback).size(),
                                     log.find('\n', at) - at - std::string(kFallback).size());
        if (why.ends_with('\r')) why.pop_back();
        const std::size_t star = c.why.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(why, c.why);
        } else {
            EXPECT_TRUE(why.starts_with(c.why.substr(0, star))) << why;
            EXPECT_TRUE(why.ends_with(c.why.substr(star + 1))) << why;
        }
        fs::remove_all(Extraction());
        server.ClearRequests();
    }
}

// The member map the index names is fetched right after the package's end, over the same
// connection, and the central directory is checked against it before anything is staged. A map
// that cannot be had or fails its digest gives the stage up before anything is staged (the sizes it
// would stage by are then the store's word alone); one that the package differs from gives it up
// naming the member and the field. The launch ends right in every case.
TEST_F(UnpackStageTest, TheMemberMapIsCheckedAgainstTheCentralDirectory) {
    Publish(Builder());
    std::string error;
    const std::optional<MemberMap> map = DeriveMemberMap(dir.path() / "package.zip", error);
    ASSERT_TRUE(map) << error;
    ASSERT_GE(map->members.size(), 2u);
    const std::string good = MemberMapText(*map);
    MemberMap wrong = *map;
    wrong.members[1].crc32 ^= 1;
    const std::string differing = MemberMapText(wrong);

    // Two connections, counted: the map must not need a third.
    SetDownloadConnectionLimits({2, 2});
    ScriptedServer::Options options;
    options.keepAlive = true;
    options.countConnections = true;
    options.requestsPerConnection = 1000;
    ScriptedServer store(options);
    DownloadHost = Endpoint{store.Host(), store.Port(), true};
    store.PutObject("c/p.zip", package);
    store.PutObject("c/p.blocks", DigestListJson(DigestsOf(package, kBlock)));
    const std::string mapPath = "/c/p.zip.map.json";
    std::atomic<bool> endless{false};
    // Whether a member was staged while a block was asked for (the stage had begun writing).
    std::atomic<bool> staged{false};
    store.SetHook([&](const RecordedRequest& request, Reply& reply) {
        if (request.path == kPackagePath && fs::exists(Staging() / "members") &&
            !fs::is_empty(Staging() / "members")) {
            staged = true;
        }
        if (request.path == mapPath && endless) {
            reply = Reply::Status(200);
            reply.endless = true;  // zeros, gzip-encoded: next to nothing on the wire
            reply.encoding = ContentEncoding::Gzip;
        }
    });
    selection.mapname = "p.zip.map.json";

    const std::string unused = std::string(kFallback) + "its member map \"p.zip.map.json\": ";
    struct Case {
        const char* name;
        std::string text;    // the map in the store, none when empty
        std::string hash;    // the index's maphash
        std::string logged;  // the record about the map, none when empty
        bool endless = false;
    };
    const std::vector<Case> cases = {
        {"a good map", good, Sha256Of(good), ""},
        {"a map of another digest", good, Sha256Of(differing),
         unused + "its SHA-256 is not the index's maphash"},
        {"a map that does not parse", "[]", Sha256Of("[]"),
         unused + "it does not read as a member map: it is no JSON object"},
        {"a map missing from the store", "", Sha256Of(good),
         unused + "it could not be fetched (status 404)"},
        {"a map the package differs from", differing, Sha256Of(differing),
         std::string(kFallback) + "member 1 (\"" + map->members[1].name + "\") has crc32 " +
             std::to_string(map->members[1].crc32) + " in the package and " +
             std::to_string(wrong.members[1].crc32) + " in its member map"},
        // Last: the connection it was read over is closed midway, and the server may count it
        // beside the next one for a moment.
        {"an endless map", "", Sha256Of(good), unused + "it is larger than 67108864 bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text.empty()) {
            store.RemoveObject(mapPath.substr(1));
        } else {
            store.PutObject(mapPath.substr(1), c.text);
        }
        endless = c.endless;
        selection.maphash = c.hash;
        staged = false;
        fs::remove(dir.path() / "CAD-Setup.log");
        store.ClearRequests();

        EXPECT_EQ(Launch(), "");
        ExpectInstalled();
        const std::string log = SetupLogText();
        if (!c.logged.empty()) {
            EXPECT_TRUE(HasRecordFromASite(log, c.logged));
        }
        // Every map but the good one gives the stage up, before anything is staged.
        const bool givenUp = !c.logged.empty();
        EXPECT_EQ(log.find(kFallback) != std::string::npos, givenUp) << log;
        if (givenUp) {
            EXPECT_FALSE(staged) << "a member was staged without the map";
        }

        // A map in the store is asked for once, over a connection that was already open.
        if (!c.text.empty()) {
            const std::vector<RecordedRequest> requests = store.Requests();
            const auto isMap = [&](const RecordedRequest& r) { return r.path == mapPath; };
            EXPECT_EQ(std::count_if(requests.begin(), requests.end(), isMap), 1);
            const auto asked = std::find_if(requests.begin(), requests.end(), isMap);
            ASSERT_NE(asked, requests.end());
            EXPECT_TRUE(std::any_of(requests.begin(), asked, [&](const RecordedRequest& r) {
                return r.remotePort == asked->remotePort;
            })) << "the map came over a connection of its own";
            EXPECT_LE(store.PeakConnections(), 2u);
        }
        fs::remove_all(Extraction());
    }
}

// What another user left at the release's own names is not adopted: a staging folder (its planted
// member is not used; one that cannot be removed gives the stage up), the package (complete or
// partial: downloaded again) and an extraction folder that cannot be removed (the install fails
// saying so). The user's genuine release is installed wherever it can be.
TEST_F(UnpackStageTest, WhatAnotherUserLeftIsNotAdopted) {
    Publish(Builder());
    struct Case {
        const char* name;
        std::function<fs::path()> plant;  // what was planted
        bool immutable;
        std::string message;  // the launch's, empty when it installs
    };
    const auto plantStaging = [this] {
        fs::create_directories(Staging() / "members");
        WriteFileBytes(Staging() / "members" / Sha256Of(contents.first), "planted");
        return Staging();
    };
    const std::vector<Case> cases = {
        {"a staging folder", plantStaging, false, ""},
        {"a staging folder that cannot be removed", plantStaging, true, ""},
        {"a complete package",
         [this] {
             WriteFileBytes(Destination() / "p.zip", package);
             return Destination() / "p.zip";
         },
         false, ""},
        {"a partial package",
         [this] {
             WriteFileBytes(Destination() / "p.zip", package.substr(0, 2 * kBlock));
             return Destination() / "p.zip";
         },
         false, ""},
        {"an extraction folder that cannot be removed",
         [this] {
             fs::create_directories(Extraction());
             return Extraction();
         },
         true,
         "The package p.zip could not be unpacked: \"" + Extraction().string() +
             "/\" is not this user's own and cannot be removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Destination());
        fs::create_directories(Destination());
        const fs::path planted = c.plant();
        if (!GiveToAnotherUser(planted)) {
            GTEST_SKIP() << "only root can plant another user's files";
        }
        std::optional<ScopedImmutable> stuck;
        if (c.immutable) {
            stuck.emplace(planted);
            if (!stuck->Made()) continue;
        }
        server.ClearRequests();

        EXPECT_EQ(Launch(), c.message);

        if (c.message.empty()) {
            EXPECT_TRUE(ReadFileBytes(Extraction() / "a" / "first.bin") == contents.first);
            EXPECT_TRUE(ReadFileBytes(Extraction() / "b" / "third.bin") == contents.third);
            // The package was fetched again from its first block.
            const std::vector<RecordedRequest> requests = server.Requests();
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
                return r.path == kPackagePath &&
                       r.Header("Range").value_or("").starts_with("bytes=0-");
            }));
        }
        stuck.reset();
    }
}

// A download that fails leaves what it leaves today (the verified prefix of the package) and no
// staging folder once the stage is gone.
TEST_F(UnpackStageTest, AFailedDownloadLeavesTheVerifiedPrefixAndNoStaging) {
    Publish(Builder().Stored());
    const std::string missing = BlockRange(LastBlock());
    const fs::path firstStaged = Staging() / "members" / Sha256Of(contents.first);
    server.SetHook([&](const RecordedRequest& request, Reply& reply) {
        if (request.Header("Range") == missing) {
            AppearsWithSize(firstStaged, contents.first.size());
            reply = Reply::Status(404);
        }
    });
    EXPECT_EQ(Launch(), "Error during downloading archive");
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(fs::exists(Extraction()));
    EXPECT_TRUE(ReadFileBytes(Destination() / "p.zip") == package.substr(0, LastBlock() * kBlock))
        << "the verified prefix stays";
}

}  // namespace
