// Whole launches against a hostile scripted server (and hostile packages): every one ends with
// its message in bounded time and memory, nothing written outside the destination and nothing
// unverified started. The launcher's blob and table endpoints both point at scripted servers, so
// these launches need no local store.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "support/launcher_process.h"
#include "support/package_builder.h"
#include "support/publisher_process.h"
#include "support/scripted_server.h"
#include "support/test_digests.h"
#include "support/test_environment.h"

namespace fs = std::filesystem;

namespace {

// The log record expected whenever an index body passes its bound; 16777216 bytes is 16 MiB, so
// the first case below, 17 << 20 = 17825792 bytes, is over it by 1 MiB.
constexpr char kIndexBound[] = "failed: the body is longer than 16777216 bytes";

// The message box line and what follows it; empty when the launch showed none (standard error
// also carries the progress display).
std::string Message(const LaunchResult& result) {
    // Everything from the first "Setup launcher: " to the end of standard error. Tests compare it
    // with one whole line ending in "\n", so they also require that nothing is printed after the
    // message.
    const std::size_t at = result.err.find("Setup launcher: ");
    return at == std::string::npos ? std::string() : result.err.substr(at);
}

// Adds a number below one million, so each fixture stages and serves its product under its own
// name and its own "<product>-v2/index" path.
std::string UniqueName(const std::string& stem) {
    std::random_device random;
    return stem + "-" + std::to_string(random() % 1000000);
}

// One product with one current release, staged with setup-publisher and served by the scripted
// server; the usage events go to a second scripted server that answers every insert with 201.
class HostileLaunchTest : public ::testing::Test {
  public:
    // Members are built in declaration order, so mProduct gets its name before mSandbox, declared
    // last, is built from it. The release server keeps connections alive, which the
    // junk-after-body test needs. The table server answers every request with 201 unless a test
    // sets its own hook.
    HostileLaunchTest()
        : mProduct(UniqueName("hostile")), mServer(ScriptedServer::Options{.keepAlive = true}) {
        mTable.SetHook([](const RecordedRequest&, Reply& reply) { reply = Reply::Status(201); });
    }

    // An "arc" release of a small package (three blocks of 4 KiB), or the given package.
    void StageArc(const fs::path& package = fs::path()) {
        // With no package given, builds one holding 10000 noise bytes as "content.bin". Tests
        // later compare the unpacked file with NoiseBytes(10000), so both calls must give the same
        // bytes.
        fs::path file = package;
        if (file.empty()) {
            file = mDir.path() / "package.zip";
            PackageBuilder builder;
            const std::string content = NoiseBytes(10000);
            builder.ArcInfo("[{\"hash\": \"" + builder.AddContent(content) +
                            "\", \"dst\": [\"content.bin\"]}]");
            builder.Write(file);
        }
        // Staged in 4 KiB blocks; Stage adds the product, release "1.0", its title and --current,
        // then serves the result.
        Stage({"release", file.string(), "-b", "4KiB"});
    }
    // The image is 300000 bytes, the size named in the image test's log record.
    void StageImage() {
        WriteFileBytes(mDir.path() / "image.iso", std::string(300000, 'i'));
        Stage({"release", (mDir.path() / "image.iso").string(), "--type", "iso"});
    }

    // Reads the index from the staging folder, not from the server. SetIndex writes it back and
    // serves the whole folder again, so later calls to Index see the edit.
    nlohmann::json Index() const { return nlohmann::json::parse(ReadFileBytes(IndexFile())); }
    void SetIndex(const nlohmann::json& index) {
        WriteFileBytes(IndexFile(), index.dump());
        Serve();
    }
    // Release "1.0" is the one every Stage call publishes; the result is a reference, so edits
    // change the given index.
    nlohmann::json& Release(nlohmann::json& index) { return index["releases"]["1.0"]; }
    // Server path of a release object, built from the release's field named by member: for example
    // "filename" gives the package and "blockhash" gives the digest list.
    std::string ObjectPath(const std::string& member) {
        const nlohmann::json index = Index();
        const auto& release = index["releases"]["1.0"];
        return "/" + release["containername"].get<std::string>() + "/" +
               release[member].get<std::string>();
    }

    // Destination as offered, download only, OK: nothing is started.
    LaunchResult Launch(const std::string& answers = "\ny\n\n") {
        // Both endpoints point at this fixture's scripted servers. The default answers keep the
        // offered destination and only download, so nothing is started.
        return mSandbox.Launch(answers, {{"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", mServer.Endpoint()},
                                         {"SETUP_LAUNCHER_TABLE_ENDPOINT", mTable.Endpoint()}});
    }
    fs::path Downloads() const { return mSandbox.downloads(); }
    fs::path ExtractionFolder() const { return Downloads() / (mProduct + ".1.0"); }
    const std::string& Product() const { return mProduct; }

    // These members are public so ExpectUnpackFailure, a free function, can reach mDir and the
    // helpers.
    std::string mProduct;
    TrustTestAuthority mTrust;
    ScriptedServer mServer;
    ScriptedServer mTable;
    TempDir mDir;
    LauncherSandbox mSandbox{mProduct};

  private:
    fs::path Staging() const { return mDir.path() / "staging"; }
    // Mirrors the layout the publisher writes: "<staging>/<product>-v2/index", which is also the
    // index's path on the server.
    fs::path IndexFile() const { return Staging() / (mProduct + "-v2") / "index"; }
    void Stage(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"-s", Staging().string(), "-p", mProduct, "-r", "1.0",
                                           "-t", "Release 1.0", "--current"});
        PublisherRun run = RunPublisher(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        Serve();
    }
    // Puts each regular file under staging on the server, keyed by its path relative to staging
    // with '/' separators. Objects that are already there are put again; none is removed.
    void Serve() {
        for (const auto& entry : fs::recursive_directory_iterator(Staging()))
            if (entry.is_regular_file())
                mServer.PutObject(fs::relative(entry.path(), Staging()).generic_string(),
                                  ReadFileBytes(entry.path()));
    }
};

// A reply with endless set, piece as its body and the given content encoding, for bodies that have
// no end.
Reply Endless(ContentEncoding encoding, std::string piece = std::string()) {
    Reply reply = Reply::Status(200, std::move(piece));
    reply.endless = true;
    reply.encoding = encoding;
    return reply;
}

// Three index bodies break the bound in different ways. Each launch still exits with 0, shows the
// product as not available and logs the 16 MiB bound.
TEST_F(HostileLaunchTest, IndexBodiesWithoutBoundEndAsUnavailable) {
    StageArc();
    const std::string index = "/" + Product() + "-v2/index";
    const std::vector<std::pair<const char*, Reply>> cases = {
        {"17 MiB that are not JSON", Reply::Status(200, std::string(17 << 20, '{'))},
        {"a body that never ends", Endless(ContentEncoding::None, "not json ")},
        {"gzip of zeros without end", Endless(ContentEncoding::Gzip)},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        // The init-capture copies this case's reply into the hook, which replaces the previous
        // case's hook.
        mServer.SetHook([&, answer = answer](const RecordedRequest& request, Reply& reply) {
            if (request.path == index) reply = answer;
        });
        const LaunchResult result = Launch();
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(Message(result),
                  "Setup launcher: " + Product() + " is not available for download\n");
        EXPECT_NE(result.log.find(kIndexBound), std::string::npos) << result.log;
    }
}

TEST_F(HostileLaunchTest, BlockBodiesPastTheirRangeFailTheDownload) {
    StageArc();
    const std::string digests = ObjectPath("blockhash");
    const std::string package = ObjectPath("filename");
    // spoil changes the stored reply of the request whose path is path; message is the box text
    // the launch must then show.
    struct Case {
        const char* name;
        std::string path;
        std::function<void(Reply&)> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"digest list without end", digests,
         [](Reply& reply) { reply = Endless(ContentEncoding::None, "[\"0\", "); },
         "Cannot download blockhash file"},
        {"206 block past its range", package, [](Reply& reply) { reply.body += "tail"; },
         "Error during downloading archive"},
        {"gzip block of zeros without end", package,
         [](Reply& reply) { reply = Endless(ContentEncoding::Gzip); },
         "Error during downloading archive"},
    };
    // The hook keeps c by reference, which holds because cases outlives each launch. After every
    // case no extraction folder may exist, so nothing unverified was unpacked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mServer.SetHook([&c](const RecordedRequest& request, Reply& reply) {
            if (request.path == c.path) c.spoil(reply);
        });
        const LaunchResult result = Launch();
        EXPECT_EQ(Message(result), "Setup launcher: " + c.message + "\n");
        EXPECT_NE(result.log.find("failed: the body is longer than"), std::string::npos);
        EXPECT_FALSE(fs::exists(ExtractionFolder()));
    }
}

TEST_F(HostileLaunchTest, ImageChunkPastItsRangeFailsTheDownload) {
    StageImage();
    const std::string image = ObjectPath("filename");
    // Only ranged answers (206) get the extra bytes; other replies for the image path pass
    // unchanged.
    mServer.SetHook([&](const RecordedRequest& request, Reply& reply) {
        if (request.path == image && reply.status == 206) reply.body += "tail";
    });
    const LaunchResult result = Launch();
    EXPECT_EQ(Message(result), "Setup launcher: Error during downloading archive\n");
    EXPECT_NE(result.log.find("failed: the body is longer than 300000 bytes"), std::string::npos);
}

// An index claims a huge file in huge blocks, with a digest list that fits them, while the store
// holds the small real file: the launch ends before it asks for a single block (blocks this program
// cannot hold with the download's message, a file the disk has no room for with the disk's), and
// its memory never comes near a block's claimed size.
TEST_F(HostileLaunchTest, HugeClaimedGeometryEndsBeforeAnyBlockInBoundedMemory) {
    // The disk's free space decides whether a "does not fit" case can be shown here at all.
    constexpr std::uint64_t GiB = 1ull << 30;
    std::error_code error;
    const std::uint64_t available = fs::space(mSandbox.root(), error).available;
    ASSERT_FALSE(error);
    const std::string noRoom = "does not fit the disk";
    const std::string tooLarge = "bytes are more than this program can hold";
    struct Case {
        const char* name;
        bool image;
        std::uint64_t filesize;
        std::uint64_t blocksize;
        std::string record;
    };
    // The digest list holds filesize / blocksize entries: 1024 GiB / 1 GiB gives 1024 digests, and
    // 2^62 / 2^61 gives 2. Each list fits its claim, so only the claimed geometry can end the
    // launch.
    const Case cases[] = {
        {"arc: 1 TiB in 1 GiB blocks", false, 1024 * GiB, GiB, noRoom},
        {"arc: 2^62 bytes in 2^61-byte blocks", false, 1ull << 62, 1ull << 61, tooLarge},
        {"iso: 1 TiB in 1 GiB blocks", true, 1024 * GiB, GiB, noRoom},
        {"iso: 2^62 bytes in 2^61-byte blocks", true, 1ull << 62, 1ull << 61, tooLarge},
    };
    StageArc();
    const nlohmann::json staged = Index();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A disk with room for the claim cannot show the refusal.
        if (c.record == noRoom && available >= c.filesize) continue;
        nlohmann::json index = staged;
        nlohmann::json& release = Release(index);
        // An image with a digest list that fits its blocks is downloaded in verified blocks.
        if (c.image) release["filetype"] = "iso";
        const std::string container = release["containername"];
        release["filesize"] = c.filesize;
        release["blocksize"] = c.blocksize;
        release["blockhash"] = "claimed.blocks";
        SetIndex(index);
        // Digests of 32 '0' characters each; no block is ever fetched, so they never have to match
        // anything.
        mServer.PutObject(container + "/claimed.blocks",
                          DigestListJson(std::vector<std::string>(c.filesize / c.blocksize,
                                                                  std::string(32, '0'))));
        const std::string file = "/" + container + "/" + release["filename"].get<std::string>();
        // Requests are counted from here on, so earlier cases and staging do not count toward
        // blockRequests.
        mServer.ClearRequests();

        const LaunchResult result = Launch();

        EXPECT_EQ(Message(result), c.record == noRoom
                                       ? "Setup launcher: Error during file write!\n"
                                       : "Setup launcher: Error during downloading archive\n");
        EXPECT_NE(result.log.find(c.record), std::string::npos) << result.log;
        // 256 MiB in KiB: a quarter of one claimed 1 GiB block.
        EXPECT_LT(result.peakMemoryKiB, 256u * 1024);
        std::size_t blockRequests = 0;
        for (const RecordedRequest& request : mServer.Requests())
            blockRequests += request.path == file ? 1 : 0;
        EXPECT_EQ(blockRequests, 0u);
        // Each case starts from an empty destination.
        fs::remove_all(Downloads());
    }
}

// The usage server answers 201 with a body that never ends. The launch must still finish with no
// message and the unpacked content, and send each of the two events only once.
TEST_F(HostileLaunchTest, UsageInsertWhoseAnswerNeverEndsHoldsNothingUp) {
    StageArc();
    mTable.SetHook([](const RecordedRequest&, Reply& reply) {
        reply = Endless(ContentEncoding::None, "{\"odata.metadata\": 1}");
        reply.status = 201;
    });
    const LaunchResult result = Launch();
    EXPECT_EQ(Message(result), "");
    EXPECT_EQ(ReadFileBytes(ExtractionFolder() / "content.bin"), NoiseBytes(10000));
    EXPECT_EQ(mTable.RequestCount(), 2u) << "begin and success, each sent once";
}

// With keep-alive, bytes after the index body look like a second response on the same connection;
// the following requests must not take them as their own answer.
TEST_F(HostileLaunchTest, JunkAfterABodyDoesNotPoisonTheNextRequest) {
    StageArc();
    const std::string index = "/" + Product() + "-v2/index";
    mServer.SetHook([&](const RecordedRequest& request, Reply& reply) {
        if (request.path == index)
            reply.junkAfterBody = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\njunk";
    });
    const LaunchResult result = Launch();
    EXPECT_EQ(Message(result), "");
    EXPECT_EQ(ReadFileBytes(ExtractionFolder() / "content.bin"), NoiseBytes(10000));
}

// The mirror holds copies under the same paths. The package is redirected with 307 and the digest
// list with 302, and the mirror must see exactly one ranged request per 4 KiB block.
TEST_F(HostileLaunchTest, RedirectedDownloadsArriveWithTheirRanges) {
    StageArc();
    ScriptedServer mirror;
    const std::string package = ObjectPath("filename");
    const std::string digests = ObjectPath("blockhash");
    for (const std::string& path : {package, digests})
        mirror.PutObject(path.substr(1), ReadFileBytes(mDir.path() / "staging" / path.substr(1)));
    mServer.SetHook([&](const RecordedRequest& request, Reply& reply) {
        if (request.path == package || request.path == digests) {
            reply = Reply::Status(request.path == package ? 307 : 302);
            reply.headers.emplace_back("Location", mirror.Endpoint() + request.path);
        }
    });
    const LaunchResult result = Launch();
    EXPECT_EQ(Message(result), "");
    EXPECT_EQ(ReadFileBytes(ExtractionFolder() / "content.bin"), NoiseBytes(10000));
    int ranges = 0;
    for (const auto& request : mirror.Requests()) ranges += request.Header("Range") ? 1 : 0;
    EXPECT_EQ(ranges, 3) << "three blocks";
}

// An override of another scheme ends the launch before its first request, and never falls back
// to the built-in store.
TEST_F(HostileLaunchTest, PlainHttpEndpointOverrideEndsTheLaunchBeforeAnyRequest) {
    // A server that speaks plain HTTP. Each loop run overrides one of the two variables with its
    // endpoint while the other stays on its HTTPS server.
    StageArc();
    ScriptedServer plain(ScriptedServer::Options{.secure = false});
    for (const std::string variable :
         {"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", "SETUP_LAUNCHER_TABLE_ENDPOINT"}) {
        SCOPED_TRACE(variable);
        LauncherSandbox::Environment environment = {
            {"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", mServer.Endpoint()},
            {"SETUP_LAUNCHER_TABLE_ENDPOINT", mTable.Endpoint()}};
        environment[variable] = plain.Endpoint();
        const LaunchResult result = mSandbox.Launch("\ny\n\n", environment);
        const std::string message = variable + " \"" + plain.Endpoint() +
                                    "\" is no https://host[:port]; the stores are reached "
                                    "over HTTPS only";
        // Exit code 0 with the refusal as the message; nothing is written to standard output, so
        // the check comes before any dialog.
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(Message(result), "Setup launcher: " + message + "\n");
        EXPECT_NE(result.log.find("throwing DownloadException(" + message + ")"), std::string::npos)
            << result.log;
        EXPECT_EQ(result.out, "") << "no dialog before the refusal";
    }
    // None of the three servers received a request, so the launch did not fall back to another
    // store either.
    EXPECT_EQ(plain.RequestCount(), 0u);
    EXPECT_EQ(mServer.RequestCount(), 0u);
    EXPECT_EQ(mTable.RequestCount(), 0u);
}

TEST_F(HostileLaunchTest, RedirectToPlainHttpIsRefused) {
    StageArc();
    ScriptedServer plain(ScriptedServer::Options{.secure = false});
    const std::string package = ObjectPath("filename");
    // Only the package request is redirected; the index and digest list are served as usual.
    mServer.SetHook([&](const RecordedRequest& request, Reply& reply) {
        if (request.path == package) {
            reply = Reply::Status(302);
            reply.headers.emplace_back("Location", plain.Endpoint() + request.path);
        }
    });
    const LaunchResult result = Launch();
    EXPECT_EQ(Message(result), "Setup launcher: Error during downloading archive\n");
    EXPECT_NE(result.log.find("redirect to a location that is not HTTPS: " + plain.Endpoint()),
              std::string::npos)
        << result.log;
    EXPECT_EQ(plain.RequestCount(), 0u);
}

// Publishes a package whose arcinfo.json is the given text (with $HASH standing for its one
// content member) and expects the unpack to fail for the reason, leaving the package and nothing
// in the extraction folder.
void ExpectUnpackFailure(HostileLaunchTest& test, const std::string& arcInfo,
                         const std::string& reason);

// 40000 copies of "a/" plus "f" give the 80001 characters named in the reason.
TEST_F(HostileLaunchTest, DestinationDeeperThanAnyPathFailsBeforeAnythingIsWritten) {
    std::string deep;
    for (int i = 0; i < 40000; ++i) deep += "a/";
    ExpectUnpackFailure(
        *this, "[{\"hash\": \"$HASH\", \"dst\": [\"ok.txt\", \"" + deep + "f\"]}]",
        "the destination of entry 1 (80001 characters) is longer than a path may be");
}

TEST_F(HostileLaunchTest, DescriptorTooLargeToReadFailsTheUnpack) {
    // 100 << 20 spaces after a valid JSON array make the descriptor about 100 MiB, over its 16 MiB
    // bound.
    ExpectUnpackFailure(*this,
                        "[{\"hash\": \"$HASH\", \"dst\": [\"f\"]}]" + std::string(100 << 20, ' '),
                        "its descriptor arcinfo.json is larger than 16 MiB");
}

// arcInfo must contain "$HASH": find returns npos otherwise, and replace then throws
// std::out_of_range. Five characters are replaced, the length of "$HASH".
void ExpectUnpackFailure(HostileLaunchTest& test, const std::string& arcInfo,
                         const std::string& reason) {
    const fs::path file = test.mDir.path() / "hostile.zip";
    PackageBuilder builder;
    const std::string hash = builder.AddContent("content");
    std::string text = arcInfo;
    text.replace(text.find("$HASH"), 5, hash);
    builder.ArcInfo(text);
    builder.Write(file);
    test.StageArc(file);
    const std::string filename = test.Index()["releases"]["1.0"]["filename"];
    const LaunchResult result = test.Launch();
    EXPECT_EQ(Message(result), "Setup launcher: The package " + filename +
                                   " could not be unpacked: " + reason + "\n");
    // A failed unpack leaves the downloaded package in place and the extraction folder absent or
    // empty.
    EXPECT_TRUE(fs::exists(test.Downloads() / filename)) << "the package stays";
    EXPECT_TRUE(!fs::exists(test.ExtractionFolder()) || fs::is_empty(test.ExtractionFolder()));
}

// Someone who can write into the destination plants a link where the launcher puts its own file or
// folder, pointing outside: the launch ends with the link named, and what lies behind it keeps
// every byte and gains none.
TEST_F(HostileLaunchTest, PlantedLinksEndTheLaunchAndReachNothingOutside) {
    // Each case rebuilds the outside tree and an empty destination, then plants a single link
    // where the launcher would put its release file or extraction folder.
    StageArc();
    const std::string filename = Index()["releases"]["1.0"]["filename"];
    const fs::path outside = mDir.path() / "outside";
    struct Case {
        const char* name;
        fs::path link;
        fs::path target;
    };
    const Case cases[] = {
        {"release file", Downloads() / filename, outside / "document.txt"},
        {"extraction folder", ExtractionFolder(), outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(outside);
        fs::remove_all(Downloads());
        fs::create_directories(outside / "work");
        WriteFileBytes(outside / "document.txt", "the user's document");
        WriteFileBytes(outside / "work" / "notes.txt", "notes");
        fs::create_directories(Downloads());
        fs::create_symlink(c.target, c.link);

        const LaunchResult result = Launch();

        EXPECT_EQ(Message(result), "Setup launcher: \"" + c.link.string() +
                                       "\" is a link: the launcher follows no link below the "
                                       "destination\n");
        EXPECT_EQ(ReadFileBytes(outside / "document.txt"), "the user's document");
        EXPECT_EQ(ReadFileBytes(outside / "work" / "notes.txt"), "notes");
        // The recursive walk counts "document.txt", the "work" folder and "work/notes.txt": three
        // entries, so nothing was created behind the link.
        std::size_t entries = 0;
        for (const auto& entry : fs::recursive_directory_iterator(outside)) {
            (void)entry;
            ++entries;
        }
        EXPECT_EQ(entries, 3u) << "nothing was added behind the link";
        EXPECT_TRUE(fs::is_symlink(c.link));
    }
}

TEST_F(HostileLaunchTest, ControlCharactersFromTheNetworkReachTheTerminalEscaped) {
    StageArc();
    // Control sequences are placed in the release title, in a language key and in the file name of
    // that language's edition. The edition is copied before "languages" is set, so it carries no
    // nested languages.
    nlohmann::json index = Index();
    nlohmann::json& release = Release(index);
    release["release"] = "Release \x1b]0;owned\x07 1.0";
    nlohmann::json edition = release;
    edition["filename"] = "bad/\x1b[2Jname.zip";
    release["languages"]["de\x1b[31m-DE"] = edition;
    SetIndex(index);
    // Language 1, then the usual answers: the edition's file name is refused.
    const LaunchResult result = Launch("1\n\ny\n\n");
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\x07'), std::string::npos);
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    // Escapes are written as "\x1B" and "\x07" text, so menu lines keep what they show while the
    // terminal receives no control byte.
    EXPECT_NE(result.out.find("1) Release \\x1B]0;owned\\x07 1.0\n"), std::string::npos);
    EXPECT_NE(result.out.find("1) de\\x1B[31m-DE\n"), std::string::npos);
    EXPECT_EQ(Message(result), "Setup launcher: " + Product() +
                                   ": refusing the file name \"bad/\\x1B[2Jname.zip\" from the "
                                   "release index: it is no plain file name\n");
    EXPECT_NE(result.log.find("\"bad/\x1b[2Jname.zip\""), std::string::npos)
        << "the log keeps the text as it came";
}

}  // namespace
