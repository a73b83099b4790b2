#pragma once
// The I/O of a download: range requests in flight for the blocks (or chunks) of a release file over
// a pool of connections. Each free connection asks the schedule (download/download_schedule.h)
// what to request: one block, a span of consecutive blocks, or a piece of a large block. It
// measures its rate and round trip for that decision, performs the request, and finishes each
// block the moment its bytes are complete: its pieces joined and, for blocks (not image chunks),
// its MD5 computed, on the connection that completed it. Each buffer grows as its bytes arrive,
// never from the length a block claims. The receiving thread takes the finished blocks back in the
// order it wants them, pumping messages while it waits, and compares the MD5 with the digest list
// (which may arrive after the first blocks did).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/download_schedule.h"
#include "download/range_fetch.h"
#include "net/connection_pool.h"

// What a unit cut off while its body was read costs: it is handed back short for its own check to
// refuse (blocks, each with its MD5), or asked for again from where it broke off, up to the request
// limit (chunks and ranges, which only the whole file or their consumer checks).
enum class CutUnits { Refused, Completed };
// When the launch's own connection becomes one of the pool's: at once, or later
// (JoinLaunchConnection), because the launch still needs it for the digest list and the package's
// end while the first blocks already travel over one connection the pool opens now.
enum class LaunchConnection { JoinsNow, JoinsLater };

class BlockFetcher {
  public:
    BlockFetcher(ReleaseObject object, CutUnits cut,
                 LaunchConnection launch = LaunchConnection::JoinsNow);
    ~BlockFetcher();
    BlockFetcher(const BlockFetcher&) = delete;
    BlockFetcher& operator=(const BlockFetcher&) = delete;

    // Whether blocks are fetched ahead of the one the receiver waits for.
    bool Parallel() const { return mLimits.max > 1; }
    // Whether a fetcher may start before the launch is done with its own connection: the download
    // runs over several connections from its start.
    static bool CanStartEarly();
    // The calling thread's connection carries on as one of the pool's (LaunchConnection).
    // Called once, from the thread that constructed the fetcher.
    void JoinLaunchConnection();

    // Queues block `block` (bytes first..first+length-1); buffer (its contents dropped) takes the
    // block's first piece, so that its memory is used again. delayMs: a wait before its first
    // request, which holds up only this block; urgent: ahead of every queued block.
    void Fetch(std::uint64_t block, std::uint64_t first, std::uint64_t length, std::string buffer,
               std::uint64_t delayMs = 0, bool urgent = false);
    // A block as it is handed over.
    struct Fetched {
        std::string bytes;  // fewer than its length when the body was cut off
        std::string md5;    // lower-case hex MD5 of bytes; empty for image chunks
    };
    // Waits for the block and hands it over; false when a request failed.
    bool Take(std::uint64_t block, Fetched& fetched);
    // Bytes of blocks queued and not yet taken, as their lengths claim.
    std::uint64_t BytesQueued() const;
    // Whether the block is queued (and not yet taken).
    bool Queued(std::uint64_t block) const;

  private:
    // A queued block: the bytes of each piece as they arrived (a piece's buffer is with the
    // connection that fetches it meanwhile) and each piece's length.
    struct Block {
        std::uint64_t length = 0;
        std::vector<std::string> pieces;
        std::vector<std::uint64_t> pieceLengths;
        std::size_t piecesLeft = 0;
        bool failed = false;
        bool ready = false;  // joined (and hashed): Take may hand it over
        std::string md5;
    };
    // Lets count connections ask the schedule for their next request (urgent: before every other
    // task of the pool). A span takes several requests at once, leaving the other turns empty.
    void PostTurns(std::uint64_t count, bool urgent);
    // One turn of a connection: asks the schedule and performs what it says.
    void RunTurn();
    void RunPiece(UnitRequest request, ReceiveMeter& meter);
    void RunSpan(UnitRequest request, ReceiveMeter& meter);
    // A refused or reset connection: what NextRefusalStep says, done. False: the request fails.
    // delivered: the units of the request that arrived before.
    bool AfterRefusal(UnitRequest& request, std::uint64_t delivered);
    // A request's piece or unit is finished: its bytes go back to its block. The last piece of a
    // block joins the block's pieces and hashes them, on the calling connection.
    void Finish(std::uint64_t block, std::size_t piece, std::string data, bool ok);
    // The block's bytes in file order up to its first gap (the end of the first short piece), in
    // its first piece; the other pieces' buffers, emptied of their bytes, are returned.
    static std::vector<std::string> Join(Block& block);
    void Adapt();
    // The meter of the calling thread's connection.
    ReceiveMeter& ConnectionMeter();

    const ReleaseObject mObject;
    const bool mCompleteShort;  // image chunks: completed, not hashed
    const DownloadConnections mLimits;
    const std::uint64_t mStartTick;
    std::atomic<bool> mCancel{false};

    mutable std::mutex mMutex;
    std::condition_variable mDone;
    DownloadSchedule mSchedule;
    std::map<std::uint64_t, std::unique_ptr<Block>> mBlocks;
    std::uint64_t mQueuedBytes = 0;
    std::uint64_t mPiecesWaiting = 0;    // pieces wanted and not finished
    std::uint64_t mPiecesCompleted = 0;  // pieces that arrived
    std::uint64_t mLongestSpan = 1;      // the most blocks one request asked for so far
    // Buffers of joined pieces for the next pieces to arrive in (kFreePieceBuffers at most).
    std::vector<std::string> mFreePieces;

    // What each connection of the pool (by its thread) received, for the rates and for telling
    // connections that deliver from those still opening.
    std::map<std::thread::id, std::unique_ptr<ReceiveMeter>> mMeters;

    // The receiver's measuring window for the connection count: the meters' sums at each look of
    // the receiver since the delivering connections last changed, the oldest one kept being the
    // last at least a window old, so that the rates are those of the latest whole window.
    struct Sample {
        std::uint64_t tick = 0;
        std::uint64_t bytes = 0;
        std::uint64_t flowingBytes = 0;
        std::uint64_t flowingMs = 0;
    };
    std::deque<Sample> mSamples;
    std::size_t mDelivering = 0;
    // The best rate is taken only from windows after which the count grew: a window that comes
    // right after a burst (the bytes a connection's window lets through at once when a body
    // starts) would set it above what any connection keeps up.
    double mBestFlowingRate = 0;
    bool mFrozen = false;  // a connection was refused: the count no longer grows
    bool mGrew = false;    // the count grew beyond the start
    std::size_t mStartRetriesLeft = 0;
    bool mLaunchJoined = false;  // the launch's connection is the pool's (or was never to be)

    // Last: its threads run requests that use everything above, and are joined first.
    ConnectionPool mPool;
};
