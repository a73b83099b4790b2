#pragma once
// Small records the launcher keeps for the user between launches, in the user's local
// application data. None of these logs or throws.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The folder of this user's local application data: %LOCALAPPDATA% on Windows; on POSIX
// $XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state. Empty when the
// environment names none.
std::u16string LocalStateFolder();

// Replaces the file's content with bytes as one step: written to a new file beside it, flushed
// to the disk and renamed over it, so a reader finds the old content or the new one, never a
// part. False when any step failed (then the old file is untouched).
bool ReplaceFileAtomically(const std::u16string& path, std::string_view bytes);

// An exclusive lock on a lock file, held while the object lives. Processes and threads that take
// the lock on the same file take turns: Acquire waits while another holder has it. The lock file
// is created when missing (a link at its name is not followed) and stays in place afterwards, since
// removing it would let two holders lock two different files.
class ExclusiveFileLock {
  public:
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Null when the lock file cannot be opened or locked.
    static std::unique_ptr<ExclusiveFileLock> Acquire(const std::u16string& path);

  private:
    explicit ExclusiveFileLock(std::intptr_t native) : mNative(native) {}
    std::intptr_t mNative;
};
