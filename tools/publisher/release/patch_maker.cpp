/*
 * Makes zstd patches of a new package's changed members against members of earlier packages, and
 * applies them. MakePatches opens every base as a Package. A Package indexes its members' sizes
 * and, from its arcinfo, which content lay at each destination and under each file name.
 * MakePatches then picks the members of the new package that no base holds, asks each base through
 * LikeAt for similar content and encodes the member with Diff, whose per-segment base regions
 * SegmentFor chooses. Kept patches are joined into one pack whose offsets go into the result's
 * table; ApplyPatch walks one entry's segments in order to rebuild a member.
 */
#include "tools/publisher/release/patch_maker.h"

#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/text_conversion.h"
#include "install/archive_descriptors.h"
#include "tools/publisher/publisher_error.h"
#include "tools/publisher/release/zip_handle.h"

namespace fs = std::filesystem;

namespace {

// Lets unique_ptr release a compression context with ZSTD_freeCCtx, so the context is freed on
// every path out of MakePatches, thrown errors included.
struct CompressionContextFree {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CompressionContextFree>;

// The file name of a destination ("a/b/c.dll" → "c.dll"), ASCII case ignored as Windows does.
std::u16string FileNameOf(const std::u16string& destination) {
    // find_last_of gives npos when there is no separator, and npos + 1 wraps to 0, so a bare
    // "Setup.EXE" keeps its whole name and becomes "setup.exe". Only ASCII letters are folded.
    std::u16string name = destination.substr(destination.find_last_of(u"/\\") + 1);
    for (char16_t& c : name) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return name;
}

// A package opened for reading its members' content.
class Package {
  public:
    // Throws PublisherError when the file cannot be opened as a zip; MakePatches turns that into a
    // note for a base but lets it end the run for the new package.
    explicit Package(const fs::path& path) : mPath(path) {
        std::string reason;
        mArchive = OpenZip(path.string(), ZIP_RDONLY, reason);
        if (!mArchive) {
            throw PublisherError("cannot open " + path.string() + " as a package: " + reason);
        }
        // Only entries whose stat gives both name and size are recorded; Has and Size know nothing
        // of the others.
        const zip_int64_t count = zip_get_num_entries(mArchive.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t stat;
            if (zip_stat_index(mArchive.get(), static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
                (stat.valid & ZIP_STAT_NAME) != 0 && (stat.valid & ZIP_STAT_SIZE) != 0) {
                mSizes.emplace(stat.name, stat.size);
            }
        }
        // mAt keeps the first hash listed for a destination, since emplace does not replace;
        // mNamed keeps every hash under the folded file name, so several contents can share one
        // key.
        for (const ArcInfoEntry& entry : ReadArcInfo(mArchive.get())) {
            for (const std::u16string& destination : entry.destinations) {
                mAt.emplace(destination, entry.hash);
                mNamed.emplace(FileNameOf(destination), entry.hash);
            }
        }
    }

    bool Has(const std::string& member) const { return mSizes.count(member) != 0; }
    // std::map::at throws std::out_of_range for a member Has does not know.
    std::uint64_t Size(const std::string& member) const { return mSizes.at(member); }

    // The content this package put at a destination; else one it put at a destination of the same
    // file name; empty when there is none.
    std::string LikeAt(const std::vector<std::u16string>& destinations) const {
        // Exact destinations are tried for all of them before any file-name match, so a content
        // that lay at the same path wins over one found only by name. A hash is returned only when
        // this package really holds it as a member.
        for (const std::u16string& destination : destinations) {
            if (const auto found = mAt.find(destination);
                found != mAt.end() && Has(found->second)) {
                return found->second;
            }
        }
        for (const std::u16string& destination : destinations) {
            // When several contents share the file name, find yields one of them; no preference
            // among them is made here.
            const auto found = mNamed.find(FileNameOf(destination));
            if (found != mNamed.end() && Has(found->second)) {
                return found->second;
            }
        }
        return {};
    }

    std::string Content(const std::string& member) const {
        const zip_int64_t index = zip_name_locate(mArchive.get(), member.c_str(), 0);
        ZipFileHandle file(
            index < 0 ? nullptr
                      : zip_fopen_index(mArchive.get(), static_cast<zip_uint64_t>(index), 0));
        // The buffer is sized from the recorded size and a short read counts as failure, so the
        // result is exactly the member's bytes or an exception.
        std::string content(static_cast<std::size_t>(Size(member)), '\0');
        if (!file || zip_fread(file.get(), content.data(), content.size()) !=
                         static_cast<zip_int64_t>(content.size())) {
            throw PublisherError("cannot read the member " + member + " of " + mPath.string());
        }
        return content;
    }

  private:
    fs::path mPath;
    ZipHandle mArchive;
    // Member name to uncompressed size, for every member whose stat gave both.
    std::map<std::string, std::uint64_t> mSizes;
    // Destination, as written in arcinfo, to the hash of the content placed there.
    std::map<std::u16string, std::string> mAt;
    // Lower-case file name of each destination to the hashes placed under it.
    std::multimap<std::u16string, std::string> mNamed;
};

// The region of the base a segment of the new content refers to: where the segment's bytes lay in
// proportion, widened on both sides to kMaxPatchReference (or the whole base, when it is smaller).
PatchSegment SegmentFor(std::uint64_t outputStart, std::uint64_t outputSize, std::uint64_t baseSize,
                        std::uint64_t newSize) {
    PatchSegment segment;
    segment.size = outputSize;
    segment.referencesize = std::min(baseSize, kMaxPatchReference);
    // The segment's start is mapped to the same fraction of the base, and middle adds half the
    // segment (at most half the base). A 100-byte segment at 400 of 1000 new bytes, against a
    // 2000-byte base, has middle 800 + 50 = 850; a 600-byte region would then start at 850 - 300 =
    // 550. newSize is never 0 here, since Diff only calls this for non-empty content.
    const double share = static_cast<double>(outputStart) / static_cast<double>(newSize);
    const auto middle = static_cast<std::uint64_t>(share * static_cast<double>(baseSize)) +
                        std::min(outputSize, baseSize) / 2;
    const std::uint64_t half = segment.referencesize / 2;
    // Centres the region on middle, clamped at 0 below.
    const std::uint64_t start = middle > half ? middle - half : 0;
    // Clamped so the region ends inside the base; referencesize never exceeds baseSize, so the
    // subtraction cannot wrap, and a base no larger than the region always gets reference 0.
    segment.reference = std::min(start, baseSize - segment.referencesize);
    return segment;
}

// The patch of content against base, its segments' frames appended to bytes.
std::vector<PatchSegment> Diff(ZSTD_CCtx* context, int level, const std::string& base,
                               const std::string& content, std::string& bytes) {
    std::vector<PatchSegment> segments;
    // Content is cut into kMaxPatchSegment-byte pieces, the last one shorter; empty content yields
    // no segments.
    for (std::uint64_t at = 0; at < content.size(); at += kMaxPatchSegment) {
        PatchSegment segment =
            SegmentFor(at, std::min<std::uint64_t>(kMaxPatchSegment, content.size() - at),
                       base.size(), content.size());
        const auto check = [](std::size_t result) {
            if (ZSTD_isError(result)) {
                throw PublisherError(std::string("zstd cannot make a patch: ") +
                                     ZSTD_getErrorName(result));
            }
            return result;
        };
        // Each segment is its own frame: the reset drops the last frame's parameters and prefix,
        // so every parameter and the segment's own reference region are set again below. The
        // checksum lets the decoder verify each rebuilt segment.
        check(ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters));
        check(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level));
        // A match can only reach back as far as the window, so kPatchWindowLog bounds how much of
        // the referenced region compression can use; long-distance matching finds matches far back
        // in it.
        check(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, kPatchWindowLog));
        check(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1));
        check(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1));
        // zstd does not copy a reference prefix, so base must stay alive and unchanged until
        // ZSTD_compress2 returns.
        check(ZSTD_CCtx_refPrefix(context, base.data() + segment.reference,
                                  static_cast<std::size_t>(segment.referencesize)));
        const std::size_t start = bytes.size();
        const auto size = static_cast<std::size_t>(segment.size);
        // bytes grows by the worst-case frame size, is written in place and is then shrunk to the
        // frame's real length. The frames of all segments thus lie back to back, and length is
        // what ApplyPatch steps by.
        bytes.resize(start + ZSTD_compressBound(size));
        segment.length = check(ZSTD_compress2(context, bytes.data() + start, bytes.size() - start,
                                              content.data() + at, size));
        bytes.resize(start + static_cast<std::size_t>(segment.length));
        segments.push_back(segment);
    }
    return segments;
}

}  // namespace

PatchResult MakePatches(const fs::path& newPackage, const MemberMap& newMap,
                        const std::vector<PatchBase>& bases, const fs::path& packFile, int level,
                        const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    PatchResult result;
    std::vector<std::unique_ptr<Package>> packages;
    // A base that cannot be opened only costs its patches: the error becomes a note and the other
    // bases go on.
    for (const PatchBase& base : bases) {
        try {
            packages.push_back(std::make_unique<Package>(base.package));
        } catch (const PublisherError& error) {
            result.notes.push_back("no patches from " + base.label + ": " + error.what());
        }
    }
    // The new package itself must open; a failure here is thrown.
    const Package current(newPackage);
    std::map<std::string, std::vector<std::u16string>> destinations;
    {
        std::string reason;
        // The new package's arcinfo is read again to know each content's destinations by hash;
        // when this archive does not open, the map stays empty and no base finds a like content.
        ZipHandle archive = OpenZip(newPackage.string(), ZIP_RDONLY, reason);
        if (archive) {
            for (ArcInfoEntry& entry : ReadArcInfo(archive.get())) {
                destinations[entry.hash] = std::move(entry.destinations);
            }
        }
    }
    // Members whose content no base has, in the package's order.
    std::vector<const MemberMapEntry*> fresh;
    std::uint64_t total = 0;
    for (const MemberMapEntry& member : newMap.members) {
        const bool inBase = std::any_of(packages.begin(), packages.end(),
                                        [&](const auto& base) { return base->Has(member.name); });
        // A member counts as new only when its name is a digest, no base holds a member of that
        // name and it has bytes; total sums their sizes for progress.
        if (IsDigestName(member.name) && !inBase && member.size > 0) {
            fresh.push_back(&member);
            total += member.size;
        }
    }
    result.membersNew = fresh.size();

    CompressionContext context(ZSTD_createCCtx());
    if (!context) {
        throw PublisherError("zstd cannot make a compression context");
    }
    std::string pack;
    std::uint64_t done = 0;
    for (const MemberMapEntry* member : fresh) {
        const std::string content = current.Content(member->name);
        // tried holds the base contents already patched against for this member, so two bases
        // holding the same content give one patch, not two.
        std::set<std::string> tried;
        for (const auto& base : packages) {
            // operator[] inserts an empty list for a hash arcinfo did not name, and LikeAt then
            // finds nothing.
            const std::string like = base->LikeAt(destinations[member->name]);
            if (like.empty() || !tried.insert(like).second) {
                continue;
            }
            std::string bytes;
            const std::string baseContent = base->Content(like);
            MemberPatch patch;
            patch.member = member->name;
            patch.base = like;
            patch.basesize = baseContent.size();
            patch.segments = Diff(context.get(), level, baseContent, content, bytes);
            // The offset is taken before the bytes are appended, so it points at this patch's
            // first byte in the pack.
            patch.offset = pack.size();
            patch.length = bytes.size();
            // Only a patch that saves enough is worth the launcher's work and the pack's room.
            if (patch.length * 100 >= member->compressedsize * kPatchSavingPercent) {
                continue;
            }
            // A member may gain one kept patch per distinct base content, all adjacent in the
            // table.
            pack += bytes;
            result.table.entries.push_back(std::move(patch));
        }
        // patchedBytes counts a member once, when the last table entry is its own; a member whose
        // every patch was dropped adds nothing.
        if (!tried.empty() && !result.table.entries.empty() &&
            result.table.entries.back().member == member->name) {
            result.patchedBytes += member->size;
        }
        // done also counts members without a kept patch, so progress reaches total after the last
        // member.
        done += member->size;
        if (progress) progress(done, total);
    }
    // The pack size is recorded even when it is 0.
    result.table.packsize = pack.size();
    if (!result.table.entries.empty()) {
        std::error_code error;
        // A folder that cannot be created is not reported here; the open below then fails and that
        // is reported.
        fs::create_directories(packFile.parent_path(), error);
        // Appended to the path itself: a round trip through a narrow string need not give the
        // same path back (on Windows it reads the narrow string in another encoding).
        fs::path temporary = packFile;
        temporary += ".tmp";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(pack.data(), static_cast<std::streamsize>(pack.size()));
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            throw PublisherError("cannot write " + packFile.string());
        }
        fs::rename(temporary, packFile, error);
        if (error) {
            throw PublisherError("cannot write " + packFile.string() + ": " + error.message());
        }
    }
    return result;
}

std::string ApplyPatch(const MemberPatch& patch, const std::string& base, const std::string& bytes,
                       std::string& error) {
    std::string output;
    // Sizes are checked before any decoding, so a table entry that does not fit the given base or
    // bytes fails at once with nothing produced.
    if (base.size() != patch.basesize || bytes.size() != patch.length) {
        error = "the base or the patch is not of the size the table gives";
        return {};
    }
    PatchDecoder decoder;
    std::uint64_t at = 0;
    // Segments are decoded in table order and their output appended, so the result is the
    // segments' output end to end; at moves through bytes by each segment's length.
    for (const PatchSegment& segment : patch.segments) {
        // Each segment is decoded against its own region of the base, the one Diff referenced, and
        // is given the size it must produce.
        decoder.Begin(base.data() + segment.reference,
                      static_cast<std::size_t>(segment.referencesize), segment.size);
        const bool fed = decoder.Feed(
            bytes.data() + at, static_cast<std::size_t>(segment.length),
            [&output](const char* data, std::size_t length) { output.append(data, length); });
        if (!fed || !decoder.End()) {
            // The failing segment is named by its index, taken from its address in the segment
            // vector.
            error = "segment " + std::to_string(&segment - patch.segments.data()) +
                    " does not apply to its base";
            return {};
        }
        at += segment.length;
    }
    return output;
}
