// The download of an "iso" release. An image whose index entry names a digest list that fits its
// blocks is downloaded like an archive: verified blocks, continued after an interruption. Without
// one it is fetched in fixed chunks in order into a truncated file, and only the finished file is
// checked against its SHA-256: with nothing to verify a partial image against, it is not continued.
#include "download/image_download.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "core/file_system.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "download/archive_download.h"
#include "download/block_fetcher.h"
#include "download/block_grid.h"
#include "download/download_target.h"
#include "download/download_work.h"
#include "download/download_worker.h"
#include "download/range_fetch.h"
#include "download/unit_download.h"
#include "net/blob_store.h"
#include "ui/progress_estimate.h"

namespace {

// The image's digest list when it has one that fits its block grid; nullopt otherwise.
std::optional<BlockDigestList> FittingBlockDigests(const SetupSelection& selection) {
    if (selection.blockhash.empty()) {
        return std::nullopt;
    }
    const BlockGrid grid{selection.filesize, selection.blocksize};
    BlockDigestList digests;
    if (grid.Servable() && FetchBlockDigests(selection, digests) &&
        digests.size() == grid.Count()) {
        return digests;
    }
    LOG_RECORD("digest list " + selection.blockhash +
               " does not fit the image: downloading it in chunks");
    return std::nullopt;
}

void DownloadChunks(ReleaseFile& file, const SetupSelection& selection) {
    if (!file.FitsTheDisk()) {
        THROW_DOWNLOAD("Error during file write!");
    }
    if (!file.OpenNew()) {
        THROW_DOWNLOAD("Cannot open ISO file");
    }

    const ChunkGrid grid{selection.filesize, ImageChunkSize};
    UnitDownload download(grid.Count());

    // The file outlives the worker that writes through its stream.
    const UnitOverlap overlap = OverlapFor(2 * ImageChunkSize);
    DownloadWorker worker(file.Stream(), overlap);
    // A chunk cut off while its body was read is completed from where it broke off (up to 15
    // requests for each range), so that every later byte still lands at its own offset.
    download.Run(ReleaseObject{ReleaseStore(), selection.containername, selection.filename},
                 DownloadWork::Chunks(grid), 0, worker, CutUnits::Completed, overlap);

    file.Finish(worker, download.Progress());
}
}  // namespace

SetupSelection DownloadImage(SetupSelection selection) {
    if (!IsPlainFileName(selection.filename)) {
        THROW_DOWNLOAD("Invalid release file name: " + selection.filename);
    }
    if (!ChunkGrid{selection.filesize, ImageChunkSize}.Servable()) {
        THROW_DOWNLOAD(InvalidGeometry(BlockGrid{selection.filesize, ImageChunkSize}));
    }
    ReleaseFile file(selection);
    file.RefuseLink();
    if (file.OpenComplete()) {
        return selection;
    }
    if (const std::optional<BlockDigestList> digests = FittingBlockDigests(selection)) {
        DownloadVerifiedBlocks(file, selection, *digests, "Cannot open ISO file");
    } else {
        DownloadChunks(file, selection);
    }
    return selection;
}
