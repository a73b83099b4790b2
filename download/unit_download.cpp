#include "download/unit_download.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "download/block_fetcher.h"
#include "download/download_worker.h"

UnitDownload::UnitDownload(std::uint64_t units) {
    mProgress.Create();
    mProgress.AppendToTitle(u"(download)");
    mProgress.SetProgressRange(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(units, std::numeric_limits<std::uint32_t>::max())));
}

void UnitDownload::Run(const ReleaseObject& object, const DownloadWork& work, std::uint64_t start,
                       UnitSink& sink, CutUnits cut, bool overlap,
                       std::unique_ptr<BlockFetcher> early) {
    std::unique_ptr<BlockFetcher> fetcher = std::move(early);
    if (fetcher) {
        // The launch is done with its connection: it carries on as one of the pool's.
        fetcher->JoinLaunchConnection();
    } else {
        fetcher = std::make_unique<BlockFetcher>(object, cut == CutUnits::Completed);
    }
    FetchWork(work, start, *fetcher, sink, mProgress, overlap);
}

void UnitDownload::Run(const ReleaseObject& object, const DownloadWork& work, std::uint64_t start,
                       UnitSink& sink, CutUnits cut, bool overlap) {
    Run(object, work, start, sink, cut, overlap, nullptr);
}

void DownloadUnits(const ReleaseObject& object, const DownloadWork& work, UnitSink& sink,
                   CutUnits cut) {
    UnitDownload download(work.Count());
    download.Run(object, work, 0, sink, cut, OverlapsBlocksOf(work.LongestUnit()));
    download.Progress().Destroy();
}
