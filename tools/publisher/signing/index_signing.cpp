/*
 * Creates P-256 signing keys and produces, checks and publishes the signed "index.sig" statement
 * that sits beside a product's index. IndexSigner owns one private key and turns an IndexStatement
 * into signature text, verifying its own output before returning it. NewIndexStatement picks a
 * sequence above the previous one, but only OwnStatementSequence supplies a trusted previous
 * value, because it first checks the signer's own key. On upload, PlanIndexSignature must run
 * before the index goes up: it decides what to put or delete and saves the store's old index.
 * UploadIndexSignature runs right after the index upload and puts that old index back if the store
 * keeps refusing.
 */
#include "tools/publisher/signing/index_signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include "catalogue/index_retrieval.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/hash_context.h"
#include "core/index_signature.h"
#include "core/safe_text.h"
#include "core/unique_fd.h"
#include "tools/publisher/publication_names.h"
#include "tools/publisher/publisher_error.h"
#include "tools/publisher/release/release_builder.h"
#include "tools/store/store_client.h"

namespace fs = std::filesystem;

// Defined only here, so the header needs no OpenSSL types. The deleter frees the key with
// EVP_PKEY_free wherever a Key is destroyed.
struct IndexSigner::Key {
    struct Deleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Deleter> pkey;
};

namespace {

// These deleters let each OpenSSL object be freed on every throw path below.
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct SigDeleter {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// The key must be of type EC and its group name must be exactly "prime256v1". A group name that
// does not fit the 64-byte buffer makes the parameter read fail, which counts as not P-256.
bool IsP256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_is_a(key, "EC") == 1 &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                          &length) == 1 &&
           std::string(group, length) == "prime256v1";
}

// The DER SubjectPublicKeyInfo of a key; the point is encoded uncompressed, OpenSSL's default.
std::string PublicKeyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the output buffer. It is copied into a string and then
    // released with OPENSSL_free. On failure the result is empty.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
        return {};
    }
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string ReadSmallFile(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw PublisherError("cannot read " + file.string());
    }
    std::string text;
    // One byte more than the limit is read. A file of exactly limit bytes passes, and a larger one
    // is caught without being read whole: with a limit of 65536, a 70000-byte file yields 65537
    // bytes and throws.
    text.resize(limit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) {
        throw PublisherError(file.string() + " is larger than a key file can be");
    }
    return text;
}

std::string WithoutBlanks(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Only space, tab, CR and LF are dropped, which joins wrapped PEM lines into one base64
        // string.
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// The base64 between the PEM lines of a public key, or the text itself.
std::string PublicKeyBase64(const std::string& text) {
    const std::string begin = "-----BEGIN PUBLIC KEY-----";
    const std::string end = "-----END PUBLIC KEY-----";
    const auto from = text.find(begin);
    // Without a BEGIN marker, the whole text is taken as base64.
    if (from == std::string::npos) {
        return WithoutBlanks(text);
    }
    // The END marker is searched for from the BEGIN marker on. If it is missing, everything after
    // BEGIN is used.
    const auto to = text.find(end, from);
    return WithoutBlanks(text.substr(from + begin.size(), to == std::string::npos
                                                              ? std::string::npos
                                                              : to - from - begin.size()));
}

fs::path StagedSignatureFile(const fs::path& indexFile) {
    // The staged signature always sits in the same directory as the staged index.
    return indexFile.parent_path() / kIndexSignatureName;
}

// A refused signature step is tried this often in all, with this wait before each new try.
constexpr int kSignatureStepAttempts = 3;
// With 3 attempts and a 2000 ms wait, a step that is refused every time costs two waits, 4 seconds
// of sleep in all.
constexpr std::uint64_t kSignatureStepWaitMs = 2000;

// Runs step until the store accepts it or the attempts are used up; the last result.
template <typename Step>
StoreResult WithRetries(const Step& step) {
    // The first try runs at once; the loop adds at most two more, each after a wait.
    StoreResult result = step();
    for (int attempt = 1; attempt < kSignatureStepAttempts && !result.ok; ++attempt) {
        SleepMilliseconds(kSignatureStepWaitMs);
        result = step();
    }
    return result;
}

std::string Tries() {
    return " (" + std::to_string(kSignatureStepAttempts) + " tries)";
}

// After a failed signature step the new index must not stay: launchers would take the pair for
// tampering. What was there before goes back; the message says how that went.
std::string PutPreviousIndexBack(BlobStoreClient& client, const std::string& container,
                                 const std::optional<std::string>& previous) {
    // If there was a previous index, its text is uploaded again; if there was none, the
    // just-uploaded index is deleted. Either way, the store ends up without a new index beside an
    // old signature.
    const StoreResult restored =
        previous ? client.PutBlob(container, "index", *previous, "application/json")
                 : client.DeleteBlob(container, "index");
    const std::string index = container + "/index";
    if (restored.ok) {
        return previous ? "; the previous index was put back, so the store holds the publication "
                          "as before: upload again"
                        : "; the new " + index +
                              " was removed again, so the store holds no index as before: upload "
                              "again";
    }
    // The restore is tried only once, without WithRetries, and its failure is reported in the same
    // message.
    return "; putting the previous " + index + " back failed as well (" + restored.message +
           "): launchers refuse the new index until the signature step succeeds, so upload "
           "again now";
}

}  // namespace

std::string GenerateSigningKey(const fs::path& file) {
    // The curve is requested by name, and a null result aborts before anything is written.
    EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (generated == nullptr) {
        throw PublisherError("cannot generate a P-256 key");
    }
    // The key is wrapped at once so that any later throw frees it.
    IndexSigner::Key key{std::unique_ptr<EVP_PKEY, IndexSigner::Key::Deleter>(generated)};
    Bio pem(BIO_new(BIO_s_mem()));
    // Null cipher and password arguments mean the private key is written to PEM unencrypted. The
    // file's 0600 mode is what protects it.
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.pkey.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        throw PublisherError("cannot encode the new key");
    }
    char* data = nullptr;
    // The data pointer points into the memory BIO's own buffer and stays valid only while pem
    // lives.
    const long length = BIO_get_mem_data(pem.get(), &data);

    // Only the owner may read it, and an existing file (perhaps the key in use) stays untouched.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // O_EXCL makes an existing file fail with EEXIST, which gets its own message. O_NOFOLLOW
    // refuses a symbolic link at the path.
    if (fd.Get() < 0) {
        throw PublisherError(errno == EEXIST
                                 ? file.string() + " exists already; a key file is never replaced"
                                 : "cannot create " + file.string() + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    // write may write fewer bytes than asked, so the loop continues from the offset reached. A
    // result of zero or less throws.
    while (written < static_cast<std::size_t>(length)) {
        const ssize_t n =
            ::write(fd.Get(), data + written, static_cast<std::size_t>(length) - written);
        if (n <= 0) {
            throw PublisherError("cannot write " + file.string() + ": " + std::strerror(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    // The key is synced to disk and the descriptor closed before the public key is returned. The
    // caller gets the public key only once the private key is stored.
    if (::fsync(fd.Get()) != 0 || !fd.Close()) {
        throw PublisherError("cannot write " + file.string() + ": " + std::strerror(errno));
    }
    return Base64Encode(PublicKeyDer(key.pkey.get()));
}

// mKey is allocated in the initialiser list, so the body can reset it. If the body throws, mKey is
// destroyed and frees any key read.
IndexSigner::IndexSigner(const fs::path& keyFile) : mKey(std::make_unique<Key>()) {
    const std::string text = ReadSmallFile(keyFile, 64 * 1024);
    // The text is at most 65536 bytes, so its size fits the int that BIO_new_mem_buf takes.
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // No password callback or user data is given. A null result, from a failed read or a failed
    // BIO, is caught by the check below.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    mKey->pkey.reset(key);
    // A key that parses but is RSA or on another curve is refused just like an unreadable one.
    if (!mKey->pkey || !IsP256(key)) {
        throw PublisherError(keyFile.string() +
                             " holds no P-256 private key in PEM form (setup-publisher keygen "
                             "writes one)");
    }
}

IndexSigner::~IndexSigner() = default;

std::string IndexSigner::PublicKeyText() const {
    return Base64Encode(PublicKeyDer(mKey->pkey.get()));
}

// The signed bytes are exactly IndexStatementText(statement). The launcher hashes and checks these
// same bytes.
std::string IndexSigner::SignatureText(const IndexStatement& statement) const {
    const std::string bytes = IndexStatementText(statement);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t length = 0;
    // The first EVP_DigestSign call, with a null buffer, only reports the largest size the DER
    // signature can have.
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, mKey->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data, bytes.size()) != 1) {
        throw PublisherError("cannot sign the index");
    }
    std::vector<unsigned char> der(length);
    // The second call fills the buffer and lowers length to the actual DER size, which is what
    // gets parsed next.
    if (EVP_DigestSign(ctx.get(), der.data(), &length, data, bytes.size()) != 1) {
        throw PublisherError("cannot sign the index");
    }
    // OpenSSL writes the DER form; the launcher takes r || s, 32 bytes each.
    const unsigned char* in = der.data();
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(
        d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length)));
    std::string raw(kIndexSignatureSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    // BN_bn2binpad left-pads each number with zeros to 32 bytes, so an r with 31 significant bytes
    // gets one leading zero byte. It returns -1 when a number does not fit, which throws. r fills
    // the first 32 bytes and s the 32 bytes after them.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
        throw PublisherError("cannot sign the index");
    }
    // What the launcher will read and check, read and checked here first.
    const std::string text = IndexSignatureText(bytes, raw);
    const std::optional<SignedIndexStatement> decoded = DecodeIndexSignatureText(text);
    // The encoded text is decoded and parsed again, and must give back the same statement and
    // verify under this key's own public key. The error names the product-name limit as the
    // requirement to meet.
    if (!decoded || ParseIndexStatement(decoded->statement) != statement ||
        !VerifyIndexSignature(decoded->statement, decoded->signature,
                              PublicKeyDer(mKey->pkey.get()))) {
        throw PublisherError("the new signature does not verify (a product name of at most " +
                             std::to_string(kIndexProductNameLimit) +
                             " bytes without control characters is needed)");
    }
    return text;
}

IndexStatement NewIndexStatement(const std::string& product, std::string_view index,
                                 std::optional<std::uint64_t> previousSequence, std::int64_t now,
                                 std::optional<unsigned> expiresDays) {
    IndexStatement statement;
    statement.product = product;
    // A negative clock value gives a sequence of 0.
    statement.sequence = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    // The sequence is the larger of now and previous plus one. With now 1000: a previous sequence
    // of 900 gives 1000, and a previous sequence of 1200 gives 1201.
    if (previousSequence && *previousSequence >= statement.sequence) {
        // Only UINT64_MAX has no successor, so this is the one previous value that throws.
        if (*previousSequence == UINT64_MAX) {
            throw PublisherError("the published sequence is at its end; no later one exists");
        }
        statement.sequence = *previousSequence + 1;
    }
    if (expiresDays) {
        // Days become seconds: 30 days adds 2592000 to now. Without expiresDays, expires stays
        // unset.
        statement.expires = now + static_cast<std::int64_t>(*expiresDays) * 86400;
    }
    statement.indexSha256 = HashText(index, "SHA256", true);
    return statement;
}

std::optional<std::uint64_t> StatementSequence(std::string_view signatureText) {
    // The signature is not checked here; the sequence is read only so it can be reported.
    const std::optional<SignedIndexStatement> decoded = DecodeIndexSignatureText(signatureText);
    if (!decoded) {
        return std::nullopt;
    }
    const std::optional<IndexStatement> statement = ParseIndexStatement(decoded->statement);
    if (!statement) {
        return std::nullopt;
    }
    return statement->sequence;
}

std::optional<std::uint64_t> OwnStatementSequence(std::string_view signatureText,
                                                  const IndexSigner& signer,
                                                  const std::string& product,
                                                  const std::string& where,
                                                  std::vector<std::string>& warnings) {
    // Each of the three refusals below adds exactly one warning ending in this text and returns
    // nullopt.
    const std::string ignored = "; its sequence is ignored and the new one comes from the clock";
    const std::optional<SignedIndexStatement> decoded = DecodeIndexSignatureText(signatureText);
    if (!decoded) {
        warnings.push_back(where + " holds no signed statement" + ignored);
        return std::nullopt;
    }
    // The signer's public key goes through base64 and back to DER. Only a statement made with this
    // same key may raise the next sequence.
    if (!VerifyIndexSignature(decoded->statement, decoded->signature,
                              Base64Decode(signer.PublicKeyText()))) {
        warnings.push_back(where +
                           " does not verify under the signing key (signed with another key, or "
                           "not signed at all)" +
                           ignored);
        return std::nullopt;
    }
    const std::optional<IndexStatement> statement = ParseIndexStatement(decoded->statement);
    // A verified statement about another product is ignored just like an unverified one.
    if (!statement || statement->product != product) {
        warnings.push_back(where + " holds no statement about " + product + ignored);
        return std::nullopt;
    }
    return statement->sequence;
}

std::string ReadPublicKey(const std::string& argument) {
    std::error_code error;
    // The argument is read as a file only if it names a regular file. Otherwise, including when
    // the check itself fails, the argument is taken as the key text.
    const std::string text =
        fs::is_regular_file(argument, error) ? ReadSmallFile(argument, 64 * 1024) : argument;
    const std::string der = Base64Decode(PublicKeyBase64(text));
    // The decoded bytes must pass P256PublicPoint, or the call throws.
    if (!P256PublicPoint(der)) {
        throw PublisherError(
            "--public-key takes a P-256 public key: its base64 DER text as keygen prints it, or "
            "a file holding that text or the key in PEM form");
    }
    return der;
}

SignatureCheck CheckIndexSignature(ObjectSource& source, const std::string& product,
                                   std::string_view publicKeyDer) {
    SignatureCheck check;
    const std::string sigPath = IndexContainer(product) + "/" + kIndexSignatureName;
    std::string index;
    // The index is read first because its SHA-256 is compared with the statement. If it cannot be
    // read, no further check runs.
    if (!source.ReadText(IndexObjectPath(product), index)) {
        check.message = "the index cannot be read, so its signature cannot be checked";
        return check;
    }
    std::string text;
    if (!source.ReadText(sigPath, text)) {
        check.message = sigPath + " is missing: the index is not signed";
        return check;
    }
    // The checks run in order, and the first that fails sets the message and returns with valid
    // still false.
    const std::optional<SignedIndexStatement> decoded = DecodeIndexSignatureText(text);
    if (!decoded) {
        check.message = sigPath +
                        " is malformed: it is no base64 text of a statement and a 64-byte "
                        "signature";
        return check;
    }
    if (!VerifyIndexSignature(decoded->statement, decoded->signature, publicKeyDer)) {
        check.message = sigPath +
                        " does not match: it was changed after it was signed, or it was signed "
                        "with another key";
        return check;
    }
    const std::optional<IndexStatement> statement = ParseIndexStatement(decoded->statement);
    if (!statement) {
        check.message = sigPath + " is signed but holds no statement of the known form";
        return check;
    }
    const std::string expiry = statement->expires ? HttpDate(*statement->expires) : "never";
    // The product name is cut with BoundedText(…, 80) and passed through SafeText before it goes
    // into a message, since it comes from the store.
    const std::string facts = "product " + SafeText(BoundedText(statement->product, 80)) +
                              ", sequence " + std::to_string(statement->sequence) + ", expires " +
                              expiry;
    if (statement->product != product) {
        check.message = sigPath + " was signed for another product (" + facts + ")";
    } else if (statement->indexSha256 != HashText(index, "SHA256", true)) {
        check.message =
            sigPath + " does not match: the index was changed after it was signed (" + facts + ")";
    } else if (statement->expires && *statement->expires <= std::time(nullptr)) {
        check.message = sigPath + " has expired: launchers refuse the index (" + facts + ")";
    } else {
        check.valid = true;
        check.message = sigPath + ": the index is signed with the given key (" + facts + ")";
    }
    return check;
}

std::vector<std::string> UpdateStagedSignature(const fs::path& indexFile,
                                               const std::string& product,
                                               const IndexSigner* signer,
                                               std::optional<unsigned> expiresDays,
                                               std::vector<std::string>& warnings) {
    const fs::path signatureFile = StagedSignatureFile(indexFile);
    std::error_code error;
    if (signer != nullptr) {
        std::optional<std::uint64_t> previous;
        // A staged signature raises the new sequence only when OwnStatementSequence accepts it.
        // Otherwise the warning is added and the sequence comes from the clock.
        if (fs::is_regular_file(signatureFile, error)) {
            previous = OwnStatementSequence(ReadWholeFile(signatureFile), *signer, product,
                                            "the staged " + signatureFile.string(), warnings);
        }
        const IndexStatement statement = NewIndexStatement(
            product, ReadWholeFile(indexFile), previous, std::time(nullptr), expiresDays);
        // The signature is written with WriteFileAtomically and is always signed over the index
        // file as it is now.
        WriteFileAtomically(signatureFile, signer->SignatureText(statement));
        return {"signed the index: " + signatureFile.string() + " (sequence " +
                std::to_string(statement.sequence) + ")"};
    }
    // Without a signer, the old signature no longer matches the changed index and is removed.
    // fs::remove returns false when there was none, and then no note is returned.
    if (fs::remove(signatureFile, error)) {
        return {"removed " + signatureFile.string() +
                ", which no longer matches the changed index: sign it again with --signing-key"};
    }
    return {};
}

PlannedSignature PlanIndexSignature(BlobStoreClient& client, const UploadRequest& request,
                                    const std::string& indexText) {
    const std::string container = IndexContainer(request.product);
    const std::string object = container + "/" + kIndexSignatureName;
    // The published statement, when there is one: a new one goes above its sequence.
    StoreResult asked;
    // A 404 means the store has no index.sig yet. Any other failure aborts before anything is
    // uploaded.
    const std::optional<std::string> stored =
        client.GetBlob(container, kIndexSignatureName, kIndexSignatureTextLimit, &asked);
    if (!stored && asked.status != 404) {
        throw PublisherError("cannot read " + object + " from the store: " + asked.message +
                             "; the index was not uploaded");
    }

    PlannedSignature plan;
    const fs::path staged = StagedSignatureFile(StagedIndexFile(request.staging, request.product));
    std::error_code error;
    // There are three cases. With a signer, a fresh statement is signed. Without one, the staged
    // index.sig is used as it stands. With neither, an index.sig already in the store must be
    // removed, and only when the request allows unsigned.
    if (request.signer != nullptr) {
        const std::optional<std::uint64_t> storedSequence =
            stored ? OwnStatementSequence(*stored, *request.signer, request.product,
                                          "the store's " + object, plan.warnings)
                   : std::nullopt;
        plan.text = request.signer->SignatureText(NewIndexStatement(
            request.product, indexText, storedSequence, std::time(nullptr), request.expiresDays));
    } else if (fs::is_regular_file(staged, error)) {
        plan.text = ReadWholeFile(staged);
        const std::optional<std::uint64_t> stagedSequence = StatementSequence(*plan.text);
        if (!stagedSequence) {
            throw PublisherError("the staged " + staged.string() +
                                 " holds no signed statement (launchers would refuse it): sign "
                                 "the index again with --signing-key; the index was not uploaded");
        }
        // Without the key the store's statement cannot be checked, so its sequence only warns.
        const std::optional<std::uint64_t> storedSequence =
            stored ? StatementSequence(*stored) : std::nullopt;
        // A stored claim that cannot be verified only warns: staged 1000 against stored 1200 adds
        // a warning and still uploads.
        if (storedSequence && *stagedSequence < *storedSequence) {
            plan.warnings.push_back(
                "the staged " + std::string(kIndexSignatureName) + " (sequence " +
                std::to_string(*stagedSequence) + ") is older than " + object + " claims (" +
                std::to_string(*storedSequence) +
                "), which cannot be checked without the signing key: if that statement is "
                "genuine, launchers that used it refuse the new index as replayed; then sign "
                "again with --signing-key");
        }
    } else if (stored) {
        // The store's signature would no longer match the new index. Publishing without one needs
        // the explicit unsigned flag.
        if (!request.unsignedIndex) {
            throw PublisherError(object +
                                 " is in the store: an index without a signature would stand "
                                 "behind it and every launcher that checks signatures would "
                                 "refuse it. Sign it with --signing-key, or give --unsigned to "
                                 "publish it unsigned and remove " +
                                 object + "; the index was not uploaded");
        }
        // text stays empty in this branch, so the plan never holds both a text and removeStored.
        plan.removeStored = true;
    }
    // The old index is fetched only when there is a signature step that could fail and need it
    // restored. A 404 leaves previousIndex empty, which means the new index is deleted on failure.
    if (plan.text || plan.removeStored) {
        // Kept so that the index can be put back if the signature step fails.
        StoreResult read;
        plan.previousIndex = client.GetBlob(container, "index", kMaxIndexSize, &read);
        if (!plan.previousIndex && read.status != 404) {
            throw PublisherError("cannot read " + container + "/index from the store: " +
                                 read.message + "; the index was not uploaded");
        }
    }
    return plan;
}

void UploadIndexSignature(BlobStoreClient& client, const UploadRequest& request,
                          const PlannedSignature& plan, UploadResult& result) {
    const std::string container = IndexContainer(request.product);
    const std::string object = container + "/" + kIndexSignatureName;
    // This runs after the index is uploaded. When the store keeps refusing the step, the previous
    // index is restored and the error message reports how that went.
    if (plan.text) {
        const StoreResult put = WithRetries([&] {
            return client.PutBlob(container, kIndexSignatureName, *plan.text, "text/plain");
        });
        if (!put.ok) {
            throw PublisherError("the store refused the upload of " + object + Tries() + ": " +
                                 put.message +
                                 PutPreviousIndexBack(client, container, plan.previousIndex));
        }
        // The signature object is recorded as uploaded only after the store accepted it.
        result.uploaded.push_back(object);
    }
    if (plan.removeStored) {
        // Deleting the stored signature gets the same three tries and the same restore when it
        // still fails.
        const StoreResult removed =
            WithRetries([&] { return client.DeleteBlob(container, kIndexSignatureName); });
        if (!removed.ok) {
            throw PublisherError("the store refused to delete " + object + Tries() + ": " +
                                 removed.message +
                                 PutPreviousIndexBack(client, container, plan.previousIndex));
        }
        result.notes.push_back("removed " + object + ": the index is published unsigned");
    }
}
