// setup-publisher, run as a process the way publishers use it: packages it writes, the index
// entries it stages as the launcher's catalogue reads them, and what verify finds in a store.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "catalogue/release_selection.h"
#include "core/hash_context.h"
#include "core/json_reader.h"
#include "core/text_conversion.h"
#include "install/archive.h"
#include "install/archive_descriptors.h"
#include "support/package_builder.h"
#include "support/publisher_process.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_server.h"
#include "support/test_environment.h"
#include "ui/version_selection.h"

namespace fs = std::filesystem;

namespace {

// Block size in bytes. It matches the "64KiB" that Release passes as --block-size, so the tests
// can count blocks from it. For example, 3 * kBlock + 5 = 196613 bytes makes four blocks, and the
// last one holds 5 bytes.
constexpr std::uint64_t kBlock = 64 * 1024;
// Product name given to every release. The index is staged under this name plus "-v2", and each
// edition's files go in a folder of this name.
const std::string kProduct = "tarnwick-x64-sql";

// Returns the same bytes for the same seed and length on every call. The tests rely on this to
// recompute a member's SHA-256 name, such as Sha256Of(PseudoRandomBytes(150000, 7)). Each byte is
// the low eight bits of one generator output.
std::string PseudoRandomBytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Creates the parent folders first, so nested names such as "docs/readme-copy.txt" can be written
// into an empty folder.
void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    WriteFileBytes(path, content);
}

// A product folder: two files with equal content, a subfolder, incompressible and compressible
// data and a setup program. reversed writes the same files in the opposite order.
void MakeProductFolder(const fs::path& folder, bool reversed = false) {
    // The two readme files share one content, so a package should hold it once. The file table.csv
    // is one repeated letter and compresses well, while random.bin does not compress.
    std::vector<std::pair<std::string, std::string>> files = {
        {"readme.txt", "Tarnwick\n"},
        {"docs/readme-copy.txt", "Tarnwick\n"},
        {"data/random.bin", PseudoRandomBytes(150000, 7)},
        {"data/table.csv", std::string(60000, 'a') + "\n"},
        {"setup.sh", "#!/bin/sh\necho setup\n"},
    };
    // Only the order in which the files are created changes. Names, content and the executable bit
    // stay the same.
    if (reversed) {
        std::reverse(files.begin(), files.end());
    }
    for (const auto& [name, content] : files) {
        WriteFile(folder / name, content);
    }
    // Adds the owner's execute bit to the permissions setup.sh already has, rather than replacing
    // them.
    fs::permissions(folder / "setup.sh", fs::perms::owner_exec, fs::perm_options::add);
}

// Collects the entry names in the archive's own index order, from 0 to one less than the entry
// count.
std::vector<std::string> MemberNames(zip_t* archive) {
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        names.push_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
    }
    return names;
}

// Reads a whole member. The buffer is sized from zip_stat's uncompressed size, and the read must
// return exactly that many bytes.
std::string MemberText(zip_t* archive, const std::string& name) {
    zip_stat_t stat;
    EXPECT_EQ(zip_stat(archive, name.c_str(), 0, &stat), 0) << name;
    std::string text(stat.size, '\0');
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    EXPECT_NE(file, nullptr) << name;
    EXPECT_EQ(zip_fread(file, text.data(), text.size()), static_cast<zip_int64_t>(text.size()));
    zip_fclose(file);
    return text;
}

// Whether one of the report's fault lines holds the text.
bool ReportsFault(const std::string& report, const std::string& text) {
    // Only lines that begin with exactly two spaces and "FAULT: " count. The rfind with position 0
    // is a prefix test, so the text found elsewhere in the report does not match.
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("  FAULT: ", 0) == 0 && line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Each test gets a fresh temporary folder. Staging lives inside it, so every test starts with no
// index.
class PublisherTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Points TMPDIR at the test's folder for the whole test, so temporary files made during the
    // run land inside it.
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    fs::path staging = dir.path() / "staging";

    // Writes the start commands to a file beside the output, named after it (for example
    // "a.zip.commands"), and passes that file with --start-commands.
    PublisherRun Pack(const fs::path& folder, const fs::path& output,
                      const std::string& startCommands) {
        const fs::path commands = output.string() + ".commands";
        WriteFile(commands, startCommands);
        return RunPublisher({"pack", folder.string(), "-o", output.string(), "--start-commands",
                             commands.string()});
    }

    // Every release goes to the same staging folder and product with 64 KiB blocks. The test's own
    // options are appended after these fixed arguments.
    PublisherRun Release(const fs::path& file, const std::vector<std::string>& options) {
        std::vector<std::string> arguments = {"release",        file.string(), "--staging",
                                              staging.string(), "--product",   kProduct,
                                              "--block-size",   "64KiB"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return RunPublisher(arguments);
    }

    // The index of the product, for example staging/tarnwick-x64-sql-v2/index.
    fs::path IndexFile() const { return staging / (kProduct + "-v2") / "index"; }
};

TEST_F(PublisherTest, PackGivesTheSameBytesForTheSameContent) {
    MakeProductFolder(dir.path() / "one");
    MakeProductFolder(dir.path() / "two", true);
    // Other times and creation order must not show in the package.
    fs::last_write_time(
        dir.path() / "two" / "readme.txt",
        fs::last_write_time(dir.path() / "two" / "readme.txt") - std::chrono::hours(24 * 400));
    // One wildcard command, used for all three packages so that only the folders differ.
    const std::string commands = "* * setup.sh\n";
    // Packing "one" twice checks repeatability. Packing "two", with reversed creation order and a
    // readme dated 400 days earlier, checks that neither shows in the bytes.
    ASSERT_EQ(Pack(dir.path() / "one", dir.path() / "a.zip", commands).exitCode, 0);
    ASSERT_EQ(Pack(dir.path() / "one", dir.path() / "b.zip", commands).exitCode, 0);
    ASSERT_EQ(Pack(dir.path() / "two", dir.path() / "c.zip", commands).exitCode, 0);
    const std::string a = ReadFileBytes(dir.path() / "a.zip");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, ReadFileBytes(dir.path() / "b.zip"));
    EXPECT_EQ(a, ReadFileBytes(dir.path() / "c.zip"));
}

TEST_F(PublisherTest, PackStoresEachContentOnceUnderItsDigest) {
    MakeProductFolder(dir.path() / "in");
    // The commands include a comment line and a blank line. The read-back below expects exactly
    // two commands, so pack must skip both.
    const PublisherRun run = Pack(dir.path() / "in", dir.path() / "p.zip",
                                  "# ours\nde x64 setup.sh\n\nen x64 setup.sh\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Standard error here is a pipe to the test, so a clean run writes nothing at all to it.
    EXPECT_EQ(run.err, "");  // no progress bar when standard error is no terminal

    // The launcher's archive opener takes a UTF-16 path.
    ArchiveHandle archive = OpenArchive(ToUtf16((dir.path() / "p.zip").string()));
    ASSERT_TRUE(archive);
    const std::vector<std::string> names = MemberNames(archive.get());
    // Five files, four distinct contents, two descriptors.
    EXPECT_EQ(names.size(), 6u);
    // Every member except the two descriptors must be named by the SHA-256 of its own content.
    for (const std::string& name : names) {
        if (name == "arcinfo.json" || name == "arcconfig.json") {
            continue;
        }
        EXPECT_EQ(Sha256Of(MemberText(archive.get(), name)), name);
    }

    // The launcher's own descriptor reading.
    std::map<std::string, std::vector<std::u16string>> destinations;
    // Maps each content hash to its destination list as the launcher reads the descriptor.
    for (const ArcInfoEntry& entry : ReadArcInfo(archive.get())) {
        destinations[entry.hash] = entry.destinations;
    }
    // Four distinct contents, because the two readme files share one entry.
    EXPECT_EQ(destinations.size(), 4u);
    // Both readme paths sit under their one shared hash, written with backslash separators, in the
    // order shown.
    EXPECT_EQ(destinations[Sha256Of("Tarnwick\n")],
              (std::vector<std::u16string>{u"docs\\readme-copy.txt", u"readme.txt"}));
    EXPECT_EQ(destinations[Sha256Of(PseudoRandomBytes(150000, 7))],
              (std::vector<std::u16string>{u"data\\random.bin"}));
    EXPECT_EQ(ReadStartCommands(archive.get()),
              (std::vector<StartCommand>{{"de", "x64", "setup.sh"}, {"en", "x64", "setup.sh"}}));

    // Deflate where it helps, stored where it does not.
    zip_stat_t stat;
    // The repeated-letter file must be deflated.
    ASSERT_EQ(zip_stat(archive.get(), Sha256Of(std::string(60000, 'a') + "\n").c_str(), 0, &stat),
              0);
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    // The random file must be stored, with its compressed size equal to its size.
    ASSERT_EQ(zip_stat(archive.get(), Sha256Of(PseudoRandomBytes(150000, 7)).c_str(), 0, &stat), 0);
    EXPECT_EQ(stat.comp_method, ZIP_CM_STORE);
    EXPECT_EQ(stat.comp_size, stat.size);
}

TEST_F(PublisherTest, PackRefusesBadInput) {
    MakeProductFolder(dir.path() / "in");
    struct Case {
        std::string commands;
        std::string message;
    };
    // Each case pairs bad start commands with a fragment of the expected error.
    const Case cases[] = {
        {"* X64 setup.sh\n", "bitness must be *, x64 or x86"},
        {"DE * setup.sh\n", "language must be *, de or en"},
        {"* *\n", "expected \"language bitness command\""},
        {"* * ../setup.sh\n", "must be a path inside the package"},
        {"* * install.sh\n", "install.sh names no file of the folder"},
    };
    // Every bad case must exit 1, name the problem, and leave no package at the output path.
    for (const Case& c : cases) {
        const PublisherRun run = Pack(dir.path() / "in", dir.path() / "p.zip", c.commands);
        EXPECT_EQ(run.exitCode, 1) << c.commands;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.commands << run.err;
        EXPECT_FALSE(fs::exists(dir.path() / "p.zip")) << c.commands;
    }

    // The output path inside the packed folder is refused even with empty commands.
    const PublisherRun inside = Pack(dir.path() / "in", dir.path() / "in" / "p.zip", "");
    EXPECT_EQ(inside.exitCode, 1);
    EXPECT_NE(inside.err.find("would be written into the folder it packs"), std::string::npos)
        << inside.err;
}

TEST_F(PublisherTest, ReleaseReadsBackThroughTheCatalogue) {
    MakeProductFolder(dir.path() / "in");
    // Only the de-DE edition is a real package.
    ASSERT_EQ(Pack(dir.path() / "in", dir.path() / "de.zip", "de x64 setup.sh\n").exitCode, 0);
    // en.zip is random bytes of 3 * kBlock + 5. The check below shows it is staged as type "arc"
    // all the same, and its size gives a short last block.
    WriteFile(dir.path() / "en.zip", PseudoRandomBytes(3 * kBlock + 5, 3));
    // old.iso is exactly one block.
    WriteFile(dir.path() / "old.iso", PseudoRandomBytes(kBlock, 4));
    // --current marks 2024.1 as the current release.
    ASSERT_EQ(Release(dir.path() / "de.zip", {"--release", "2024.1", "--text", "Tarnwick 2024.1",
                                              "--language", "de-DE", "--current"})
                  .exitCode,
              0);
    // A second language edition of the same release key.
    ASSERT_EQ(Release(dir.path() / "en.zip",
                      {"--release", "2024.1", "--text", "Tarnwick 2024.1", "--language", "en-US"})
                  .exitCode,
              0);
    // An iso release with no language, carrying its own --required-setup value of 4.
    const PublisherRun iso = Release(
        dir.path() / "old.iso", {"--release", "2023.0", "--type", "iso", "--required-setup", "4"});
    ASSERT_EQ(iso.exitCode, 0) << iso.err;
    // The release output lists 2024.1 with both languages staged so far.
    EXPECT_NE(iso.out.find("2024.1  \"Tarnwick 2024.1\"  languages: de-DE en-US"),
              std::string::npos)
        << iso.out;

    // HOME points at the test folder and XDG_DOWNLOAD_DIR is unset, so the selection reads no
    // download folder of the machine running the test.
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv xdg{"XDG_DOWNLOAD_DIR", std::nullopt};
    // Scripted views replace the version dialog. Its callback decides each choice below.
    ScriptedViews views;
    ScopedViews scoped{views};
    // The catalogue is parsed from the staged index file as it is, with no store involved.
    const ProductCatalog catalog = JsonValue::Parse(ReadFileBytes(IndexFile()));
    ASSERT_TRUE(catalog.IsObject());

    // Two releases are offered. The result checked below shows that language index 1 selects
    // en-US.
    views.onVersion = [](VersionSelectionDlg& dialog) {
        EXPECT_EQ(dialog.Choices().size(), 2u);
        EXPECT_EQ(dialog.LanguageCodes(), (std::vector<std::string>{"de-DE", "en-US"}));
        dialog.OnOK(1, false);
        return true;
    };
    const SetupSelection en = SelectRelease(catalog, kProduct);
    EXPECT_EQ(en.version, "2024.1");
    EXPECT_EQ(en.containername, kProduct);
    // The staged name is built as product, release and language, then the original extension.
    EXPECT_EQ(en.filename, "tarnwick-x64-sql-2024.1-en-US.zip");
    EXPECT_EQ(en.filetype, "arc");
    // The size is 3 * 65536 + 5 = 196613.
    EXPECT_EQ(en.filesize, 3 * kBlock + 5);
    EXPECT_EQ(en.blocksize, kBlock);
    // The "hash" is the SHA-256 of the whole released file.
    EXPECT_EQ(en.hash, Sha256FileHex(ToUtf16((dir.path() / "en.zip").string())));
    // No --required-setup was given for en-US, yet the edition carries 5.
    EXPECT_EQ(en.required_setup, 5u);
    // The digest list is named after the release file plus ".blockhash.json".
    EXPECT_EQ(en.blockhash, "tarnwick-x64-sql-2024.1-en-US.zip.blockhash.json");
    // The digest list beside the staged file: one MD5 per block, the last one short.
    const std::string content = ReadFileBytes(dir.path() / "en.zip");
    // Computes the expected digests. For 196613 bytes, offsets 0, 65536, 131072 and 196608 give
    // four MD5s, and substr clamps the last one to 5 bytes.
    std::vector<std::string> expected;
    for (std::uint64_t from = 0; from < content.size(); from += kBlock) {
        expected.push_back(Md5Hex(std::string_view(content).substr(from, kBlock)));
    }
    // The digest list lies in the edition's container folder, beside the release file.
    const JsonValue list =
        JsonValue::Parse(ReadFileBytes(staging / en.containername / en.blockhash));
    std::vector<std::string> listed;
    for (const JsonValue& entry : list.Elements()) {
        listed.push_back(entry.String());
    }
    EXPECT_EQ(listed, expected);
    // Release copies the file into staging byte for byte.
    EXPECT_EQ(ReadFileBytes(staging / en.containername / en.filename), content);

    // Switching to the second version, the iso, hides the language list. OK then passes -1 as no
    // language.
    views.onVersion = [](VersionSelectionDlg& dialog) {
        dialog.OnVersionChanged(1);
        EXPECT_FALSE(dialog.LanguageListVisible());
        dialog.OnOK(-1, false);
        return true;
    };
    const SetupSelection old = SelectRelease(catalog, kProduct);
    EXPECT_EQ(old.version, "2023.0");
    EXPECT_EQ(old.filetype, "iso");
    // An iso edition's file name has no language part.
    EXPECT_EQ(old.filename, "tarnwick-x64-sql-2023.0.iso");
    EXPECT_EQ(old.filesize, kBlock);
    EXPECT_EQ(old.required_setup, 4u);
}

TEST_F(PublisherTest, ReleaseReplacesOneLanguageEditionAndKeepsTheOthers) {
    WriteFile(dir.path() / "a.zip", "first");
    WriteFile(dir.path() / "b.zip", "second, longer");
    // a.zip is staged first as de-DE, the current release, and then as en-US.
    ASSERT_EQ(Release(dir.path() / "a.zip", {"-r", "2024.1", "-l", "de-DE", "--current"}).exitCode,
              0);
    ASSERT_EQ(Release(dir.path() / "a.zip", {"-r", "2024.1", "-l", "en-US"}).exitCode, 0);
    // b.zip replaces only the en-US edition and sets the release text to "New".
    ASSERT_EQ(Release(dir.path() / "b.zip", {"-r", "2024.1", "-l", "en-US", "-t", "New"}).exitCode,
              0);
    const nlohmann::json index = nlohmann::json::parse(ReadFileBytes(IndexFile()));
    const nlohmann::json& release = index["releases"]["2024.1"];
    EXPECT_EQ(release["release"], "New");
    // "first" is 5 bytes and "second, longer" is 14. So de-DE keeps a.zip's size, while en-US now
    // has b.zip's size.
    EXPECT_EQ(release["languages"]["de-DE"]["filesize"], 5);
    EXPECT_EQ(release["languages"]["en-US"]["filesize"], 14);
    // Later releases without --current leave the current release unchanged.
    EXPECT_EQ(index["current_release"], "2024.1");
}

TEST_F(PublisherTest, ReleaseRefusesUnusableInputAndLeavesTheIndexAlone) {
    WriteFile(dir.path() / "a.zip", "content");
    // A good release gives a known index to compare against.
    ASSERT_EQ(Release(dir.path() / "a.zip", {"-r", "2024.1", "--current"}).exitCode, 0);
    // Snapshot of the index, which every refused run must leave byte-identical.
    const std::string index = ReadFileBytes(IndexFile());
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Each case holds options that release must refuse, with a fragment of the error. The last
    // case moves an existing key and language to another container, which is refused because the
    // release keeps its editions in one container.
    const Case cases[] = {
        {{"-r", "2024.1beta"}, "release key \"2024.1beta\" is not usable"},
        {{"-r", "2024.2", "-l", "de_DE!"}, "is not a locale name"},
        {{"-r", "2024.2", "--container", "Tarnwick"}, "container \"Tarnwick\" is not usable"},
        {{"-r", "2024.2", "--container", "tarnwick-x64-sql-v2"}, "reserved for the index"},
        {{"-r", "2024.2", "--filename", "../a.zip"}, "file name \"../a.zip\" is not usable"},
        {{"-r", "2024.2", "--block-size", "0"}, "block size must be greater than 0"},
        {{"-r", "2024.1", "-l", "de-DE", "--container", "other"},
         "keeps its other editions in container \"tarnwick-x64-sql\""},
    };
    // Every case exits 1 and leaves the index exactly as it was.
    for (const Case& c : cases) {
        const PublisherRun run = Release(dir.path() / "a.zip", c.options);
        EXPECT_EQ(run.exitCode, 1) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
        EXPECT_EQ(ReadFileBytes(IndexFile()), index) << c.message;
    }

    // Called without the Release helper so that a different product name can be passed.
    const PublisherRun product = RunPublisher({"release", (dir.path() / "a.zip").string(), "-s",
                                               staging.string(), "-p", "Tarnwick", "-r", "1.0"});
    EXPECT_EQ(product.exitCode, 1);
    EXPECT_NE(product.err.find("product \"Tarnwick\" is not usable"), std::string::npos);

    // An index the tool cannot read is never overwritten.
    WriteFileBytes(IndexFile(), "{\"releases\": {} // edited by hand\n}");
    // The hand-edited index holds a "//" comment, so it is not JSON. Release refuses and keeps the
    // file byte for byte.
    const PublisherRun broken = Release(dir.path() / "a.zip", {"-r", "2024.2"});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.err.find("is not valid JSON"), std::string::npos) << broken.err;
    EXPECT_EQ(ReadFileBytes(IndexFile()), "{\"releases\": {} // edited by hand\n}");
}

// A store override of another scheme fails the command; nothing falls back to the built-in store.
TEST_F(PublisherTest, RefusesEndpointOverridesOtherThanHttps) {
    // Each case names a store variable and a command that reaches that store.
    struct Case {
        const char* variable;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", {"verify", "--product", kProduct}},
        {"SETUP_LAUNCHER_TABLE_ENDPOINT", {"report", "--sas", "sv=2019&sig=x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        // The plain-http override is set only for this iteration.
        ScopedEnv variable(c.variable, "http://127.0.0.1:1");
        const PublisherRun run = RunPublisher(c.arguments);
        EXPECT_EQ(run.exitCode, 1);
        // The whole of standard error must be this one line.
        EXPECT_EQ(run.err, "setup-publisher: " + std::string(c.variable) +
                               " \"http://127.0.0.1:1\" is no https://host[:port]; the stores "
                               "are reached over HTTPS only\n");
    }
    // An endpoint passed with -e fails with its own wording rather than the variable's message.
    const PublisherRun option = RunPublisher({"verify", "-p", kProduct, "-e", "http://h:1"});
    EXPECT_EQ(option.exitCode, 1);
    EXPECT_EQ(option.err,
              "setup-publisher: endpoint must look like https://host[:port], not "
              "http://h:1\n");
}

// The report's days are exactly YYYY-MM-DD from 1970 to 9999; anything else is one line and the
// usage exit code, before any store is asked.
TEST_F(PublisherTest, ReportRefusesDaysNotOfTheFormYYYYMMDD) {
    // Each day breaks the format in one way: a sign, a short year, a space, a one-digit month, an
    // impossible date, a day before 1970, a five-digit year, slashes, or an empty string.
    for (const char* day : {"+202-03-01", "-001-03-01", "2024-03- 1", "2024-3-01", "2024-02-30",
                            "1969-12-31", "10000-01-01", "2024/03/01", ""}) {
        // Both day options go through the same check.
        for (const char* option : {"--since", "--until"}) {
            SCOPED_TRACE(std::string(option) + " " + day);
            // A --sas is given, so the day is the only reason to fail.
            const PublisherRun run = RunPublisher({"report", option, day, "--sas", "sv=1&sig=x"});
            // Exit code 2, not 1, as for other usage errors.
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(run.err, "setup-publisher: " + std::string(option) +
                                   " must be a day of the form YYYY-MM-DD from 1970 to 9999, "
                                   "not \"" +
                                   day + "\"\n");
        }
    }
}

// A product staged with every kind of release, served by the scripted store.
class PublisherVerifyTest : public PublisherTest {
  protected:
    // The test authority's file must outlive every test's temporary folder.
    static void SetUpTestSuite() { TestPki::Shared(); }

    // The scripted store that Publish fills and verify reads.
    ScriptedServer server;
    // Trust in the test authority, for the scripted server's HTTPS.
    TrustTestAuthority trust;
    // Points the download store at the scripted server for each test of this suite.
    ScopedEnv endpoint{"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", server.Endpoint()};

    // Stages four editions: de-DE and en-US of 2024.1, a package as 2023.0, and an iso as 2024.0.
    // The iso is 2 * kBlock + 1 = 131073 bytes, which makes three blocks.
    void SetUp() override {
        MakeProductFolder(dir.path() / "in");
        // Different start commands make the three packages differ.
        ASSERT_EQ(Pack(dir.path() / "in", dir.path() / "de.zip", "de * setup.sh\n").exitCode, 0);
        ASSERT_EQ(Pack(dir.path() / "in", dir.path() / "en.zip", "en * setup.sh\n").exitCode, 0);
        ASSERT_EQ(Pack(dir.path() / "in", dir.path() / "old.zip", "* * setup.sh\n").exitCode, 0);
        WriteFile(dir.path() / "disc.iso", PseudoRandomBytes(2 * kBlock + 1, 9));
        ASSERT_EQ(
            Release(dir.path() / "de.zip", {"-r", "2024.1", "-l", "de-DE", "--current"}).exitCode,
            0);
        ASSERT_EQ(Release(dir.path() / "en.zip", {"-r", "2024.1", "-l", "en-US"}).exitCode, 0);
        ASSERT_EQ(Release(dir.path() / "old.zip", {"-r", "2023.0"}).exitCode, 0);
        ASSERT_EQ(Release(dir.path() / "disc.iso", {"-r", "2024.0", "--type", "iso"}).exitCode, 0);
    }

    // Object names put up by Publish, kept so that Unpublish removes exactly those.
    std::vector<std::string> published;

    // Serves the staging folder object for object.
    void Publish() {
        // Each regular file becomes an object named by its path relative to staging, with forward
        // slashes, for example "tarnwick-x64-sql-v2/index".
        for (const auto& entry : fs::recursive_directory_iterator(staging)) {
            if (entry.is_regular_file()) {
                published.push_back(entry.path().lexically_relative(staging).generic_string());
                server.PutObject(published.back(), ReadFileBytes(entry.path()));
            }
        }
    }

    // Removes only the objects Publish recorded, then forgets them, so a later Publish starts a
    // fresh list.
    void Unpublish() {
        for (const std::string& object : published) {
            server.RemoveObject(object);
        }
        published.clear();
    }

    // Path of a file in the product's container folder.
    fs::path Staged(const std::string& name) const { return staging / kProduct / name; }

    // Re-serialises the whole index with dump, so its formatting changes as well as the edited
    // value.
    void EditIndex(const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json index = nlohmann::json::parse(ReadFileBytes(IndexFile()));
        edit(index);
        WriteFileBytes(IndexFile(), index.dump());
    }

    // Changes the member map of release 2023.0 and names the changed map's SHA-256 in the index,
    // as a publisher's mistake would.
    void EditMemberMap(const std::function<void(nlohmann::json&)>& edit) {
        // The member map of the 2023.0 package, in the container folder.
        const fs::path file = Staged("tarnwick-x64-sql-2023.0.zip.map.json");
        nlohmann::json map = nlohmann::json::parse(ReadFileBytes(file));
        edit(map);
        const std::string text = map.dump();
        WriteFileBytes(file, text);
        EditIndex([&text](nlohmann::json& index) {
            index["releases"]["2023.0"]["maphash"] = HashText(text, "SHA256", true);
        });
    }

    // The member map's entry for the content member of "setup.sh".
    static nlohmann::json& SetupMember(nlohmann::json& map) {
        // Finds the member by its name, the SHA-256 of setup.sh's content. If none matches, it
        // records a failure and returns the map itself, so the caller's edit still has an object.
        for (nlohmann::json& member : map["members"]) {
            if (member["name"] == Sha256Of("#!/bin/sh\necho setup\n")) {
                return member;
            }
        }
        ADD_FAILURE() << "no member for setup.sh";
        return map;
    }
};

TEST_F(PublisherVerifyTest, PassesAGoodProduct) {
    // The store holds exactly the staged product.
    Publish();
    const PublisherRun run = RunPublisher({"verify", "--product", kProduct});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Each edition's line gives the release, the language, the type in brackets and the object
    // path.
    EXPECT_NE(run.out.find("2024.1 en-US (arc) tarnwick-x64-sql/tarnwick-x64-sql-2024.1-en-US.zip: "
                           "ok"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("All 4 editions verified."), std::string::npos) << run.out;
    // The index was read as the launcher reads it: anonymously, whole, by its object path.
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    // The first request fetches the index by its object path.
    EXPECT_EQ(requests.front().target, "/tarnwick-x64-sql-v2/index");
    // No request carries an Authorization header.
    for (const RecordedRequest& request : requests) {
        EXPECT_FALSE(request.Header("Authorization")) << request.target;
    }
}

TEST_F(PublisherVerifyTest, NamesEachFault) {
    const std::string oldZip = "tarnwick-x64-sql-2023.0.zip";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string message;
    };
    // Each case spoils the good product in one way and names a fragment of the fault line verify
    // must print.
    const Case cases[] = {
        {"corrupted block",
         [&] {
             // Flips one byte 10 bytes into the second block, so block 1, counting from 0, no
             // longer has its listed MD5.
             std::string bytes = ReadFileBytes(Staged(oldZip));
             bytes[kBlock + 10] = static_cast<char>(bytes[kBlock + 10] ^ 0x55);
             WriteFileBytes(Staged(oldZip), bytes);
         },
         "block 1 has the MD5"},
        {"digest list one entry short",
         [this] {
             // The iso's list has three entries. After erasing the last there are two, while
             // 131073 bytes in 65536-byte blocks round up to 3.
             const fs::path file = Staged("tarnwick-x64-sql-2024.0.iso.blockhash.json");
             auto list = nlohmann::json::parse(ReadFileBytes(file));
             list.erase(list.size() - 1);
             WriteFileBytes(file, list.dump());
         },
         "the digest list has 2 entries, but filesize 131073 in blocks of 65536 makes 3"},
        {"wrong size",
         [this] {
             // The index's filesize drops by one, from 131073 to 131072.
             EditIndex([](nlohmann::json& index) {
                 auto& size = index["releases"]["2024.0"]["filesize"];
                 size = size.get<std::uint64_t>() - 1;
             });
         },
         "the release file has 131073 bytes, but \"filesize\" says 131072"},
        {"wrong whole-file digest",
         [this] {
             // The en-US "hash" is replaced by 64 'a' characters.
             EditIndex([](nlohmann::json& index) {
                 index["releases"]["2024.1"]["languages"]["en-US"]["hash"] = std::string(64, 'a');
             });
         },
         "but \"hash\" says " + std::string(64, 'a')},
        {"missing object", [this] { fs::remove(Staged("tarnwick-x64-sql-2024.1-de-DE.zip")); },
         "the release file tarnwick-x64-sql/tarnwick-x64-sql-2024.1-de-DE.zip cannot be read"},
        {"member not matching its name",
         [this] {
             // A package whose member name is the SHA-256 of one text while it holds another text.
             // Released as 2023.0, it replaces the old package.
             PackageBuilder package;
             const std::string named = Sha256Of("the setup\n");
             package.Add(named, "another setup\n")
                 .ArcInfo(R"([{"hash": ")" + named + R"(", "dst": ["setup.sh"]}])")
                 .ArcConfig(R"({"startCommands": [{"language": "*", "bitness": "*",
                                                   "command": "setup.sh"}]})");
             package.Write(dir.path() / "tampered.zip");
             // In a lambda, a failing ASSERT returns only from the lambda.
             ASSERT_EQ(Release(dir.path() / "tampered.zip", {"-r", "2023.0"}).exitCode, 0);
         },
         "does not match its name: its content has the SHA-256 " + Sha256Of("another setup\n")},
        {"member map with a wrong data offset",
         [this] {
             // Moves setup.sh's data offset one byte past where the package has it.
             EditMemberMap([](nlohmann::json& map) {
                 nlohmann::json& member = SetupMember(map);
                 member["dataoffset"] = member["dataoffset"].get<std::uint64_t>() + 1;
             });
         },
         "the member map tarnwick-x64-sql/" + oldZip + ".map.json does not match the package " +
             "tarnwick-x64-sql/" + oldZip + ": member "},
        {"member map whose member's data starts inside its local header",
         [this] { EditMemberMap([](nlohmann::json& map) { SetupMember(map)["dataoffset"] = 7; }); },
         "the member map tarnwick-x64-sql/" + oldZip + ".map.json is not one: member " +
             "5: its header and data do not lie inside the package's "},
        {"member map with a wrong size",
         [this] { EditMemberMap([](nlohmann::json& map) { SetupMember(map)["size"] = 1; }); },
         "\"size\" is 1, the package has 21"},
        {"member map with a wrong CRC-32",
         [this] { EditMemberMap([](nlohmann::json& map) { SetupMember(map)["crc32"] = 0; }); },
         "\"crc32\" is 0, the package has "},
        {"member map without a member",
         [this] { EditMemberMap([](nlohmann::json& map) { map["members"].erase(0); }); },
         "does not match the package tarnwick-x64-sql/" + oldZip + ": member 0 is "},
        {"member map other than the index names",
         [this] {
             // The de-DE edition names a member-map SHA-256 of 64 'b' characters.
             EditIndex([](nlohmann::json& index) {
                 index["releases"]["2024.1"]["languages"]["de-DE"]["maphash"] =
                     std::string(64, 'b');
             });
         },
         "the member map tarnwick-x64-sql/tarnwick-x64-sql-2024.1-de-DE.zip.map.json has the "
         "SHA-256 "},
        {"member map missing", [this, &oldZip] { fs::remove(Staged(oldZip + ".map.json")); },
         "the member map tarnwick-x64-sql/" + oldZip + ".map.json cannot be read"},
    };
    // Each case runs on its own spoiled copy and is then put back, so no fault carries into the
    // next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir copy;
        // The good staging is copied aside before spoiling.
        fs::copy(staging, copy.path() / "staging", fs::copy_options::recursive);
        c.spoil();
        Publish();
        const PublisherRun run = RunPublisher({"verify", "--product", kProduct});
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_TRUE(ReportsFault(run.out, c.message)) << run.out;
        // Back to the good product for the next case.
        Unpublish();
        // Staging is restored from the copy. Files a case removed come back, and files a case
        // changed are replaced.
        fs::remove_all(staging);
        fs::copy(copy.path() / "staging", staging, fs::copy_options::recursive);
    }
}

}  // namespace
