#include "download/download_work.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/hash_context.h"
#include "core/message_pump.h"
#include "core/setup_log.h"
#include "download/block_fetcher.h"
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

namespace {
constexpr std::uint64_t MiB = 1048576;
// Largest piece that is received while earlier ones are checked and written. A 32-bit process has
// about 2 GiB of address space for everything: three pieces of 20 MiB stay well inside it.
constexpr std::uint64_t kMaxOverlapPiece = sizeof(void*) < 8 ? 20 * MiB : 64 * MiB;

// One visitor of several lambdas.
template <typename... Cases>
struct Visit : Cases... {
    using Cases::operator()...;
};
template <typename... Cases>
Visit(Cases...) -> Visit<Cases...>;
}  // namespace

bool OverlapsBlocksOf(std::uint64_t pieceLength) {
    return pieceLength <= kMaxOverlapPiece;
}

UnitOverlap OverlapFor(std::uint64_t unitLength) {
    return OverlapsBlocksOf(unitLength) ? UnitOverlap::Overlapped : UnitOverlap::Serial;
}

std::uint64_t MaxBlockBytes() {
    return sizeof(void*) < 8 ? 512 * MiB : std::uint64_t{1} << 46;
}

std::uint64_t ReceiveAheadBytes() {
    return sizeof(void*) < 8 ? 40 * MiB : 64 * MiB;
}

DownloadWork DownloadWork::Blocks(const BlockGrid& grid, const std::vector<std::string>& digests) {
    return DownloadWork(BlockUnits{grid, &digests});
}

DownloadWork DownloadWork::Chunks(const ChunkGrid& grid) {
    return DownloadWork(ChunkUnits{grid});
}

DownloadWork DownloadWork::Ranges(std::vector<ByteSpan> ranges) {
    return DownloadWork(RangeUnits{std::move(ranges)});
}

std::uint64_t DownloadWork::Count() const {
    return std::visit(Visit{[](const BlockUnits& b) { return b.grid.Count(); },
                            [](const ChunkUnits& c) { return c.grid.Count(); },
                            [](const RangeUnits& r) -> std::uint64_t { return r.spans.size(); }},
                      mUnits);
}

std::uint64_t DownloadWork::First(std::uint64_t unit) const {
    return std::visit(Visit{[unit](const BlockUnits& b) { return b.grid.First(unit); },
                            [unit](const ChunkUnits& c) { return c.grid.First(unit); },
                            [unit](const RangeUnits& r) {
                                return r.spans[static_cast<std::size_t>(unit)].start;
                            }},
                      mUnits);
}

std::uint64_t DownloadWork::Length(std::uint64_t unit) const {
    return std::visit(Visit{[unit](const BlockUnits& b) { return b.grid.Length(unit); },
                            [unit](const ChunkUnits& c) { return c.grid.Length(unit); },
                            [unit](const RangeUnits& r) {
                                return r.spans[static_cast<std::size_t>(unit)].Length();
                            }},
                      mUnits);
}

const std::string* DownloadWork::Check(std::uint64_t unit) const {
    const BlockUnits* blocks = std::get_if<BlockUnits>(&mUnits);
    return blocks == nullptr ? nullptr : &(*blocks->digests)[static_cast<std::size_t>(unit)];
}

std::uint64_t DownloadWork::LongestUnit() const {
    return std::visit(
        Visit{[](const BlockUnits& b) { return std::min(b.grid.blockSize, b.grid.fileSize); },
              // The last chunk takes the remainder: up to two chunk sizes.
              [](const ChunkUnits& c) { return 2 * c.grid.chunkSize; },
              [](const RangeUnits& r) {
                  std::uint64_t longest = 0;
                  for (const ByteSpan& span : r.spans) longest = std::max(longest, span.Length());
                  return longest;
              }},
        mUnits);
}

std::uint64_t DownloadWork::BlockSize() const {
    const BlockUnits* blocks = std::get_if<BlockUnits>(&mUnits);
    return blocks == nullptr ? 0 : blocks->grid.blockSize;
}

std::uint64_t ReceiveBudget(std::uint64_t longestUnit) {
    return longestUnit + (OverlapsBlocksOf(longestUnit) ? ReceiveAheadBytes() : 0);
}

void FetchWork(const DownloadWork& work, std::uint64_t start, BlockFetcher& fetcher,
               UnitSink& worker, ExtractionProgress& progress, UnitOverlap overlap) {
    const std::uint64_t count = work.Count();
    // With overlap the next unit is received while the worker writes the previous one, and over
    // several connections further units are on their way, within the bound of bytes ahead. A unit
    // found bad is fetched again (after the usual wait, which holds up only that unit) before
    // anything else; units received meanwhile wait in the fetcher and are not fetched again. So
    // the worker gets the good units in file order, and the file is always a prefix of them.
    const std::uint64_t budget =
        overlap == UnitOverlap::Overlapped ? ReceiveBudget(work.LongestUnit()) : work.LongestUnit();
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
