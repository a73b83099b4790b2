// A launch whose build trusts index signing keys, against the scripted server: the index is used
// only when a trusted key signed a statement that holds for it (this product, these bytes, not
// expired, not older than the publication this user accepted last), and otherwise the launch ends
// before the version dialog, before any download and before any usage event.
#include <gtest/gtest.h>

#include <atomic>

#include "app/launch_flow.h"
#include "catalogue/index_retrieval.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/hash_context.h"
#include "core/setup_log.h"
#include "support/process_seams.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_server.h"
#include "support/setup_log_reader.h"
#include "support/test_environment.h"
#include "tools/publisher/signing/index_signing.h"

namespace {

// The index the scripted server serves. Its current_release "1.0" is what SelectRelease records as
// "select 1.0". Tests that need different bytes turn the 'O' of "One" into 'A', which keeps the
// text valid JSON.
constexpr char kIndex[] = R"({"current_release":"1.0","releases":{"1.0":{"release":"One"}}})";
const std::u16string kProduct = u"signed-product";

// The real index station with the test's keys; every later station only records its call.
class SignedStations : public LaunchStations {
  public:
    // Handed to the launch by IndexKeys. An empty list means the launch never asks for index.sig.
    std::vector<std::string> keys;
    // Each later station appends here in the order it is reached. Tests compare this with
    // kWholeLaunch, or expect it to be empty when the launch ended at the index.
    std::vector<std::string> calls;

    std::vector<std::string> IndexKeys() override { return keys; }
    // Recording the catalog's current_release proves the parsed index reached this station. The
    // selection returned is fixed at 1.0, whatever the catalog holds.
    SetupSelection SelectRelease(const ProductCatalog& catalog, const std::string&) override {
        calls.push_back("select " + catalog["current_release"].String());
        SetupSelection selection;
        selection.version = "1.0";
        selection.filename = "one.zip";
        selection.filetype = "arc";
        return selection;
    }
    // Only the action is kept, so "begin" and "success" land in calls between the other stations,
    // in the order they were sent.
    void SendUsageEvent(const std::u16string&, const std::string&, const std::string& action,
                        const std::string&, std::uint32_t) override {
        calls.push_back(action);
    }
    // Downloads nothing: it records "download" and hands the selection on, with both other members
    // null.
    ArchiveDelivery DownloadArchive(SetupSelection selection) override {
        calls.push_back("download");
        return {selection, nullptr, nullptr};
    }
    void InstallArchive(ArchiveDelivery) override { calls.push_back("install"); }
};

// A signing key of the publisher's kind, in a folder of the test.
struct TestKey {
    // publicKey is declared before signer, so GenerateSigningKey runs on the path before
    // IndexSigner is built from that same path. Swapping the two fields would reverse that order.
    explicit TestKey(const TempDir& dir, const char* name)
        : publicKey(Base64Decode(GenerateSigningKey(dir.path() / name))),
          signer(dir.path() / name) {}
    std::string publicKey;
    IndexSigner signer;
};

// Each test gets a fresh temp folder, which serves as both TMPDIR and XDG_STATE_HOME. It also gets
// a server holding kIndex, and sleeps that are recorded rather than waited.
class SignedIndexFlowTest : public ::testing::Test {
  protected:
    // Declared first, so it is constructed before every other member and destroyed after them all.
    ScopedSeams mSeams;
    void SetUp() override {
        mServer.PutObject("signed-product-v2/index", kIndex);
        // The refetch wait is only recorded, so PairFetchedBetweenTwoUploadsIsFetchedAgain can
        // check its length without waiting.
        SetSleeper([this](std::uint64_t ms) { mSleeps.push_back(ms); });
    }

    // Runs one launch against the scripted server as the entry does; the shown message or "".
    std::string Launch() {
        // The download endpoint points at the scripted server only for the length of this one
        // launch.
        ScopedEnv endpoint("SETUP_LAUNCHER_DOWNLOAD_ENDPOINT", mServer.Endpoint());
        RunLaunchAndReport(mStations, [] { return kProduct; });
        return mViews.messages.empty() ? std::string() : mViews.messages.back();
    }
    void PutSignature(const std::string& text) {
        mServer.PutObject("signed-product-v2/index.sig", text);
    }
    // Request paths in arrival order since the last ClearRequests. They carry a leading slash,
    // unlike the object names given to PutObject.
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const auto& request : mServer.Requests()) paths.push_back(request.path);
        return paths;
    }
    // The text of an index.sig that key signs for index.
    std::string Sign(const std::string& index, std::uint64_t sequence = 100,
                     std::optional<std::int64_t> expires = std::nullopt,
                     const std::string& product = "signed-product",
                     const TestKey* key = nullptr) const {
        // The statement binds the product, the sequence, the optional expiry and the SHA256 of the
        // given text. Signing kIndex and then serving other bytes therefore yields a hash
        // mismatch.
        const IndexStatement statement{product, sequence, expires, HashText(index, "SHA256", true)};
        // With no key given, the fixture's current key signs.
        return (key != nullptr ? key : &mKey)->signer.SignatureText(statement);
    }
    // The file under XDG_STATE_HOME where the launch keeps the highest publication sequence it
    // accepted for this product.
    std::filesystem::path Record() const {
        return mDir.path() / "state" / "setup-launcher" / "index-sequence" / "signed-product";
    }

    // mDir must stay declared before mTmp, mState and mKey, because their initializers call
    // mDir.path().
    TempDir mDir;
    ScopedEnv mTmp{"TMPDIR", mDir.path().string()};
    ScopedEnv mState{"XDG_STATE_HOME", (mDir.path() / "state").string()};
    TrustTestAuthority mTrust;
    ScriptedServer mServer;
    ScriptedViews mViews;
    ScopedViews mScoped{mViews};
    SignedStations mStations;
    TestKey mKey{mDir, "current.key"};
    std::vector<std::uint64_t> mSleeps;
};

// The station order of a launch that used its index: select, the "begin" event, download, the
// "success" event, and only then install.
const std::vector<std::string> kWholeLaunch = {"select 1.0", "begin", "download", "success",
                                               "install"};

TEST_F(SignedIndexFlowTest, IndexVerifiedByATrustedKeyIsUsed) {
    TestKey next(mDir, "next.key");
    // Before and after a rotation: the list names the current and the next key, and either
    // signature is accepted.
    for (const TestKey* signing : {&mKey, &next}) {
        // Both loop passes share the fixture, so the calls, requests and keys are reset before
        // each launch.
        mStations.calls.clear();
        mServer.ClearRequests();
        mStations.keys = {mKey.publicKey, next.publicKey};
        // Both passes sign sequence 100. The second launch still succeeds, so a publication equal
        // to the recorded one is not treated as a replay.
        PutSignature(Sign(kIndex, 100, std::nullopt, "signed-product", signing));
        EXPECT_EQ(Launch(), "");
        EXPECT_EQ(mStations.calls, kWholeLaunch);
        // Exactly one fetch of each object: a matching pair is never fetched again.
        EXPECT_EQ(Paths(), (std::vector<std::string>{"/signed-product-v2/index",
                                                     "/signed-product-v2/index.sig"}));
    }
    // The key is logged by its position in the list. The second pass signs with next, which is
    // entry 2 of the two keys.
    EXPECT_NE(SetupLogText().find(
                  "): signed-product: release index verified with trusted key 2 of 2\r\n"),
              std::string::npos)
        << SetupLogText();
    EXPECT_EQ(SetupLogText().find("carries no trusted index key"), std::string::npos);
    // The accepted sequence 100 is written to the record, followed by a newline.
    EXPECT_EQ(ReadFileBytes(Record()), "100\n");
}

TEST_F(SignedIndexFlowTest, IndexWithoutAValidStatementEndsTheLaunchBeforeTheDialog) {
    TestKey other(mDir, "other.key");
    const std::string notSigned =
        "The release index of signed-product is not signed by its publisher: ";
    const std::string mismatch =
        "The signature of the release index of signed-product does not match: the index was not "
        "signed by its publisher or was changed since";
    // A copy of kIndex with one letter changed, so its SHA-256 differs from the one signed in
    // good.
    std::string changed = kIndex;
    changed[changed.find("One")] = 'A';
    const std::string good = Sign(kIndex);
    // A statement whose signed bytes were altered: one digit of the sequence raised.
    auto decoded = DecodeIndexSignatureText(good);
    ASSERT_TRUE(decoded);
    // "sequence " is 9 characters, so find plus 9 lands on the digit 1 of 100; replacing it gives
    // 900. That number would pass the replay check, so only the signature over the statement text
    // can reject this case.
    decoded->statement[decoded->statement.find("sequence 1") + 9] = '9';
    // Re-encodes the altered statement with the untouched signature bytes.
    const std::string raised = IndexSignatureText(decoded->statement, decoded->signature);
    struct Case {
        const char* name;
        std::string index;
        std::optional<std::string> signature;  // nullopt: no index.sig (404)
        std::string message;
        // index.sig is asked as often as any object: 15 times when it is missing.
        std::size_t requests = 2;
    };
    // Request counts: index plus index.sig is 2. A mismatching pair is fetched twice, giving 4. A
    // 404 on index.sig is retried, so 1 index plus 15 index.sig requests gives 16.
    const Case cases[] = {
        // Asked once more after a short wait: the pair still does not match.
        {"index changed after signing", changed, good,
         "The release index of signed-product was changed after it was signed: its SHA-256 is "
         "not the signed one",
         4},
        {"another product's statement", kIndex,
         Sign(kIndex, 100, std::nullopt, "other\xe2\x80\xae\xc3\xa9"),
         "The release index served for signed-product was signed for another product: "
         "\"other\\xe2\\x80\\xae\\xc3\\xa9\""},
        {"expired", kIndex, Sign(kIndex, 100, 1000000000),
         "The release index of signed-product expired on 2001-09-09 01:46:40 UTC: its publisher "
         "no longer vouches for it"},
        {"replayed", kIndex, Sign(kIndex, 99),
         "The release index of signed-product was replayed: its publication 99 is older than "
         "publication 100, which this launcher has already used"},
        {"statement changed after signing", kIndex, raised, mismatch},
        {"signed with another key", kIndex,
         Sign(kIndex, 100, std::nullopt, "signed-product", &other), mismatch},
        {"bare signature of the index", kIndex, Base64Encode(std::string(64, 'x')),
         notSigned + "index.sig holds no signature"},
        {"truncated", kIndex, good.substr(0, 60), notSigned + "index.sig holds no signature"},
        {"not base64", kIndex, std::string(300, '#'), notSigned + "index.sig holds no signature"},
        {"oversized", kIndex, good + std::string(5000, ' ') + good,
         notSigned + "index.sig holds no signature"},
        {"missing", kIndex, std::nullopt, notSigned + "index.sig is missing", 16},
    };
    // Only the current key is trusted, so the statement signed with other falls into the mismatch
    // case.
    mStations.keys = {mKey.publicKey};
    std::filesystem::create_directories(Record().parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is reset to 100 before every case. That makes sequence 99 a replay, and lets
        // the check at the end of the loop show that no rejected case touched the record.
        WriteFileBytes(Record(), "100\n");
        mStations.calls.clear();
        mViews.messages.clear();
        mServer.ClearRequests();
        // Put back on every pass, because the first case serves the changed index.
        mServer.PutObject("signed-product-v2/index", c.index);
        if (c.signature) {
            PutSignature(*c.signature);
        } else {
            mServer.RemoveObject("signed-product-v2/index.sig");
        }
        EXPECT_EQ(Launch(), c.message);
        // A rejected index ends the launch before SelectRelease, so neither usage event is sent.
        EXPECT_TRUE(mStations.calls.empty()) << "no dialog, download or usage event";
        EXPECT_EQ(mViews.versionDialogs, 0);
        // Each rejection is logged as a DownloadException that carries exactly the message shown
        // to the user.
        EXPECT_NE(SetupLogText().find("throwing DownloadException(" + c.message + ")\r\n"),
                  std::string::npos);
        EXPECT_EQ(ReadFileBytes(Record()), "100\n");
        // The exact count shows that rejections are not retried, apart from the mismatch refetch
        // and the retried 404.
        EXPECT_EQ(mServer.RequestCount(), c.requests);
    }
}

// A launch between the two uploads of a publication sees the new index beside the old statement
// (or the old index beside the new one): the pair is fetched once more after a short wait, and
// that pair decides.
TEST_F(SignedIndexFlowTest, PairFetchedBetweenTwoUploadsIsFetchedAgain) {
    std::string changed = kIndex;
    changed[changed.find("One")] = 'A';
    mStations.keys = {mKey.publicKey};
    PutSignature(Sign(kIndex));
    // Atomic because the hook can run on the server's thread while the test thread waits in
    // Launch.
    std::atomic<std::size_t> indexRequests{0};
    mServer.SetHook([&](const RecordedRequest& request, Reply& reply) {
        // Only the first index request gets the changed bytes. The second fetch serves kIndex,
        // which matches the signed hash, so the refetched pair decides.
        if (request.path == "/signed-product-v2/index" && indexRequests++ == 0) {
            reply = Reply::Status(200, changed);
        }
    });
    EXPECT_EQ(Launch(), "");
    EXPECT_EQ(mStations.calls, kWholeLaunch);
    EXPECT_EQ(Paths(), (std::vector<std::string>{
                           "/signed-product-v2/index", "/signed-product-v2/index.sig",
                           "/signed-product-v2/index", "/signed-product-v2/index.sig"}));
    // Exactly one wait between the two fetches, of the fixed refetch length.
    EXPECT_EQ(mSleeps, std::vector<std::uint64_t>{kIndexPairRefetchWaitMs});
    // The folder is fresh, so the first accepted publication, 100, starts the record.
    EXPECT_EQ(ReadFileBytes(Record()), "100\n");
    EXPECT_NE(SetupLogText().find("signed-product: the release index does not match its signed "
                                  "SHA-256: fetching it and index.sig again in "),
              std::string::npos)
        << SetupLogText();
}

TEST_F(SignedIndexFlowTest, HighestAcceptedSequenceIsRememberedAcrossLaunches) {
    mStations.keys = {mKey.publicKey};
    const std::string replayed =
        "The release index of signed-product was replayed: its publication 150 is older than "
        "publication 200, which this launcher has already used";
    struct Step {
        const char* name;
        std::optional<std::string> recordBefore;  // nullopt: no record
        std::uint64_t sequence;
        std::string message;
        std::string recordAfter;
        std::string logged;
    };
    // The steps run in order and share one record. 150 against 200 is a replay, and the record
    // stays at 200. 200 against 200 is accepted. 300 raises the record to 300. The unreadable
    // "30x" counts as 0, so 5 is accepted and written.
    const Step steps[] = {
        {"first launch: no record yet", std::nullopt, 200, "", "200\n",
         "signed-product: no accepted release index sequence in "},
        {"an older publication served again", "200\n", 150, replayed, "200\n", ""},
        {"the same publication again", "200\n", 200, "", "200\n",
         "signed-product: release index publication 200 accepted (highest before: 200)"},
        {"a later publication", "200\n", 300, "", "300\n",
         "signed-product: release index publication 300 accepted (highest before: 200)"},
        {"record unreadable: starts from 0", "30x\n", 5, "", "5\n",
         "cannot be read: starting from 0"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Without a recordBefore, a step inherits whatever the previous step left. For the first
        // step, that is no file at all.
        if (step.recordBefore) {
            WriteFileBytes(Record(), *step.recordBefore);
        }
        mStations.calls.clear();
        mViews.messages.clear();
        PutSignature(Sign(kIndex, step.sequence));
        EXPECT_EQ(Launch(), step.message);
        // A launch that showed a message reached no station; one that showed none reached every
        // station.
        EXPECT_EQ(mStations.calls.empty(), !step.message.empty());
        EXPECT_EQ(ReadFileBytes(Record()), step.recordAfter);
        // The replay step logs "", and find("") is always 0, so that step checks nothing in the
        // log.
        EXPECT_NE(SetupLogText().find(step.logged), std::string::npos) << SetupLogText();
    }
}

TEST_F(SignedIndexFlowTest, SignatureThatCannotBeDownloadedIsADownloadFailure) {
    mStations.keys = {mKey.publicKey};
    PutSignature(Sign(kIndex));
    mServer.SetHook([](const RecordedRequest& request, Reply& reply) {
        // A server error on index.sig, unlike a 404, ends as an ordinary download failure. No
        // record is written.
        if (request.path == "/signed-product-v2/index.sig") reply = Reply::Status(503);
    });
    EXPECT_EQ(Launch(), "signed-product is not available for download");
    EXPECT_TRUE(mStations.calls.empty());
    EXPECT_EQ(SetupLogText().find("index.sig is missing"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Record()));
}

// The fixture's station starts with no keys.
TEST_F(SignedIndexFlowTest, EmptyKeyListNeverRequestsTheSignature) {
    // The signature text is garbage, but it is never requested, so the launch succeeds anyway.
    PutSignature("not even a signature");
    EXPECT_EQ(Launch(), "");
    EXPECT_EQ(mStations.calls, kWholeLaunch);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/signed-product-v2/index"}));
    EXPECT_EQ(SetupLogText().find("verified"), std::string::npos);
    // A launcher built without keys says at every launch that it checks no signature.
    EXPECT_NE(SetupLogText().find("signed-product: this launcher carries no trusted index key: the "
                                  "release index is used without checking a signature"),
              std::string::npos)
        << SetupLogText();
}

TEST_F(SignedIndexFlowTest, SignedIndexThatIsNoJsonIsNotAvailable) {
    mServer.PutObject("signed-product-v2/index", "{cut off");
    // The statement is valid for these bytes, but they do not parse as JSON. The launch fails, and
    // the sequence is never recorded.
    PutSignature(Sign("{cut off"));
    mStations.keys = {mKey.publicKey};
    EXPECT_EQ(Launch(), "signed-product is not available for download");
    EXPECT_TRUE(mStations.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(Record())) << "an index that is not used is not counted";
}

}  // namespace
