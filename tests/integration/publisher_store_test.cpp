// setup-publisher against the local blob store: what upload publishes is what the launcher reads
// (its index retrieval and ranged reads), verify accepts it, and a staged file changed after
// release is never published.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "catalogue/index_retrieval.h"
#include "core/endpoints.h"
#include "core/text_conversion.h"
#include "net/http_transfer.h"
#include "support/local_store.h"
#include "support/process_seams.h"
#include "support/publisher_process.h"
#include "support/test_environment.h"

namespace fs = std::filesystem;

namespace {

// Must match the "-b 64KiB" given to release, since the block-boundary range and the block-list
// count below both assume blocks of this size.
constexpr std::size_t kBlock = 64 * 1024;

// A product name no earlier run against the same (in-memory) store has used.
std::string UniqueProduct() {
    // Process id plus milliseconds modulo 100000000 (a window of about 27.8 hours), e.g. pid 4242
    // at 1234567890123 ms gives "publisher-test-4242-67890123".
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "publisher-test-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() %
                          100000000);
}

// The same length and seed always give the same bytes, because std::mt19937 is fully specified;
// each byte is the low 8 bits of one 32-bit output.
std::string PseudoRandomBytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Members are built in declaration order, so dir must come before tmp and staging, which both use
// dir.path().
class PublisherStoreTest : public ::testing::Test {
  protected:
    ScopedSeams seams;
    TempDir dir;
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    const std::string product = UniqueProduct();
    const fs::path staging = dir.path() / "staging";

    // Packs a small folder and stages it as the product's current release (2024.1 by default).
    std::string StageRelease(const std::string& randomContent, const std::string& key = "2024.1") {
        const fs::path in = dir.path() / "in";
        fs::create_directories(in / "bin");
        WriteFileBytes(in / "bin" / "data.bin", randomContent);
        WriteFileBytes(in / "setup.sh", "#!/bin/sh\necho setup\n");
        WriteFileBytes(in / "setup-copy.sh", "#!/bin/sh\necho setup\n");
        WriteFileBytes(dir.path() / "commands", "* * setup.sh\n");
        const fs::path package = dir.path() / "package.zip";
        const PublisherRun pack = RunPublisher({"pack", in.string(), "-o", package.string(), "-s",
                                                (dir.path() / "commands").string()});
        EXPECT_EQ(pack.exitCode, 0) << pack.err;
        const PublisherRun release =
            RunPublisher({"release", package.string(), "-s", staging.string(), "-p", product, "-r",
                          key, "-t", "Tarnwick " + key, "-b", "64KiB", "--current"});
        EXPECT_EQ(release.exitCode, 0) << release.err;
        // The returned bytes are the packed zip, which the tests compare with what the store
        // serves.
        return ReadFileBytes(package);
    }

  private:
};

TEST_F(PublisherStoreTest, UploadedReleaseIsWhatTheLauncherReads) {
    REQUIRE_LOCAL_STORE(store);
    // Random content makes the package exceed three blocks, which the ASSERT confirms, so it spans
    // at least four blocks.
    const std::string package = StageRelease(PseudoRandomBytes(3 * kBlock, 11));
    ASSERT_GT(package.size(), 3 * kBlock);

    const PublisherRun upload = RunPublisher({"upload", "-s", staging.string(), "-p", product});
    ASSERT_EQ(upload.exitCode, 0) << upload.out << upload.err;
    EXPECT_NE(upload.out.find("uploaded " + product + "-v2/index"), std::string::npos);

    // FetchReleaseIndex reads from DownloadHost, so pointing it at the store reads back what
    // upload just published.
    DownloadHost = store.blob;
    std::string error;
    const ProductCatalog catalog = FetchReleaseIndex(ToUtf16(product), error);
    ASSERT_TRUE(catalog.IsObject()) << error;
    EXPECT_EQ(catalog["current_release"].String(), "2024.1");
    const JsonValue release = catalog["releases"]["2024.1"];
    EXPECT_EQ(release["filesize"].Number(), package.size());
    const std::string object =
        release["containername"].String() + "/" + release["filename"].String();

    // A range across a block boundary, as the launcher asks for blocks.
    std::string piece;
    // The range is inclusive: 65526 to 65635 is 110 bytes, 10 before the first block boundary and
    // 100 after it.
    ASSERT_TRUE(HttpGetText(store.blob.host, ToUtf16(object), piece,
                            ByteRange{kBlock - 10, kBlock + 99}, store.blob.secure,
                            store.blob.port));
    EXPECT_EQ(piece, package.substr(kBlock - 10, 110));
    std::string list;
    ASSERT_TRUE(HttpGetText(
        store.blob.host,
        ToUtf16(release["containername"].String() + "/" + release["blockhash"].String()), list,
        std::nullopt, store.blob.secure, store.blob.port));
    // One hash per started block, so the count is the size rounded up to whole blocks, e.g. 3 *
    // 65536 + 500 bytes gives 4.
    EXPECT_EQ(JsonValue::Parse(list).Elements().size(), (package.size() + kBlock - 1) / kBlock);

    const PublisherRun verify = RunPublisher({"verify", "-p", product});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("All 1 edition verified."), std::string::npos) << verify.out;
}

TEST_F(PublisherStoreTest, StagedFileChangedAfterReleaseIsNotPublished) {
    REQUIRE_LOCAL_STORE(store);
    StageRelease(PseudoRandomBytes(kBlock, 12));
    ASSERT_EQ(RunPublisher({"upload", "-s", staging.string(), "-p", product}).exitCode, 0);
    DownloadHost = store.blob;
    std::string error;
    const std::string published =
        FetchReleaseIndex(ToUtf16(product), error)["releases"]["2024.1"]["hash"].String();
    ASSERT_FALSE(published.empty()) << error;

    // Something writes into the staged file after release.
    const fs::path staged = staging / product / (product + "-2024.1.zip");
    ASSERT_TRUE(fs::exists(staged));
    std::string bytes = ReadFileBytes(staged);
    // Flipping one bit keeps the size the same, so only a check of the content can notice the
    // change.
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    WriteFileBytes(staged, bytes);
    const PublisherRun upload = RunPublisher({"upload", "-s", staging.string(), "-p", product});
    EXPECT_EQ(upload.exitCode, 1);
    EXPECT_NE(upload.err.find("no longer matches the index"), std::string::npos) << upload.err;

    // Verify still passes because the store keeps the release uploaded before the change.
    const PublisherRun verify = RunPublisher({"verify", "-p", product});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
}

// A release with a patch against the one before: upload sends the pack before the index that
// names it (a staged pack that is missing stops the upload before the index), and verify against
// the store applies the patch to its base.
TEST_F(PublisherStoreTest, APatchPackGoesUpBeforeTheIndex) {
    REQUIRE_LOCAL_STORE(store);
    const std::string base = PseudoRandomBytes(8 * kBlock, 13);
    StageRelease(base, "2024.0");
    std::string edited = base;
    // Overwriting 100 bytes inside block 1 and inserting 8 bytes at block 5 shifts every later
    // block, which gives the patch both changed and moved data.
    edited.replace(kBlock, 100, std::string(100, 'x'));
    edited.insert(5 * kBlock, "inserted");
    StageRelease(edited, "2024.1");
    const fs::path pack = staging / product / (product + "-2024.1.zip.patches");
    ASSERT_TRUE(fs::exists(pack));

    // With the pack moved aside, upload must fail before the index goes up, which the next three
    // checks confirm.
    fs::rename(pack, dir.path() / "aside");
    const PublisherRun refused = RunPublisher({"upload", "-s", staging.string(), "-p", product});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("the staged patch pack"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("uploaded " + product + "-v2/index"), std::string::npos);

    fs::rename(dir.path() / "aside", pack);
    const PublisherRun upload = RunPublisher({"upload", "-s", staging.string(), "-p", product});
    ASSERT_EQ(upload.exitCode, 0) << upload.out << upload.err;
    const std::size_t packAt =
        upload.out.find("uploaded " + product + "/" + product + "-2024.1.zip.patches");
    ASSERT_NE(packAt, std::string::npos) << upload.out;
    // The pack's "uploaded" line must come before the index's line in the output.
    EXPECT_LT(packAt, upload.out.find("uploaded " + product + "-v2/index")) << upload.out;
    std::string head;
    // ByteRange{0, 15} asks for 16 bytes, compared with the first 16 bytes of the staged pack.
    ASSERT_TRUE(HttpGetText(store.blob.host,
                            ToUtf16(product + "/" + product + "-2024.1.zip.patches"), head,
                            ByteRange{0, 15}, store.blob.secure, store.blob.port));
    EXPECT_EQ(head, ReadFileBytes(pack).substr(0, 16));

    const PublisherRun verify = RunPublisher({"verify", "-p", product});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("1 patches applied and checked"), std::string::npos) << verify.out;

    // A base that is no longer staged is read from the store when asked, and only then.
    fs::remove(staging / product / (product + "-2024.0.zip"));
    const fs::path package = dir.path() / "package.zip";
    // Releases 2024.1 again without --current, adds any extra arguments, expects success and
    // returns the output.
    const auto again = [&](const std::vector<std::string>& more) {
        std::vector<std::string> arguments = {"release", package.string(), "-s", staging.string(),
                                              "-p",      product,          "-r", "2024.1",
                                              "-b",      "64KiB"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const PublisherRun run = RunPublisher(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    };
    // Without --patch-from-store, release only reports that the base is missing, and the earlier
    // pack no longer exists afterwards.
    EXPECT_NE(again({}).find("is not in the staging folder"), std::string::npos);
    EXPECT_FALSE(fs::exists(pack));
    // With --patch-from-store, the base is read from the store, one patch is built and the pack is
    // staged again.
    EXPECT_NE(again({"--patch-from-store"}).find("(1 patch, "), std::string::npos);
    EXPECT_TRUE(fs::exists(pack));
}

}  // namespace
