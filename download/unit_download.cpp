/*
 * Shows the progress window as soon as a UnitDownload is built, then runs the fetch. Run takes the
 * early BlockFetcher if one is handed over, otherwise makes a new one, and passes it with the
 * window to FetchWork. DownloadUnits does all of this from unit 0 and destroys the window once Run
 * returns.
 */
#include "download/unit_download.h"

#include <algorithm>
#include <limits>
#include <utility>

void ShowDownloadWindow(ExtractionProgress& window, std::uint64_t steps) {
    window.Create();
    window.AppendToTitle(u"(download)");
    // The step count is clamped to what the window takes: 5,000,000,000 units show as
    // 4,294,967,295 steps.
    window.SetProgressRange(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(steps, std::numeric_limits<std::uint32_t>::max())));
}

UnitDownload::UnitDownload(std::uint64_t units) {
    ShowDownloadWindow(mProgress, units);
}

void UnitDownload::Run(const ReleaseObject& object, const DownloadWork& work, std::uint64_t start,
                       UnitSink& sink, CutUnits cut, UnitOverlap overlap,
                       std::unique_ptr<BlockFetcher> early) {
    std::unique_ptr<BlockFetcher> fetcher = std::move(early);
    if (fetcher) {
        // The launch is done with its connection: it carries on as one of the pool's.
        fetcher->JoinLaunchConnection();
    } else {
        fetcher = std::make_unique<BlockFetcher>(object, cut);
    }
    FetchWork(work, start, *fetcher, sink, mProgress, overlap);
}

void UnitDownload::Run(const ReleaseObject& object, const DownloadWork& work, std::uint64_t start,
                       UnitSink& sink, CutUnits cut, UnitOverlap overlap) {
    // A null early fetcher makes the other Run build a new fetcher over the pool.
    Run(object, work, start, sink, cut, overlap, nullptr);
}

void DownloadUnits(const ReleaseObject& object, const DownloadWork& work, UnitSink& sink,
                   CutUnits cut) {
    UnitDownload download(work.Count());
    download.Run(object, work, 0, sink, cut, OverlapFor(work.LongestUnit()));
    download.Progress().Destroy();
}
