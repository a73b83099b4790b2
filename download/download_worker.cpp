#include "download/download_worker.h"

#include <optional>
#include <utility>

#include "download/download_stream.h"
#include "download/package_watcher.h"

namespace {
// Blocks handed off at most: one in work, one waiting.
constexpr std::size_t kHandOffBlocks = 2;
// A verified block is hashed into the file's digest and written in slices of this size: each
// slice is still in the processor's cache when it is copied to the file.
constexpr std::size_t kWriteSlice = 256 * 1024;
}  // namespace

namespace {
// A write that failed: thrown on the writing thread, it ends the hand-off's work.
struct WriteFailure {};
}  // namespace

DownloadWorker::DownloadWorker(DownloadStream& stream, UnitOverlap overlap)
    : mStream(stream),
      mOverlap(overlap == UnitOverlap::Overlapped),
      mFileDigest(std::make_unique<HashContext>("SHA256", std::string_view())),
      mWrites(overlap == UnitOverlap::Overlapped ? kHandOffBlocks : 1,
              [this](Job& job) { Write(job); }) {}

DownloadWorker::~DownloadWorker() {
    // Leaving early (a failure on the receiving side) still writes the blocks handed over: every
    // good block received before the failure reaches the file.
    mWrites.Drain();
}

void DownloadWorker::HashKept(std::string piece) {
    mWrites.Push(Job{JobKind::Kept, std::move(piece)});
}

void DownloadWorker::ForgetKept() {
    mWrites.Push(Job{JobKind::Forget, {}});
}

void DownloadWorker::Watch(PackageWatcher* watcher, std::uint64_t verifiedBytes) {
    // The hand-off's lock orders these before the writer's first block.
    mWatcher = watcher;
    mVerifiedBytes = verifiedBytes;
}

void DownloadWorker::Submit(std::string data) {
    mWrites.Push(Job{JobKind::Block, std::move(data)});
    if (!mOverlap) {
        // One block at a time: it is written before the next one is received.
        mWrites.Drain();
    }
}

bool DownloadWorker::WriteFailed() const {
    return mWrites.Failed();
}

std::string DownloadWorker::SpareBuffer() {
    std::optional<Job> spare = mWrites.TakeSpare();
    if (!spare) {
        return {};
    }
    std::string buffer = std::move(spare->data);
    buffer.clear();
    return buffer;
}

std::string DownloadWorker::Finish() {
    mWrites.Drain();
    if (WriteFailed()) {
        return {};
    }
    return mFileDigest->Finish(true);
}

void DownloadWorker::Write(Job& job) {
    switch (job.kind) {
        case JobKind::Kept:
            mFileDigest->Update(job.data.data(), job.data.size());
            return;
        case JobKind::Forget:
            mFileDigest = std::make_unique<HashContext>("SHA256", std::string_view());
            return;
        case JobKind::Block:
            break;
    }
    const std::string_view bytes(job.data);
    for (std::size_t at = 0; at < bytes.size(); at += kWriteSlice) {
        const std::string_view slice = bytes.substr(at, kWriteSlice);
        mFileDigest->Update(slice.data(), slice.size());
        if (!mStream.Write(slice)) {
            throw WriteFailure{};
        }
    }
    if (mWatcher != nullptr) {
        // The block went to the operating system unbuffered: other readers of the file see it.
        mVerifiedBytes += job.data.size();
        mWatcher->Verified(mVerifiedBytes);
    }
}
