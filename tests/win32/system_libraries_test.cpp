// Where system libraries come from on a Windows without the library-search update: the system
// folder by its full path, never a DLL of the same name beside the program, and a DLL the system
// folder lacks fails to load rather than being looked for elsewhere.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, whose types it uses.
#include <delayimp.h>

#include <cwctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/product_identity.h"
#include "core/win32_support.h"

namespace {

constexpr DWORD kMissingLibrary = VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND);

class ScopedMissingSearchUpdate {
  public:
    explicit ScopedMissingSearchUpdate(bool missing = true) {
        PretendLibrarySearchUpdateMissingForTesting(missing);
    }
    ~ScopedMissingSearchUpdate() { PretendLibrarySearchUpdateMissingForTesting(false); }
    ScopedMissingSearchUpdate(const ScopedMissingSearchUpdate&) = delete;
    ScopedMissingSearchUpdate& operator=(const ScopedMissingSearchUpdate&) = delete;
};

std::wstring Lower(std::wstring text) {
    for (wchar_t& character : text) {
        character = static_cast<wchar_t>(std::towlower(character));
    }
    return text;
}

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH + 1] = {};
    return std::wstring(path, GetModuleFileNameW(module, path, MAX_PATH + 1));
}

std::wstring SystemFolder() {
    wchar_t folder[MAX_PATH + 1] = {};
    return std::wstring(folder, GetSystemDirectoryW(folder, MAX_PATH + 1));
}

// The stand-in for a hostile DLL (planted-library.dll, built beside the test program), copied
// beside the test program under a system DLL's name; loading it leaves "<its path>.loaded".
class PlantedLibrary {
  public:
    explicit PlantedLibrary(const std::wstring& name) {
        const std::u16string program = OwnModulePath();
        const std::u16string folder = program.substr(0, program.rfind(u'\\') + 1);
        mPath = std::wstring(Wide(folder)) + name;
        mCopied = CopyFileW(Wide(folder + u"planted-library.dll"), mPath.c_str(), FALSE) != FALSE;
    }
    ~PlantedLibrary() {
        DeleteFileW(mPath.c_str());
        DeleteFileW((mPath + L".loaded").c_str());
    }
    PlantedLibrary(const PlantedLibrary&) = delete;
    PlantedLibrary& operator=(const PlantedLibrary&) = delete;

    bool Copied() const { return mCopied; }
    bool Loaded() const {
        return GetFileAttributesW((mPath + L".loaded").c_str()) != INVALID_FILE_ATTRIBUTES;
    }

  private:
    std::wstring mPath;
    bool mCopied = false;
};

// What the delay-load helper does with a DLL: asks the hook first and, when the hook hands back
// nothing, loads it by the default search order.
HMODULE LoadAsTheHelperDoes(const char* name) {
    DelayLoadInfo info{};
    info.cb = sizeof info;
    info.szDll = name;
    HMODULE module = reinterpret_cast<HMODULE>(LoadDelayedLibrary(dliNotePreLoadLibrary, &info));
    return module != nullptr ? module : LoadLibraryA(name);
}

TEST(Win32SystemLibraries, WithoutTheSearchUpdateTheyComeFromTheSystemFolder) {
    ScopedMissingSearchUpdate missing;
    EXPECT_FALSE(HasLibrarySearchUpdate());
    // A system DLL that is no known DLL and that nothing in the test program has loaded.
    PlantedLibrary planted(L"wtsapi32.dll");
    ASSERT_TRUE(planted.Copied());
    struct Case {
        const char* name;
        std::function<HMODULE()> load;
    };
    const std::vector<Case> cases = {
        {"SystemLibrary", [] { return LoadSystemLibrary(L"wtsapi32.dll"); }},
        {"delay-load hook", [] { return LoadAsTheHelperDoes("wtsapi32.dll"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HMODULE module = c.load();
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(Lower(ModulePath(module)), Lower(SystemFolder() + L"\\wtsapi32.dll"));
        EXPECT_FALSE(planted.Loaded());
        FreeLibrary(module);
    }
}

// The hook's exception ends the thread that met it, with the exception's code as its exit code.
LONG CALLBACK EndThreadOnMissingLibrary(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode == kMissingLibrary) {
        ExitThread(kMissingLibrary);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI LoadPlantedOnly(void*) {
    HMODULE module = LoadAsTheHelperDoes("planted-only.dll");
    if (module != nullptr) {
        FreeLibrary(module);
    }
    return 0;
}

TEST(Win32SystemLibraries, ADllTheSystemFolderLacksFailsToLoad) {
    PlantedLibrary planted(L"planted-only.dll");
    ASSERT_TRUE(planted.Copied());
    const std::unique_ptr<void, ULONG(WINAPI*)(void*)> handler(
        AddVectoredExceptionHandler(1, EndThreadOnMissingLibrary), RemoveVectoredExceptionHandler);
    ASSERT_NE(handler, nullptr);
    for (const bool updateMissing : {false, true}) {
        SCOPED_TRACE(updateMissing ? "without the search update" : "with the search update");
        ScopedMissingSearchUpdate pretend(updateMissing);
        HANDLE thread = CreateThread(nullptr, 0, LoadPlantedOnly, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        WaitForSingleObject(thread, INFINITE);
        DWORD exitCode = 0;
        GetExitCodeThread(thread, &exitCode);
        CloseHandle(thread);
        EXPECT_EQ(exitCode, kMissingLibrary);
        EXPECT_FALSE(planted.Loaded());
    }
}

}  // namespace
