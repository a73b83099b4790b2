#include "download/download_work.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/hash_context.h"
#include "core/message_pump.h"
#include "core/setup_log.h"
#include "download/block_fetcher.h"
#include "download/download_worker.h"
#include "ui/progress_estimate.h"

namespace {
// Consecutive digest mismatches of one block after which the download gives up.
constexpr int kMaxMismatches = 25;
// Wait after a mismatch before the block is fetched again.
constexpr std::uint64_t kMismatchWaitMs = 2000;
// Messages pumped after each fetched block.
constexpr std::uint32_t kPumpAfterBlock = 10;

std::string Percentage(std::size_t count, std::size_t total) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f",
                  static_cast<double>(count) * 100.0 / static_cast<double>(total));
    return text;
}

// What the user and the log get after the last mismatch of a block: what was expected, what came,
// and what the received bytes look like (zeroes hint at a sparse or cut file, ASCII at an error
// page in place of the data).
std::string MismatchReport(std::uint64_t block, const std::string& expected,
                           const std::string& received, std::uint64_t blockSize) {
    std::string report = "Hash mismatch for downloaded block!\n";
    report += "Block: " + std::to_string(block) + "\n";
    report += "Expected:  " + expected + "\n";
    report += "Downloaded: " + Md5Hex(received) + "\n";
    report += "Block size: " + std::to_string(blockSize) +
              " downloaded size: " + std::to_string(received.size()) + "\n";
    if (!received.empty()) {
        std::size_t zeroes =
            static_cast<std::size_t>(std::count(received.begin(), received.end(), '\0'));
        std::size_t ascii =
            static_cast<std::size_t>(std::count_if(received.begin(), received.end(), [](char c) {
                auto byte = static_cast<unsigned char>(c);
                return byte >= 0x20 && byte <= 0x7F;
            }));
        report += "Zeroes in block: " + std::to_string(zeroes) + " ( " +
                  Percentage(zeroes, received.size()) + " ) \n";
        report += "Ascii chars in block: " + std::to_string(ascii) + " ( " +
                  Percentage(ascii, received.size()) + " ) \n";
    }
    return report;
}
}  // namespace

DownloadWork DownloadWork::Blocks(const BlockGrid& grid, const std::vector<std::string>& digests) {
    DownloadWork work;
    work.mBlocks = grid;
    work.mDigests = &digests;
    return work;
}

DownloadWork DownloadWork::Chunks(const ChunkGrid& grid) {
    DownloadWork work;
    work.mChunks = grid;
    work.mChunked = true;
    return work;
}

DownloadWork DownloadWork::Ranges(std::vector<Range> ranges) {
    DownloadWork work;
    work.mRanges = std::move(ranges);
    work.mRanged = true;
    return work;
}

std::uint64_t DownloadWork::Count() const {
    if (mRanged) return mRanges.size();
    return mChunked ? mChunks.Count() : mBlocks.Count();
}

std::uint64_t DownloadWork::First(std::uint64_t unit) const {
    if (mRanged) return mRanges[static_cast<std::size_t>(unit)].first;
    return mChunked ? mChunks.First(unit) : mBlocks.First(unit);
}

std::uint64_t DownloadWork::Length(std::uint64_t unit) const {
    if (mRanged) return mRanges[static_cast<std::size_t>(unit)].length;
    return mChunked ? mChunks.Length(unit) : mBlocks.Length(unit);
}

const std::string* DownloadWork::Check(std::uint64_t unit) const {
    return mDigests == nullptr ? nullptr : &(*mDigests)[static_cast<std::size_t>(unit)];
}

std::uint64_t DownloadWork::LongestUnit() const {
    if (mRanged) {
        std::uint64_t longest = 0;
        for (const Range& range : mRanges) longest = std::max(longest, range.length);
        return longest;
    }
    // The last chunk takes the remainder: up to two chunk sizes.
    return mChunked ? 2 * mChunks.chunkSize : std::min(mBlocks.blockSize, mBlocks.fileSize);
}

std::uint64_t ReceiveBudget(std::uint64_t longestUnit) {
    return longestUnit + (OverlapsBlocksOf(longestUnit) ? ReceiveAheadBytes() : 0);
}

void FetchWork(const DownloadWork& work, std::uint64_t start, BlockFetcher& fetcher,
               UnitSink& worker, ExtractionProgress& progress, bool overlap) {
    const std::uint64_t count = work.Count();
    // With overlap the next unit is received while the worker writes the previous one, and over
    // several connections further units are on their way, within the bound of bytes ahead. A unit
    // found bad is fetched again (after the usual wait, which holds up only that unit) before
    // anything else; units received meanwhile wait in the fetcher and are not fetched again. So
    // the worker gets the good units in file order, and the file is always a prefix of them.
    const std::uint64_t budget = overlap ? ReceiveBudget(work.LongestUnit()) : work.LongestUnit();
    // A unit wanted before (a fetcher that started early) is not wanted twice.
    const auto want = [&](std::uint64_t unit) {
        if (fetcher.Queued(unit)) return;
        fetcher.Fetch(unit, work.First(unit), work.Length(unit), worker.SpareBuffer());
    };
    std::uint64_t wanted = start;  // the units before it are wanted or handed over
    int mismatches = 0;            // of the unit `unit`, in a row
    BlockFetcher::Fetched fetched;
    for (std::uint64_t unit = start; unit < count;) {
        if (worker.WriteFailed()) {
            THROW_DOWNLOAD("Error during file write!");
        }
        if (unit >= wanted) {
            want(unit);
            wanted = unit + 1;
        }
        while (fetcher.Parallel() && wanted < count &&
               fetcher.BytesQueued() + work.Length(wanted) <= budget) {
            want(wanted++);
        }
        // A unit without a check of its own must be whole; a checked one that came short is
        // refused by its check.
        if (!fetcher.Take(unit, fetched) ||
            (!work.Checked() && fetched.bytes.size() != work.Length(unit))) {
            THROW_DOWNLOAD("Error during downloading archive");
        }
        progress.ProgressStep();
        PumpMessages(kPumpAfterBlock);
        if (const std::string* expected = work.Check(unit);
            expected != nullptr && fetched.md5 != *expected) {
            if (++mismatches >= kMaxMismatches) {
                THROW_DOWNLOAD(MismatchReport(unit, *expected, fetched.bytes, work.BlockSize()));
            }
            // Asked again into the bad copy's memory: as long as the unit, it also takes the
            // other pieces of a block in pieces when they are joined.
            fetcher.Fetch(unit, work.First(unit), work.Length(unit), std::move(fetched.bytes),
                          kMismatchWaitMs, true);
            continue;
        }
        mismatches = 0;
        worker.Submit(std::move(fetched.bytes));
        ++unit;
    }
    if (worker.WriteFailed()) {
        THROW_DOWNLOAD("Error during file write!");
    }
}
