// Block geometries that an index claims and the store does not back: memory grows with the bytes
// that arrive, never with a claimed block size, and a geometry that cannot fit this program or
// the disk ends the download before any block is asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/hash_context.h"
#include "core/setup_log.h"
#include "download/archive_download.h"
#include "download/block_fetcher.h"
#include "download/block_grid.h"
#include "download/image_download.h"
#include "download/package_watcher.h"
#include "net/blob_store.h"
#include "support/release_download_fixture.h"
#include "support/setup_log_reader.h"
#include "support/test_digests.h"
#include "support/test_environment.h"

namespace {
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;
constexpr char kFileObject[] = "c/release.bin";
constexpr char kFilePath[] = "/c/release.bin";
// Far below every claim of these tests, far above what the small served file needs.
constexpr std::uint64_t kMemoryBound = 256 * MiB;

std::uint64_t StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
    return 0;
}

// How far the process's peak resident memory rose above what it held when body began; nullopt
// where the kernel does not let the peak be reset.
std::optional<std::uint64_t> PeakGrowth(const std::function<void()>& body) {
    {
        std::ofstream reset("/proc/self/clear_refs");
        if (!(reset << "5" << std::flush)) return std::nullopt;
    }
    const std::uint64_t before = StatusKiB("VmHWM");
    body();
    const std::uint64_t peak = StatusKiB("VmHWM");
    return (peak > before ? peak - before : 0) * 1024;
}

struct EndRecorder : PackageWatcher {
    int started = 0;
    int ended = 0;
    void Started(std::uint64_t) override { ++started; }
    void Verified(std::uint64_t) override {}
    void Ended() override { ++ended; }
};

class DownloadGeometryTest : public ReleaseDownloadTest {
  protected:
    const std::string served = NoiseBytes(10000, 3);

    void SetUp() override {
        ReleaseDownloadTest::SetUp();
        server.PutObject(kFileObject, served);
        selection.filename = "release.bin";
        selection.hash = Sha256Of(served);
    }

    // The release as the index claims it, with a digest list that fits the claim.
    void Claim(const char* filetype, std::uint64_t filesize, std::uint64_t blocksize,
               bool withList = true) {
        selection.filetype = filetype;
        selection.filesize = filesize;
        selection.blocksize = blocksize;
        selection.blockhash.clear();
        if (withList) {
            const BlockGrid grid{filesize, blocksize};
            server.PutObject("c/release.blocks",
                             DigestListJson(std::vector<std::string>(grid.Count(), Md5Hex("x"))));
            selection.blockhash = "release.blocks";
        }
    }

    std::size_t BlockRequests() const {
        std::size_t count = 0;
        for (const RecordedRequest& request : server.Requests())
            count += request.path == kFilePath ? 1 : 0;
        return count;
    }

    std::string Failure(PackageWatcher* watcher = nullptr) {
        try {
            if (selection.filetype == "iso")
                DownloadImage(selection);
            else
                DownloadArchive(selection, watcher);
            return {};
        } catch (const DownloadException& error) {
            return error.what();
        }
    }
};

// A block that claims far more than the store holds: the fetcher hands back what arrived, over one
// connection (one range) or several (pieces, those past the end refused by the store), and holds
// only that.
TEST_F(DownloadGeometryTest, AClaimedBlockTakesMemoryOnlyAsItsBytesArrive) {
    struct Case {
        const char* name;
        DownloadConnections connections;
        std::uint64_t length;
        std::optional<std::string> taken;
    };
    const Case cases[] = {
        {"1 GiB, one connection", {1, 1}, GiB, served},
        {"1 GiB in pieces", {2, 8}, GiB, std::nullopt},
        {"2^61 bytes, one connection", {1, 1}, 1ull << 61, served},
        {"2^61 bytes in pieces", {2, 8}, 1ull << 61, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDownloadConnectionLimits(c.connections);
        std::optional<std::string> taken;
        const std::optional<std::uint64_t> growth = PeakGrowth([&] {
            BlockFetcher fetcher(ReleaseObject{ReleaseStore(), "c", "release.bin"},
                                 CutUnits::Refused);
            fetcher.Fetch(0, 0, c.length, std::string());
            EXPECT_EQ(fetcher.BytesQueued(), c.length);
            BlockFetcher::Fetched fetched;
            if (fetcher.Take(0, fetched)) taken = std::move(fetched.bytes);
        });
        if (!growth) GTEST_SKIP() << "the kernel does not let the peak memory be reset";
        EXPECT_LT(*growth, kMemoryBound);
        EXPECT_TRUE(taken == c.taken);
    }
}

// The whole download of a 1 GiB block against the small file: fetched again after each mismatch
// (into the buffer of the one before), until the last mismatch ends it, within the bound.
TEST_F(DownloadGeometryTest, RepeatedFetchesOfAClaimedBlockStayWithinTheBound) {
    Claim("arc", GiB, GiB);
    std::string failure;
    const std::optional<std::uint64_t> growth = PeakGrowth([&] { failure = Failure(); });
    if (!growth) GTEST_SKIP() << "the kernel does not let the peak memory be reset";
    EXPECT_LT(*growth, kMemoryBound);
    EXPECT_NE(failure.find("Block size: 1073741824 downloaded size: 10000\n"), std::string::npos)
        << failure;
    EXPECT_EQ(BlockRequests(), 25u);
}

// Geometries that can never finish end before a block is asked for, before the progress window,
// with no release file made and a watcher told the end: blocks this program cannot hold with the
// download's message, a file the disk has no room for with the disk's.
TEST_F(DownloadGeometryTest, GeometryBeyondThisProgramOrTheDiskEndsBeforeAnyBlock) {
    std::error_code error;
    const std::uint64_t available = std::filesystem::space(dir.path(), error).available;
    ASSERT_FALSE(error);
    const std::string tooLarge =
        "blocks of 2305843009213693952 bytes are more than this program can hold";
    const std::string noRoom = "does not fit the disk";
    struct Case {
        const char* name;
        const char* filetype;
        std::uint64_t filesize;
        std::uint64_t blocksize;
        bool withList;
        std::string record;
        std::string message;
    };
    const std::string noRoomMessage = "Error during file write!";
    const std::string tooLargeMessage = "Error during downloading archive";
    const Case cases[] = {
        {"arc: 1 TiB in 1 GiB blocks", "arc", 1024 * GiB, GiB, true, noRoom, noRoomMessage},
        {"arc: 2^62 bytes in 2^61-byte blocks", "arc", 1ull << 62, 1ull << 61, true, tooLarge,
         tooLargeMessage},
        {"iso: 2^62 bytes in 2^61-byte blocks", "iso", 1ull << 62, 1ull << 61, true, tooLarge,
         tooLargeMessage},
        {"iso: 2^62 bytes in chunks", "iso", 1ull << 62, 0, false, noRoom, noRoomMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A disk with room for the claim cannot show the refusal.
        if (c.record == noRoom && available >= c.filesize) continue;
        server.ClearRequests();
        Claim(c.filetype, c.filesize, c.blocksize, c.withList);
        EndRecorder watcher;
        EXPECT_EQ(Failure(&watcher), c.message);
        EXPECT_NE(SetupLogText().find(c.record), std::string::npos);
        EXPECT_EQ(BlockRequests(), 0u);
        EXPECT_EQ(views.shown, 0);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "dest" / "release.bin"));
        if (selection.filetype == "arc") {
            EXPECT_EQ(watcher.started, 0);
            EXPECT_EQ(watcher.ended, 1);
        }
    }
}
}  // namespace
