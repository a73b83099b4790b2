// Whole launches of the built launcher in the terminal edition, answered line by line on standard
// input, against the local store with the sample product "tarnwick-x64-sql" (published by the test
// command) and products these tests publish themselves with setup-publisher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/hash_context.h"
#include "core/text_conversion.h"
#include "net/http_transfer.h"
#include "support/launcher_process.h"
#include "support/local_store.h"
#include "support/publisher_process.h"
#include "support/scripted_server.h"
#include "support/test_environment.h"

namespace fs = std::filesystem;

namespace {
constexpr char kSample[] = "tarnwick-x64-sql";

// Polls up to 500 times at 20 ms, about ten seconds, until the file exists and is non-empty. It
// returns the final check, so a file that appears during the last sleep still counts.
bool WaitForFile(const fs::path& path) {
    // The setup is started detached: only its marker tells that it ran.
    for (int i = 0; i < 500 && !(fs::exists(path) && fs::file_size(path) > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(path) && fs::file_size(path) > 0;
}

// Returns the sorted names of the entries directly in folder, without recursing; a missing folder
// gives an empty list. Sorting lets tests compare against an exact expected vector whatever the
// directory order.
std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Appends a random number below one million, so that runs publishing into the shared store use
// distinct product names.
std::string UniqueName(const std::string& stem) {
    std::random_device random;
    return stem + "-" + std::to_string(random() % 1000000);
}

// A small product of one or more "arc" releases, staged with setup-publisher.
class StagedProduct {
  public:
    // Stages content holding a readme and a setup.sh, then packs it into package.zip with
    // commands.txt passed as -s. Both members are initialized before this body runs, so mDir
    // already exists here.
    explicit StagedProduct(std::string product) : mProduct(std::move(product)) {
        fs::create_directories(mDir.path() / "content");
        WriteFileBytes(mDir.path() / "content" / "readme.txt", "sample " + mProduct + "\n");
        // The script writes "ran" into the file named by SAMPLE_SETUP_MARKER, which is how a test
        // learns that the setup was started.
        WriteFileBytes(mDir.path() / "content" / "setup.sh",
                       "#!/bin/sh\necho ran > \"$SAMPLE_SETUP_MARKER\"\n");
        WriteFileBytes(mDir.path() / "commands.txt", "* * setup.sh\n");
        Run({"pack", (mDir.path() / "content").string(), "-o", Package().string(), "-s",
             (mDir.path() / "commands.txt").string()});
    }

    // Releases package.zip into the staging folder under key, titled "Release <key>", and appends
    // extra after the fixed arguments. Call it before Upload so that staging holds the release.
    void AddRelease(const std::string& key, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {
            "release", Package().string(), "-s", Staging().string(),
            "-p",      mProduct,           "-r", key,
            "-t",      "Release " + key,   "-b", "4KiB"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        Run(arguments);
    }
    // Uploads whatever staging holds at that moment, so any edit to Index() must come before this
    // call.
    void Upload(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"upload", "-s", Staging().string(), "-p", mProduct};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        Run(arguments);
    }
    // Path of the product's index inside staging, "<product>-v2/index". Tests parse and rewrite it
    // before Upload.
    fs::path Index() const { return Staging() / (mProduct + "-v2") / "index"; }
    fs::path Staging() const { return mDir.path() / "staging"; }
    fs::path Package() const { return mDir.path() / "package.zip"; }
    const std::string& product() const { return mProduct; }

  private:
    // ASSERT_EQ in a void helper returns only from Run. A failed publisher step is still reported
    // with its stderr, but the caller keeps going.
    void Run(const std::vector<std::string>& arguments) {
        PublisherRun run = RunPublisher(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    std::string mProduct;
    TempDir mDir;
};

class LaunchE2eTest : public ::testing::Test {
  protected:
    // Skips every test of the fixture when the local store is not configured, naming what is
    // missing.
    void SetUp() override {
        std::string missing;
        if (!LocalStoreFromEnvironment(&missing)) {
            GTEST_SKIP() << LocalStoreSkipMessage(missing);
        }
    }

    // Points SAMPLE_SETUP_MARKER into the sandbox root, so the setup's marker lands where Marker()
    // looks.
    LaunchResult LaunchSample(LauncherSandbox& sandbox, const std::string& answers) {
        return sandbox.Launch(answers, {{"SAMPLE_SETUP_MARKER", Marker(sandbox).string()}});
    }
    static fs::path Marker(const LauncherSandbox& sandbox) { return sandbox.root() / "marker.txt"; }

    // Requires the product line and the downloadSetup timing line, and fails on any "throwing",
    // even one the launch recovered from.
    static void ExpectCleanLog(const LaunchResult& result) {
        EXPECT_NE(result.log.find("): Product via process name tarnwick-x64-sql\r\n"),
                  std::string::npos);
        EXPECT_NE(result.log.find("): downloadSetup: elapsed seconds: "), std::string::npos);
        EXPECT_EQ(result.log.find("throwing"), std::string::npos) << result.log;
    }
};

TEST_F(LaunchE2eTest, CurrentReleaseInTheChosenLanguageIsInstalledAndStarted) {
    LauncherSandbox sandbox(kSample);
    // Version: current; language edition 1 (de-DE); default folder; install; OK. The edition's
    // package starts its own setup without asking the language.
    LaunchResult result = LaunchSample(sandbox, "\n1\n\n\n\n");
    // Stopping here keeps the file checks below from failing with misleading messages after a
    // failed launch.
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err.find("Setup launcher:"), std::string::npos) << result.err;
    // "Language [2]: " is the launcher's own edition prompt; "Sprache/Language [" is the package's
    // question, which must not appear.
    EXPECT_NE(result.out.find("Language [2]: "), std::string::npos) << "English interface";
    EXPECT_EQ(result.out.find("Sprache/Language ["), std::string::npos);

    // The folder is named product, ".", release key. The readme text shows that the de-DE edition
    // was unpacked.
    fs::path folder = sandbox.downloads() / "tarnwick-x64-sql.2024.1";
    EXPECT_NE(ReadFileBytes(folder / "readme.txt").find("Deutsche Ausgabe"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(folder / "docs" / "licence.txt"),
              ReadFileBytes(folder / "licence.txt"));
    // The marker is written asynchronously, so wait for it before reading.
    ASSERT_TRUE(WaitForFile(Marker(sandbox)));
    std::string marker = ReadFileBytes(Marker(sandbox));
    EXPECT_NE(marker.find("release=2024.1"), std::string::npos) << marker;
    EXPECT_NE(marker.find("language=de"), std::string::npos) << marker;
    // The package is deleted; beside the release's folder stays the record of where it put its
    // files, which a later update reads.
    EXPECT_EQ(FilesIn(sandbox.downloads()),
              (std::vector<std::string>{".tarnwick-x64-sql.2024.1.arcinfo.json",
                                        "tarnwick-x64-sql.2024.1"}));
    ExpectCleanLog(result);
    EXPECT_NE(result.log.find("): extract: elapsed seconds: "), std::string::npos);
}

// "2" picks the second listed release. The empty lines answer destination, download only and OK,
// and the final "2" answers the package's own question.
TEST_F(LaunchE2eTest, OlderReleaseChosenByNumber) {
    LauncherSandbox sandbox(kSample);
    // 2023.0 has no editions; its package asks which setup to start: 2 (English).
    LaunchResult result = LaunchSample(sandbox, "2\n\n\n\n2\n");
    ASSERT_EQ(result.exitCode, 0);
    // The leading newline tells the launcher's "Language [" prompt apart from the package's
    // "Sprache/Language [".
    EXPECT_EQ(result.out.find("\nLanguage ["), std::string::npos);
    EXPECT_NE(result.out.find("Sprache/Language [2]: "), std::string::npos);
    ASSERT_TRUE(WaitForFile(Marker(sandbox))) << result.err;
    std::string marker = ReadFileBytes(Marker(sandbox));
    EXPECT_NE(marker.find("release=2023.0"), std::string::npos) << marker;
    EXPECT_NE(marker.find("language=en"), std::string::npos) << marker;
    ExpectCleanLog(result);
}

// Answers: current version, default edition, default folder, "y" for download only, then OK.
TEST_F(LaunchE2eTest, DownloadOnlyUnpacksAnArchiveButStartsNothing) {
    LauncherSandbox sandbox(kSample);
    LaunchResult result = LaunchSample(sandbox, "\n\n\ny\n\n");
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(FilesIn(sandbox.downloads()),
              (std::vector<std::string>{".tarnwick-x64-sql.2024.1.arcinfo.json",
                                        "tarnwick-x64-sql.2024.1"}));
    EXPECT_NE(ReadFileBytes(sandbox.downloads() / "tarnwick-x64-sql.2024.1" / "readme.txt")
                  .find("English edition"),
              std::string::npos);
    EXPECT_EQ(result.out.find("Sprache/Language"), std::string::npos) << "no language question";
    // Gives a setup that was started by mistake time to write its marker before its absence is
    // asserted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(Marker(sandbox)));
    ExpectCleanLog(result);
}

// "3" picks the third release, an image. The remaining answers are destination, "y" and OK, and
// only the .iso is kept, with no arcinfo record.
TEST_F(LaunchE2eTest, DownloadOnlyKeepsAnImageAndMountsNothing) {
    LauncherSandbox sandbox(kSample);
    LaunchResult result = LaunchSample(sandbox, "3\n\ny\n\n");
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(FilesIn(sandbox.downloads()),
              (std::vector<std::string>{"tarnwick-x64-sql-2024.0.iso"}));
    ExpectCleanLog(result);
}

// Each case ends standard input at the named question, except the last, which answers "n" at OK.
// Every case must exit with 0, an empty err, an AbortException in the log and nothing downloaded.
TEST_F(LaunchE2eTest, CancellingAnyQuestionEndsSilently) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "version"},        {"\n", "language"},    {"\n\n", "destination"},
        {"\n\n\n", "download"}, {"\n\n\n\nn\n", "OK"},
    };
    for (const auto& [answers, question] : cases) {
        SCOPED_TRACE(question);
        // A fresh sandbox per case keeps one case's downloads and marker out of the next.
        LauncherSandbox sandbox(kSample);
        LaunchResult result = LaunchSample(sandbox, answers);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        std::size_t abort = result.log.find("): throwing AbortException\r\n");
        ASSERT_NE(abort, std::string::npos) << result.log;
        // The search starts at the abort, so the timing line must come after the exception.
        EXPECT_NE(result.log.find("): downloadSetup: elapsed seconds: ", abort), std::string::npos);
        EXPECT_TRUE(FilesIn(sandbox.downloads()).empty());
    }
}

// The release is marked current with "--required-setup" "6". The launcher refuses it with the
// message on err, still exits 0 and writes nothing.
TEST_F(LaunchE2eTest, ReleaseForANewerLauncherIsRefused) {
    StagedProduct product(UniqueName("e2e-newer"));
    product.AddRelease("1.0", {"--current", "--required-setup", "6"});
    product.Upload();
    LauncherSandbox sandbox(product.product());
    LaunchResult result = sandbox.Launch("\n\n\n\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err,
              "Setup launcher: " + product.product() + " requires a newer downloader\n");
    EXPECT_TRUE(FilesIn(sandbox.downloads()).empty());
}

// Nothing is published under this random name, and empty input suffices because the launch ends
// before any question.
TEST_F(LaunchE2eTest, ProductWithoutIndexIsNotAvailable) {
    std::string product = UniqueName("e2e-missing");
    LauncherSandbox sandbox(product);
    LaunchResult result = sandbox.Launch("");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "Setup launcher: " + product + " is not available for download\n");
    EXPECT_NE(result.log.find("throwing DownloadException(" + product +
                              " is not available for download)"),
              std::string::npos);
}

// Stages 1.0 and the current 2.0 and sets forbid_release_selection to false in the staged index.
// The expected output lists only "1) Release 2.0", with no version prompt.
TEST_F(LaunchE2eTest, ForbiddenSelectionOffersOnlyTheCurrentRelease) {
    StagedProduct product(UniqueName("e2e-forbid"));
    product.AddRelease("1.0");
    product.AddRelease("2.0", {"--current"});
    // The index is edited in staging between AddRelease and Upload, so the store receives the
    // edited JSON.
    nlohmann::json index = nlohmann::json::parse(ReadFileBytes(product.Index()));
    index["forbid_release_selection"] = false;
    WriteFileBytes(product.Index(), index.dump());
    product.Upload();
    LauncherSandbox sandbox(product.product());
    // No version question: destination, download only, OK.
    LaunchResult result = sandbox.Launch("\ny\n\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("1) Release 2.0\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Release 1.0"), std::string::npos);
    EXPECT_EQ(result.out.find("Version ["), std::string::npos);
    EXPECT_EQ(FilesIn(sandbox.downloads()),
              (std::vector<std::string>{"." + product.product() + ".2.0.arcinfo.json",
                                        product.product() + ".2.0"}));
}

// The same staged product served by the scripted server, which records every request.
void ServeStaging(ScriptedServer& server, const fs::path& staging) {
    // Serves each regular file at its path relative to staging with forward slashes, for example
    // "<product>-v2/index". Requests later show these paths with a leading "/".
    for (const auto& entry : fs::recursive_directory_iterator(staging)) {
        if (entry.is_regular_file()) {
            server.PutObject(fs::relative(entry.path(), staging).generic_string(),
                             ReadFileBytes(entry.path()));
        }
    }
}

// Keeps the order in which the server recorded the requests, so the comparisons also check the
// order.
std::vector<std::string> Paths(const ScriptedServer& server) {
    std::vector<std::string> paths;
    for (const auto& request : server.Requests()) paths.push_back(request.path);
    return paths;
}

// The release 1.0 entry of the staged index gives the package to copy and the expected request
// paths.
TEST_F(LaunchE2eTest, CompletedDownloadsAreNotFetchedAgain) {
    StagedProduct product(UniqueName("e2e-again"));
    product.AddRelease("1.0", {"--current"});
    nlohmann::json index = nlohmann::json::parse(ReadFileBytes(product.Index()));
    const auto& release = index["releases"]["1.0"];
    const std::string container = release["containername"];
    const std::string filename = release["filename"];
    const std::string blockhash = release["blockhash"];

    // The scripted server's authority is trusted for this scope (the launcher inherits it).
    ScriptedServer server;
    // Declared after server, so it is destroyed first, in reverse order.
    TrustTestAuthority trust;
    ServeStaging(server, product.Staging());
    LauncherSandbox sandbox(product.product());
    // The endpoint variable sends the launcher to the scripted server instead of the store.
    LauncherSandbox::Environment env = {
        {"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", server.Endpoint()},
        {"SAMPLE_SETUP_MARKER", (sandbox.root() / "marker.txt").string()}};

    // A package already complete in the destination: only the index and the digest list are
    // fetched, then it is installed as usual.
    fs::create_directories(sandbox.downloads());
    // The staged package placed in downloads is found complete. The launch must then request only
    // the index and "/<container>/<blockhash>", in that order.
    fs::copy_file(product.Staging() / container / filename, sandbox.downloads() / filename);
    LaunchResult result = sandbox.Launch("\n\n\n", env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Paths(server), (std::vector<std::string>{"/" + product.product() + "-v2/index",
                                                       "/" + container + "/" + blockhash}));
    EXPECT_TRUE(WaitForFile(sandbox.root() / "marker.txt")) << result.err;
    // After installing, the copied package is gone from downloads, just as after a fresh download.
    EXPECT_FALSE(fs::exists(sandbox.downloads() / filename));
}

// Releases a 300000-byte image of 'i' with type iso as current release 1.0, next to the zip that
// StagedProduct packed.
TEST_F(LaunchE2eTest, SecondLaunchOfACompletedImageFetchesOnlyTheIndex) {
    std::string name = UniqueName("e2e-image");
    TempDir dir;
    fs::create_directories(dir.path() / "disc");
    WriteFileBytes(dir.path() / "image.iso", std::string(300000, 'i'));
    StagedProduct product(name);
    {
        PublisherRun run = RunPublisher({"release", (dir.path() / "image.iso").string(), "-s",
                                         product.Staging().string(), "-p", name, "-r", "1.0",
                                         "--type", "iso", "--current"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    // The scripted server's authority is trusted for this scope (the launcher inherits it).
    ScriptedServer server;
    TrustTestAuthority trust;
    ServeStaging(server, product.Staging());
    LauncherSandbox sandbox(name);
    LauncherSandbox::Environment env = {{"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", server.Endpoint()}};
    // The first launch downloads the image, which takes more than one request. ClearRequests then
    // resets the record, so only the second launch's requests are compared.
    ASSERT_EQ(sandbox.Launch("\ny\n\n", env).exitCode, 0);
    EXPECT_GT(server.RequestCount(), 1u);
    server.ClearRequests();
    LaunchResult again = sandbox.Launch("\ny\n\n", env);
    EXPECT_EQ(again.err, "");
    // The second launch fetches only the index and leaves the stored image byte for byte as
    // downloaded.
    EXPECT_EQ(Paths(server), (std::vector<std::string>{"/" + name + "-v2/index"}));
    EXPECT_EQ(ReadFileBytes(sandbox.downloads() / (name + "-1.0.iso")), std::string(300000, 'i'));
}
}  // namespace
