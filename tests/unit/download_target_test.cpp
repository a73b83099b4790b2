/*
 * Checks how a release file already on disk is judged, resumed and cut, and how new bytes and the
 * file's digest come out. The fixture describes a 14-byte release in 4-byte blocks whose file lies
 * in a "sub" folder of a temporary directory. Each case deletes that folder and writes the local
 * bytes, then drives ReleaseFile, DownloadWorker and DownloadStream. The worker's digest must
 * cover the bytes kept from disk plus those submitted later, while only submitted bytes are
 * written to the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/text_conversion.h"
#include "download/download_target.h"
#include "download/download_worker.h"
#include "support/progress_recorder.h"
#include "support/test_digests.h"
#include "support/test_environment.h"

namespace {
// A release of 14 bytes in blocks of 4: three whole blocks and one of 2 bytes.
const std::string kRelease = "0123456789abcd";
// Blocks start at offsets 0, 4, 8 and 12, so there are four digests and the last block covers
// bytes 12 and 13 only.
constexpr std::uint64_t kBlockSize = 4;

class DownloadTargetTest : public ::testing::Test {
  protected:
    TempDir dir;
    SetupSelection selection;
    std::filesystem::path file;

    // The destination ends in "sub/", which gives the file path below; the hash is of the whole
    // release, so only an exact copy matches.
    void SetUp() override {
        selection.filename = "release.zip";
        selection.blocksize = kBlockSize;
        selection.filesize = kRelease.size();
        selection.hash = Sha256Of(kRelease);
        selection.destination = dir.folder() + u"sub/";
        file = dir.path() / "sub" / "release.zip";
    }
};

TEST_F(DownloadTargetTest, ResumeKeepsAllWholeBlocksOrNothing) {
    // Twelve bytes are three whole blocks; byte 5 lies in block 1 (bytes 4 to 7), so a good block
    // 0 comes before a bad one.
    std::string badSecond = kRelease.substr(0, 12);
    badSecond[5] = 'X';
    std::string badLast = kRelease;
    // Byte 13 lies in the 2-byte last block, so only the last digest mismatches.
    badLast[13] = 'X';
    struct Case {
        const char* name;
        std::optional<std::string> local;  // nullopt: no file
        std::uint64_t start;               // first block still to fetch
        std::vector<std::uint32_t> positions;
        std::string kept;  // the file's content before the stream writes
    };
    // In "two and a half good blocks" ten bytes hold blocks 0 and 1 whole plus two bytes of block
    // 2: the eight whole bytes are kept and fetching starts at block 2. A bad block 1 drops even
    // the good block 0, and progress falls back to 0.
    const Case cases[] = {
        {"no file", std::nullopt, 0, {0}, ""},
        {"two and a half good blocks", kRelease.substr(0, 10), 2, {0, 1, 2}, kRelease.substr(0, 8)},
        {"bad second block of three", badSecond, 0, {0, 1, 2, 0}, ""},
        {"shorter than one block", kRelease.substr(0, 3), 0, {0}, ""},
        // Right size with a wrong digest: the partial last block is cut, the whole ones are kept.
        {"whole file with a bad last block", badLast, 3, {0, 1, 2, 3}, kRelease.substr(0, 12)},
        // Longer than the release: more whole blocks than digests, never read past the list.
        {"longer than the release", kRelease + "efghijkl", 0, {0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() / "sub");
        if (c.local) {
            std::filesystem::create_directories(file.parent_path());
            WriteFileBytes(file, *c.local);
        }
        ProgressRecorder views;
        ExtractionProgress progress;
        progress.Create();
        progress.SetProgressRange(4);
        const BlockDigestList digests = DigestsOf(kRelease, kBlockSize);
        ReleaseFile target(selection);
        DownloadWorker worker(target.Stream(), UnitOverlap::Overlapped);
        // Seeded with 99, outside 0 to 3, so a start the call never wrote fails every case.
        std::uint64_t start = 99;
        ASSERT_TRUE(target.OpenForBlocks(digests, progress, worker, start));
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(views.Positions(), c.positions);
        EXPECT_EQ(progress.StepsTaken(), c.positions.back());
        // The next block goes to the end of what was kept, and the file's digest covers both:
        // the kept part was hashed while it was checked.
        worker.Submit("++");
        EXPECT_EQ(worker.Finish(), Sha256Of(c.kept + "++"));
        ASSERT_TRUE(target.Stream().Close());
        // A rejected local file is cut to nothing, so only "++" remains on disk.
        EXPECT_EQ(ReadFileBytes(file), c.kept + "++");
    }
}

// Both checks must pass: 13 and 15 bytes fail on size, and 14 bytes with byte 0 changed fail on
// the digest.
TEST_F(DownloadTargetTest, CompleteOnlyWithExactSizeAndDigest) {
    struct Case {
        const char* name;
        std::optional<std::string> local;
        bool complete;
    };
    std::string wrongDigest = kRelease;
    wrongDigest[0] = 'X';
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"complete", kRelease, true},
        {"right size, wrong digest", wrongDigest, false},
        {"too short", kRelease.substr(0, 13), false},
        {"too long", kRelease + "e", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() / "sub");
        if (c.local) {
            std::filesystem::create_directories(file.parent_path());
            WriteFileBytes(file, *c.local);
        }
        EXPECT_EQ(IsDownloadComplete(selection, selection.destination), c.complete);
    }
}

TEST_F(DownloadTargetTest, CutEndsAnExistingFileAtTheLength) {
    EXPECT_FALSE(CutFileToLength(ToUtf16(file.string()), 0));  // no file
    std::filesystem::create_directories(file.parent_path());
    WriteFileBytes(file, kRelease);
    EXPECT_TRUE(CutFileToLength(ToUtf16(file.string()), 5));
    EXPECT_EQ(ReadFileBytes(file), "01234");
}

// On Linux /dev/full opens but every write fails for lack of space; after that even an empty write
// is refused, so the failure stays set.
TEST_F(DownloadTargetTest, FailedWriteIsReportedAndSticks) {
    DownloadStream stream;
    ASSERT_TRUE(stream.Open(u"/dev/full", StreamMode::Continue));
    EXPECT_FALSE(stream.Write("block"));
    EXPECT_TRUE(stream.Failed());
    EXPECT_FALSE(stream.Write(""));
}

// Dots inside a name are allowed. Empty names, "." and "..", either slash, a drive prefix and an
// embedded NUL are refused; the NUL string is built with its length so the NUL survives.
TEST(DownloadFileNameTest, OnlyPlainNamesStayInTheDestination) {
    for (const char* name : {"release.zip", "a b.iso", "..zip", "x..y"}) {
        EXPECT_TRUE(IsPlainFileName(name)) << name;
    }
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../x.zip", "sub/x.zip", "sub\\x.zip", "C:x.zip",
                                  std::string("x\0y", 3)}) {
        EXPECT_FALSE(IsPlainFileName(name)) << name;
    }
}
}  // namespace

namespace {
TEST(DownloadWorkerTest, TheFilesDigestCoversTheKeptPartAndWhatItWrote) {
    TempDir dir;
    const std::u16string path = ToUtf16((dir.path() / "file").string());
    DownloadStream stream;
    ASSERT_TRUE(stream.Open(path, StreamMode::New));
    DownloadWorker worker(stream, UnitOverlap::Overlapped);
    // A kept part thrown away after a mismatch does not count; the one kept after it does.
    worker.HashKept("old|");
    // ForgetKept drops the digest of "old|", so the file's digest starts from "kept|".
    worker.ForgetKept();
    worker.HashKept("kept|");
    for (const char* block : {"aa", "bb", "cc"}) worker.Submit(block);
    EXPECT_EQ(worker.Finish(), Sha256Of("kept|aabbcc"));
    EXPECT_FALSE(worker.WriteFailed());
    ASSERT_TRUE(stream.Close());
    // HashKept only feeds the digest: the file holds the submitted blocks alone.
    EXPECT_EQ(ReadFileBytes(dir.path() / "file"), "aabbcc");
}

TEST(DownloadWorkerTest, FailedWriteStopsTheBlocksAfterIt) {
    DownloadStream stream;
    ASSERT_TRUE(stream.Open(u"/dev/full", StreamMode::Continue));
    DownloadWorker worker(stream, UnitOverlap::Serial);
    worker.Submit("block");
    EXPECT_TRUE(worker.WriteFailed());
    worker.Submit("next");  // refused at once, no wait for room
    EXPECT_EQ(worker.Finish(), "");
}
}  // namespace
