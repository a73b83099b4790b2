#include <string>

#include "core/local_state.h"
#include "core/text_conversion.h"
#include "core/win32_support.h"

std::u16string LocalStateFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return {};
    }
    return FromWide(buffer, length);
}

bool ReplaceFileAtomically(const std::u16string& path, std::string_view bytes) {
    const std::u16string temporary =
        path + u".new-" + ToUtf16(std::to_string(GetCurrentProcessId()));
    bool written = false;
    {
        UniqueHandle file(CreateFileW(Wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            return false;
        }
        DWORD done = 0;
        written = bytes.size() <= MAXDWORD &&
                  WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done,
                            nullptr) != FALSE &&
                  done == bytes.size() && FlushFileBuffers(file.Get()) != FALSE;
        written = file.Close() && written;
    }
    if (!written || MoveFileExW(Wide(temporary), Wide(path),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == FALSE) {
        DeleteFileW(Wide(temporary));
        return false;
    }
    return true;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    // Closing the handle releases the lock.
    CloseHandle(reinterpret_cast<HANDLE>(mNative));
}

std::unique_ptr<ExclusiveFileLock> ExclusiveFileLock::Acquire(const std::u16string& path) {
    // The lock belongs to the handle, so two threads of one process that each open the lock file
    // exclude each other as two processes do. A reparse point at the name is opened as itself
    // and refused, never followed.
    UniqueHandle file(CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || GetFileInformationByHandle(file.Get(), &info) == FALSE ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return nullptr;
    }
    // Waits until the first byte's range is free; the file need not be that long.
    OVERLAPPED whole{};
    if (LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole) == FALSE) {
        return nullptr;
    }
    return std::unique_ptr<ExclusiveFileLock>(
        new ExclusiveFileLock(reinterpret_cast<std::intptr_t>(file.Release())));
}
