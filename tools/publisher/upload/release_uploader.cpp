/*
 * Publishes a staged product in a fixed order. UploadStaged reads and validates the staged index
 * and expands it into editions: one per language, or one per release without languages. It splits
 * them into those to upload now and those the store must already hold. Every chosen staged file is
 * digested again before any network request. Then the signature is planned, the chosen editions
 * are uploaded, and every other edition's objects are confirmed in the store. Only after that do
 * the index and its signature go up. Any failure throws PublisherError and stops the sequence;
 * nothing uploaded before the throw is removed again.
 */
#include "tools/publisher/upload/release_uploader.h"

#include <map>
#include <optional>
#include <set>

#include "core/hash_context.h"
#include "core/json_reader.h"
#include "install/member_map.h"
#include "tools/publisher/progress_bar.h"
#include "tools/publisher/publication_names.h"
#include "tools/publisher/publisher_error.h"
#include "tools/publisher/release/block_digester.h"
#include "tools/publisher/release/release_builder.h"
#include "tools/publisher/signing/index_signing.h"
#include "tools/store/store_client.h"

namespace fs = std::filesystem;

namespace {

// One file of the index: a release's own file or one of its language editions.
struct StagedEdition {
    std::string release;
    std::string language;
    std::string filetype;
    std::string container;
    std::string filename;
    // Object name of the digest list. Empty means the edition has none, and the digest checks are
    // skipped.
    std::string blockhash;
    std::uint64_t filesize = 0;
    std::uint64_t blocksize = 0;
    std::string hash;
    std::string mapname;  // empty: no member map
    std::string maphash;

    // Release "2.1" with language "de" gives "2.1 de". A release without languages gives just
    // "2.1".
    std::string Name() const { return language.empty() ? release : release + " " + language; }
};

// filetype and container always come from the release. The file fields come from each member of
// "languages", or from the release object itself when it has no languages.
std::vector<StagedEdition> EditionsOf(const JsonValue& index) {
    std::vector<StagedEdition> editions;
    for (const auto& [key, release] : index["releases"].Members()) {
        StagedEdition base;
        base.release = key;
        base.filetype = release["filetype"].String();
        base.container = release["containername"].String();
        auto languages = release["languages"].Members();
        if (languages.empty()) {
            // With no languages, the release object supplies the file fields for one edition with
            // an empty language.
            languages.emplace_back("", release);
        }
        for (const auto& [language, source] : languages) {
            StagedEdition edition = base;
            edition.language = language;
            edition.filename = source["filename"].String();
            edition.blockhash = source["blockhash"].String();
            edition.filesize = source["filesize"].Number();
            edition.blocksize = source["blocksize"].Number();
            edition.hash = source["hash"].String();
            edition.mapname = source["mapname"].String();
            edition.maphash = source["maphash"].String();
            editions.push_back(std::move(edition));
        }
    }
    return editions;
}

void CheckNames(const StagedEdition& edition) {
    // The container and file name are always checked. The digest list and member map names are
    // checked only when set.
    if (!IsValidContainerName(edition.container) || !IsValidObjectName(edition.filename) ||
        (!edition.blockhash.empty() && !IsValidObjectName(edition.blockhash)) ||
        (!edition.mapname.empty() && !IsValidObjectName(edition.mapname))) {
        throw PublisherError("release " + edition.Name() +
                             " names objects that cannot be published: container \"" +
                             edition.container + "\", file \"" + edition.filename + "\"");
    }
}

// The staged objects must be exactly what the index says: a file changed after release would
// otherwise be published under digests that no launcher can match.
void CheckStagedEdition(const fs::path& staging, const StagedEdition& edition) {
    const fs::path file = StagedObjectFile(staging, edition.container, edition.filename);
    std::error_code error;
    ProgressBar bar("checking " + edition.filename, fs::file_size(file, error));
    // DigestFile gives size, SHA-256 and one MD5 per block of the edition's blocksize. These same
    // digests are compared with the index and the digest list below.
    const FileDigests digests = DigestFile(file, edition.blocksize, &bar);
    bar.Finish();
    const std::string again = "; run release again";
    if (digests.size != edition.filesize || digests.sha256 != edition.hash) {
        throw PublisherError("the staged file " + file.string() +
                             " no longer matches the index (size or SHA-256)" + again);
    }
    if (!edition.mapname.empty()) {
        const fs::path mapFile = StagedObjectFile(staging, edition.container, edition.mapname);
        // The member map is compared by the SHA-256 of its whole staged text against "maphash".
        if (HashText(ReadWholeFile(mapFile), "SHA256", true) != edition.maphash) {
            throw PublisherError("the staged member map " + mapFile.string() +
                                 " does not match the index" + again);
        }
    }
    if (edition.blockhash.empty()) {
        return;
    }
    const fs::path listFile = StagedObjectFile(staging, edition.container, edition.blockhash);
    const JsonValue list = JsonValue::Parse(ReadWholeFile(listFile));
    std::vector<std::string> listed;
    for (const JsonValue& entry : list.Elements()) {
        listed.push_back(entry.String());
    }
    // IsArray is checked as well, so a value that is not an array is refused even when its listed
    // entries happen to equal the block MD5s.
    if (!list.IsArray() || listed != digests.blockMd5s) {
        throw PublisherError("the staged digest list " + listFile.string() +
                             " does not match its file" + again);
    }
}

void Require(const StoreResult& result, const std::string& what) {
    if (!result.ok) {
        throw PublisherError("the store refused " + what + ": " + result.message);
    }
}

std::string ContentType(const StagedEdition& edition) {
    // Every filetype other than "iso" is uploaded as a zip.
    return edition.filetype == "iso" ? "application/x-iso9660-image" : "application/zip";
}

// The staged index: its exact bytes (uploaded unchanged) and what they say.
struct StagedIndex {
    std::string text;
    JsonValue index;
};

// The staged editions split into those uploaded now and those the store must already hold.
struct EditionChoice {
    std::vector<const StagedEdition*> chosen;
    std::vector<const StagedEdition*> others;
};

StagedIndex ReadStagedIndex(const UploadRequest& request) {
    // The product name is checked before it is used to build a staging path.
    if (!IsValidProductName(request.product)) {
        throw PublisherError("product \"" + request.product + "\" is not usable");
    }
    const fs::path indexFile = StagedIndexFile(request.staging, request.product);
    std::error_code error;
    if (!fs::is_regular_file(indexFile, error)) {
        throw PublisherError("nothing staged for " + request.product + ": " + indexFile.string() +
                             " is missing");
    }
    StagedIndex staged;
    staged.text = ReadWholeFile(indexFile);
    std::string reason;
    staged.index = JsonValue::Parse(staged.text, &reason);
    if (!staged.index.IsObject()) {
        throw PublisherError("the staged index " + indexFile.string() + " is not a JSON object" +
                             (reason.empty() ? "" : ": " + reason));
    }
    const std::string current = staged.index["current_release"].String();
    // "current_release" must name a release that exists in "releases". An empty or dangling key
    // stops the upload.
    if (current.empty() || staged.index["releases"][current].IsNull()) {
        throw PublisherError(
            "the staged index has no current release: make one current with "
            "release --current before publishing");
    }
    return staged;
}

std::set<std::string> NamedReleases(const UploadRequest& request, const JsonValue& index) {
    // The set drops repeated -r values. Every named key must exist in the index, and this check
    // runs before any staged file is looked at.
    const std::set<std::string> named(request.releases.begin(), request.releases.end());
    for (const std::string& key : named) {
        if (index["releases"][key].IsNull()) {
            throw PublisherError("release " + key + " is not in the staged index");
        }
    }
    return named;
}

// Uploads the editions the request asks for and finds staged; a release named explicitly must
// have its files staged.
EditionChoice ChooseEditions(const UploadRequest& request, const JsonValue& index,
                             const std::vector<StagedEdition>& editions) {
    const std::set<std::string> named = NamedReleases(request, index);
    EditionChoice choice;
    std::error_code error;
    for (const StagedEdition& edition : editions) {
        CheckNames(edition);
        // indexOnly wants nothing, so every edition lands in others. With -r 2.1 -l de, among the
        // editions "2.1 de", "2.1 en" and "2.0", only "2.1 de" is wanted.
        const bool wanted = !request.indexOnly &&
                            (named.empty() || named.count(edition.release) != 0) &&
                            (request.language.empty() || request.language == edition.language);
        const bool staged = fs::is_regular_file(
            StagedObjectFile(request.staging, edition.container, edition.filename), error);
        // When no release is named, an unstaged edition quietly goes to others and must then
        // already be in the store. A named release with a missing staged file is an error instead.
        if (wanted && !staged && !named.empty()) {
            throw PublisherError("release " + edition.Name() + " has no staged file " +
                                 edition.container + "/" + edition.filename);
        }
        (wanted && staged ? choice.chosen : choice.others).push_back(&edition);
    }
    // A language filter that matches no staged edition is an error, unless only the index is
    // uploaded.
    if (!request.language.empty() && choice.chosen.empty() && !request.indexOnly) {
        throw PublisherError("no staged language edition " + request.language);
    }
    return choice;
}

// A small JSON object beside the release file, as staged.
void UploadDocument(BlobStoreClient& client, const fs::path& staging, const StagedEdition& edition,
                    const std::string& name, UploadResult& result) {
    // The document is uploaded as staged, byte for byte.
    const std::string text = ReadWholeFile(StagedObjectFile(staging, edition.container, name));
    Require(client.PutBlob(edition.container, name, text, "application/json"),
            "the upload of " + edition.container + "/" + name);
    result.uploaded.push_back(edition.container + "/" + name);
}

// The size of the patch pack the staged member map names; nothing when it names none.
std::optional<std::uint64_t> StagedPackSize(const fs::path& staging, const StagedEdition& edition) {
    if (edition.mapname.empty()) {
        return std::nullopt;
    }
    std::string reason;
    const auto map =
        ParseMemberMap(ReadWholeFile(StagedObjectFile(staging, edition.container, edition.mapname)),
                       edition.filesize, reason);
    if (!map) {
        throw PublisherError("the staged member map of " + edition.Name() +
                             " is not one: " + reason + "; run release again");
    }
    // A map with no patch entries means the edition has no patch pack.
    if (map->patches.entries.empty()) {
        return std::nullopt;
    }
    return map->patches.packsize;
}

// The release file with a progress bar, then its digest list, its patch pack and its member map
// (which names the pack).
void UploadEdition(BlobStoreClient& client, const fs::path& staging, const StagedEdition& edition,
                   UploadResult& result) {
    const fs::path file = StagedObjectFile(staging, edition.container, edition.filename);
    const std::string object = edition.container + "/" + edition.filename;
    {
        // The scope ends this bar before the digest list and pack get their own output.
        ProgressBar bar("uploading " + edition.filename, edition.filesize);
        // The callback ignores its second argument (the total). The bar already knows the total
        // from filesize.
        const auto progress = [&bar](std::uint64_t sent, std::uint64_t) { bar.Set(sent); };
        Require(client.PutBlobFromFile(edition.container, edition.filename, file,
                                       ContentType(edition), progress),
                "the upload of " + object);
    }
    result.uploaded.push_back(object);
    if (!edition.blockhash.empty()) {
        UploadDocument(client, staging, edition, edition.blockhash, result);
    }
    if (const auto packSize = StagedPackSize(staging, edition)) {
        const std::string pack = PatchPackName(edition.filename);
        const fs::path packFile = StagedObjectFile(staging, edition.container, pack);
        std::error_code error;
        // On failure, file_size sets error. Either condition, a wrong size or an error, refuses
        // the pack.
        if (fs::file_size(packFile, error) != *packSize || error) {
            throw PublisherError("the staged patch pack " + packFile.string() +
                                 " is missing or not of the size its member map gives; run "
                                 "release again");
        }
        ProgressBar bar("uploading " + pack, *packSize);
        const auto progress = [&bar](std::uint64_t sent, std::uint64_t) { bar.Set(sent); };
        Require(client.PutBlobFromFile(edition.container, pack, packFile,
                                       "application/octet-stream", progress),
                "the upload of " + edition.container + "/" + pack);
        result.uploaded.push_back(edition.container + "/" + pack);
    }
    // The map goes up last, after the pack it names, so the store never holds a map whose pack is
    // still missing.
    if (!edition.mapname.empty()) {
        UploadDocument(client, staging, edition, edition.mapname, result);
    }
}

// Each container is created once, before the first file that goes into it.
void UploadEditions(BlobStoreClient& client, const fs::path& staging,
                    const std::vector<const StagedEdition*>& chosen, UploadResult& result) {
    std::set<std::string> containers;
    for (const StagedEdition* edition : chosen) {
        // insert reports true only the first time a container name appears. Each container is
        // created once per run, before its first edition, whatever order the editions come in.
        if (containers.insert(edition->container).second) {
            Require(client.CreateContainer(edition->container),
                    "to create container " + edition->container);
        }
        UploadEdition(client, staging, *edition, result);
    }
}

// An edition not uploaded now must already be in the store, or the index would name a missing
// object.
void RequireInStore(BlobStoreClient& client, const StagedEdition& edition) {
    const std::string refused = "release " + edition.Name() + ": ";
    const std::string notUploaded = "; the index was not uploaded";
    StoreResult asked;
    // asked receives the store's message, which is added to the error when the blob is missing.
    const auto properties = client.GetBlobProperties(edition.container, edition.filename, &asked);
    const std::string object = edition.container + "/" + edition.filename;
    if (!properties) {
        throw PublisherError(refused + object + " is neither uploaded now nor in the store" +
                             (asked.message.empty() ? "" : " (" + asked.message + ")") +
                             notUploaded);
    }
    // Only the release file's size is compared. For the digest list and member map, just their
    // presence is required.
    if (properties->size != edition.filesize) {
        throw PublisherError(refused + object + " in the store has " +
                             std::to_string(properties->size) + " bytes, the index says " +
                             std::to_string(edition.filesize) + notUploaded);
    }
    if (!edition.blockhash.empty() &&
        !client.GetBlobProperties(edition.container, edition.blockhash)) {
        throw PublisherError(refused + edition.container + "/" + edition.blockhash +
                             " is not in the store" + notUploaded);
    }
    if (!edition.mapname.empty() && !client.GetBlobProperties(edition.container, edition.mapname)) {
        throw PublisherError(refused + edition.container + "/" + edition.mapname +
                             " is not in the store" + notUploaded);
    }
}

// The same for the patch pack the staged map names, when the store must already hold it.
void RequirePackInStore(BlobStoreClient& client, const fs::path& staging,
                        const StagedEdition& edition) {
    std::error_code error;
    // The pack is checked only when the staged member map file exists. Without it there is no way
    // to know whether a pack is needed.
    if (edition.mapname.empty() ||
        !fs::is_regular_file(StagedObjectFile(staging, edition.container, edition.mapname),
                             error)) {
        return;
    }
    const auto packSize = StagedPackSize(staging, edition);
    const std::string pack = PatchPackName(edition.filename);
    // When the map lists patches, the pack must exist in the store. Its size is not compared.
    if (packSize && !client.GetBlobProperties(edition.container, pack)) {
        throw PublisherError("release " + edition.Name() + ": " + edition.container + "/" + pack +
                             " is not in the store; the index was not uploaded");
    }
}

void UploadIndex(BlobStoreClient& client, const std::string& product, const std::string& text,
                 UploadResult& result) {
    const std::string indexContainer = IndexContainer(product);
    Require(client.CreateContainer(indexContainer), "to create container " + indexContainer);
    // The exact staged bytes are uploaded, so the signature planned from staged.text matches what
    // launchers fetch.
    Require(client.PutBlob(indexContainer, "index", text, "application/json"),
            "the upload of " + IndexObjectPath(product));
    result.uploaded.push_back(IndexObjectPath(product));
}

}  // namespace

UploadResult UploadStaged(const UploadRequest& request) {
    const StagedIndex staged = ReadStagedIndex(request);
    const std::vector<StagedEdition> editions = EditionsOf(staged.index);
    // Names, release keys and staged files are checked here, before any request to the store.
    const EditionChoice choice = ChooseEditions(request, staged.index, editions);
    // Every chosen file is digested again before the client exists. A mismatch stops the upload
    // before anything is written.
    for (const StagedEdition* edition : choice.chosen) {
        CheckStagedEdition(request.staging, *edition);
    }

    UploadResult result;
    BlobStoreClient client(StoreAccount{request.account, request.accountKey, request.endpoint, {}});
    // Decided before anything goes up, so that a refusal leaves the store as it was.
    const PlannedSignature signature = PlanIndexSignature(client, request, staged.text);
    result.warnings = signature.warnings;
    UploadEditions(client, request.staging, choice.chosen, result);
    // Everything else the index names must already be in the store before the index goes up.
    for (const StagedEdition* edition : choice.others) {
        RequireInStore(client, *edition);
        RequirePackInStore(client, request.staging, *edition);
        result.notes.push_back("release " + edition->Name() + " was already in the store");
    }
    UploadIndex(client, request.product, staged.text, result);
    // The signature goes up after the index it signs.
    UploadIndexSignature(client, request, signature, result);
    return result;
}
