#pragma once
// The local side of a download: where the release file lives, whether an earlier download already
// finished it, and how a partial archive is checked block by block and continued.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "catalogue/release_index.h"
#include "core/file_system.h"
#include "download/block_digest_list.h"
#include "download/download_stream.h"
#include "ui/progress_estimate.h"

class DownloadWorker;

// The release file on the user's disk, one object for one download: its path (the destination and
// the file name, put together once), the size, SHA-256 and block grid the index names, and the
// stream the download writes through. It outlives the worker that writes through its stream.
class ReleaseFile {
  public:
    explicit ReleaseFile(const SetupSelection& selection);
    ReleaseFile(const SetupSelection& selection, const std::u16string& destination);
    ReleaseFile(const ReleaseFile&) = delete;
    ReleaseFile& operator=(const ReleaseFile&) = delete;

    const std::u16string& Path() const { return mPath; }
    bool Exists() const;
    // Throws DownloadException with LinkRefusal when the name is a link: the launcher neither
    // reads nor writes through it.
    void RefuseLink() const;
    // The file has exactly the release's size and SHA-256; it is opened once, without following a
    // link at its name, checked through that open file and returned (null when not complete).
    std::shared_ptr<const ReadOnlyFile> OpenComplete() const;
    // The room still free where the file lies (its nearest folder that exists) and what a file at
    // its name takes hold the release's size; a record says why not. True when the free room
    // cannot be asked for: the writes tell then.
    bool FitsTheDisk() const;
    // Opens the stream at the end of the verified part of a file of blocks: keeps every whole
    // block when all of them match their digests (one progress step per block checked, the kept
    // bytes going to the worker's file digest), otherwise starts a new file (progress reset).
    // start receives the first block still to fetch. False only when no stream could be opened.
    bool OpenForBlocks(const BlockDigestList& digests, ExtractionProgress& progress,
                       DownloadWorker& worker, std::uint64_t& start);
    // Opens the stream on a new, empty file (a download that cannot be continued).
    bool OpenNew();
    DownloadStream& Stream() { return mStream; }
    // The end of the download: finishes the worker, closes the stream and the progress window,
    // checks the digest computed as the bytes were written against the release's SHA-256, and
    // returns the file held open for reading, proven to be the file that was written. Throws
    // DownloadException with "Error during file write!", "Hash mismatch for downloaded file!" or
    // LinkRefusal.
    std::shared_ptr<const ReadOnlyFile> Finish(DownloadWorker& worker,
                                               ExtractionProgress& progress);

  private:
    // Removes what stands at the file's name unless it is a file of the user's alone
    // (ReadOnlyFile::IsOwnAlone); false, with a record, when it cannot be removed.
    bool RemoveUnlessOwnAlone() const;

    const std::u16string mPath;
    const std::u16string mDestination;
    const std::uint64_t mSize;
    const std::uint64_t mBlockSize;
    const std::string mHash;
    DownloadStream mStream;
};

// destination followed directly by the UTF-16 file name (no separator inserted).
std::u16string LocalReleasePath(const SetupSelection& selection, const std::u16string& destination);

// Thin forms of ReleaseFile's OpenComplete, RefuseLink and FitsTheDisk for one look at the file.
std::shared_ptr<const ReadOnlyFile> OpenCompleteDownload(const SetupSelection& selection,
                                                         const std::u16string& destination);
bool IsDownloadComplete(const SetupSelection& selection, const std::u16string& destination);
void RefuseLinkedReleaseFile(const SetupSelection& selection);

bool ReleaseFileFitsTheDisk(const SetupSelection& selection, const std::u16string& destination);

// The end of a download: finishes the worker, closes the stream and the progress window, then
// checks the file's digest (computed as its bytes were written) against the release's SHA-256.
// Throws DownloadException with "Error during file write!" or "Hash mismatch for downloaded
// file!".
void FinishDownload(DownloadWorker& worker, DownloadStream& stream, ExtractionProgress& progress,
                    const std::string& hash);
