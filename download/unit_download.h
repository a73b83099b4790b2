#pragma once
// The one entry of every download of units (an archive's blocks, an image's chunks or blocks, an
// update's member ranges): it owns the progress window ("(download)", one step per unit), the
// fetcher over the pool of connections and the loop (FetchWork) that hands the good units to a
// sink in file order. A new way to fetch bytes of a release file is a DownloadWork and a UnitSink
// handed to it.
#include <cstdint>
#include <memory>

#include "download/block_fetcher.h"
#include "download/download_work.h"
#include "download/range_fetch.h"
#include "ui/progress_estimate.h"

// Shows the download's progress window: the caption's "(download)" and one step per unit.
void ShowDownloadWindow(ExtractionProgress& window, std::uint64_t steps);

class UnitDownload {
  public:
    // Shows the progress window with one step per unit of the download.
    explicit UnitDownload(std::uint64_t units);
    UnitDownload(const UnitDownload&) = delete;
    UnitDownload& operator=(const UnitDownload&) = delete;

    // The window, for steps the caller takes before Run (the check of a partial file's blocks).
    ExtractionProgress& Progress() { return mProgress; }

    // Fetches the work's units from start on and hands each good one to the sink (FetchWork, with
    // its exceptions). The fetcher is early (started before the launch's connection was free; it
    // is joined now) or a new one over the pool; its connections are closed before Run returns,
    // so a sink that outlives this call is never fed after it.
    void Run(const ReleaseObject& object, const DownloadWork& work, std::uint64_t start,
             UnitSink& sink, CutUnits cut, UnitOverlap overlap,
             std::unique_ptr<BlockFetcher> early);
    void Run(const ReleaseObject& object, const DownloadWork& work, std::uint64_t start,
             UnitSink& sink, CutUnits cut, UnitOverlap overlap);

  private:
    ExtractionProgress mProgress;
};

// A whole download of the work's units into the sink, from its first unit, with its own window;
// units overlap as their length allows (OverlapFor).
void DownloadUnits(const ReleaseObject& object, const DownloadWork& work, UnitSink& sink,
                   CutUnits cut);
