// The rule for where the launcher's libraries come from: the system folder only.
#include <windows.h>
// After windows.h, which it needs.
#include <delayimp.h>

#include <atomic>
#include <deque>
#include <initializer_list>
#include <string>

#include "core/win32_support.h"

namespace {

std::atomic<bool> gPretendSearchUpdateMissing{false};

// The system folder's file of that name; empty when the folder cannot be asked for.
std::wstring SystemFolderFile(const wchar_t* name) {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return {};
    }
    std::wstring path(folder, length);
    if (path.back() != L'\\') {
        path += L'\\';
    }
    return path + name;
}

}  // namespace

bool HasLibrarySearchUpdate() {
    return !gPretendSearchUpdateMissing &&
           LookUpFunction<BOOL(WINAPI*)(DWORD)>(L"kernel32.dll", "SetDefaultDllDirectories") !=
               nullptr;
}

void PretendLibrarySearchUpdateMissingForTesting(bool missing) {
    gPretendSearchUpdateMissing = missing;
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
    if (HasLibrarySearchUpdate()) {
        return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    // Without the update Windows refuses that flag. A full path names the system folder's file
    // itself, and with LOAD_WITH_ALTERED_SEARCH_PATH the DLLs it needs in turn are looked for in
    // its own folder first rather than in the program's.
    const std::wstring path = SystemFolderFile(name);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

FARPROC WINAPI LoadDelayedLibrary(unsigned notification, DelayLoadInfo* info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) {
        return nullptr;
    }
    // Import tables name DLLs in ASCII.
    std::wstring name;
    for (const char* character = info->szDll; *character != '\0'; ++character) {
        name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*character)));
    }
    HMODULE module = LoadSystemLibrary(name.c_str());
    if (module == nullptr) {
        // Handing back nullptr would let the helper load the DLL by the default search order,
        // which without the library-search update starts in the program's folder. The load fails
        // here instead, the way the helper itself fails it.
        info->dwLastError = GetLastError();
        const ULONG_PTR arguments[] = {reinterpret_cast<ULONG_PTR>(info)};
        RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND),
                       EXCEPTION_NONCONTINUABLE, 1, arguments);
    }
    return reinterpret_cast<FARPROC>(module);
}

void LoadLibrariesFromSystemFolderOnly() {
    // Looked up: a Windows 7 without its library-search update lacks the function. There the
    // current folder at least leaves the search order.
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    auto setDefault = HasLibrarySearchUpdate() ? LookUpFunction<SetDefaultDllDirectoriesFunction>(
                                                     L"kernel32.dll", "SetDefaultDllDirectories")
                                               : nullptr;
    if (setDefault != nullptr) {
        setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
        SetDllDirectoryW(L"");
    }
    __pfnDliNotifyHook2 = LoadDelayedLibrary;
    // The delay-loaded DLLs are loaded now, from the system folder, and stay loaded for the whole
    // run: any later load of the same name then finds them in the process. That covers the loads
    // that system DLLs make on their own (the TLS provider loads crypt32 when a connection is
    // secured), which not every loader makes by the default search order. The names come from
    // the build's list of delay-loaded DLLs.
    static std::deque<SystemLibrary> delayLoaded;
    for (const wchar_t* name : {SETUP_LAUNCHER_DELAY_LOADED}) {
        delayLoaded.emplace_back(name);
    }
}
