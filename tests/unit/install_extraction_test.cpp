// Installing "arc" packages: clearing the extraction folder, unpacking and verifying the entries,
// copies, failures that end the launch with a message, refused destinations, and the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/launch_flow.h"
#include "core/json_reader.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "download/download_target.h"
#include "install/archive_extraction.h"
#include "support/package_builder.h"
#include "support/process_seams.h"
#include "support/scripted_dialogs.h"
#include "support/setup_log_reader.h"
#include "support/test_environment.h"
#include "ui/language_selection.h"
#include "ui/progress_estimate.h"

namespace fs = std::filesystem;

namespace {

// Scripted views that also record what the progress window was told.
class InstallViews : public ScriptedViews {
  public:
    // Each list records a value only when it differs from the last one recorded. Positions {0, 1,
    // 2} therefore mean the bar moved through those values in that order, however often Update was
    // called.
    std::vector<std::uint32_t> ranges;
    std::vector<std::uint32_t> positions;

    // Calls ScriptedViews' own ShowProgress first, then hands back a Recorder that writes into
    // this object.
    std::unique_ptr<ProgressView> ShowProgress(ExtractionProgress& progress) override {
        ScriptedViews::ShowProgress(progress);
        return std::make_unique<Recorder>(*this);
    }

  private:
    class Recorder : public ProgressView {
      public:
        explicit Recorder(InstallViews& owner) : mOwner(owner) {}
        // The text shown with the bar is ignored; only position and range are kept.
        void Update(const std::u16string&, std::uint32_t position, std::uint32_t range) override {
            if (mOwner.ranges.empty() || mOwner.ranges.back() != range) {
                mOwner.ranges.push_back(range);
            }
            if (mOwner.positions.empty() || mOwner.positions.back() != position) {
                mOwner.positions.push_back(position);
            }
        }

      private:
        InstallViews& mOwner;
    };
};

// A whole launch whose index, selection and download are given: the package is already in place.
class LocalPackageStations : public LaunchStations {
  public:
    // Replaces every network step. FetchIndex gives an empty object, SelectRelease always returns
    // the given selection, and usage events go nowhere. DownloadArchive passes the selection on
    // with two null members, so the install works on the package already at the destination.
    explicit LocalPackageStations(SetupSelection selection) : mSelection(std::move(selection)) {}
    ProductCatalog FetchIndex(const std::u16string&, std::string&) override {
        return JsonValue::Parse("{}");
    }
    SetupSelection SelectRelease(const ProductCatalog&, const std::string&) override {
        return mSelection;
    }
    void SendUsageEvent(const std::u16string&, const std::string&, const std::string&,
                        const std::string&, std::uint32_t) override {}
    ArchiveDelivery DownloadArchive(SetupSelection selection) override {
        return {selection, nullptr, nullptr};
    }

  private:
    SetupSelection mSelection;
};

// Matches any language and bitness. The command uses a backslash, yet the tests see it started as
// a forward-slash path below the folder.
const char* const kStartAnything =
    R"({"startCommands":[{"language":"*","bitness":"*","command":"bin\\setup.sh"}]})";
// Only the de and en editions, for both bitnesses, so choosing a command asks for a language
// unless the run is download-only.
const char* const kLanguageEditionsOnly =
    R"({"startCommands":[{"language":"de","bitness":"x64","command":"de/setup.sh"},
                         {"language":"de","bitness":"x86","command":"de/setup.sh"},
                         {"language":"en","bitness":"x64","command":"en/setup.sh"},
                         {"language":"en","bitness":"x86","command":"en/setup.sh"}]})";

// One list entry: the member's hash and the places it is written to.
std::string Entry(const std::string& hash, const std::vector<std::string>& destinations) {
    nlohmann::json entry = {{"hash", hash}, {"dst", destinations}};
    return entry.dump();
}

// Joins entries into a JSON array. A comma goes before every entry but the first, detected by the
// text holding more than the opening bracket.
std::string Entries(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (const std::string& entry : entries) {
        text += (text.size() > 1 ? "," : "") + entry;
    }
    return text + "]";
}

// Every file below the folder, as paths relative to it.
std::set<std::string> FilesBelow(const fs::path& folder) {
    // Only regular files count, so empty folders are left out. Directory links are not descended,
    // since the iterator's default options do not follow them.
    std::set<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            files.insert(fs::relative(item.path(), folder).generic_string());
        }
    }
    return files;
}

class InstallExtractionTest : public ::testing::Test {
  protected:
    ScopedSeams seams;
    void SetUp() override {
        // Starting a setup only records the path, so tests check what would have run without
        // running it.
        SetSetupStarter([this](const std::u16string& path) { started.push_back(path); });
    }

    // Extraction goes into a folder named from product and version, prod.7, beside the package
    // prod-7.zip in the test's temporary folder.
    SetupSelection Selection(bool downloadOnly = false) const {
        SetupSelection selection;
        selection.product = u"prod";
        selection.version = "7";
        selection.filename = "prod-7.zip";
        selection.filetype = "arc";
        selection.download_only = downloadOnly;
        selection.destination = dir.folder();
        return selection;
    }
    fs::path PackagePath() const { return dir.path() / "prod-7.zip"; }
    fs::path Folder() const { return dir.path() / "prod.7"; }
    // Ends in a slash, so a started command reads as this text followed by the command's path.
    std::u16string FolderText() const { return ToUtf16(Folder().string() + "/"); }

    // Runs a launch over the package in place and returns the text of the failure that reaches
    // the entry (which shows it in the message box); empty when the launch ended normally.
    std::string Launch(bool downloadOnly = false) {
        LocalPackageStations stations(Selection(downloadOnly));
        try {
            RunLauncher(u"prod", stations);
        } catch (const ZipException& e) {
            return e.what();
        }
        return {};
    }

    TempDir dir;
    // The refused-destination test finds CAD-Setup.log in the test's folder next to the package.
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    InstallViews views;
    ScopedViews scopedViews{views};
    std::vector<std::u16string> started;
};

// Two entries give a range of 2 and three positions: one before any entry and one after each. The
// package is gone afterwards.
TEST_F(InstallExtractionTest, InstallsStartsAndDeletesThePackage) {
    PackageBuilder package;
    const std::string readme = package.AddContent("read me");
    const std::string setup = package.AddContent("#!/bin/sh\n");
    package.ArcInfo(Entries({Entry(readme, {"readme.txt"}), Entry(setup, {"bin\\setup.sh"})}))
        .ArcConfig(kStartAnything)
        .Write(PackagePath());

    // InstallArchive is called directly here, not through Launch, so any failure throws out of the
    // test.
    InstallArchive(Selection());

    EXPECT_EQ(FilesBelow(Folder()), (std::set<std::string>{"readme.txt", "bin/setup.sh"}));
    EXPECT_EQ(ReadFileBytes(Folder() / "bin/setup.sh"), "#!/bin/sh\n");
    EXPECT_EQ(started, std::vector<std::u16string>{FolderText() + u"bin/setup.sh"});
    EXPECT_FALSE(fs::exists(PackagePath()));
    EXPECT_EQ(views.ranges.back(), 2u);
    EXPECT_EQ(views.positions, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(views.progressWindows, 1);
    EXPECT_EQ(views.languageDialogs, 0);
    EXPECT_NE(SetupLogText().find("extract: elapsed seconds: "), std::string::npos);
}

// Files and folders left from a former run are removed, and a file of the same name is replaced
// with the new content.
TEST_F(InstallExtractionTest, SecondRunStartsFromAnEmptiedFolder) {
    PackageBuilder package;
    const std::string file = package.AddContent("new content");
    package.ArcInfo(Entries({Entry(file, {"file.txt"})})).ArcConfig(kStartAnything);
    package.Write(PackagePath());
    fs::create_directories(Folder() / "old");
    WriteFileBytes(Folder() / "old/left-over.txt", "from the first run");
    WriteFileBytes(Folder() / "file.txt", "old content");

    InstallArchive(Selection());

    EXPECT_EQ(FilesBelow(Folder()), std::set<std::string>{"file.txt"});
    EXPECT_FALSE(fs::exists(Folder() / "old"));
    EXPECT_EQ(ReadFileBytes(Folder() / "file.txt"), "new content");
}

TEST_F(InstallExtractionTest, DownloadOnlyExtractsAndDeletesWithoutAskingOrStarting) {
    PackageBuilder package;
    const std::string file = package.AddContent("content");
    package.ArcInfo(Entries({Entry(file, {"file.txt"})})).ArcConfig(kLanguageEditionsOnly);
    package.Write(PackagePath());

    // A download-only run still unpacks and deletes the package. It neither asks for a language
    // nor starts a setup, although the config offers only language editions.
    InstallArchive(Selection(/*downloadOnly=*/true));

    EXPECT_EQ(ReadFileBytes(Folder() / "file.txt"), "content");
    EXPECT_FALSE(fs::exists(PackagePath()));
    EXPECT_EQ(views.languageDialogs, 0);
    EXPECT_TRUE(started.empty());
}

// The four places of one entry name three files, because 'a\\one.bin' is the same file as
// 'a/one.bin'. The content must appear in all three, without the first being copied onto itself.
TEST_F(InstallExtractionTest, SharedContentIsCopiedAndTheFirstPlaceIsNotCopiedOntoItself) {
    const std::string content(100000, 'x');
    PackageBuilder package;
    const std::string shared = package.AddContent(content);
    // The last destination names the first place with the other separator.
    package
        .ArcInfo(
            Entries({Entry(shared, {"a/one.bin", "b/two.bin", "c/d/three.bin", "a\\one.bin"})}))
        .ArcConfig(kStartAnything)
        .Write(PackagePath());

    InstallArchive(Selection());

    EXPECT_EQ(FilesBelow(Folder()),
              (std::set<std::string>{"a/one.bin", "b/two.bin", "c/d/three.bin"}));
    for (const char* file : {"a/one.bin", "b/two.bin", "c/d/three.bin"}) {
        EXPECT_EQ(ReadFileBytes(Folder() / file), content) << file;
    }
    // One step for the entry, not one per destination.
    EXPECT_EQ(views.ranges.back(), 1u);
    EXPECT_EQ(views.positions, (std::vector<std::uint32_t>{0, 1}));
}

// Members are inflated in pieces and handed to a writing thread: every size around the piece size,
// stored and deflated, must arrive whole and in order (a lost, repeated or reordered piece fails
// the member's digest check).
TEST_F(InstallExtractionTest, MembersOfManyPiecesArriveWholeStoredAndDeflated) {
    // 256 KiB, the piece size the sizes below are chosen around: empty, one less, exact, one more,
    // and four pieces plus three bytes.
    constexpr std::size_t kPiece = 256 * 1024;
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        PackageBuilder package;
        if (stored) {
            package.Stored();
        }
        std::vector<std::string> entries;
        std::vector<std::pair<std::string, std::string>> expected;
        // A fixed seed drives a linear congruential sequence, so each run builds the same content.
        // The byte's offset is &byte - content.data(): the first 4096 bytes take any of 256
        // values, and the rest only one of 16, which deflate can shrink.
        std::uint32_t seed = 7;
        for (const std::size_t size :
             {std::size_t{0}, kPiece - 1, kPiece, kPiece + 1, 4 * kPiece + 3}) {
            std::string content(size, '\0');
            for (char& byte : content) {
                seed = seed * 1103515245u + 12345u;
                // Half noise, half text, so that deflating still has something to do.
                byte = static_cast<char>((seed >> 16) % (&byte - content.data() < 4096 ? 256 : 16));
            }
            const std::string file = "f" + std::to_string(size) + ".bin";
            entries.push_back(Entry(package.AddContent(content), {file}));
            expected.emplace_back(file, std::move(content));
        }
        package.ArcInfo(Entries(entries)).ArcConfig(kStartAnything).Write(PackagePath());

        // Launch returns the failure text, so an empty string means every member arrived intact
        // and matched its digest.
        EXPECT_EQ(Launch(), "");
        for (const auto& [file, content] : expected) {
            EXPECT_EQ(ReadFileBytes(Folder() / file), content) << file;
        }
        EXPECT_FALSE(fs::exists(PackagePath()));
    }
}

// A member whose file cannot be created ends the extraction with that reason, after the entries
// before it were written, and before anything after it.
TEST_F(InstallExtractionTest, FileThatCannotBeCreatedStopsTheExtraction) {
    // The second member is 600000 bytes, so it spans three 256 KiB pieces.
    PackageBuilder package;
    const std::string first = package.AddContent("first");
    const std::string second = package.AddContent(std::string(600000, 's'));
    const std::string third = package.AddContent("third");
    // "a/inner.txt" makes "a" a folder, so the second entry's file "a" cannot be created.
    package
        .ArcInfo(
            Entries({Entry(first, {"a/inner.txt"}), Entry(second, {"a"}), Entry(third, {"3.txt"})}))
        .ArcConfig(kStartAnything)
        .Write(PackagePath());

    // The failing path is quoted in full. Only the first entry's file is present, the package
    // stays and nothing starts.
    const std::string message = Launch();

    EXPECT_EQ(message, "The package prod-7.zip could not be unpacked: \"" +
                           (Folder() / "a").string() + "\" cannot be written");
    EXPECT_EQ(FilesBelow(Folder()), (std::set<std::string>{"a/inner.txt"}));
    EXPECT_TRUE(fs::exists(PackagePath()));
    EXPECT_TRUE(started.empty());
}

// A copy to a further destination that cannot be written (here a folder stands at its name) fails
// the install like any other write, instead of leaving that destination missing.
TEST_F(InstallExtractionTest, ACopyThatCannotBeWrittenFailsTheInstall) {
    // The second entry's first place, 1.txt, can be written, but its copy to 'a' cannot, because
    // the first entry made 'a' a folder.
    PackageBuilder package;
    const std::string first = package.AddContent("first");
    const std::string shared = package.AddContent("shared");
    package.ArcInfo(Entries({Entry(first, {"a/inner.txt"}), Entry(shared, {"1.txt", "a"})}))
        .ArcConfig(kStartAnything)
        .Write(PackagePath());

    EXPECT_EQ(Launch(), "The package prod-7.zip could not be unpacked: \"" +
                            (Folder() / "a").string() + "\" cannot be written");
    EXPECT_TRUE(fs::exists(PackagePath()));
    EXPECT_TRUE(started.empty());
}

TEST_F(InstallExtractionTest, MismatchingMemberStopsWithTheFileLeftAndThePackageKept) {
    PackageBuilder package;
    const std::string before = package.AddContent("first");
    // The list promises this digest, while the member stored under it holds other content.
    const std::string expected = Sha256Of("what the list promises");
    package.Add(expected, "something else");
    const std::string after = package.AddContent("third");
    package
        .ArcInfo(Entries({Entry(before, {"1.txt"}), Entry(expected, {"2.txt", "copy/2.txt"}),
                          Entry(after, {"later/3.txt"})}))
        .ArcConfig(kStartAnything)
        .Write(PackagePath());

    const std::string message = Launch();

    // The mismatch is found after 2.txt is written, and the copy to copy/2.txt is never made.
    EXPECT_EQ(ReadFileBytes(Folder() / "1.txt"), "first");
    EXPECT_EQ(ReadFileBytes(Folder() / "2.txt"), "something else");
    EXPECT_EQ(FilesBelow(Folder()), (std::set<std::string>{"1.txt", "2.txt"}));
    // Folders are all made before the first file.
    EXPECT_TRUE(fs::is_directory(Folder() / "later"));
    EXPECT_TRUE(fs::exists(PackagePath()));
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(message,
              "The package prod-7.zip could not be unpacked: \"2.txt\" does not match "
              "its digest " +
                  expected);
    // The log line for the thrown exception ends in CR LF.
    EXPECT_NE(SetupLogText().find("throwing ZipException(" + message + ")\r\n"), std::string::npos);
    // Position 1: only the first entry counted as done.
    EXPECT_EQ(views.positions.back(), 1u);
    EXPECT_EQ(views.progressWindows, 1);
}

// An empty list still shows progress with range 0 and goes on to start and delete as usual.
TEST_F(InstallExtractionTest, EmptyListGoesStraightToTheStart) {
    PackageBuilder().ArcInfo("[]").ArcConfig(kStartAnything).Write(PackagePath());

    InstallArchive(Selection());

    EXPECT_EQ(views.ranges, std::vector<std::uint32_t>{0});
    EXPECT_EQ(views.positions, std::vector<std::uint32_t>{0});
    EXPECT_EQ(started, std::vector<std::u16string>{FolderText() + u"bin/setup.sh"});
    EXPECT_FALSE(fs::exists(PackagePath()));
}

// No command matches the languages offered, so after the language dialog the folder itself is
// started.
TEST_F(InstallExtractionTest, NoMatchingCommandOpensTheExtractionFolder) {
    PackageBuilder package;
    const std::string file = package.AddContent("content");
    package.ArcInfo(Entries({Entry(file, {"file.txt"})}))
        .ArcConfig(R"({"startCommands":[{"language":"fr","bitness":"*","command":"fr.sh"}]})")
        .Write(PackagePath());

    InstallArchive(Selection());

    EXPECT_EQ(views.languageDialogs, 1);
    EXPECT_EQ(started, std::vector<std::u16string>{FolderText()});
    EXPECT_FALSE(fs::exists(PackagePath()));
}

// The dialog answering false cancels the launch. The package is still deleted and the files stay,
// and nothing starts. Launch returns empty because the abort is no ZipException and does not leave
// RunLauncher.
TEST_F(InstallExtractionTest, CancelledLanguageQuestionStartsNothingAndDeletesThePackage) {
    views.onLanguage = [](LanguageSelectionDlg&) { return false; };
    PackageBuilder package;
    const std::string file = package.AddContent("content");
    package.ArcInfo(Entries({Entry(file, {"file.txt"})}))
        .ArcConfig(kLanguageEditionsOnly)
        .Write(PackagePath());

    EXPECT_EQ(Launch(), "");

    EXPECT_EQ(views.languageDialogs, 1);
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(fs::exists(PackagePath()));
    EXPECT_EQ(ReadFileBytes(Folder() / "file.txt"), "content");
    const std::string log = SetupLogText();
    // The abort must be logged as thrown before it is logged as the user's abort.
    const std::size_t thrown = log.find("): throwing AbortException\r\n");
    const std::size_t abort = log.find("): user abort\r\n");
    ASSERT_NE(thrown, std::string::npos);
    ASSERT_NE(abort, std::string::npos);
    EXPECT_LT(thrown, abort);
}

// '..\\x.sh' leads out of the folder using a backslash. It is refused before starting, and the
// package is kept.
TEST_F(InstallExtractionTest, CommandLeadingOutsideTheFolderIsRefused) {
    PackageBuilder()
        .ArcInfo("[]")
        .ArcConfig(R"({"startCommands":[{"language":"*","bitness":"*","command":"..\\x.sh"}]})")
        .Write(PackagePath());

    const std::string message = Launch();

    EXPECT_TRUE(started.empty());
    EXPECT_EQ(message,
              "The setup of prod-7.zip cannot be started: its command \"..\\x.sh\" lies outside "
              "the extraction folder");
    EXPECT_TRUE(fs::exists(PackagePath()));
}

// prod.x exists, so the version 'x/../victim' taken as a path would name the folder victim. The
// install throws before clearing anything, and victim's file, the package and the starter are left
// untouched.
TEST_F(InstallExtractionTest, ReleaseKeyThatIsNoFolderNameIsRefusedBeforeDeleting) {
    fs::create_directories(dir.path() / "prod.x");
    fs::create_directories(dir.path() / "victim");
    WriteFileBytes(dir.path() / "victim/keep.txt", "keep");
    PackageBuilder().ArcInfo("[]").ArcConfig(kStartAnything).Write(PackagePath());
    SetupSelection selection = Selection();
    selection.version = "x/../victim";

    EXPECT_THROW(InstallArchive(selection), ZipException);

    EXPECT_EQ(ReadFileBytes(dir.path() / "victim/keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(PackagePath()));
    EXPECT_TRUE(started.empty());
}

// A link at the package's or the extraction folder's name ends the launch with the link named;
// nothing behind it is read, deleted or written, and nothing is started.
TEST_F(InstallExtractionTest, LinkAtThePackageOrFolderNameIsRefused) {
    PackageBuilder package;
    const std::string file = package.AddContent("content");
    package.ArcInfo(Entries({Entry(file, {"file.txt"})})).ArcConfig(kStartAnything);
    const fs::path outside = dir.path() / "outside";
    struct Case {
        const char* name;
        fs::path link;
    };
    // Each case starts afresh: the outside folder holds an old file and the real package, and
    // either the package name or the folder name becomes a link to it.
    for (const Case& c : {Case{"package", PackagePath()}, Case{"folder", Folder()}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(outside);
        fs::remove_all(Folder());
        fs::remove(PackagePath());
        fs::create_directories(outside / "old");
        WriteFileBytes(outside / "old/keep.txt", "keep");
        package.Write(outside / "real.zip");
        if (c.link == PackagePath()) {
            fs::create_symlink(outside / "real.zip", PackagePath());
        } else {
            package.Write(PackagePath());
            fs::create_directory_symlink(outside, Folder());
        }

        const std::string message = Launch();

        EXPECT_EQ(message, "\"" + c.link.string() +
                               "\" is a link: the launcher follows no link below the destination");
        // Nothing outside changed, the link itself is kept and no progress window opened, so the
        // refusal comes before extraction.
        EXPECT_EQ(FilesBelow(outside), (std::set<std::string>{"old/keep.txt", "real.zip"}));
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_TRUE(fs::exists(PackagePath()));
        EXPECT_TRUE(started.empty());
        EXPECT_EQ(views.progressWindows, 0);
    }
}

// Links left in an old extraction folder are removed as links: what they point to stays.
TEST_F(InstallExtractionTest, LinksInAnOldFolderAreRemovedAsLinks) {
    PackageBuilder package;
    const std::string file = package.AddContent("new content");
    package.ArcInfo(Entries({Entry(file, {"file.txt"})})).ArcConfig(kStartAnything);
    package.Write(PackagePath());
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "sub");
    WriteFileBytes(outside / "sub/keep.txt", "keep");
    WriteFileBytes(outside / "file.txt", "outside file");
    fs::create_directories(Folder() / "old");
    // Clearing the old folder must remove this link itself, which the check on
    // outside/sub/keep.txt below confirms.
    fs::create_directory_symlink(outside, Folder() / "old/folder-link");
    // The old file's name is a link: the new file must not be written through it either.
    fs::create_symlink(outside / "file.txt", Folder() / "file.txt");

    InstallArchive(Selection());

    EXPECT_EQ(FilesBelow(Folder()), std::set<std::string>{"file.txt"});
    EXPECT_FALSE(fs::is_symlink(Folder() / "file.txt"));
    EXPECT_EQ(ReadFileBytes(Folder() / "file.txt"), "new content");
    EXPECT_EQ(FilesBelow(outside), (std::set<std::string>{"file.txt", "sub/keep.txt"}));
    EXPECT_EQ(ReadFileBytes(outside / "file.txt"), "outside file");
}

// The download checks the package and hands it over open, as the real download does; between
// that check and the install another package takes the package's name. The checked one is the
// one unpacked and started.
TEST_F(InstallExtractionTest, PackageSwappedAfterItsCheckIsNotTheOneUnpacked) {
    // DownloadArchive opens the checked package, as the real download does. InstallArchive renames
    // another package over the same name before passing the delivery on.
    class SwappingStations : public LocalPackageStations {
      public:
        using LocalPackageStations::LocalPackageStations;
        std::function<void()> swap;
        ArchiveDelivery DownloadArchive(SetupSelection selection) override {
            selection.package = OpenCompleteDownload(selection, selection.destination);
            EXPECT_TRUE(selection.package) << "the package in place passes the check";
            return {selection, nullptr, nullptr};
        }
        void InstallArchive(ArchiveDelivery delivery) override {
            swap();
            LaunchStations::InstallArchive(std::move(delivery));
        }
    };
    const auto build = [](const std::string& setup, const fs::path& to) {
        PackageBuilder package;
        const std::string content = package.AddContent(setup);
        package.ArcInfo(Entries({Entry(content, {"bin\\setup.sh"})}))
            .ArcConfig(kStartAnything)
            .Write(to);
    };
    build("#!/bin/sh\necho verified\n", PackagePath());
    build("#!/bin/sh\necho swapped\n", dir.path() / "swapped.zip");
    SetupSelection selection = Selection();
    // The hash and size of the package in place, so OpenCompleteDownload's check passes for it.
    selection.hash = Sha256Of(ReadFileBytes(PackagePath()));
    selection.filesize = fs::file_size(PackagePath());
    SwappingStations stations(selection);
    stations.swap = [&] { fs::rename(dir.path() / "swapped.zip", PackagePath()); };

    RunLauncher(u"prod", stations);

    // The verified script is installed and started, even though the name now holds the swapped
    // package, so the install reads the package opened at the check.
    EXPECT_EQ(ReadFileBytes(Folder() / "bin/setup.sh"), "#!/bin/sh\necho verified\n");
    EXPECT_EQ(started, std::vector<std::u16string>{FolderText() + u"bin/setup.sh"});
}

class InstallUnsafeDestinationTest : public InstallExtractionTest,
                                     public ::testing::WithParamInterface<std::string> {};

// 'ABSOLUTE' becomes an absolute path inside the test's folder, where FilesBelow would see a stray
// write. The bad destination is entry 2's second place, after 'ok.txt' and after entry 1, so the
// message and the empty folder show that every destination is checked before the first write.
TEST_P(InstallUnsafeDestinationTest, IsRefusedBeforeAnythingIsWritten) {
    // An absolute destination is made to point into the test's own folder.
    const std::string destination =
        GetParam() == "ABSOLUTE" ? (dir.path() / "escaped.txt").string() : GetParam();
    PackageBuilder package;
    const std::string safe = package.AddContent("safe");
    const std::string unsafe = package.AddContent("unsafe");
    package
        .ArcInfo(
            Entries({Entry(safe, {"inside/safe.txt"}), Entry(unsafe, {"ok.txt", destination})}))
        .ArcConfig(kStartAnything)
        .Write(PackagePath());

    const std::string message = Launch();

    EXPECT_EQ(message, "The package prod-7.zip could not be unpacked: the destination \"" +
                           destination + "\" of entry 2 lies outside the extraction folder");
    // Nothing was written at all: only the package and the log are in the test's folder.
    EXPECT_EQ(FilesBelow(dir.path()), (std::set<std::string>{"prod-7.zip", "CAD-Setup.log"}));
    EXPECT_FALSE(fs::exists(Folder()));
    EXPECT_TRUE(started.empty());
}

// Relative escapes with either separator, absolute paths in POSIX and drive forms, a
// drive-relative path, and an empty destination.
INSTANTIATE_TEST_SUITE_P(Destinations, InstallUnsafeDestinationTest,
                         ::testing::Values("../escaped.txt", "sub/../../escaped.txt",
                                           "sub\\..\\..\\escaped.txt", "ABSOLUTE", "/escaped.txt",
                                           "\\escaped.txt", "C:\\escaped.txt", "C:escaped.txt",
                                           ""));

// Flips one byte of the stored content so that only the zip's own checksum notices.
void CorruptStoredContent(const fs::path& package, const std::string& content) {
    std::string bytes = ReadFileBytes(package);
    // The content is found verbatim only in a stored member, so the package must be built stored;
    // the first match is changed.
    const std::size_t at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x01;
    WriteFileBytes(package, bytes);
}

struct FailureCase {
    const char* name;
    std::function<void(const fs::path& package)> build;
    std::string reason;  // what the message says after "could not be unpacked: "
};

class InstallFailureTest : public InstallExtractionTest,
                           public ::testing::WithParamInterface<FailureCase> {};

// Each failure keeps the package, starts nothing and asks no language question, and the log
// records the ZipException being thrown.
TEST_P(InstallFailureTest, EndsTheLaunchWithAMessageAndKeepsThePackage) {
    GetParam().build(PackagePath());

    const std::string message = Launch();

    EXPECT_EQ(message,
              std::string("The package prod-7.zip could not be unpacked: ") + GetParam().reason);
    EXPECT_NE(
        SetupLogText().find("throwing ZipException(The package prod-7.zip could not be unpacked"),
        std::string::npos);
    EXPECT_TRUE(fs::exists(PackagePath()));
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(views.languageDialogs, 0);
}

// Digests of plain texts; kMissing names a member the package never holds.
const std::string kMissing = Sha256Of("not in the package");
const std::string kCorrupted = Sha256Of("payload that the checksum protects");
const std::string kContent = Sha256Of("content");

INSTANTIATE_TEST_SUITE_P(
    Packages, InstallFailureTest,
    ::testing::Values(FailureCase{"NoZip",
                                  [](const fs::path& package) {
                                      WriteFileBytes(package, "not a zip file");
                                  },
                                  "it cannot be opened as a zip archive"},
                      FailureCase{"MissingMember",
                                  [](const fs::path& package) {
                                      PackageBuilder()
                                          .ArcInfo(Entries({Entry(kMissing, {"file.txt"})}))
                                          .ArcConfig(kStartAnything)
                                          .Write(package);
                                  },
                                  "the member " + kMissing + " is missing"},
                      FailureCase{"ChecksumError",
                                  [](const fs::path& package) {
                                      PackageBuilder builder;
                                      // Stored, so that CorruptStoredContent can find the
                                      // payload's bytes and change one.
                                      builder.Stored()
                                          .Add(kCorrupted, "payload that the checksum protects")
                                          .ArcInfo(Entries({Entry(kCorrupted, {"file.txt"})}))
                                          .ArcConfig(kStartAnything)
                                          .Write(package);
                                      CorruptStoredContent(package,
                                                           "payload that the checksum protects");
                                  },
                                  "the member " + kCorrupted + " cannot be read: CRC error"},
                      FailureCase{"EntryWithoutDestination",
                                  [](const fs::path& package) {
                                      PackageBuilder builder;
                                      // The member exists, but its entry has a hash and no dst
                                      // key.
                                      builder.AddContent("content");
                                      builder.ArcInfo(R"([{"hash":")" + kContent + R"("}])")
                                          .ArcConfig(kStartAnything)
                                          .Write(package);
                                  },
                                  "entry 1 (member " + kContent + ") has no destination"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
