// The download of an "arc" release: the file is fetched block by block with range requests, each
// block written only when its MD5 matches the release's digest list, an earlier partial file
// continued from its last good block, and the finished file checked against its SHA-256.
#include "download/archive_download.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/file_system.h"
#include "core/json_reader.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "download/block_digest_list.h"
#include "download/block_fetcher.h"
#include "download/block_grid.h"
#include "download/download_target.h"
#include "download/download_work.h"
#include "download/download_worker.h"
#include "download/range_fetch.h"
#include "download/unit_download.h"
#include "net/blob_store.h"
#include "net/http_transfer.h"
#include "ui/progress_estimate.h"

namespace {

// Ends the download (DownloadException) when this program cannot hold a block of the grid or the
// file cannot fit the disk, a record saying why. Asked before any block is requested: a block's
// buffer grows only as its bytes arrive, but a download that could never finish is not begun. A
// file that cannot fit ends with the disk's message, as a write that ran out of room would.
// A watcher is told the end first.
void RefuseUnfitGeometry(const ReleaseFile& file, const BlockGrid& grid, PackageWatcher* watcher) {
    const std::uint64_t block = std::min(grid.blockSize, grid.fileSize);
    if (block > MaxBlockBytes()) {
        LOG_RECORD("blocks of " + std::to_string(block) +
                   " bytes are more than this program can hold: at most " +
                   std::to_string(MaxBlockBytes()));
        if (watcher != nullptr) watcher->Ended();
        THROW_DOWNLOAD("Error during downloading archive");
    }
    if (!file.FitsTheDisk()) {
        if (watcher != nullptr) watcher->Ended();
        THROW_DOWNLOAD("Error during file write!");
    }
}

// Tells a watcher that the download ended, however it ends.
struct WatcherEnd {
    PackageWatcher* watcher;
    ~WatcherEnd() {
        if (watcher != nullptr) {
            watcher->Ended();
        }
    }
};

}  // namespace

bool FetchBlockDigests(const SetupSelection& selection, BlockDigestList& digests) {
    std::string text;
    const BlockGrid grid{selection.filesize, selection.blocksize};
    if (!ReleaseStore().GetText(selection.containername, selection.blockhash, text,
                                DigestListBound(grid.Valid() ? grid.Count() : 0))) {
        return false;
    }
    return ParseBlockDigests(text, digests);
}

std::string InvalidGeometry(const BlockGrid& grid) {
    if (!grid.Valid()) {
        return "Invalid release: blocksize 0 for a file of " + std::to_string(grid.fileSize) +
               " bytes";
    }
    if (!grid.Servable()) {
        return "Invalid release: filesize " + std::to_string(grid.fileSize) +
               " is beyond what a range request can reach";
    }
    return {};
}

std::shared_ptr<const ReadOnlyFile> DownloadVerifiedBlocks(
    ReleaseFile& file, const SetupSelection& selection, const BlockDigestList& digests,
    const std::string& openFailure, PackageWatcher* watcher, std::unique_ptr<BlockFetcher> early) {
    const BlockGrid grid{selection.filesize, selection.blocksize};
    const std::uint64_t count = grid.Count();
    RefuseUnfitGeometry(file, grid, watcher);

    UnitDownload download(count);
    ExtractionProgress& progress = download.Progress();

    // The watcher is told the end on every way out, after the worker was joined (declared before
    // it).
    const WatcherEnd watcherEnd{watcher};
    // The file (and its stream) outlives the worker that writes through it; the worker is joined
    // on every way out of this function, an exception included.
    const UnitOverlap overlap = OverlapFor(std::min(grid.blockSize, grid.fileSize));
    DownloadWorker worker(file.Stream(), overlap);
    std::uint64_t start = 0;
    if (!file.OpenForBlocks(digests, progress, worker, start)) {
        progress.Destroy();
        THROW_DOWNLOAD(openFailure);
    }
    // The watcher learns the kept part now and each written block from the worker.
    if (watcher != nullptr) {
        watcher->Started(start * grid.blockSize);
        worker.Watch(watcher, start * grid.blockSize);
    }

    // The fetcher's connections are closed before the worker is joined (Run returns first). A
    // fetcher that started early gets the launch's connection now that the digest list and the
    // package's end have arrived over it.
    download.Run(ReleaseObject{ReleaseStore(), selection.containername, selection.filename},
                 DownloadWork::Blocks(grid, digests), start, worker, CutUnits::Refused, overlap,
                 std::move(early));

    return file.Finish(worker, progress);
}

SetupSelection DownloadArchive(SetupSelection selection, PackageWatcher* watcher) {
    const BlockGrid grid{selection.filesize, selection.blocksize};
    if (const std::string invalid = InvalidGeometry(grid); !invalid.empty()) {
        THROW_DOWNLOAD(invalid);
    }
    if (!IsPlainFileName(selection.filename)) {
        THROW_DOWNLOAD("Invalid release file name: " + selection.filename);
    }

    // A release file not yet begun starts at its first block whatever its digest list says, so
    // its first blocks travel over a connection of their own while the digest list (and the
    // package's end) arrive over the launch's; they wait for their checks in the fetcher, within
    // the memory bound. A file begun earlier must first be checked against the digest list.
    ReleaseFile file(selection);
    std::unique_ptr<BlockFetcher> early;
    if (!selection.blockhash.empty() && grid.Count() != 0 && BlockFetcher::CanStartEarly() &&
        !file.Exists() && !IsLink(file.Path())) {
        RefuseUnfitGeometry(file, grid, watcher);
        early = std::make_unique<BlockFetcher>(
            ReleaseObject{ReleaseStore(), selection.containername, selection.filename},
            CutUnits::Refused, LaunchConnection::JoinsLater);
        const std::uint64_t budget = ReceiveBudget(std::min(grid.blockSize, grid.fileSize));
        for (std::uint64_t first = 0;
             first < grid.Count() && early->BytesQueued() + grid.Length(first) <= budget; ++first) {
            early->Fetch(first, grid.First(first), grid.Length(first), std::string());
        }
    }
    BlockDigestList digests;
    if (!selection.blockhash.empty() && !FetchBlockDigests(selection, digests)) {
        THROW_DOWNLOAD("Cannot download blockhash file");
    }
    file.RefuseLink();
    if (std::shared_ptr<const ReadOnlyFile> complete = file.OpenComplete()) {
        selection.package = std::move(complete);
        return selection;
    }
    if (grid.Count() != digests.size()) {
        THROW_DOWNLOAD("Number of expected blockhashes does not match");
    }
    selection.package = DownloadVerifiedBlocks(file, selection, digests, "Cannot open arc file",
                                               watcher, std::move(early));
    return selection;
}
