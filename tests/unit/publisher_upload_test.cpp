// upload of a signed publication against the scripted server acting as a small blob store: which
// sequence a new statement takes when the store already holds one, and what happens when the store
// refuses index.sig after the index went up.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "core/base64.h"
#include "core/clock.h"
#include "core/hash_context.h"
#include "support/package_builder.h"
#include "support/process_seams.h"
#include "support/publisher_process.h"
#include "support/scripted_server.h"
#include "support/test_environment.h"
#include "tools/publisher/publisher_error.h"
#include "tools/publisher/signing/index_signing.h"
#include "tools/publisher/upload/release_uploader.h"
#include "tools/store/store_client.h"

namespace fs = std::filesystem;

namespace {

const std::string kProduct = "upload-product";
const std::string kIndexObject = kProduct + "-v2/index";
const std::string kSignatureObject = kProduct + "-v2/index.sig";
constexpr std::uint64_t kHighSequence = UINT64_MAX - 1;

class PublisherUploadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { TestPki::Shared(); }

    void SetUp() override {
        SetSleeper([this](std::uint64_t ms) { sleeps.push_back(ms); });
        // A store: a PUT of a blob keeps it, a DELETE removes it, container requests succeed.
        server.SetHook([this](const RecordedRequest& request, Reply& reply) {
            const std::string name = request.path.substr(1);
            if (request.method == "PUT" && request.target.find('?') != std::string::npos) {
                reply = Reply::Status(201);
            } else if (request.method == "PUT") {
                if (name == kSignatureObject && refusedSignaturePuts > 0) {
                    --refusedSignaturePuts;
                    reply = Reply::Status(503, "<Code>ServerBusy</Code>");
                    return;
                }
                server.PutObject(name, request.body);
                reply = Reply::Status(201);
            } else if (request.method == "DELETE") {
                server.RemoveObject(name);
                reply = Reply::Status(202);
            }
        });
        WriteFileBytes(dir.path() / "disc.iso", "a small disc image\n");
        const PublisherRun release =
            RunPublisher({"release", (dir.path() / "disc.iso").string(), "-s", staging.string(),
                          "-p", kProduct, "-r", "1.0", "--type", "iso", "--current", "-b", "4KiB"});
        ASSERT_EQ(release.exitCode, 0) << release.err;
        stagedIndex = ReadFileBytes(staging / (kProduct + "-v2") / "index");
        request.staging = staging;
        request.product = kProduct;
        request.endpoint = *ParseEndpoint(server.Endpoint());
        request.account = "devstoreaccount1";
        request.accountKey = Base64Encode("a test account key");
        request.signer = &key.signer;
    }

    // The statement of the index.sig in the store.
    IndexStatement StoredStatement() {
        const auto requests = server.Requests();
        std::string text;
        for (const RecordedRequest& r : requests) {
            if (r.method == "PUT" && r.path == "/" + kSignatureObject) text = r.body;
        }
        const auto decoded = DecodeIndexSignatureText(text);
        EXPECT_TRUE(decoded) << text;
        if (!decoded) return {};
        EXPECT_TRUE(VerifyIndexSignature(decoded->statement, decoded->signature, key.publicKey));
        return ParseIndexStatement(decoded->statement).value_or(IndexStatement{});
    }

    // The store's index; "" when there is none.
    std::string StoreIndex() {
        BlobStoreClient client(
            StoreAccount{request.account, request.accountKey, request.endpoint, {}});
        return client.GetBlob(kProduct + "-v2", "index", 1 << 20).value_or("");
    }

    struct Key {
        explicit Key(const fs::path& file)
            : publicKey(Base64Decode(GenerateSigningKey(file))), signer(file) {}
        std::string publicKey;
        IndexSigner signer;
    };

    ScopedSeams seams;
    TempDir dir;
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    TrustTestAuthority trust;
    ScriptedServer server;
    fs::path staging = dir.path() / "staging";
    std::string stagedIndex;
    Key key{dir.path() / "signing.key"};
    UploadRequest request;
    std::vector<std::uint64_t> sleeps;
    std::atomic<int> refusedSignaturePuts{0};
};

// Whoever can write to the store can plant an index.sig; its sequence counts only when the
// signer's own key verifies it for this product, or one planted near the end of the range would
// make every later publication impossible.
TEST_F(PublisherUploadTest, StoredSequenceCountsOnlyWhenTheSigningKeyVerifiesIt) {
    Key other(dir.path() / "other.key");
    const std::string notVerified =
        "does not verify under the signing key (signed with another key, or not signed at all)";
    const std::string sha = HashText("{}", "SHA256", true);
    const IndexStatement high{kProduct, kHighSequence, std::nullopt, sha};
    const std::string highText = IndexStatementText(high);
    struct Case {
        const char* name;
        std::string stored;
        std::string warning;  // empty: the stored sequence counts, no warning
    };
    const Case cases[] = {
        {"signed with another key", other.signer.SignatureText(high), notVerified},
        {"unsigned statement", IndexSignatureText(highText, std::string(64, 'x')), notVerified},
        {"garbage", "c2lnbmF0dXJl\n", "holds no signed statement"},
        {"own key, another product",
         key.signer.SignatureText({"other-product", kHighSequence, std::nullopt, sha}),
         "holds no statement about upload-product"},
        {"own key", key.signer.SignatureText(high), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        server.PutObject(kSignatureObject, c.stored);
        const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
        const UploadResult result = UploadStaged(request);
        const std::uint64_t after = static_cast<std::uint64_t>(std::time(nullptr));
        const IndexStatement statement = StoredStatement();
        if (c.warning.empty()) {
            EXPECT_EQ(statement.sequence, kHighSequence + 1);
            EXPECT_TRUE(result.warnings.empty());
            continue;
        }
        EXPECT_GE(statement.sequence, before);
        EXPECT_LE(statement.sequence, after);
        ASSERT_EQ(result.warnings.size(), 1u);
        EXPECT_EQ(result.warnings[0], "the store's " + kSignatureObject + " " + c.warning +
                                          "; its sequence is ignored and the new one comes from "
                                          "the clock");
    }
}

// The same rule for the statement that release finds staged beside the index.
TEST_F(PublisherUploadTest, StagedSequenceCountsOnlyWhenTheSigningKeyVerifiesIt) {
    Key other(dir.path() / "other.key");
    const fs::path indexFile = staging / (kProduct + "-v2") / "index";
    const fs::path signatureFile = indexFile.parent_path() / "index.sig";
    WriteFileBytes(signatureFile,
                   other.signer.SignatureText({kProduct, kHighSequence, std::nullopt,
                                               HashText(stagedIndex, "SHA256", true)}));
    const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
    std::vector<std::string> warnings;
    UpdateStagedSignature(indexFile, kProduct, &key.signer, std::nullopt, warnings);
    const auto decoded = DecodeIndexSignatureText(ReadFileBytes(signatureFile));
    ASSERT_TRUE(decoded);
    const auto statement = ParseIndexStatement(decoded->statement);
    ASSERT_TRUE(statement);
    EXPECT_GE(statement->sequence, before);
    EXPECT_LE(statement->sequence, static_cast<std::uint64_t>(std::time(nullptr)));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(signatureFile.string() + " does not verify under the signing key"),
              std::string::npos)
        << warnings[0];
}

// Without the key (a statement signed at staging, uploaded as it is) the store's statement cannot
// be checked: a higher sequence there only warns, it never refuses the upload.
TEST_F(PublisherUploadTest, UncheckedStoredSequenceNeverBlocksAStagedStatement) {
    const std::string sha = HashText(stagedIndex, "SHA256", true);
    const std::string staged = key.signer.SignatureText({kProduct, 5, std::nullopt, sha});
    WriteFileBytes(staging / (kProduct + "-v2") / "index.sig", staged);
    server.PutObject(kSignatureObject,
                     key.signer.SignatureText({kProduct, kHighSequence, std::nullopt, sha}));
    request.signer = nullptr;
    const UploadResult result = UploadStaged(request);
    EXPECT_EQ(result.uploaded.back(), kSignatureObject);
    EXPECT_EQ(StoredStatement().sequence, 5u);
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_NE(result.warnings[0].find("(sequence 5) is older than " + kSignatureObject +
                                      " claims (" + std::to_string(kHighSequence) +
                                      "), which cannot be checked without the signing key"),
              std::string::npos)
        << result.warnings[0];
}

// A refused index.sig is tried again after a wait; when the store keeps refusing it, the index
// that went up is taken back, so that launchers do not find a new index beside an old statement.
TEST_F(PublisherUploadTest, RefusedSignatureIsRetriedThenThePreviousIndexIsPutBack) {
    const std::string previous = R"({"current_release":"0.9"})";
    const std::string retried =
        "the store refused the upload of " + kSignatureObject + " (3 tries): HTTP 503 ServerBusy";
    struct Case {
        const char* name;
        std::optional<std::string> previousIndex;  // nullopt: the store holds no index
        int refusals;
        std::string error;       // empty: the upload succeeds
        std::string indexAfter;  // after a failure; "": no index in the store
    };
    const Case cases[] = {
        {"refused once", previous, 1, "", ""},
        {"refused for good", previous, 3,
         retried + "; the previous index was put back, so the store holds the publication as "
                   "before: upload again",
         previous},
        {"refused for good, first publication", std::nullopt, 3,
         retried + "; the new " + kIndexObject +
             " was removed again, so the store holds no index as before: upload again",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        server.RemoveObject(kSignatureObject);
        if (c.previousIndex) {
            server.PutObject(kIndexObject, *c.previousIndex);
        } else {
            server.RemoveObject(kIndexObject);
        }
        refusedSignaturePuts = c.refusals;
        std::string error;
        try {
            const UploadResult result = UploadStaged(request);
            EXPECT_EQ(result.uploaded.back(), kSignatureObject);
        } catch (const PublisherError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(sleeps, std::vector<std::uint64_t>(std::min(c.refusals, 2), 2000));
        EXPECT_EQ(StoreIndex(), c.error.empty() ? stagedIndex : c.indexAfter);
    }
}

// A package's member map goes up with its file and digest list, before the index that names it;
// a staged map that is not the one the index names is never published.
TEST_F(PublisherUploadTest, MemberMapGoesUpBeforeTheIndex) {
    PackageBuilder()
        .ArcInfo(R"([])")
        .ArcConfig(R"({"startCommands": []})")
        .Write(dir.path() / "package.zip");
    const PublisherRun release =
        RunPublisher({"release", (dir.path() / "package.zip").string(), "-s", staging.string(),
                      "-p", kProduct, "-r", "2.0", "-b", "4KiB"});
    ASSERT_EQ(release.exitCode, 0) << release.err;
    const std::string file = kProduct + "/" + kProduct + "-2.0.zip";
    const fs::path stagedMap = staging / (file + ".map.json");
    const std::string map = ReadFileBytes(stagedMap);
    ASSERT_FALSE(map.empty());

    const std::string disc = kProduct + "/" + kProduct + "-1.0.iso";
    const UploadResult result = UploadStaged(request);
    EXPECT_EQ(result.uploaded, (std::vector<std::string>{
                                   disc, disc + ".blockhash.json", file, file + ".blockhash.json",
                                   file + ".map.json", kIndexObject, kSignatureObject}));
    std::string sent;
    for (const RecordedRequest& r : server.Requests()) {
        if (r.method == "PUT" && r.path == "/" + file + ".map.json") sent = r.body;
    }
    EXPECT_EQ(sent, map);

    server.ClearRequests();
    WriteFileBytes(stagedMap, map + " ");
    try {
        UploadStaged(request);
        ADD_FAILURE() << "a changed member map was published";
    } catch (const PublisherError& e) {
        EXPECT_EQ(std::string(e.what()), "the staged member map " + stagedMap.string() +
                                             " does not match the index; run release again");
    }
    EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
