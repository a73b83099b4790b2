#pragma once
// The file stream of one download and the platform's primitives under it: how the release file is
// opened (shared with other processes, never through a link), where it lives, and how a partial
// file is cut to its whole blocks.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/file_system.h"

// How the download stream opens the file. Every mode shares the file with other processes.
enum class StreamMode {
    Check,     // reading, binary: verifying the whole blocks of an existing file
    Continue,  // writing at the end, binary: every whole block of an existing file matched
    New,       // writing, binary: a new file made at the name, whatever stood there removed first
};

// The file stream of one download, owned by the download operation. Writes go straight to the
// operating system (no buffer of its own), so every block that Write accepted is in the file even
// when a later write fails or the process ends.
class DownloadStream {
  public:
    DownloadStream() = default;
    DownloadStream(const DownloadStream&) = delete;
    DownloadStream& operator=(const DownloadStream&) = delete;

    bool Open(const std::u16string& path, StreamMode mode);
    bool IsOpen() const { return mFile != nullptr; }
    // Closes the file; false when it was open and closing reported an error.
    bool Close();

    // Reads up to length bytes; the number read (short at the end of the file or on an error).
    std::size_t Read(char* buffer, std::size_t length);
    // Writes all of data; false, and Failed() from then on, when that did not succeed.
    bool Write(std::string_view data);
    bool Failed() const { return mFailed; }
    // Whether the open stream writes to the given file.
    bool IsFile(const ReadOnlyFile& file) const;

  private:
    UniqueFile mFile;
    bool mFailed = false;
};

// Cuts an existing file to length bytes; true when the file now ends there.
bool CutFileToLength(const std::u16string& path, std::uint64_t length);

// Platform primitive: opens the file for the mode, shared with other processes, without following a
// link at its name (a link there fails to open); nullptr on failure.
std::FILE* OpenSharedFile(const std::u16string& path, StreamMode mode);
// Platform primitive: where the stream's file lives; false when it cannot be asked for.
bool StreamFileIdentity(std::FILE* file, FileIdentity& identity);
