#pragma once
// The writer of one download: a thread that feeds the verified blocks, in file order, into the
// release file's SHA-256 and writes them, while the receiving thread already takes the next block.
// It also hashes the kept part of a resumed file, so that the finished file never has to be read
// again. Each block's MD5 was checked before it got here (by the connection that received it, see
// download/block_fetcher.h): the writer's only bound is its OrderedHandOff's.
//
// It holds at most two blocks (one being written, one waiting); with blocks too large for that
// (see OverlapsBlocksOf) every block is written before the next one is received. The thread lives
// exactly as long as the object: the destructor writes what was handed over and joins it on every
// path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/hash_context.h"
#include "core/ordered_hand_off.h"
#include "download/download_work.h"

class DownloadStream;
class PackageWatcher;

class DownloadWorker final : public UnitSink {
  public:
    // The worker writes through stream, which must outlive it and which nobody else touches
    // between the first Submit and Finish.
    DownloadWorker(DownloadStream& stream, UnitOverlap overlap);
    ~DownloadWorker();
    DownloadWorker(const DownloadWorker&) = delete;
    DownloadWorker& operator=(const DownloadWorker&) = delete;

    // A piece of the kept part of an existing file: hashed in order, not written.
    void HashKept(std::string piece);
    // The kept part was thrown away: the file's digest starts again from no bytes.
    void ForgetKept();

    // From now on the watcher is told after each written block how many bytes of the file are
    // verified and written, counting on from verifiedBytes (the kept part). Before the first
    // Submit.
    void Watch(PackageWatcher* watcher, std::uint64_t verifiedBytes);
    // Hands over the next verified block of the file (the caller checked it and hands the blocks
    // in file order). Waits while the hand-off is full; without overlap it returns once the block
    // is written. Dropped after a failed write.
    void Submit(std::string data) override;
    // A write failed: the file holds every block before the failed one, nothing after it.
    bool WriteFailed() const override;
    // An empty buffer for the next block, reusing the memory of a written one when there is one.
    std::string SpareBuffer() override;

    // Waits until every handed-off block is written and ends the thread. The lower-case hex
    // SHA-256 of the kept part and every written block; empty after a failed write.
    std::string Finish();

  private:
    enum class JobKind { Kept, Forget, Block };
    struct Job {
        JobKind kind = JobKind::Block;
        std::string data;
    };
    // The writing thread's work, in file order; throws when the write fails, which ends the
    // hand-off's work: the blocks after the failed one are dropped.
    void Write(Job& job);

    DownloadStream& mStream;
    const bool mOverlap;
    std::unique_ptr<HashContext> mFileDigest;  // used by the writing thread only
    PackageWatcher* mWatcher = nullptr;  // set before the first block, then read by the writer
    std::uint64_t mVerifiedBytes = 0;    // the writer's count of verified bytes on disk

    // Last: it starts once everything above is ready.
    OrderedHandOff<Job> mWrites;
};
