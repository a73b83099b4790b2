// Where the remembered release index sequence lives on POSIX, that it is replaced as one step and
// that it never goes down, also when launches write it at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "catalogue/accepted_sequence.h"
#include "core/local_state.h"
#include "core/text_conversion.h"
#include "support/test_environment.h"

namespace fs = std::filesystem;

namespace {

TEST(AcceptedSequenceTest, RecordLivesInTheUsersStateFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> stateHome, home;
        std::string product;
        std::string path;  // "" when there is no place for it
    };
    const Case cases[] = {
        {"XDG_STATE_HOME", "/x/state", "/home/u", "p", "/x/state/setup-launcher/index-sequence/p"},
        {"relative XDG_STATE_HOME is ignored", "state", "/home/u", "p",
         "/home/u/.local/state/setup-launcher/index-sequence/p"},
        {"HOME only", std::nullopt, "/home/u", "p",
         "/home/u/.local/state/setup-launcher/index-sequence/p"},
        {"neither", std::nullopt, std::nullopt, "p", ""},
        {"name that could leave the folder", "/s", std::nullopt, "../a/b",
         "/s/setup-launcher/index-sequence/%2E.%2Fa%2Fb"},
        {"non-ASCII name", "/s", std::nullopt, "caf\xc3\xa9",
         "/s/setup-launcher/index-sequence/caf%C3%A9"},
    };
    for (const Case& c : cases) {
        ScopedEnv state("XDG_STATE_HOME", c.stateHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(ToUtf8(AcceptedSequencePath(c.product)), c.path) << c.name;
    }
}

TEST(AcceptedSequenceTest, RememberingReplacesTheRecordAndLeavesNothingBeside) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().string());
    ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").string());
    RememberAcceptedSequence("p", 7);
    RememberAcceptedSequence("p", 1765421228);
    EXPECT_EQ(ReadAcceptedSequence("p"), 1765421228u);
    // The record and its lock file, nothing else.
    const fs::path folder = dir.path() / "state" / "setup-launcher" / "index-sequence";
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"p", ".p.lock"}));

    // A state folder that cannot be made: logged, the launch goes on.
    WriteFileBytes(dir.path() / "blocked", "");
    ScopedEnv blocked("XDG_STATE_HOME", (dir.path() / "blocked").string());
    RememberAcceptedSequence("p", 9);
    EXPECT_EQ(ReadAcceptedSequence("p"), 0u);
    EXPECT_NE(ReadFileBytes(dir.path() / "CAD-Setup.log")
                  .find("p: cannot remember the accepted release index sequence 9 in "),
              std::string::npos);
}

TEST(AcceptedSequenceTest, RememberingNeverLowersTheRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> record;  // the record's bytes before, if any
        std::uint64_t sequence;
        std::uint64_t kept;
    };
    const Case cases[] = {
        {"no record yet", std::nullopt, 5, 5},
        {"higher", "5\n", 10, 10},
        {"lower", "10\n", 5, 10},
        {"equal", "10\n", 10, 10},
        {"a damaged record is replaced", "12ab\n", 3, 3},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ScopedEnv tmp("TMPDIR", dir.path().string());
        ScopedEnv state("XDG_STATE_HOME", dir.path().string());
        if (c.record) {
            const fs::path record = dir.path() / "setup-launcher" / "index-sequence" / "p";
            fs::create_directories(record.parent_path());
            WriteFileBytes(record, *c.record);
        }
        RememberAcceptedSequence("p", c.sequence);
        EXPECT_EQ(ReadAcceptedSequence("p"), c.kept) << c.name;
    }
}

TEST(AcceptedSequenceTest, LaunchesRememberingAtOnceKeepTheHighest) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().string());
    ScopedEnv state("XDG_STATE_HOME", dir.path().string());
    // Each writer climbs through its own numbers, interleaved with the others', so that one
    // writer's read and write can fall around another's; each ends with a stale 1.
    constexpr std::uint64_t kWriters = 4;
    constexpr std::uint64_t kHighest = 200;
    std::vector<std::thread> writers;
    for (std::uint64_t w = 1; w <= kWriters; ++w) {
        writers.emplace_back([w] {
            for (std::uint64_t sequence = w; sequence <= kHighest; sequence += kWriters) {
                RememberAcceptedSequence("p", sequence);
            }
            RememberAcceptedSequence("p", 1);
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(ReadAcceptedSequence("p"), kHighest);
}

}  // namespace
