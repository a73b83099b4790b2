/*
 * Tests of the setup log and of the UTF-8/UTF-16 conversion it relies on. Each record is appended
 * to CAD-Setup.log under TMPDIR as "source(line): text" ending in CR LF. The fixture points TMPDIR
 * at a fresh temporary folder and resets the once-per-process flag, so every test starts from an
 * empty log whose first record runs the size check again. Later tests plant links, FIFOs or
 * foreign files at the log's name and check that the log leaves them as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "support/process_seams.h"
#include "support/setup_log_reader.h"
#include "support/test_environment.h"

namespace {
class LogTest : public ::testing::Test {
  protected:
    ScopedSeams seams;
    TempDir dir;
    // Members are built in declaration order, so dir must stay above tmp and logFile, which read
    // its path.
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    std::filesystem::path logFile = dir.path() / "CAD-Setup.log";

    void SetUp() override { ResetLogOnceFlagForTesting(); }
};

TEST_F(LogTest, RecordsAreSourceLineTextWithCrLf) {
    LogRecord("first", 42, "core/a.cpp");
    // Wide text is written as UTF-8 and a negative line number is printed unchanged: ö becomes C3
    // B6 and ß becomes C3 9F.
    LogRecordWide(u"Größe", -3, "core/b.cpp");
    EXPECT_EQ(ReadFileBytes(logFile),
              "core/a.cpp(42): first\r\ncore/b.cpp(-3): Gr\xC3\xB6\xC3\x9F"
              "e\r\n");
}

TEST_F(LogTest, SizeRuleDeletesOnlyFilesOverTheLimitOncePerProcess) {
    struct Case {
        std::uint64_t size;
        bool deleted;
    };
    // The two cases bracket the limit: a file of exactly kLogSizeLimit bytes is kept, and one byte
    // more gets it deleted.
    for (Case c : {Case{kLogSizeLimit, false}, Case{kLogSizeLimit + 1, true}}) {
        SCOPED_TRACE(c.size);
        WriteFileBytes(logFile, "");
        std::filesystem::resize_file(logFile, c.size);
        ResetLogOnceFlagForTesting();
        LogRecord("new", 1, "s");
        // "s(1): new" is 9 bytes, plus CR LF makes 11. A deleted file restarts at 11; a kept one
        // grows by 11.
        std::uint64_t expected = c.deleted ? 11 : c.size + 11;  // "s(1): new" CR LF
        EXPECT_EQ(std::filesystem::file_size(logFile), expected);
    }
    // Later records of the same process never check again, even past the limit.
    std::filesystem::resize_file(logFile, kLogSizeLimit + 100);
    LogRecord("again", 1, "s");
    // "s(1): again" is 11 bytes, plus CR LF makes 13, appended even though the file is past the
    // limit.
    EXPECT_EQ(std::filesystem::file_size(logFile), kLogSizeLimit + 100 + 13);
}

TEST_F(LogTest, ScopeTimerWritesWholeSecondsAlsoWhenAnExceptionPasses) {
    std::uint64_t now = 1000;
    // 999 ticks log 0 seconds and 42000 log 42, so elapsed seconds are ticks divided by 1000,
    // rounded down.
    SetTickSource([&] { return now; });
    try {
        ScopeTimer timer(u"downloadSetup");
        now += 999;
        THROW_DOWNLOAD("boom");
    } catch (const DownloadException& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    {
        ScopeTimer timer(u"extract");
        now += 42000;
    }
    std::string log = ReadFileBytes(logFile);
    EXPECT_NE(log.find("): throwing DownloadException(boom)\r\n"), std::string::npos);
    EXPECT_NE(log.find("): downloadSetup: elapsed seconds: 0\r\n"), std::string::npos);
    EXPECT_NE(log.find("): extract: elapsed seconds: 42\r\n"), std::string::npos);
    // The throw is logged before the timer's destructor runs during unwinding, so its record comes
    // first.
    EXPECT_LT(log.find("throwing"), log.find("downloadSetup"));
}

TEST_F(LogTest, ThrowSitesLogTheirOwnSourceAndTheClassName) {
    EXPECT_THROW(THROW_ABORT(), AbortException);
    EXPECT_THROW(THROW_ZIP("bad member"), ZipException);
    const std::vector<LoggedRecord> records = LoggedRecords(ReadFileBytes(logFile));
    ASSERT_EQ(records.size(), 2u);
    // The macros record the file they are used in, here this test's own __FILE__.
    EXPECT_EQ(records[0].source, __FILE__);
    EXPECT_EQ(records[0].text, "throwing AbortException");
    EXPECT_EQ(records[1].source, __FILE__);
    EXPECT_EQ(records[1].text, "throwing ZipException(bad member)");
}

TEST_F(LogTest, NewLogIsReadableByItsOwnerAlone) {
    LogRecord("first", 1, "s");
    // Masking with perms::all drops the special bits, so only owner read and write may remain.
    EXPECT_EQ(std::filesystem::status(logFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The log's folder is shared with every user, who may leave anything at its name beforehand.
TEST_F(LogTest, SomethingOtherThanAFileAtTheLogsNameIsNotWrittenTo) {
    namespace fs = std::filesystem;
    const fs::path other = dir.path() / "other";
    const std::string untouched = "someone else's file";
    struct Case {
        const char* name;
        bool otherExists;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"link to a file", true, [&] { fs::create_symlink(other, logFile); }},
        {"link to no file yet", false, [&] { fs::create_symlink(other, logFile); }},
        {"second name of a file", true, [&] { fs::create_hard_link(other, logFile); }},
        {"FIFO nobody reads", true, [&] { ASSERT_EQ(::mkfifo(logFile.c_str(), 0666), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(other);
        if (c.otherExists) {
            WriteFileBytes(other, untouched);
        }
        c.plant();
        ResetLogOnceFlagForTesting();
        // The FIFO case only finishes if logging does not wait for a reader to open the FIFO.
        LogRecord("dropped", 1, "s");
        EXPECT_EQ(fs::exists(other), c.otherExists);
        if (c.otherExists) {
            EXPECT_EQ(ReadFileBytes(other), untouched);
        }
        // fs::remove deletes the planted entry itself, not a link's target, so each case plants
        // afresh.
        fs::remove(logFile);
    }
}

// Another user's file at the log's name (planted in the shared folder) is neither written to nor
// deleted: its owner could read what the launcher logs.
TEST_F(LogTest, AnotherUsersLogIsNotWrittenTo) {
    const std::string theirs = "another user's log";
    WriteFileBytes(logFile, theirs);
    // GiveToAnotherUser returns false when the test cannot change the file's owner.
    if (!GiveToAnotherUser(logFile)) {
        GTEST_SKIP() << "only root can plant another user's file";
    }
    LogRecord("dropped", 1, "s");
    EXPECT_EQ(ReadFileBytes(logFile), theirs);
}

TEST_F(LogTest, UnwritableLogIsDroppedSilently) {
    // TMPDIR names a folder two levels deep that does not exist, so the record has nowhere to go.
    ScopedEnv missing("TMPDIR", (dir.path() / "missing" / "deeper").string());
    EXPECT_NO_THROW(LogRecord("dropped", 1, "s"));
}

TEST(TextConversion, Utf8AndUtf16) {
    EXPECT_EQ(ToUtf8(u""), "");
    EXPECT_EQ(ToUtf16(""), u"");
    EXPECT_EQ(ToUtf8(u"Größe").size(), 7u);
    EXPECT_EQ(ToUtf16("Gr\xC3\xB6\xC3\x9F"
                      "e"),
              u"Größe");
    EXPECT_EQ(ToUtf16("a\xFFz"), u"a\uFFFDz");
    // A lead byte with no continuation turns into a single U+FFFD.
    EXPECT_EQ(ToUtf16("a\xC3"), u"a\uFFFD");                    // cut-off sequence
    // Each of the three bytes of an encoded surrogate becomes its own U+FFFD.
    EXPECT_EQ(ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    // Both directions stop at the first NUL, so "cd" is lost.
    EXPECT_EQ(ToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(ToUtf16(std::string("ab\0cd", 5)), u"ab");
    // A lone high surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
    // A character outside the BMP survives the round trip as a surrogate pair.
    EXPECT_EQ(ToUtf16(ToUtf8(u"\U0001F600")), u"\U0001F600");
}
}  // namespace
