// The remembered release index sequence on Windows: kept under %LOCALAPPDATA%, replaced as one
// step, a lost or damaged record counts as 0, and it never goes down, also when launches write it
// at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "catalogue/accepted_sequence.h"
#include "core/file_system.h"
#include "core/local_state.h"
#include "win32_test_support.h"

namespace {

// Points LOCALAPPDATA at a folder for the lifetime of the object.
class ScopedLocalAppData {
  public:
    explicit ScopedLocalAppData(const std::u16string& folder) {
        wchar_t saved[MAX_PATH + 1] = {};
        const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, MAX_PATH + 1);
        mHadValue = length > 0 && length <= MAX_PATH;
        mSaved = saved;
        SetEnvironmentVariableW(L"LOCALAPPDATA", reinterpret_cast<const wchar_t*>(folder.c_str()));
    }
    ~ScopedLocalAppData() {
        SetEnvironmentVariableW(L"LOCALAPPDATA", mHadValue ? mSaved.c_str() : nullptr);
    }

  private:
    bool mHadValue = false;
    std::wstring mSaved;
};

TEST(Win32AcceptedSequence, IsKeptPerProductUnderLocalAppDataAndReplacedAsOneStep) {
    TempFolder folder;
    ScopedLocalAppData scoped(folder.Path());
    EXPECT_EQ(LocalStateFolder(), folder.Path());
    const std::u16string record = folder / u"setup-launcher\\index-sequence\\tarnwick-x64-sql";
    EXPECT_EQ(AcceptedSequencePath("tarnwick-x64-sql"), record);
    EXPECT_EQ(AcceptedSequencePath("a/b:c"), folder / u"setup-launcher\\index-sequence\\a%2Fb%3Ac");

    EXPECT_EQ(ReadAcceptedSequence("tarnwick-x64-sql"), 0u);  // no record yet
    RememberAcceptedSequence("tarnwick-x64-sql", 1765421228);
    EXPECT_EQ(ReadBytes(record), "1765421228\n");
    RememberAcceptedSequence("tarnwick-x64-sql", 1765421300);  // over the existing record
    EXPECT_EQ(ReadAcceptedSequence("tarnwick-x64-sql"), 1765421300u);
    EXPECT_EQ(ReadAcceptedSequence("other-product"), 0u);

    WriteBytes(record, "12ab\n");
    EXPECT_EQ(ReadAcceptedSequence("tarnwick-x64-sql"), 0u);
    // Beside the record only its lock file, no temporary file.
    std::vector<std::u16string> names;
    for (const DirectoryEntry& entry : ListDirectory(folder / u"setup-launcher\\index-sequence")) {
        names.push_back(entry.fullPath.substr(entry.fullPath.rfind(u'\\') + 1));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u".tarnwick-x64-sql.lock", u"tarnwick-x64-sql"}));
}

TEST(Win32AcceptedSequence, NeverGoesDownAlsoWhenLaunchesWriteAtOnce) {
    TempFolder folder;
    ScopedLocalAppData scoped(folder.Path());
    RememberAcceptedSequence("p", 10);
    RememberAcceptedSequence("p", 5);
    EXPECT_EQ(ReadAcceptedSequence("p"), 10u);

    // Each writer climbs through its own numbers, interleaved with the others', and ends with a
    // stale 1.
    constexpr std::uint64_t kWriters = 4;
    constexpr std::uint64_t kHighest = 120;
    std::vector<std::thread> writers;
    for (std::uint64_t w = 1; w <= kWriters; ++w) {
        writers.emplace_back([w] {
            for (std::uint64_t sequence = w; sequence <= kHighest; sequence += kWriters) {
                RememberAcceptedSequence("q", sequence);
            }
            RememberAcceptedSequence("q", 1);
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(ReadAcceptedSequence("q"), kHighest);
}

}  // namespace
