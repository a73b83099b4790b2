/*
 * Publishes one release file into a staging folder and records it in the product's index.
 * AddRelease validates the request, loads the staged index or starts an empty one, checks the
 * release's container and hashes the file. StageReleaseFiles then places the file, its block
 * digest list, a member map and a patch pack against earlier releases; only after that is the
 * release entry rewritten and the index written atomically. The helpers receive the releases
 * object before this release's own entry changes, so patch bases and container checks see the
 * earlier state. DescribeOffer reads an index back and lists what launchers would offer.
 */
#include "tools/publisher/release/release_builder.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "catalogue/release_selection.h"
#include "core/hash_context.h"
#include "core/json_reader.h"
#include "tools/publisher/progress_bar.h"
#include "tools/publisher/publication_names.h"
#include "tools/publisher/publisher_command.h"
#include "tools/publisher/publisher_error.h"
#include "tools/publisher/release/member_map.h"
#include "tools/publisher/release/patch_maker.h"
#include "tools/publisher/temp_file.h"
#include "tools/publisher/upload/object_source.h"

namespace fs = std::filesystem;

namespace {

const char* const kFileMembers[] = {"filename",  "hash",    "filesize", "blockhash",
                                    "blocksize", "mapname", "maphash"};

// Runs before any file is read or written, so a bad request leaves the staging folder untouched.
// The digest list's and member map's names derived from filename must also be valid object names,
// since all three are stored side by side in the container.
void CheckRequest(const ReleaseRequest& request, const std::string& container,
                  const std::string& filename) {
    if (!IsValidProductName(request.product)) {
        throw PublisherError("product \"" + request.product +
                             "\" is not usable: lower-case letters, digits and single hyphens, "
                             "at most 60 characters");
    }
    if (!IsValidReleaseKey(request.key)) {
        throw PublisherError("release key \"" + request.key +
                             "\" is not usable: decimal numbers separated by dots, like 2024.1");
    }
    if (request.filetype != "arc" && request.filetype != "iso") {
        throw PublisherError("file type must be arc or iso, not " + request.filetype);
    }
    // An empty language is allowed: it means the release's own file rather than a language
    // edition.
    if (!request.language.empty() && !IsValidLanguageCode(request.language)) {
        throw PublisherError("language \"" + request.language +
                             "\" is not a locale name like de-DE or en-US");
    }
    if (!IsValidContainerName(container)) {
        throw PublisherError("container \"" + container +
                             "\" is not usable: 3 to 63 lower-case letters, digits and single "
                             "hyphens");
    }
    // The index lives in a container of its own, named from the product, so no release may share
    // it.
    if (container == IndexContainer(request.product)) {
        throw PublisherError("container \"" + container + "\" is reserved for the index");
    }
    if (!IsValidObjectName(filename) || !IsValidObjectName(DigestListName(filename)) ||
        !IsValidObjectName(MemberMapName(filename))) {
        throw PublisherError("file name \"" + filename +
                             "\" is not usable: letters, digits, '.', '_', '-' and '+'");
    }
    if (request.blocksize == 0) {
        throw PublisherError("block size must be greater than 0");
    }
    if (request.blocksize > (std::uint64_t{1} << 30)) {
        // The launcher holds one block in memory.
        throw PublisherError("block size must be at most 1 GiB");
    }
}

// A missing index, or one whose existence cannot be checked, starts as an object with an empty
// "releases" object.
nlohmann::json LoadIndex(const fs::path& indexFile) {
    std::error_code error;
    if (!fs::exists(indexFile, error)) {
        return nlohmann::json{{"releases", nlohmann::json::object()}};
    }
    std::string reason;
    const JsonValue index = JsonValue::Parse(ReadWholeFile(indexFile), &reason);
    if (index.IsNull()) {
        throw PublisherError("the index " + indexFile.string() + " is not valid JSON: " + reason);
    }
    if (!index.IsObject()) {
        throw PublisherError("the index " + indexFile.string() + " is not a JSON object");
    }
    nlohmann::json document = index.Raw();
    // A present "releases" that is not an object is an error rather than being replaced; only a
    // missing one is added.
    if (!document.contains("releases") || !document["releases"].is_object()) {
        if (document.contains("releases")) {
            throw PublisherError("\"releases\" of " + indexFile.string() + " is not an object");
        }
        document["releases"] = nlohmann::json::object();
    }
    return document;
}

// Whether the release keeps files of other editions than the one being replaced.
bool HasOtherEditions(const nlohmann::json& release, const std::string& language) {
    // When a language edition is being replaced, the release's own file is another edition. Any
    // language code other than the requested one is too, so with an empty language every listed
    // edition counts.
    if (!language.empty() && release.contains("filename")) {
        return true;
    }
    if (release.contains("languages") && release["languages"].is_object()) {
        for (const auto& [code, edition] : release["languages"].items()) {
            if (code != language) {
                return true;
            }
        }
    }
    return false;
}

void PlaceReleaseFile(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // When the staged file already is the source (the same file, or a link made by an earlier
    // run), nothing is done; the equivalence check runs only when the target exists.
    if (fs::exists(to, error) && fs::equivalent(from, to, error)) {
        return;
    }
    fs::create_directories(to.parent_path(), error);
    // The old target is removed first because create_hard_link fails when its target exists.
    fs::remove(to, error);
    // A hard link costs nothing for gigabytes; packing replaces its output by renaming, so a
    // later pack does not change the staged file behind the index's back.
    fs::create_hard_link(from, to, error);
    if (!error) {
        return;
    }
    // When a link cannot be made, for instance across volumes, the bytes are copied instead.
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) {
        throw PublisherError("cannot copy " + from.string() + " to " + to.string() + ": " +
                             error.message());
    }
}

// A string member of a JSON object; empty when it is missing or no string.
std::string StringMember(const nlohmann::json& object, const char* name) {
    // value() with a null default avoids an exception for a missing member; a member of another
    // type also yields an empty string.
    return object.value(name, nlohmann::json()).is_string() ? object[name].get<std::string>()
                                                            : std::string();
}

// A release's editions share one container: replacing one edition elsewhere would strand the
// others.
void CheckContainerKept(const nlohmann::json& releases, const ReleaseRequest& request,
                        const std::string& container) {
    // A release the index does not list yet, or lists as no object, can take any container.
    if (!releases.contains(request.key) || !releases[request.key].is_object()) {
        return;
    }
    const nlohmann::json& existing = releases[request.key];
    const std::string oldContainer = StringMember(existing, "containername");
    // Example: release 2024.1 is in "prod-a" with a "de-DE" edition; adding its "en-US" edition
    // with container "prod-b" throws. Replacing its only "de-DE" edition there passes, since no
    // edition would be left behind.
    if (!oldContainer.empty() && oldContainer != container &&
        HasOtherEditions(existing, request.language)) {
        throw PublisherError("release " + request.key +
                             " keeps its other editions in "
                             "container \"" +
                             oldContainer + "\"; use --container " + oldContainer);
    }
}

FileDigests HashReleaseFile(const ReleaseRequest& request) {
    std::error_code error;
    std::uint64_t total = fs::file_size(request.file, error);
    // When the size cannot be read the bar starts with a total of 0; DigestFile still hashes the
    // file in blocks of the request's block size.
    ProgressBar bar("hashing", error ? 0 : total);
    return DigestFile(request.file, request.blocksize, &bar);
}

// The member map of a package; nothing (with a note) when the package is none a map can describe:
// launchers then download it whole.
std::optional<MemberMap> MapOfPackage(const ReleaseRequest& request, ReleaseResult& result) {
    // Only arc packages get a map; an iso request returns nothing without a note.
    if (request.filetype != "arc") {
        return std::nullopt;
    }
    std::string reason;
    // reason is only used when DeriveMemberMap fails; the note lets the publish go on.
    auto map = DeriveMemberMap(request.file, reason);
    if (!map) {
        result.notes.push_back("no member map for " + result.filename + ": " + reason +
                               "; launchers download the whole package for every update");
    }
    return map;
}

// The document of the map, when launchers would read it: one they would refuse (a member name
// they do not take, more members than they read) is not published, since they would only fetch it
// to fall back.
std::optional<std::string> MapText(const ReleaseRequest& request, const MemberMap& map,
                                   ReleaseResult& result) {
    std::string text = MemberMapText(map);
    std::string reason;
    std::error_code error;
    const std::uint64_t size = fs::file_size(request.file, error);
    // The text is checked with the launchers' parser against the package's real size, so only a
    // map launchers accept is published; a size that cannot be read counts as a refusal too.
    if (error || !ParseMemberMap(text, size, reason)) {
        result.notes.push_back("no member map for " + result.filename +
                               ": launchers would not read it (" +
                               (error ? error.message() : reason) +
                               "); they download the whole package for every update");
        return std::nullopt;
    }
    return text;
}

// Copies of earlier releases' packages read from the store, held while patches are made.
using StoreCopies = std::vector<std::unique_ptr<TempFile>>;

// The package of an earlier release that patches are made against: its edition of the request's
// language when it has one, else its own file, from the staging folder, else (when asked) from
// the store.
std::optional<PatchBase> StagedBase(const nlohmann::json& releases, const std::string& key,
                                    const ReleaseRequest& request, StoreCopies& copies,
                                    ReleaseResult& result) {
    if (!releases.contains(key) || !releases[key].is_object()) {
        // A release named with --patch-from must be in the index; unlike a missing package, this
        // is an error, not a note.
        throw PublisherError("--patch-from " + key + ": the index lists no such release");
    }
    const nlohmann::json& release = releases[key];
    const nlohmann::json* edition = &release;
    // A release with language editions uses the request's language when present, else the first
    // edition in key order (nlohmann::json objects are sorted by key); without editions the
    // release entry itself holds the file.
    if (release.contains("languages") && release["languages"].is_object()) {
        const nlohmann::json& languages = release["languages"];
        if (languages.contains(request.language)) {
            edition = &languages[request.language];
        } else if (!languages.empty()) {
            edition = &languages.begin().value();
        }
    }
    const std::string filename = StringMember(*edition, "filename");
    const std::string container = StringMember(release, "containername");
    // An iso release, or one without usable names, cannot be a base and is skipped without a note.
    if (StringMember(release, "filetype") == "iso" || filename.empty() || container.empty() ||
        !IsValidObjectName(filename) || !IsValidContainerName(container)) {
        return std::nullopt;
    }
    const fs::path package = StagedObjectFile(request.staging, container, filename);
    std::error_code error;
    // The staged copy is preferred; the store is read only when it is missing and patchFromStore
    // is set.
    if (fs::is_regular_file(package, error)) {
        return PatchBase{key, package};
    }
    if (request.patchFromStore) {
        const std::unique_ptr<ObjectSource> store = MakeStoreSource(ChooseEndpoint(""));
        // The download goes to a temporary file owned by copies, so its path stays valid while
        // MakePatches reads it.
        auto copy = std::make_unique<TempFile>("setup-publisher-base");
        FileObjectSink sink(copy->Path());
        // Both the stream and the sink's close must succeed; otherwise copy is released and a note
        // is left.
        if (store->Stream(container + "/" + filename, sink) && sink.Close()) {
            copies.push_back(std::move(copy));
            return PatchBase{key, copies.back()->Path()};
        }
        result.notes.push_back("no patches from release " + key + ": its package " + container +
                               "/" + filename + " is neither staged nor readable in the store");
        return std::nullopt;
    }
    result.notes.push_back("no patches from release " + key + ": its package " + container + "/" +
                           filename + " is not in the staging folder");
    return std::nullopt;
}

// The bases of the request's patches: the named releases, else the newest others the index lists;
// then the named package files.
std::vector<PatchBase> PatchBases(const nlohmann::json& releases, const ReleaseRequest& request,
                                  StoreCopies& copies, ReleaseResult& result) {
    // Releases named in patchFrom are used as given, in their order; only without them are the
    // index's releases chosen.
    std::vector<std::string> keys = request.patchFrom;
    if (keys.empty()) {
        for (const auto& [key, release] : releases.items()) {
            // The release being published is never its own base.
            if (key != request.key) keys.push_back(key);
        }
        // Newest first: keys are ordered by descending ReleaseVersionNumber, the key itself
        // breaking ties, and at most kDefaultPatchReleases are kept.
        std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return std::pair(ReleaseVersionNumber(a), a) > std::pair(ReleaseVersionNumber(b), b);
        });
        if (keys.size() > kDefaultPatchReleases) keys.resize(kDefaultPatchReleases);
    }
    std::vector<PatchBase> bases;
    for (const std::string& key : keys) {
        if (auto base = StagedBase(releases, key, request, copies, result)) {
            bases.push_back(std::move(*base));
        }
    }
    // Package files named in patchBases are always added after the releases, labelled by their
    // file name.
    for (const fs::path& file : request.patchBases) {
        bases.push_back(PatchBase{file.filename().string(), file});
    }
    return bases;
}

// Patches of the package's changed members against the bases, into the pack beside it and the
// map's table.
void StagePatches(const nlohmann::json& releases, const ReleaseRequest& request, MemberMap& map,
                  ReleaseResult& result) {
    const fs::path pack =
        StagedObjectFile(request.staging, result.container, PatchPackName(result.filename));
    std::error_code error;
    // Any pack from an earlier run is removed first, so a run with noPatches, no bases or no kept
    // patch leaves no stale pack beside the package.
    fs::remove(pack, error);
    if (request.noPatches) {
        return;
    }
    StoreCopies copies;
    const std::vector<PatchBase> bases = PatchBases(releases, request, copies, result);
    if (bases.empty()) {
        return;
    }
    // The bar is made on the first progress call, since only then is the total known; no bar
    // appears when no member is new.
    std::optional<ProgressBar> bar;
    const PatchResult patches = MakePatches(request.file, map, bases, pack, request.patchLevel,
                                            [&bar](std::uint64_t done, std::uint64_t total) {
                                                if (!bar) bar.emplace("patching", total);
                                                bar->Set(done);
                                            });
    result.notes.insert(result.notes.end(), patches.notes.begin(), patches.notes.end());
    // The table goes into the map even when empty, so the map describes exactly this run's pack.
    map.patches = patches.table;
    if (!patches.table.entries.empty()) {
        result.patchPackFile = pack;
        result.patches = patches.table.entries.size();
        result.patchBytes = patches.table.packsize;
        result.patchedBytes = patches.patchedBytes;
    }
    std::string from;
    for (const PatchBase& base : bases) {
        from += (from.empty() ? "" : ", ") + base.label;
    }
    // The summary note is added whether or not any patch was kept.
    result.notes.push_back(std::to_string(patches.membersNew) + " members are new against " + from +
                           "; " + std::to_string(patches.table.entries.size()) + " patches kept");
}

// The release file, its digest list, its patch pack and its member map go into the staging folder
// before the index names them.
void StageReleaseFiles(const nlohmann::json& releases, const ReleaseRequest& request,
                       ReleaseResult& result) {
    // Patches are made before the map's text because the text carries the patch table.
    std::optional<MemberMap> map = MapOfPackage(request, result);
    if (map) {
        StagePatches(releases, request, *map, result);
    }
    const std::optional<std::string> text =
        map ? MapText(request, *map, result) : std::optional<std::string>();
    // Without a publishable map the pack is removed, since only the map would point launchers to
    // it.
    if (!text && !result.patchPackFile.empty()) {
        std::error_code error;
        fs::remove(result.patchPackFile, error);
        result.patchPackFile.clear();
    }
    // The release file and its digest list are always staged; the map is staged only when its text
    // passed MapText.
    result.releaseFile = StagedObjectFile(request.staging, result.container, result.filename);
    result.digestListFile = StagedObjectFile(request.staging, result.container, result.blockhash);
    PlaceReleaseFile(request.file, result.releaseFile);
    WriteFileAtomically(result.digestListFile, DigestListText(result.digests.blockMd5s));
    if (text) {
        result.mapname = MemberMapName(result.filename);
        // maphash is computed over the exact text written, so the index's hash matches the staged
        // map.
        result.maphash = HashText(*text, "SHA256", true);
        result.memberMapFile = StagedObjectFile(request.staging, result.container, result.mapname);
        WriteFileAtomically(result.memberMapFile, *text);
    }
}

// The release entry with the new file: as the release's own file, which replaces any language
// editions, or as one language edition, which hides the release's own file from the launcher.
nlohmann::json UpdatedRelease(const nlohmann::json& releases, const ReleaseRequest& request,
                              ReleaseResult& result) {
    // The members describing one file, used for the release's own file and for a language edition
    // alike; mapname and maphash are added only when a map was staged.
    nlohmann::json fileMembers = {{"filename", result.filename},
                                  {"hash", result.digests.sha256},
                                  {"filesize", result.digests.size},
                                  {"blockhash", result.blockhash},
                                  {"blocksize", request.blocksize}};
    if (!result.mapname.empty()) {
        fileMembers["mapname"] = result.mapname;
        fileMembers["maphash"] = result.maphash;
    }
    // The existing entry is copied so that fields this run does not set survive.
    nlohmann::json release = releases.contains(request.key) && releases[request.key].is_object()
                                 ? releases[request.key]
                                 : nlohmann::json::object();
    if (request.language.empty()) {
        if (release.contains("languages")) {
            result.notes.push_back("release " + request.key +
                                   " loses its language editions: it now has one file");
        }
        // Example: with an empty language, an entry holding "languages" with "de-DE" and "en-US"
        // becomes just these file members plus the four fields below; with language "de-DE", only
        // languages["de-DE"] is replaced and "en-US" stays.
        release = fileMembers;
    } else {
        // A "languages" value that is not an object is replaced by an empty one.
        if (!release.contains("languages") || !release["languages"].is_object()) {
            release["languages"] = nlohmann::json::object();
            if (release.contains("filename")) {
                result.notes.push_back("release " + request.key +
                                       " now has language editions: the launcher always asks for "
                                       "one, so its own file is no longer offered");
            }
        }
        release["languages"][request.language] = fileMembers;
    }
    // These four fields are set in both cases, so they always follow the latest request.
    release["release"] = request.displayText;
    release["containername"] = result.container;
    release["required_setup"] = request.requiredSetup;
    release["filetype"] = request.filetype;
    return release;
}

// Notes on what keeps launchers from offering the index or this release.
void NoteWhatLaunchersRefuse(const nlohmann::json& index, const ReleaseRequest& request,
                             ReleaseResult& result) {
    const std::string current = StringMember(index, "current_release");
    // The current release counts only when it names a release in the index; "releases" is always
    // present after LoadIndex.
    if (current.empty() || !index.at("releases").contains(current)) {
        result.notes.push_back(
            "the index has no current release yet: the launcher offers "
            "nothing until one is made current (--current)");
    }
    // A release needing a newer launcher than LauncherVersion is still published, with a note.
    if (request.requiredSetup > LauncherVersion) {
        result.notes.push_back("launchers of version " + std::to_string(LauncherVersion) +
                               " refuse this release (required_setup " +
                               std::to_string(request.requiredSetup) + ")");
    }
}

}  // namespace

std::string ReadWholeFile(const fs::path& file) {
    // Reads the file as bytes. A file that cannot be opened, or a stream error while copying,
    // throws PublisherError; an empty file gives an empty string.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw PublisherError("cannot open " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw PublisherError("cannot read " + file.string());
    }
    return text.str();
}

// Writes to file plus ".tmp" and renames that over file, so this call never leaves file
// half-written; the temporary file is removed on both failures it reports.
void WriteFileAtomically(const fs::path& file, const std::string& content) {
    std::error_code error;
    // A folder that cannot be made shows up as the open failing below.
    fs::create_directories(file.parent_path(), error);
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            throw PublisherError("cannot write " + file.string());
        }
    }
    fs::rename(temporary, file, error);
    if (error) {
        fs::remove(temporary, error);
        throw PublisherError("cannot write " + file.string() + ": " + error.message());
    }
}

fs::path StagedIndexFile(const fs::path& staging, const std::string& product) {
    // A product's index is the object "index" in the product's index container.
    return staging / IndexContainer(product) / "index";
}

fs::path StagedObjectFile(const fs::path& staging, const std::string& container,
                          const std::string& name) {
    return staging / container / name;
}

std::string DigestListText(const std::vector<std::string>& blockMd5s) {
    // A JSON array of the block MD5 strings on one line, ending in a newline.
    return nlohmann::json(blockMd5s).dump() + "\n";
}

ReleaseResult AddRelease(const ReleaseRequest& request) {
    ReleaseResult result;
    // An empty container defaults to the product name and an empty filename to the default name
    // for product, key, language and file type; the digest list's name follows from the file name.
    result.container = request.container.empty() ? request.product : request.container;
    result.filename = request.filename.empty()
                          ? DefaultReleaseFileName(request.product, request.key, request.language,
                                                   request.filetype)
                          : request.filename;
    result.blockhash = DigestListName(result.filename);
    CheckRequest(request, result.container, result.filename);
    std::error_code error;
    // Checked after the names and before the index is read; a path that is no regular file throws.
    if (!fs::is_regular_file(request.file, error)) {
        throw PublisherError("not a file: " + request.file.string());
    }

    result.indexFile = StagedIndexFile(request.staging, request.product);
    nlohmann::json index = LoadIndex(result.indexFile);
    nlohmann::json& releases = index["releases"];
    // Checked before hashing, so a container conflict fails before the long read of the file.
    CheckContainerKept(releases, request, result.container);
    result.digests = HashReleaseFile(request);
    // Files are staged before the entry is made: UpdatedRelease takes mapname and maphash from
    // result, and releases still holds the old entry, which StageReleaseFiles uses for patch
    // bases.
    StageReleaseFiles(releases, request, result);
    releases[request.key] = UpdatedRelease(releases, request, result);
    // Setting current_release before the notes lets NoteWhatLaunchersRefuse see the new current
    // release.
    if (request.makeCurrent) {
        index["current_release"] = request.key;
    }
    NoteWhatLaunchersRefuse(index, request, result);
    // The index is written last, so it never names files that have not been staged.
    WriteFileAtomically(result.indexFile, index.dump(2) + "\n");
    return result;
}

std::vector<std::string> DescribeOffer(const fs::path& indexFile) {
    // Parse is called without a reason and the offer comes from OfferedReleases, so the lines show
    // what that selection accepts.
    const JsonValue catalog = JsonValue::Parse(ReadWholeFile(indexFile));
    std::vector<std::string> lines;
    for (const ReleaseChoice& choice : OfferedReleases(catalog)) {
        // Each line reads key, two spaces and the quoted display text, then, when the release has
        // editions, "languages:" and their codes, like 2024.1  "Spring update"  languages: de-DE
        // en-US.
        std::string line = choice.key + "  \"" + choice.displayText + "\"";
        const auto languages = catalog["releases"][choice.key]["languages"].Members();
        if (!languages.empty()) {
            line += "  languages:";
            for (const auto& [code, edition] : languages) {
                line += " " + code;
            }
        }
        lines.push_back(line);
    }
    return lines;
}
