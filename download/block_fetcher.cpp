#include "download/block_fetcher.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/hash_context.h"
#include "core/message_pump.h"
#include "core/setup_log.h"

namespace {
// The rates are measured over the latest window of this length during which the same connections
// delivered. A delivering connection counts as proven; NextConnectionCount decides from the rate
// each receives while a body flows to it, which leaves out the round trip between its requests.
constexpr std::uint64_t kWindowMs = 80;
// How long the receiver waits for a block before it pumps messages again.
constexpr auto kPumpInterval = std::chrono::milliseconds(25);
constexpr std::uint32_t kPumpBudget = 10;
// Buffers of joined pieces kept for the next pieces: enough to bridge one join to the next pieces'
// first bytes (more only held memory in the bench, without a gain).
constexpr std::size_t kFreePieceBuffers = 2;

// A connection's rate while its bodies flow counts once they flowed this long in all; before, and
// for bodies that arrive in one read, the rate it delivered with its round trips stands in (it is
// lower, so spans grow from it over a few requests instead of overshooting).
constexpr std::uint64_t kTimedFlowMs = 50;

// The facts of the connection whose meter is own, beside the round trips of all of them.
ConnectionFacts FactsOf(const ReceiveMeter& own,
                        const std::map<std::thread::id, std::unique_ptr<ReceiveMeter>>& meters,
                        std::uint64_t floorMs) {
    ConnectionFacts facts;
    facts.floorMs = floorMs;
    for (const auto& [thread, meter] : meters) {
        const std::uint64_t trips = meter->roundTrips.load(std::memory_order_relaxed);
        if (trips == 0) continue;
        const std::uint64_t least = meter->leastRoundTripMs.load(std::memory_order_relaxed);
        facts.leastRoundTripMs =
            facts.roundTrips == 0 ? least : std::min(facts.leastRoundTripMs, least);
        facts.roundTrips += trips;
    }
    const std::uint64_t flowingMs = own.flowingMs.load(std::memory_order_relaxed);
    if (flowingMs >= kTimedFlowMs) {
        facts.flowingRate = static_cast<double>(own.flowingBytes.load(std::memory_order_relaxed)) *
                            1000.0 / static_cast<double>(flowingMs);
    }
    const std::uint64_t busyMs = own.busyMs.load(std::memory_order_relaxed);
    if (busyMs != 0) {
        const double delivered = static_cast<double>(own.bytes.load(std::memory_order_relaxed)) *
                                 1000.0 / static_cast<double>(busyMs);
        facts.flowingRate = std::max(facts.flowingRate, delivered);
    }
    return facts;
}
}  // namespace

BlockFetcher::BlockFetcher(ReleaseObject object, CutUnits cut, LaunchConnection launch)
    : mObject(std::move(object)),
      mCompleteShort(cut == CutUnits::Completed),
      mLimits(DownloadConnectionLimits()),
      mStartTick(TickCount64()),
      mSchedule(mLimits.max > 1),
      mStartRetriesLeft(mLimits.start) {
    if (!Parallel()) {
        mLaunchJoined = true;
        mPool.SetConnections(mLimits.start);
        return;
    }
    if (launch == LaunchConnection::JoinsLater && mLimits.start > 1) {
        // One connection beside the launch's: more would compete with it for a server's limit
        // while it still fetches the digest list and the package's end.
        mPool.SetConnections(1);
        return;
    }
    mPool.SetConnections(mLimits.start - 1);
    JoinLaunchConnection();
}

bool BlockFetcher::CanStartEarly() {
    const DownloadConnections limits = DownloadConnectionLimits();
    return limits.max > 1 && limits.start > 1;
}

void BlockFetcher::JoinLaunchConnection() {
    if (mLaunchJoined) return;
    mLaunchJoined = true;
    // The launch's own connection (index, digest list, the package's end) carries on as one of
    // the pool's: idle beside the pool's it would count against a server that allows a client only
    // so many, and a new one would cost a handshake. A thread of its own takes it over.
    auto kept = std::make_shared<std::unique_ptr<KeptConnections>>(TakeThreadConnections());
    ReleaseIdleConnections();
    mPool.AddConnection([kept] { AdoptThreadConnections(std::move(*kept)); });
    if (mPool.Connections() < mLimits.start) mPool.SetConnections(mLimits.start);
}

BlockFetcher::~BlockFetcher() {
    // Running requests end at their next read; the pool's destructor drops the rest and joins.
    mCancel = true;
}

void BlockFetcher::Fetch(std::uint64_t block, std::uint64_t first, std::uint64_t length,
                         std::string buffer, std::uint64_t delayMs, bool urgent) {
    const std::vector<std::uint64_t> cuts = mSchedule.Cuts(length);
    auto entry = std::make_unique<Block>();
    entry->length = length;
    // Nothing is reserved for the bytes a block claims: each piece grows as they arrive.
    entry->pieces.resize(cuts.size());
    entry->pieceLengths = cuts;
    // The spare buffer (the memory of a block already written, never sized from a claim) takes the
    // first piece; the pieces after it are joined onto it, which then needs no new buffer when the
    // spare is as long as the block. The other pieces take buffers of earlier pieces.
    if (!cuts.empty()) {
        buffer.clear();
        entry->pieces.front() = std::move(buffer);
    }
    entry->piecesLeft = cuts.size();
    if (cuts.empty()) {
        // A block of no bytes is finished as it is queued.
        entry->pieces.resize(1);
        if (!mCompleteShort) entry->md5 = Md5Hex(std::string());
        entry->ready = true;
    }
    {
        std::lock_guard lock(mMutex);
        mBlocks[block] = std::move(entry);
        mQueuedBytes += length;
        mPiecesWaiting += cuts.size();
    }
    if (cuts.empty()) {
        mDone.notify_all();
        return;
    }
    const auto want = [this, block, first, length, urgent, turns = cuts.size()] {
        {
            std::lock_guard lock(mMutex);
            mSchedule.Want(block, first, length, urgent);
        }
        PostTurns(turns, urgent);
    };
    if (delayMs == 0) {
        want();
        return;
    }
    // The wait holds one connection, not the receiver or the other blocks.
    mPool.Post(
        [this, delayMs, want] {
            SleepMilliseconds(delayMs);
            if (!mCancel) want();
        },
        urgent);
}

void BlockFetcher::PostTurns(std::uint64_t count, bool urgent) {
    for (std::uint64_t turn = 0; turn < count; ++turn) mPool.Post([this] { RunTurn(); }, urgent);
}

void BlockFetcher::RunTurn() {
    ReceiveMeter& meter = ConnectionMeter();
    std::optional<UnitRequest> request;
    bool longer = false;
    {
        std::lock_guard lock(mMutex);
        request = mSchedule.Next(FactsOf(meter, mMeters, mLimits.spanFloorMs));
        if (request && request->units > mLongestSpan) {
            mLongestSpan = request->units;
            longer = true;
        }
    }
    if (!request) return;  // a span of another turn took this turn's block
    if (longer) {
        LOG_RECORD("download requests span up to " + std::to_string(request->units) +
                   " blocks (after " + std::to_string(TickCount64() - mStartTick) + " ms)");
    }
    if (request->units > 1) {
        RunSpan(std::move(*request), meter);
    } else {
        RunPiece(std::move(*request), meter);
    }
}

bool BlockFetcher::AfterRefusal(UnitRequest& request, std::uint64_t delivered) {
    RefusalFacts facts;
    facts.parallel = Parallel();
    facts.refusals = request.refusals;
    facts.othersStay = mPool.Connections() > 1;
    {
        std::lock_guard lock(mMutex);
        facts.grew = mGrew;
        facts.startRetriesLeft = mStartRetriesLeft;
        facts.deliveredSinceRefusal = mPiecesCompleted > request.completedBefore;
    }
    RefusalStep step = NextRefusalStep(facts);
    if (step == RefusalStep::HandOver && !mPool.LeaveIfNotLast()) {
        // The others closed meanwhile: this is the last connection.
        facts.othersStay = false;
        step = NextRefusalStep(facts);
    }
    if (facts.parallel) {
        std::lock_guard lock(mMutex);
        mFrozen = true;  // a connection was refused: the count no longer grows
        if (step == RefusalStep::WaitThenAgain) --mStartRetriesLeft;
        request.completedBefore = mPiecesCompleted;
    }
    if (step == RefusalStep::GiveUp) return false;
    const bool wait = step == RefusalStep::WaitThenAgain;
    LOG_RECORD(wait ? "a connection of the download was refused; trying it again in " +
                          std::to_string(kStartRefusalWaitMs) + " ms"
                    : "a connection of the download was refused; going on with " +
                          std::to_string(mPool.Connections()));
    ++request.refusals;
    // A wait holds this connection only; the request then goes to the first one free.
    if (wait) SleepMilliseconds(kStartRefusalWaitMs);
    if (!mCancel) {
        bool back = false;
        {
            std::lock_guard lock(mMutex);
            back = mSchedule.Return(request, delivered, ReturnedBecause::Refused);
        }
        if (!back) {
            // The unit was asked for as often as it may be: its blocks fail.
            return false;
        }
        PostTurns(request.units - delivered, true);
    }
    return true;
}

void BlockFetcher::Finish(std::uint64_t block, std::size_t piece, std::string data, bool ok) {
    Block* entry = nullptr;
    bool last = false;
    bool failed = false;
    {
        std::lock_guard lock(mMutex);
        entry = mBlocks.at(block).get();
        entry->pieces[piece] = std::move(data);
        --entry->piecesLeft;
        --mPiecesWaiting;
        if (ok) ++mPiecesCompleted;
        if (!ok) entry->failed = true;
        last = entry->piecesLeft == 0;
        failed = entry->failed;
        // A failed block is ready now: the taker may free it as soon as the lock is let go, so
        // it is not read after that.
        if (last && failed) entry->ready = true;
    }
    if (last && !failed) {
        // Nobody else touches a block whose pieces are all in and which is not ready yet: it is
        // joined and hashed outside the lock, beside the other connections' transfers.
        std::vector<std::string> emptied;
        try {
            emptied = Join(*entry);
            if (!mCompleteShort) entry->md5 = Md5Hex(entry->pieces.front());
        } catch (const std::exception&) {
            entry->failed = true;  // out of memory: the block fails as a failed request does
        }
        std::lock_guard lock(mMutex);
        entry->ready = true;
        // The joined pieces' buffers serve the next pieces, a few of them: their memory is
        // already the process's, where a new buffer would be faulted in page by page as it grows.
        for (std::string& buffer : emptied) {
            if (mFreePieces.size() >= kFreePieceBuffers) break;
            mFreePieces.push_back(std::move(buffer));
        }
    }
    mDone.notify_all();
}

void BlockFetcher::RunPiece(UnitRequest request, ReceiveMeter& meter) {
    const std::uint64_t block = request.unit;
    const std::uint64_t length = request.length;
    // The piece's buffer is this connection's while it fetches; it goes back to the block at the
    // end, on every way out.
    std::string data;
    {
        std::lock_guard lock(mMutex);
        data = std::move(mBlocks.at(block)->pieces[request.piece]);
        if (data.capacity() == 0 && !mFreePieces.empty()) {
            data = std::move(mFreePieces.back());
            mFreePieces.pop_back();
        }
    }
    data.clear();
    const std::uint64_t last = request.first + length - 1;
    bool ok = true;
    for (int requests = 1;; ++requests) {
        HttpOutcome outcome;
        const std::uint64_t done = data.size();
        ok = AppendPiece(mObject, request.first + done, last, data, length - done, mCancel, meter,
                         &outcome);
        if (!ok && !mCancel && outcome.connectionFailed) {
            {
                std::lock_guard lock(mMutex);
                mBlocks.at(block)->pieces[request.piece] = std::move(data);
            }
            if (AfterRefusal(request, 0)) return;
            {
                std::lock_guard lock(mMutex);
                data = std::move(mBlocks.at(block)->pieces[request.piece]);
            }
            break;
        }
        if (!ok || data.size() == length || !mCompleteShort) break;
        if (requests == kMaxUnitRequests) {
            ok = false;
            break;
        }
    }
    Finish(block, request.piece, std::move(data), ok);
}

void BlockFetcher::RunSpan(UnitRequest request, ReceiveMeter& meter) {
    const std::size_t units = static_cast<std::size_t>(request.units);
    // The blocks' buffers are this connection's while it fetches; each goes back to its block the
    // moment it is full, the others at the end, on every way out.
    std::vector<std::string> buffers(units);
    std::vector<std::string*> parts;
    {
        std::lock_guard lock(mMutex);
        for (std::size_t index = 0; index < units; ++index) {
            buffers[index] = std::move(mBlocks.at(request.unit + index)->pieces.front());
            buffers[index].clear();
            parts.push_back(&buffers[index]);
        }
    }
    const auto full = [this, &request, &buffers](std::size_t index) {
        Finish(request.unit + index, 0, std::move(buffers[index]), true);
    };
    const auto giveBack = [this, &request, &buffers, units](std::size_t from) {
        std::lock_guard lock(mMutex);
        for (std::size_t index = from; index < units; ++index) {
            mBlocks.at(request.unit + index)->pieces.front() = std::move(buffers[index]);
        }
    };
    HttpOutcome outcome;
    std::size_t delivered = 0;
    const bool ok = AppendSpan(mObject, request.first, parts, request.lengths, full, delivered,
                               mCancel, meter, &outcome);
    if (delivered == units || mCancel) {
        giveBack(delivered);
        return;
    }
    if (!ok && outcome.connectionFailed) {
        giveBack(delivered);
        if (AfterRefusal(request, delivered)) return;
    } else if (ok) {
        // The body was cut off: the whole blocks it delivered stay, the rest is asked for again.
        giveBack(delivered);
        bool back = false;
        {
            std::lock_guard lock(mMutex);
            back = mSchedule.Return(request, delivered, ReturnedBecause::Cut);
        }
        if (back) {
            PostTurns(units - delivered, true);
            return;
        }
    } else {
        giveBack(delivered);
    }
    // The request failed: so do the blocks it did not deliver.
    for (std::size_t index = delivered; index < units; ++index) {
        std::string data;
        {
            std::lock_guard lock(mMutex);
            data = std::move(mBlocks.at(request.unit + index)->pieces.front());
        }
        Finish(request.unit + index, 0, std::move(data), false);
    }
}

std::vector<std::string> BlockFetcher::Join(Block& block) {
    std::vector<std::string> emptied;
    if (block.pieces.empty()) return emptied;
    // A piece that came short ends the block: what follows it would not lie at its offset.
    std::size_t used = 0;
    std::uint64_t bytes = 0;
    while (used < block.pieces.size()) {
        const std::uint64_t size = block.pieces[used].size();
        const bool cut = size < block.pieceLengths[used];
        bytes += size;
        ++used;
        if (cut) break;
    }
    std::string& joined = block.pieces.front();
    if (used > 1) {
        // Only bytes that arrived are reserved (nothing when the first piece's buffer is a spare
        // as long as the block).
        joined.reserve(static_cast<std::size_t>(bytes));
        for (std::size_t index = 1; index < used; ++index) {
            joined += block.pieces[index];
        }
    }
    for (std::size_t index = 1; index < block.pieces.size(); ++index) {
        if (block.pieces[index].capacity() != 0) emptied.push_back(std::move(block.pieces[index]));
    }
    block.pieces.resize(1);
    return emptied;
}

bool BlockFetcher::Take(std::uint64_t block, Fetched& fetched) {
    std::unique_lock lock(mMutex);
    const auto entry = mBlocks.find(block);
    if (entry == mBlocks.end()) return false;
    Block& wanted = *entry->second;
    while (!mDone.wait_for(lock, kPumpInterval, [&wanted] { return wanted.ready; })) {
        lock.unlock();
        PumpMessages(kPumpBudget);
        Adapt();
        lock.lock();
    }
    std::unique_ptr<Block> taken = std::move(entry->second);
    mBlocks.erase(entry);
    mQueuedBytes -= taken->length;
    lock.unlock();
    Adapt();
    if (taken->failed) return false;
    fetched.bytes = std::move(taken->pieces.front());
    fetched.md5 = std::move(taken->md5);
    return true;
}

std::uint64_t BlockFetcher::BytesQueued() const {
    std::lock_guard lock(mMutex);
    return mQueuedBytes;
}

bool BlockFetcher::Queued(std::uint64_t block) const {
    std::lock_guard lock(mMutex);
    return mBlocks.count(block) != 0;
}

ReceiveMeter& BlockFetcher::ConnectionMeter() {
    std::lock_guard lock(mMutex);
    auto& meter = mMeters[std::this_thread::get_id()];
    if (!meter) meter = std::make_unique<ReceiveMeter>();
    return *meter;
}

void BlockFetcher::Adapt() {
    if (!Parallel()) return;
    Sample sample;
    sample.tick = TickCount64();
    std::size_t delivering = 0;
    std::uint64_t waiting = 0;
    {
        std::lock_guard lock(mMutex);
        if (mFrozen) return;
        for (const auto& [thread, meter] : mMeters) {
            const std::uint64_t got = meter->bytes.load(std::memory_order_relaxed);
            sample.bytes += got;
            sample.flowingBytes += meter->flowingBytes.load(std::memory_order_relaxed);
            sample.flowingMs += meter->flowingMs.load(std::memory_order_relaxed);
            if (got != 0) ++delivering;
        }
        waiting = mPiecesWaiting;
    }
    // A connection that began delivering within the window has not shown its rate yet: the
    // window starts again.
    if (delivering != mDelivering) {
        mDelivering = delivering;
        mSamples.clear();
    }
    const std::uint64_t now = sample.tick;
    mSamples.push_back(sample);
    while (mSamples.size() > 1 && mSamples[1].tick + kWindowMs <= now) mSamples.pop_front();
    const Sample& start = mSamples.front();
    const std::uint64_t flowingMs = sample.flowingMs - start.flowingMs;
    if (delivering == 0 || now < start.tick + kWindowMs || flowingMs == 0) return;

    ConnectionMeasure measure;
    measure.connections = mPool.Connections();
    measure.delivering = delivering;
    measure.rate = static_cast<double>(sample.bytes - start.bytes) * 1000.0 /
                   static_cast<double>(now - start.tick);
    measure.flowingRate = static_cast<double>(sample.flowingBytes - start.flowingBytes) * 1000.0 /
                          static_cast<double>(flowingMs);
    measure.bestFlowingRate = mBestFlowingRate;
    const std::size_t next = NextConnectionCount(measure, mLimits.max, waiting);
    if (next == measure.connections) return;
    mBestFlowingRate = std::max(mBestFlowingRate, measure.flowingRate);
    {
        std::lock_guard lock(mMutex);
        if (mFrozen) return;  // a connection was refused meanwhile
        mGrew = true;
    }
    mPool.SetConnections(next);
    char figures[96];
    std::snprintf(figures, sizeof figures, " (after %llu ms, at %.1f MB/s over %zu)",
                  static_cast<unsigned long long>(now - mStartTick), measure.rate / 1e6,
                  delivering);
    LOG_RECORD("download connections: " + std::to_string(next) + figures);
}
