/*
 * Wraps one unbuffered FILE from the platform primitive with a sticky failure flag: Open clears
 * it, while a refused or short Write and a failing Close set it.
 */
#include "download/download_stream.h"

bool DownloadStream::Open(const std::u16string& path, StreamMode mode) {
    Close();
    mFailed = false;
    std::FILE* file = OpenSharedFile(path, mode);
    if (file == nullptr) {
        return false;
    }
    // No stream buffer: each block goes to the file in one write, straight from the caller's text.
    std::setvbuf(file, nullptr, _IONBF, 0);
    mFile.reset(file);
    return true;
}

bool DownloadStream::IsFile(const ReadOnlyFile& file) const {
    FileIdentity identity;
    return mFile && StreamFileIdentity(mFile.get(), identity) && identity == file.Identity();
}

bool DownloadStream::Close() {
    if (!mFile) {
        return true;
    }
    // release() hands the FILE to fclose, so it is never closed twice, even when fclose fails.
    bool closed = std::fclose(mFile.release()) == 0;
    if (!closed) {
        mFailed = true;
    }
    return closed;
}

std::size_t DownloadStream::Read(char* buffer, std::size_t length) {
    if (!mFile) {
        return 0;
    }
    return std::fread(buffer, 1, length, mFile.get());
}

bool DownloadStream::Write(std::string_view data) {
    // A failure sticks: later writes are refused too, so no block lands after a lost one.
    if (!mFile || mFailed) {
        mFailed = true;
        return false;
    }
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), mFile.get()) != data.size()) {
        mFailed = true;
    }
    return !mFailed;
}
