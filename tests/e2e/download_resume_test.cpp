// A launcher killed in the middle of a download leaves its verified blocks behind; the next launch
// checks them, fetches only from the interrupted block on, and finishes with a verified package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hash_context.h"
#include "install/member_map.h"
#include "support/launcher_process.h"
#include "support/package_builder.h"
#include "support/scripted_server.h"
#include "support/test_digests.h"
#include "support/test_environment.h"
#include "tools/publisher/release/member_map.h"
#include "tools/publisher/release/patch_maker.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {
constexpr char kProduct[] = "resumer";
constexpr char kPackagePath[] = "/resumer-files/resumer-1.0.zip";
constexpr std::uint64_t kBlock = 65536;
// Keep the destination, download only, OK.
constexpr char kAnswers[] = "\ny\n\n";

std::string DigestList(const std::string& data) {
    std::string json = "[";
    for (std::size_t at = 0; at < data.size(); at += kBlock) {
        json += (at == 0 ? "\"" : ",\"") + Md5Hex(std::string_view(data).substr(at, kBlock)) + "\"";
    }
    return json + "]";
}

std::uint64_t FileSize(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Publishes release `version` of the product as its only release: the package, its digest list,
// its member map when given, and the index naming them.
void PublishRelease(ScriptedServer& server, const std::string& version, const std::string& package,
                    const std::string& mapText = std::string()) {
    const std::string file = "resumer-" + version + ".zip";
    const std::string blocks = "resumer-" + version + ".blocks";
    server.PutObject("resumer-files/" + file, package);
    server.PutObject("resumer-files/" + blocks, DigestList(package));
    std::string map;
    if (!mapText.empty()) {
        server.PutObject("resumer-files/" + file + ".map.json", mapText);
        map = R"(,"mapname":")" + file + R"(.map.json","maphash":")" + Sha256Of(mapText) + "\"";
    }
    server.PutObject("resumer-v2/index",
                     R"({"current_release":")" + version + R"(","releases":{")" + version +
                         R"(":{)"
                         R"("release":"Resumer )" +
                         version +
                         R"(","containername":"resumer-files",)"
                         R"("required_setup":5,"filetype":"arc",)"
                         R"("filename":")" +
                         file + R"(","hash":")" + Sha256Of(package) + R"(","filesize":)" +
                         std::to_string(package.size()) + R"(,"blockhash":")" + blocks +
                         R"(","blocksize":)" + std::to_string(kBlock) + map + "}}}");
}

// Usage events are accepted; the first request whose range covers byte `at` delivers the bytes
// before it and then stalls until the launcher is killed (reached says it came).
void StallAt(ScriptedServer& server, std::uint64_t at, std::atomic<bool>& reached) {
    server.SetHook([&reached, at](const RecordedRequest& request, Reply& reply) {
        unsigned long long first = 0;
        unsigned long long last = 0;
        if (request.method == "POST") {
            reply = Reply::Status(204);
        } else if (std::sscanf(request.Header("Range").value_or("").c_str(), "bytes=%llu-%llu",
                               &first, &last) == 2 &&
                   first <= at && at <= last && !reached) {
            reply.cutAfter = at - first;
            reply.stallAtCut = std::chrono::seconds(30);
            reached = true;
        }
    });
}

// The sandbox's launcher started with its environment, answers from a file and its output into
// files of the given folder; the test may kill it or wait for its end.
class LauncherRun {
  public:
    LauncherRun(const LauncherSandbox& sandbox, const std::map<std::string, std::string>& overrides,
                const fs::path& io)
        : mIo(io) {
        std::map<std::string, std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text = *entry;
            std::size_t equals = text.find('=');
            if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const char* name : {"XDG_DOWNLOAD_DIR", "LC_ALL", "LC_MESSAGES"}) env.erase(name);
        env["HOME"] = sandbox.home().string();
        env["TMPDIR"] = (sandbox.root() / "tmp").string();
        env["LANG"] = "C.UTF-8";
        for (const auto& [name, value] : overrides) env[name] = value;
        std::vector<std::string> texts;
        for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& text : texts) envp.push_back(text.data());
        envp.push_back(nullptr);

        fs::create_directories(io);
        WriteFileBytes(io / "in", kAnswers);
        std::string program = sandbox.launcher().string();
        std::vector<char*> argv{program.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, sandbox.root().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~LauncherRun() {
        if (mPid > 0) Kill();
    }
    LauncherRun(const LauncherRun&) = delete;
    LauncherRun& operator=(const LauncherRun&) = delete;

    bool Started() const { return mPid > 0; }

    // SIGKILL, then waits for the end; true when the signal ended the process.
    bool Kill() {
        ::kill(mPid, SIGKILL);
        int status = 0;
        pid_t ended = ::waitpid(mPid, &status, 0);
        mPid = -1;
        return ended > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Waits for the end; the exit code, -1 when the process did not exit by itself.
    int Wait() {
        int status = 0;
        pid_t ended = ::waitpid(mPid, &status, 0);
        mPid = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Err() const { return ReadFileBytes(mIo / "err"); }

  private:
    fs::path mIo;
    pid_t mPid = -1;
};

// The launch after a killed one, to its end: the server's record of requests starts afresh and it
// accepts the usage events. Its exit code (-1 when it did not start or end by itself), error
// output and log.
struct Relaunch {
    int exitCode = -1;
    std::string err;
    std::string log;
};
Relaunch LaunchAgain(ScriptedServer& server, const LauncherSandbox& sandbox,
                     const std::map<std::string, std::string>& environment) {
    server.ClearRequests();
    server.SetHook([](const RecordedRequest& request, Reply& reply) {
        if (request.method == "POST") reply = Reply::Status(204);
    });
    LauncherRun run(sandbox, environment, sandbox.root() / "second");
    Relaunch result;
    if (run.Started()) result.exitCode = run.Wait();
    result.err = run.Err();
    result.log = ReadFileBytes(sandbox.root() / "tmp" / "CAD-Setup.log");
    return result;
}

TEST(DownloadResumeTest, KilledLaunchIsContinuedFromTheInterruptedBlock) {
    ScriptedServer server;
    LauncherSandbox sandbox(kProduct);

    // A package whose content fills many blocks; the launcher only downloads and unpacks it.
    const std::string payload = NoiseBytes(1000000);
    PackageBuilder builder;
    const std::string member = builder.AddContent(payload);
    builder.ArcInfo(R"([{"hash":")" + member + R"(","dst":["data/payload.bin"]}])")
        .ArcConfig(R"({"startCommands":[]})")
        .Stored()
        .Write(sandbox.root() / "package.zip");
    const std::string package = ReadFileBytes(sandbox.root() / "package.zip");
    const std::uint64_t blocks = (package.size() + kBlock - 1) / kBlock;
    ASSERT_GE(blocks, 10u);
    const std::uint64_t interrupted = blocks / 2;

    PublishRelease(server, "1.0", package);
    // The first request for the interrupted block (alone, or in a span when the machine is slow
    // enough to look far away) delivers the blocks before it and then stalls.
    const fs::path local = sandbox.downloads() / "resumer-1.0.zip";
    std::atomic<bool> reached{false};
    StallAt(server, interrupted * kBlock, reached);
    const std::map<std::string, std::string> environment{
        {"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", server.Endpoint()},
        {"SETUP_LAUNCHER_TABLE_ENDPOINT", server.Endpoint()},
        {"SETUP_LAUNCHER_CA_FILE", TestPki::Shared().CaFile()},
    };
    {
        LauncherRun first(sandbox, environment, sandbox.root() / "first");
        ASSERT_TRUE(first.Started());
        for (int wait = 0; wait < 3000 && !reached; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(reached) << first.Err();
        // The block before the interrupted one is written beside its transfer: give the worker
        // the moment it needs before the launcher dies.
        for (int wait = 0; wait < 250 && FileSize(local) < interrupted * kBlock; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(first.Kill());
    }
    EXPECT_EQ(ReadFileBytes(local), package.substr(0, interrupted * kBlock))
        << "the blocks before the interrupted one are on disk";

    // Whatever the killed launch had unpacked beside its download is never used: the next launch
    // starts its staging folder afresh and leaves none behind.
    const fs::path staging = sandbox.downloads() / ".resumer.1.0.unpacking";
    fs::create_directories(staging / "members");
    WriteFileBytes(staging / "members" / member, "left by the killed launch");

    const Relaunch second = LaunchAgain(server, sandbox, environment);
    EXPECT_EQ(second.exitCode, 0);
    const std::string& err = second.err;
    const std::string& log = second.log;
    EXPECT_EQ(err.find("Setup launcher:"), std::string::npos) << err;
    EXPECT_EQ(log.find("throwing"), std::string::npos) << log;
    // Besides the blocks, the unpacking that runs beside the download asks once for the package's
    // end (its central directory), a range that starts inside a block and reaches the last byte.
    int endRequests = 0;
    std::set<std::uint64_t> asked;
    for (const RecordedRequest& request : server.Requests()) {
        if (request.path != kPackagePath) continue;
        unsigned long long first = 0;
        unsigned long long last = 0;
        ASSERT_EQ(std::sscanf(request.Header("Range").value_or("").c_str(), "bytes=%llu-%llu",
                              &first, &last),
                  2);
        if (last == package.size() - 1 && first % kBlock != 0) {
            ++endRequests;
            continue;
        }
        // A block's range, or a span of whole blocks.
        EXPECT_EQ(first % kBlock, 0u);
        EXPECT_TRUE((last + 1) % kBlock == 0 || last == package.size() - 1) << last;
        for (std::uint64_t block = first / kBlock; block <= last / kBlock; ++block) {
            asked.insert(block);
        }
    }
    EXPECT_EQ(endRequests, 1);
    // Over several connections the requests leave in file order but may arrive in any order, and
    // a request whose connection failed is sent again: what counts is which blocks were asked for,
    // exactly those from the interrupted one on.
    std::set<std::uint64_t> expected;
    for (std::uint64_t block = interrupted; block < blocks; ++block) expected.insert(block);
    EXPECT_EQ(asked, expected);
    // The package passed its digest and was unpacked with every member verified.
    EXPECT_TRUE(ReadFileBytes(sandbox.downloads() / "resumer.1.0" / "data" / "payload.bin") ==
                payload);
    // It was unpacked beside the download (the kept half at once), and no staging folder is left.
    EXPECT_EQ(log.find("after its download"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(staging));
    // The progress display started with the verified half already counted.
    EXPECT_NE(err.find("Fortschritt / Progress (download) ["), std::string::npos) << err;
}

// A launcher killed while it updates leaves the members it already checked in its staging folder,
// the patched one among them; the next launch checks them again and keeps them, fetching only the
// member it did not have (neither the kept members' ranges nor their patches again), and ends with
// the release's files. Release 1.0 is unpacked in the destination; 2.0 shares its large file, adds
// three members (fetched over several units of the download engine), edits one (which comes as a
// patch against 1.0's) and replaces one of the same size (fetched last, after the patch).
TEST(DownloadResumeTest, KilledUpdateKeepsTheMembersItChecked) {
    ScriptedServer server;
    LauncherSandbox sandbox(kProduct);
    const std::string shared = NoiseBytes(12000000, 21);
    const std::vector<std::string> added = {NoiseBytes(3000000, 22), NoiseBytes(3000000, 23),
                                            NoiseBytes(3000000, 24)};
    const std::string base = NoiseBytes(6000000, 25);
    const std::string edited = EditedBytes(base, 7);
    const std::string lateOld = NoiseBytes(3000000, 26);
    const std::string late = NoiseBytes(3000000, 27);
    const auto entry = [](const std::string& content, const std::string& to) {
        return R"({"hash":")" + Sha256Of(content) + R"(","dst":[")" + to + R"("]})";
    };
    PackageBuilder older;
    for (const std::string* content : {&shared, &base, &lateOld}) older.AddContent(*content);
    older.ArcInfo("[" + entry(shared, "shared.bin") + "," + entry(base, "edited.bin") + "," +
                  entry(lateOld, "late.bin") + "]");
    older.ArcConfig(R"({"startCommands":[]})").Stored().Write(sandbox.root() / "older.zip");
    PackageBuilder builder;
    std::string arcinfo = "[" + entry(shared, "shared.bin") + "," + entry(edited, "edited.bin") +
                          "," + entry(late, "late.bin");
    for (const std::string* content : {&shared, &edited, &late}) builder.AddContent(*content);
    for (std::size_t i = 0; i < added.size(); ++i) {
        builder.AddContent(added[i]);
        arcinfo += "," + entry(added[i], "added" + std::to_string(i) + ".bin");
    }
    builder.ArcInfo(arcinfo + "]").ArcConfig(R"({"startCommands":[]})").Stored();
    builder.Write(sandbox.root() / "package.zip");
    const std::string package = ReadFileBytes(sandbox.root() / "package.zip");
    std::string error;
    std::optional<MemberMap> map = DeriveMemberMap(sandbox.root() / "package.zip", error);
    ASSERT_TRUE(map) << error;
    map->patches = MakePatches(sandbox.root() / "package.zip", *map,
                               {{"1.0", sandbox.root() / "older.zip"}}, sandbox.root() / "pack", 3)
                       .table;
    ASSERT_EQ(map->patches.entries.size(), 1u) << "edited.bin's patch, not late.bin's";
    const std::string mapText = MemberMapText(*map);
    const auto member = [&](const std::string& content) {
        const std::string name = Sha256Of(content);
        return *std::find_if(map->members.begin(), map->members.end(),
                             [&](const MemberMapEntry& m) { return m.name == name; });
    };
    PublishRelease(server, "2.0", package, mapText);
    server.PutObject("resumer-files/resumer-2.0.zip.patches",
                     ReadFileBytes(sandbox.root() / "pack"));
    const fs::path old = sandbox.downloads() / "resumer.1.0";
    fs::create_directories(old);
    WriteFileBytes(old / "shared.bin", shared);
    WriteFileBytes(old / "edited.bin", base);
    WriteFileBytes(old / "late.bin", lateOld);

    // The replaced member is fetched after the patch, when the local files were checked: the end
    // of its range stalls until the launcher is killed.
    const MemberMapEntry last = member(late);
    const std::uint64_t stallAt = last.dataoffset + last.compressedsize - 100;
    std::atomic<bool> reached{false};
    StallAt(server, stallAt, reached);
    const std::map<std::string, std::string> environment{
        {"SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", server.Endpoint()},
        {"SETUP_LAUNCHER_TABLE_ENDPOINT", server.Endpoint()},
        {"SETUP_LAUNCHER_CA_FILE", TestPki::Shared().CaFile()},
    };
    const fs::path members = sandbox.downloads() / ".resumer.2.0.unpacking" / "members";
    const auto checked = [&](const std::string& content) {
        return FileSize(members / Sha256Of(content)) == content.size() &&
               ReadFileBytes(members / Sha256Of(content)) == content;
    };
    {
        LauncherRun first(sandbox, environment, sandbox.root() / "first");
        ASSERT_TRUE(first.Started());
        const auto allButLate = [&] {
            return checked(added[0]) && checked(added[1]) && checked(added[2]) && checked(edited);
        };
        for (int wait = 0; wait < 3000 && !(reached && allButLate()); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(reached) << first.Err();
        ASSERT_TRUE(allButLate()) << first.Err();
        EXPECT_TRUE(first.Kill());
    }
    EXPECT_FALSE(fs::exists(sandbox.downloads() / "resumer.2.0"));
    // The killed launch had made the edited member from its patch, not fetched it.
    bool patchAsked = false;
    for (const RecordedRequest& request : server.Requests()) {
        patchAsked = patchAsked || request.path == "/resumer-files/resumer-2.0.zip.patches";
        unsigned long long first = 0;
        unsigned long long end = 0;
        if (request.path == "/resumer-files/resumer-2.0.zip" &&
            std::sscanf(request.Header("Range").value_or("").c_str(), "bytes=%llu-%llu", &first,
                        &end) == 2) {
            const MemberMapEntry patched = member(edited);
            EXPECT_FALSE(first < patched.dataoffset + patched.compressedsize &&
                         end >= patched.headeroffset);
        }
    }
    EXPECT_TRUE(patchAsked);

    const Relaunch second = LaunchAgain(server, sandbox, environment);
    EXPECT_EQ(second.exitCode, 0);
    const std::string& log = second.log;
    EXPECT_EQ(second.err.find("Setup launcher:"), std::string::npos) << second.err;
    // Kept: the added members, the patched one, and the copy of the shared file when the killed
    // launch had made it already.
    EXPECT_NE(log.find("kept from an earlier launch in "), std::string::npos) << log;
    // Only the replaced member was fetched again: no byte of the kept ones, their patch or the
    // shared file.
    for (const RecordedRequest& request : server.Requests()) {
        EXPECT_NE(request.path, "/resumer-files/resumer-2.0.zip.patches");
        if (request.path != "/resumer-files/resumer-2.0.zip") continue;
        unsigned long long first = 0;
        unsigned long long end = 0;
        ASSERT_EQ(std::sscanf(request.Header("Range").value_or("").c_str(), "bytes=%llu-%llu",
                              &first, &end),
                  2);
        for (const std::string* content : {&shared, &added[0], &added[1], &added[2], &edited}) {
            const MemberMapEntry kept = member(*content);
            EXPECT_FALSE(first < kept.dataoffset + kept.compressedsize && end >= kept.headeroffset)
                << "asked " << first << "-" << end;
        }
    }
    const fs::path release = sandbox.downloads() / "resumer.2.0";
    EXPECT_TRUE(ReadFileBytes(release / "shared.bin") == shared);
    EXPECT_TRUE(ReadFileBytes(release / "edited.bin") == edited);
    EXPECT_TRUE(ReadFileBytes(release / "late.bin") == late);
    for (std::size_t i = 0; i < added.size(); ++i) {
        EXPECT_TRUE(ReadFileBytes(release / ("added" + std::to_string(i) + ".bin")) == added[i]);
    }
    EXPECT_FALSE(fs::exists(sandbox.downloads() / ".resumer.2.0.unpacking"));
    EXPECT_TRUE(ReadFileBytes(old / "shared.bin") == shared);
    EXPECT_TRUE(ReadFileBytes(old / "edited.bin") == base);
}
}  // namespace
