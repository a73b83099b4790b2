/*
 * Checks one published edition against its index entry. The steps run in order: the file name and
 * "hash" format, the digest list, a streamed digest of the release file compared with the index
 * and the list, and, for anything not an iso, the package contents and member map read from a
 * temporary copy. Findings go into report.problems and report.notes instead of being thrown. A
 * step that cannot go on returns early, which skips the steps that depend on it. DigestingSink
 * carries the file through in one pass: it digests each chunk, moves the progress bar and, when
 * asked, writes the copy.
 */
#include "tools/publisher/verify/edition_check.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>

#include "core/hash_context.h"
#include "core/safe_text.h"
#include "tools/publisher/progress_bar.h"
#include "tools/publisher/publication_names.h"
#include "tools/publisher/quoted.h"
#include "tools/publisher/release/block_digester.h"
#include "tools/publisher/release/member_map.h"
#include "tools/publisher/temp_file.h"
#include "tools/publisher/verify/package_check.h"

namespace {

// At most this many mismatched blocks are named one by one. The rest are only counted.
constexpr std::size_t kListedBlockFaults = 5;

// What the index says about one file.
struct IndexedFile {
    std::string filename;
    std::string hash;
    std::string blockhash;
    std::uint64_t filesize = 0;
    std::uint64_t blocksize = 0;
    std::string mapname;
    std::string maphash;
};

// Receives a release file: digests it and, for packages, keeps a copy to open afterwards.
class DigestingSink : public ObjectSink {
  public:
    DigestingSink(std::uint64_t blocksize, const std::filesystem::path* copy, ProgressBar& bar)
        : mBlocksize(blocksize), mCopy(copy), mBar(bar) {}

    void Restart() override {
        // A fresh digester on every Restart discards the bytes from an interrupted attempt. Write
        // dereferences mDigester, so Restart must come first, which both sources do.
        mDigester.emplace(mBlocksize);
        mBar.Set(0);
        mWritten = 0;
        if (mCopy != nullptr) {
            mOut.close();
            mOut.clear();
            mOut.open(*mCopy, std::ios::binary | std::ios::trunc);
        }
    }

    void Write(const char* data, std::size_t length) override {
        mDigester->Update(data, length);
        mWritten += length;
        mBar.Set(mWritten);
        if (mCopy != nullptr) {
            mOut.write(data, static_cast<std::streamsize>(length));
        }
    }

    bool CopyFailed() {
        mOut.close();
        // This closes the copy as a side effect. It is false when no copy was requested.
        return mCopy != nullptr && mOut.fail();
    }

    // When Restart never ran, this returns the digests of no bytes, using block size 0.
    FileDigests Finish() { return mDigester ? mDigester->Finish() : BlockDigester(0).Finish(); }

  private:
    std::uint64_t mBlocksize;
    const std::filesystem::path* mCopy;
    ProgressBar& mBar;
    std::optional<BlockDigester> mDigester;
    std::uint64_t mWritten = 0;
    std::ofstream mOut;
};

IndexedFile ReadIndexedFile(const JsonValue& edition) {
    IndexedFile file;
    file.filename = edition["filename"].String();
    file.hash = edition["hash"].String();
    file.blockhash = edition["blockhash"].String();
    file.filesize = edition["filesize"].Number();
    file.blocksize = edition["blocksize"].Number();
    file.mapname = edition["mapname"].String();
    file.maphash = edition["maphash"].String();
    return file;
}

// The digest list's entries, each a lower-case hex MD5, as many as the file has blocks.
std::optional<std::vector<std::string>> ParseDigestList(const std::string& text,
                                                        const std::string& object,
                                                        const IndexedFile& file,
                                                        EditionReport& report) {
    const JsonValue list = JsonValue::Parse(text);
    if (!list.IsArray()) {
        report.problems.push_back("the digest list " + object + " is not a JSON array");
        return std::nullopt;
    }
    std::vector<std::string> digests;
    for (const JsonValue& entry : list.Elements()) {
        // A malformed entry is reported but still kept, so entry numbers and the count stay
        // aligned with the file's blocks.
        if (!IsLowerHexDigest(entry.String(), 32)) {
            report.problems.push_back("digest list entry " + std::to_string(digests.size()) +
                                      " is not a lower-case hex MD5 text");
        }
        digests.push_back(entry.String());
    }
    // Rounds up: filesize 10 MiB in blocks of 4 MiB gives 2 + 1 = 3 entries, and filesize 0 gives
    // 0. ReadDigestList refuses blocksize 0 before this runs.
    const std::uint64_t expected =
        file.filesize / file.blocksize + (file.filesize % file.blocksize != 0 ? 1 : 0);
    if (digests.size() != expected) {
        report.problems.push_back("the digest list has " + std::to_string(digests.size()) +
                                  " entries, but filesize " + std::to_string(file.filesize) +
                                  " in blocks of " + std::to_string(file.blocksize) + " makes " +
                                  std::to_string(expected));
    }
    return digests;
}

// The digest list the launcher would fetch; nothing when there is none it could use.
std::optional<std::vector<std::string>> ReadDigestList(ObjectSource& source,
                                                       const std::string& container,
                                                       const IndexedFile& file, bool isArc,
                                                       EditionReport& report) {
    if (file.blockhash.empty()) {
        // Only a package with content needs a digest list. An iso, or an empty package, without
        // one is accepted.
        if (isArc && file.filesize > 0) {
            report.problems.push_back(
                "no digest list (\"blockhash\" is empty): the launcher "
                "cannot download it");
        }
        return std::nullopt;
    }
    if (!IsValidObjectName(file.blockhash)) {
        report.problems.push_back("digest list name " + Quoted(file.blockhash) +
                                  " is not a usable object name");
        return std::nullopt;
    }
    if (file.blocksize == 0) {
        report.problems.push_back("\"blocksize\" is 0");
        return std::nullopt;
    }
    const std::string object = container + "/" + file.blockhash;
    std::string text;
    if (!source.ReadText(object, text)) {
        report.problems.push_back("the digest list " + object +
                                  " cannot be read (missing object?)");
        return std::nullopt;
    }
    // The list is returned even when some entries or the count were reported as problems.
    return ParseDigestList(text, object, file, report);
}

// Streams the release file through the digests, keeping a copy in copy when there is one (the
// copy is dropped when it cannot be written); nothing when the file cannot be read.
std::optional<FileDigests> DigestReleaseFile(ObjectSource& source, const IndexedFile& file,
                                             std::uint64_t blocksize, std::optional<TempFile>& copy,
                                             EditionReport& report) {
    ProgressBar bar("reading " + file.filename, file.filesize);
    // The sink gets a path only when a copy exists. Otherwise nothing is written to disk.
    DigestingSink sink(blocksize, copy ? &copy->Path() : nullptr, bar);
    if (!source.Stream(report.object, sink)) {
        report.problems.push_back("the release file " + report.object +
                                  " cannot be read (missing object?)");
        return std::nullopt;
    }
    if (sink.CopyFailed()) {
        report.problems.push_back("cannot keep a copy of the package in " + copy->Path().string());
        // Dropping the copy makes CheckEdition skip the package and member map checks.
        copy.reset();
    }
    return sink.Finish();
}

void CompareWithIndex(const FileDigests& digests, const IndexedFile& file, EditionReport& report) {
    if (digests.size != file.filesize) {
        report.problems.push_back("the release file has " + std::to_string(digests.size) +
                                  " bytes, but \"filesize\" says " + std::to_string(file.filesize));
    }
    if (digests.sha256 != file.hash) {
        report.problems.push_back("the release file's SHA-256 is " + digests.sha256 +
                                  ", but \"hash\" says " + file.hash);
    }
}

// Lists the first few blocks that differ from the digest list and counts the rest.
void CompareWithDigestList(const FileDigests& digests, const std::vector<std::string>& digestList,
                           EditionReport& report) {
    std::size_t faults = 0;
    // Only the blocks both sides have are compared. A difference in count was already reported by
    // ParseDigestList.
    const std::size_t compared = std::min(digestList.size(), digests.blockMd5s.size());
    for (std::size_t block = 0; block < compared; ++block) {
        if (digests.blockMd5s[block] == digestList[block]) {
            continue;
        }
        // Counting continues past the limit, so the summary line below can give the remainder.
        if (++faults <= kListedBlockFaults) {
            report.problems.push_back("block " + std::to_string(block) + " has the MD5 " +
                                      digests.blockMd5s[block] + ", but the digest list says " +
                                      digestList[block]);
        }
    }
    if (faults > kListedBlockFaults) {
        report.problems.push_back("and " + std::to_string(faults - kListedBlockFaults) +
                                  " more blocks that do not match the digest list");
    }
}

// The published member map must be the one "maphash" names and say of every member exactly what
// the package holds, or a launcher would fetch wrong ranges or trust wrong sizes.
void CheckMemberMap(ObjectSource& source, const std::string& container, const IndexedFile& file,
                    const std::filesystem::path& package, EditionReport& report) {
    if (file.mapname.empty()) {
        report.notes.push_back(
            "no member map (\"mapname\"): launchers download the whole package for every "
            "update");
        return;
    }
    const std::string object = container + "/" + file.mapname;
    if (!IsValidObjectName(file.mapname)) {
        report.problems.push_back("member map name " + Quoted(file.mapname) +
                                  " is not a usable object name");
        return;
    }
    std::string text;
    if (!source.ReadText(object, text)) {
        report.problems.push_back("the member map " + object + " cannot be read (missing object?)");
        return;
    }
    // The digest is taken over the exact text read, as launchers would get it.
    const std::string digest = HashText(text, "SHA256", true);
    if (digest != file.maphash) {
        report.problems.push_back("the member map " + object + " has the SHA-256 " + digest +
                                  ", but \"maphash\" says " +
                                  Quoted(SafeText(BoundedText(file.maphash, 100))));
        return;
    }
    std::string reason;
    std::error_code sizeError;
    const std::uint64_t packageSize = std::filesystem::file_size(package, sizeError);
    // When the copy's size cannot be read, 0 is passed to ParseMemberMap.
    const auto published = ParseMemberMap(text, sizeError ? 0 : packageSize, reason);
    if (!published) {
        report.problems.push_back("the member map " + object + " is not one: " + reason);
        return;
    }
    // The map derived from the package copy is the reference. Only the first difference is
    // reported.
    const auto derived = DeriveMemberMap(package, reason);
    if (!derived) {
        report.problems.push_back("the member map " + object + " cannot be checked: " + reason);
        return;
    }
    const std::string difference = FirstMapDifference(*published, *derived);
    if (!difference.empty()) {
        report.problems.push_back("the member map " + object + " does not match the package " +
                                  report.object + ": " + difference);
        return;
    }
    // Patches and the pack name are reported only for a map that matched the package.
    report.patches = published->patches;
    report.patchPack = container + "/" + PatchPackName(file.filename);
}

}  // namespace

void CheckEdition(ObjectSource& source, const std::string& container, const JsonValue& edition,
                  EditionReport& report) {
    const IndexedFile file = ReadIndexedFile(edition);
    // Every filetype other than "iso" is treated as a package.
    const bool isArc = report.filetype != "iso";
    report.object = container + "/" + file.filename;
    if (!IsValidObjectName(file.filename)) {
        report.problems.push_back("file name " + Quoted(file.filename) +
                                  " is not a usable object name");
        // A file name that cannot be an object name cannot be fetched, so nothing else is checked.
        return;
    }
    // A malformed hash is reported, but checking goes on, since the size and block digests can
    // still be compared.
    if (!IsLowerHexDigest(file.hash, 64)) {
        report.problems.push_back("\"hash\" " + Quoted(file.hash) +
                                  " is not a lower-case hex SHA-256 digest");
    }
    const auto digestList = ReadDigestList(source, container, file, isArc, report);
    std::optional<TempFile> copy;
    if (isArc) {
        copy.emplace("setup-publisher-verify");
    }
    // Without a usable digest list, block size 0 is passed, and block MD5s are not compared below.
    const auto digests =
        DigestReleaseFile(source, file, digestList ? file.blocksize : 0, copy, report);
    if (!digests) {
        return;
    }
    report.size = digests->size;
    report.blocks = digests->blockMd5s.size();
    CompareWithIndex(*digests, file, report);
    if (digestList) {
        CompareWithDigestList(*digests, *digestList, report);
    }
    // There is no copy for an iso, or when writing the copy failed.
    if (copy) {
        CheckPackage(copy->Path(), report);
        CheckMemberMap(source, container, file, copy->Path(), report);
    }
}
