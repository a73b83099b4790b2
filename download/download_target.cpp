#include "download/download_target.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <vector>

#include "catalogue/release_layout.h"
#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "download/block_grid.h"
#include "download/download_worker.h"

namespace {
// Piece in which the blocks of an existing file are read for their check: the check holds this
// much, not a whole block, in memory.
constexpr std::size_t kCheckPiece = 1048576;

// MD5 of the next blockSize bytes of the stream; empty when the file ends before them. Every piece
// read also goes to the worker, which hashes the kept part for the whole-file check meanwhile.
std::string NextBlockMd5(DownloadStream& stream, std::uint64_t blockSize, DownloadWorker& worker) {
    HashContext md5("MD5", {});
    std::uint64_t left = blockSize;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCheckPiece));
        std::string piece(want, '\0');
        std::size_t got = stream.Read(piece.data(), want);
        if (got != want) {
            return {};
        }
        md5.Update(piece.data(), got);
        worker.HashKept(std::move(piece));
        left -= got;
    }
    return md5.Finish(true);
}

// Checks the whole blocks of the file open in check mode; true when every one matches its digest.
// One progress step per block read.
bool WholeBlocksMatch(DownloadStream& stream, const BlockGrid& grid, std::uint64_t whole,
                      const BlockDigestList& digests, ExtractionProgress& progress,
                      DownloadWorker& worker, std::uint64_t& start) {
    while (start < whole) {
        std::string digest = NextBlockMd5(stream, grid.blockSize, worker);
        progress.ProgressStep();
        if (digest.empty() || digest != digests[start]) {
            return false;
        }
        ++start;
    }
    return true;
}
}  // namespace

std::u16string LocalReleasePath(const SetupSelection& selection,
                                const std::u16string& destination) {
    return ReleaseLayout(destination, selection.product, selection.version, selection.filename)
        .ReleaseFile();
}

ReleaseFile::ReleaseFile(const SetupSelection& selection)
    : ReleaseFile(selection, selection.destination) {}

ReleaseFile::ReleaseFile(const SetupSelection& selection, const std::u16string& destination)
    : mPath(LocalReleasePath(selection, destination)),
      mDestination(destination),
      mSize(selection.filesize),
      mBlockSize(selection.blocksize),
      mHash(selection.hash) {}

bool ReleaseFile::Exists() const {
    return PathExists(mPath);
}

void ReleaseFile::RefuseLink() const {
    if (IsLink(mPath)) {
        THROW_DOWNLOAD(LinkRefusal(mPath));
    }
}

std::shared_ptr<const ReadOnlyFile> ReleaseFile::OpenComplete() const {
    // A file that is not the user's alone could be changed by its owner after this check.
    std::shared_ptr<const ReadOnlyFile> file = ReadOnlyFile::Open(mPath);
    if (!file || !file->IsOwnAlone() || file->Size() != mSize || Sha256FileHex(*file) != mHash) {
        return nullptr;
    }
    return file;
}

bool ReleaseFile::FitsTheDisk() const {
    std::error_code error;
    std::filesystem::path folder = NativePath(mDestination);
    while (!std::filesystem::exists(folder, error) && folder.has_relative_path())
        folder = folder.parent_path();
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    if (error) return true;
    const std::uint64_t free = space.available;
    const std::uint64_t taken = FileSizeOrZero(mPath);
    if (free >= mSize || mSize - free <= taken) return true;
    LOG_RECORD("the release file of " + std::to_string(mSize) +
               " bytes does not fit the disk: " + std::to_string(free) + " bytes are free and " +
               std::to_string(taken) + " taken by the file at its name");
    return false;
}

bool ReleaseFile::OpenForBlocks(const BlockDigestList& digests, ExtractionProgress& progress,
                                DownloadWorker& worker, std::uint64_t& start) {
    const std::u16string& path = mPath;
    DownloadStream& stream = mStream;
    CreateParentDirectories(path);
    start = 0;
    stream.Close();
    if (!RemoveUnlessOwnAlone()) {
        return false;
    }

    if (PathExists(path)) {
        BlockGrid grid{mSize, mBlockSize};
        std::uint64_t size = FileSizeOrZero(path);
        std::uint64_t whole = grid.WholeBlocks(size);
        std::uint64_t aligned = grid.AlignedLength(size);

        if (whole > digests.size()) {
            // Longer than the release: its extra blocks have no digest to check them against.
            std::ignore = DeleteFileAt(path);
        } else if (size != aligned && !CutFileToLength(path, aligned)) {
            std::ignore = DeleteFileAt(path);
        }

        if (PathExists(path)) {
            if (!stream.Open(path, StreamMode::Check)) {
                std::ignore = DeleteFileAt(path);
            } else if (!WholeBlocksMatch(stream, grid, whole, digests, progress, worker, start)) {
                stream.Close();
                std::ignore = DeleteFileAt(path);
                start = 0;
            } else {
                stream.Close();
                stream.Open(path, StreamMode::Continue);
            }
        }
    }

    if (!stream.IsOpen()) {
        // Nothing of the old file is kept: the file's digest starts from no bytes.
        worker.ForgetKept();
        start = 0;
        stream.Open(path, StreamMode::New);
        progress.ResetProgress();
    }
    return stream.IsOpen();
}

bool ReleaseFile::OpenNew() {
    CreateParentDirectories(mPath);
    return RemoveUnlessOwnAlone() && mStream.Open(mPath, StreamMode::New);
}

bool ReleaseFile::RemoveUnlessOwnAlone() const {
    if (!PathExists(mPath)) {
        return true;
    }
    const std::unique_ptr<ReadOnlyFile> file = ReadOnlyFile::Open(mPath);
    if (file && file->IsOwnAlone()) {
        return true;
    }
    // Another user's file, a second name of another file, a link or no file at all: its blocks are
    // not continued, and it is replaced when it can be removed.
    if (!DeleteFileAt(mPath) && PathExists(mPath)) {
        LOG_RECORD("the file at " + ToUtf8(mPath) +
                   " is not this user's alone and cannot be removed");
        return false;
    }
    return true;
}

std::shared_ptr<const ReadOnlyFile> ReleaseFile::Finish(DownloadWorker& worker,
                                                        ExtractionProgress& progress) {
    // The file is opened for reading while the stream still holds it: the same identity proves it
    // is the file whose bytes were hashed as they were written, not one put at its name since.
    std::shared_ptr<const ReadOnlyFile> written = ReadOnlyFile::Open(mPath);
    const bool same = written && mStream.IsFile(*written);
    FinishDownload(worker, mStream, progress, mHash);
    if (!same) {
        if (IsLink(mPath)) {
            THROW_DOWNLOAD(LinkRefusal(mPath));
        }
        THROW_DOWNLOAD("Hash mismatch for downloaded file!");
    }
    return written;
}

std::shared_ptr<const ReadOnlyFile> OpenCompleteDownload(const SetupSelection& selection,
                                                         const std::u16string& destination) {
    return ReleaseFile(selection, destination).OpenComplete();
}

bool IsDownloadComplete(const SetupSelection& selection, const std::u16string& destination) {
    return OpenCompleteDownload(selection, destination) != nullptr;
}

void RefuseLinkedReleaseFile(const SetupSelection& selection) {
    ReleaseFile(selection).RefuseLink();
}

bool ReleaseFileFitsTheDisk(const SetupSelection& selection, const std::u16string& destination) {
    return ReleaseFile(selection, destination).FitsTheDisk();
}

void FinishDownload(DownloadWorker& worker, DownloadStream& stream, ExtractionProgress& progress,
                    const std::string& hash) {
    const std::string digest = worker.Finish();
    if (worker.WriteFailed() || !stream.Close()) {
        THROW_DOWNLOAD("Error during file write!");
    }
    progress.Destroy();
    if (digest != hash) {
        THROW_DOWNLOAD("Hash mismatch for downloaded file!");
    }
}
