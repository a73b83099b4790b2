#pragma once
// The work of one download and the loop that gets it done. The work is the release file's units in
// file order (the blocks of an archive, the chunks of an image), each a byte range with the check
// it must pass. The loop is shared by the archive and the image downloads: it wants the units
// ahead within the memory bound, takes them in file order from the fetcher (the I/O, which asks
// download/download_schedule.h what to request, and hashes each block on the connection that
// received it), compares each with its check, steps the progress window once per unit received,
// and hands the good ones to the sink (the worker of download/download_worker.h, which writes
// them).
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/byte_span.h"
#include "download/block_grid.h"

class BlockFetcher;
class ExtractionProgress;

// Where the good units go, in file order: the release file's writer (download/download_worker.h),
// or whatever else consumes them (an update's members).
class UnitSink {
  public:
    // The sink could not take a unit: nothing more is handed over.
    virtual bool WriteFailed() const = 0;
    // An empty buffer for the next unit, reusing the memory of one taken before when there is one.
    virtual std::string SpareBuffer() = 0;
    // The next good unit, in file order.
    virtual void Submit(std::string data) = 0;

  protected:
    ~UnitSink() = default;
};

// Whether pieces of this many bytes may be received while the previous ones are checked and
// written: three of them (one received, two handed off) must fit comfortably into the process's
// address space. The 32-bit program overlaps blocks of up to 20 MiB, a 64-bit build up to 64 MiB.
bool OverlapsBlocksOf(std::uint64_t pieceLength);
// Bytes of further blocks that may be on their way over the network while one block is received
// and the hand-off is full (for blocks that overlap): 64 MiB in a 64-bit build; 40 MiB in the
// 32-bit program, where at most three 20 MiB blocks are held besides.
std::uint64_t ReceiveAheadBytes();
// The largest block this program downloads: a block is held whole in memory until its MD5 is
// checked, in a buffer that doubles as its bytes arrive (the old and the new buffer are held
// together while it grows), so it must fit the process's address space with room to spare.
// 512 MiB in the 32-bit program, whose address space is 2 GiB; 64 TiB in a 64-bit build, whose
// processes address at most 128 TiB.
std::uint64_t MaxBlockBytes();

// Whether units are received while the ones before them are checked and written (the sink holds
// two), or each one is written before the next is received (units too large to hold three of).
enum class UnitOverlap { Serial, Overlapped };
// The overlap that units of this length allow (OverlapsBlocksOf).
UnitOverlap OverlapFor(std::uint64_t unitLength);

class DownloadWork {
  public:
    // The blocks of an archive (or an image with a digest list), each checked against its MD5.
    static DownloadWork Blocks(const BlockGrid& grid, const std::vector<std::string>& digests);
    // The chunks of an image without a digest list: only the whole file's SHA-256 checks them, so
    // a chunk cut off is completed from where it broke off instead of refused.
    static DownloadWork Chunks(const ChunkGrid& grid);
    // Spans of a file (in file order, not overlapping, none empty), checked by their consumer:
    // like chunks, one cut off is completed from where it broke off.
    static DownloadWork Ranges(std::vector<ByteSpan> ranges);

    std::uint64_t Count() const;
    std::uint64_t First(std::uint64_t unit) const;
    std::uint64_t Length(std::uint64_t unit) const;
    // The MD5 the unit must match; nullptr when it has none.
    const std::string* Check(std::uint64_t unit) const;
    // Whether units are checked on their own (blocks) or only by the whole file (chunks).
    bool Checked() const { return std::holds_alternative<BlockUnits>(mUnits); }
    // The longest unit: what the worker and the fetcher hold at once is counted in it.
    std::uint64_t LongestUnit() const;
    // The block size the diagnostic report of a block that keeps mismatching names (0 for units
    // that are no blocks).
    std::uint64_t BlockSize() const;

  private:
    // The three kinds of work.
    struct BlockUnits {
        BlockGrid grid;
        const std::vector<std::string>* digests = nullptr;
    };
    struct ChunkUnits {
        ChunkGrid grid;
    };
    struct RangeUnits {
        std::vector<ByteSpan> spans;
    };
    explicit DownloadWork(std::variant<BlockUnits, ChunkUnits, RangeUnits> units)
        : mUnits(std::move(units)) {}
    std::variant<BlockUnits, ChunkUnits, RangeUnits> mUnits;
};

// The bytes of units that may be queued in the fetcher at once: the longest unit, and when units
// of that length overlap (OverlapsBlocksOf) the bytes received ahead (ReceiveAheadBytes). A
// fetcher that starts early queues within it too.
std::uint64_t ReceiveBudget(std::uint64_t longestUnit);

// Fetches the units from start on and hands each good one to the worker, in file order. A unit
// whose check fails is asked for again (after a wait that holds up only that unit) before anything
// else; 25 mismatches of one unit in a row end with the diagnostic report. Throws DownloadException
// with "Error during downloading archive" when a unit cannot be fetched (or a chunk came short),
// with "Error during file write!" when the worker could not write, or with the report. The fetcher,
// worker and progress window are the caller's: the fetcher's connections may already carry the
// launch's connection, and the worker holds the kept part of the file.
void FetchWork(const DownloadWork& work, std::uint64_t start, BlockFetcher& fetcher,
               UnitSink& worker, ExtractionProgress& progress, UnitOverlap overlap);
