#include "install/unpack_stage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/answering_thread.h"
#include "core/hash_context.h"
#include "core/message_pump.h"
#include "core/safe_text.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "download/range_fetch.h"
#include "install/archive.h"
#include "install/directory_start.h"
#include "install/extraction_tree.h"
#include "install/map_fetch.h"
#include "install/member_writer.h"
#include "net/blob_store.h"
#include "net/http_transfer.h"

namespace {

constexpr std::uint64_t MiB = 1048576;
constexpr std::size_t kComparePiece = 256 * 1024;
// A sum of declared sizes that no disk has room for.
constexpr std::uint64_t kNoRoom = std::numeric_limits<std::uint64_t>::max();

// The first way in which the package's central directory differs from its member map, as a
// reason; empty when every entry is the one the map lists. The local header's offset is not
// compared: libzip does not report it, and a member read from anywhere else fails its digest.
std::string MapDifference(zip_t* archive, const MemberMap& map) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != map.members.size()) {
        return "the package has " + std::to_string(count) + " members, its member map lists " +
               std::to_string(map.members.size());
    }
    constexpr zip_uint64_t kListed =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
    for (std::size_t i = 0; i < map.members.size(); ++i) {
        const MemberMapEntry& listed = map.members[i];
        const std::string where = "member " + std::to_string(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The name as stored, as the publisher put it into the map: no conversion of its encoding.
        const char* stored = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
        if (stored == nullptr || zip_stat_index(archive, i, 0, &stat) != 0 ||
            (stat.valid & kListed) != kListed) {
            return where + " of the package cannot be read";
        }
        const std::string name = stored;
        if (name != listed.name) {
            return where + " of the package is " + ShownName(name) + ", its member map lists " +
                   ShownName(listed.name);
        }
        MemberMapEntry found = listed;  // the offsets as listed: libzip does not report them
        found.compressedsize = stat.comp_size;
        found.method = stat.comp_method;
        found.crc32 = stat.crc;
        found.size = stat.size;
        for (const auto& [field, value] : kMemberMapNumbers) {
            if (found.*value != listed.*value) {
                return where + " (" + ShownName(name) + ") has " + field + " " +
                       std::to_string(found.*value) + " in the package and " +
                       std::to_string(listed.*value) + " in its member map";
            }
        }
    }
    return {};
}

// The libzip source over the stage's view of the package.
struct StageSource {
    UnpackStage* stage;
    std::uint64_t offset = 0;
    zip_error_t error;
};

zip_int64_t StageSourceCallback(void* state, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
    auto* source = static_cast<StageSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            source->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const zip_int64_t got = source->stage->ReadPackage(source->offset, data, length);
            if (got < 0) {
                zip_error_set(&source->error, ZIP_ER_READ, 0);
                return -1;
            }
            source->offset += static_cast<std::uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
            if (stat == nullptr) {
                return -1;
            }
            zip_stat_init(stat);
            stat->size = source->stage->PackageSize();
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&source->error);
            delete source;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t offset = zip_source_seek_compute_offset(
                source->offset, source->stage->PackageSize(), data, length, &source->error);
            if (offset < 0) {
                return -1;
            }
            source->offset = static_cast<std::uint64_t>(offset);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(source->offset);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, -1);
        default:
            zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// The plan: every member is a descriptor (read after the download) or a content member named by
// its digest, readable, and unique; members receives the content members with their declared sizes
// in the order of the central directory, unpacked the sum of those sizes (saturated). Empty when
// the stage can follow the package, else why not (it is then unpacked after the download).
std::string PlanMembers(zip_t* archive, std::vector<std::pair<std::string, std::uint64_t>>& members,
                        std::uint64_t& unpacked) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::set<std::string> seen;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
            stat.name == nullptr) {
            return "a member of the package cannot be read";
        }
        const std::string name = stat.name;
        if (IsDescriptorName(name, "arcinfo.json") || IsDescriptorName(name, "arcconfig.json")) {
            continue;
        }
        if (!IsDigestName(name)) {
            return "it holds a member whose name is no digest";
        }
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
            stat.encryption_method != ZIP_EM_NONE) {
            return "it holds an encrypted member";
        }
        if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
            zip_compression_method_supported(stat.comp_method, 0) == 0) {
            return "it holds a member compressed by a method that cannot be read";
        }
        if (!seen.insert(name).second) {
            return "it holds two members of one name";
        }
        // The declared size bounds what the member may write here, before the package is checked:
        // without one the member is not unpacked early.
        if ((stat.valid & ZIP_STAT_SIZE) == 0) {
            return "it holds a member that declares no size";
        }
        // Claims beyond any disk saturate instead of wrapping around to a small sum.
        unpacked = stat.size > kNoRoom - unpacked ? kNoRoom : unpacked + stat.size;
        members.emplace_back(name, stat.size);
    }

    return {};
}

ArchiveHandle OpenStageArchive(UnpackStage& stage) {
    zip_error_t error;
    zip_error_init(&error);
    auto state = std::make_unique<StageSource>(StageSource{&stage, 0, {}});
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(StageSourceCallback, state.get(), &error);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        zip_error_fini(&error);
        return ArchiveHandle();
    }
    state.release();  // the source owns it now: its ZIP_SOURCE_FREE deletes it
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);  // frees the state too
    }
    zip_error_fini(&error);
    return ArchiveHandle(archive);
}

}  // namespace

namespace {
std::uint64_t& ReplacedTailBound() {
    static std::uint64_t bound = 0;
    return bound;
}
}  // namespace

std::uint64_t TailBound() {
    if (const std::uint64_t replaced = ReplacedTailBound(); replaced != 0) {
        return replaced;
    }
    return sizeof(void*) < 8 ? 4 * MiB : 16 * MiB;
}

void SetTailBound(std::uint64_t bytes) {
    ReplacedTailBound() = bytes;
}

UnpackStage::UnpackStage(const SetupSelection& selection)
    : mSelection(selection), mTree(selection) {}

UnpackStage::~UnpackStage() {
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    if (mRunner) {
        mRunner.reset();  // joins the thread
        mTree.Discard();
    }
}

void UnpackStage::Started(std::uint64_t keptBytes) {
    if (mRunner) {
        return;
    }
    {
        std::lock_guard lock(mMutex);
        mVerified = keptBytes;
    }
    // The file the download has just opened; the identity check at the end proves it is the one
    // that was verified.
    mFile = ReadOnlyFile::Open(mSelection.destination + ToUtf16(mSelection.filename));
    // The package's end is fetched now, before the download opens its own connections: a third
    // connection beside the download's first two would count against a server or proxy that allows
    // a client only two, and could leave the download with one.
    mTailStart = mSelection.filesize;  // nothing in memory until the end is fetched
    mTailFailure =
        mFile ? FetchTailAnswering() : "the package file cannot be read while it downloads";
    mRunner = std::make_unique<AnsweringThread>([this](const std::atomic<bool>& cancel) {
        mCancel = &cancel;
        Run();
    });
}

void UnpackStage::Verified(std::uint64_t bytes) {
    {
        std::lock_guard lock(mMutex);
        mVerified = std::max(mVerified, bytes);
    }
    mWake.notify_all();
}

void UnpackStage::Ended() {
    {
        std::lock_guard lock(mMutex);
        mEnded = true;
    }
    // The end's fetch goes on: after a finished download the stage still unpacks (from the whole
    // file); after a failed one the launch ends, and the destructor cancels it.
    mWake.notify_all();
}

void UnpackStage::Run() {
    std::string why;
    try {
        why = Unpack();
    } catch (const std::bad_alloc&) {
        why = "the stage ran out of memory";
    } catch (const std::exception& error) {
        why = std::string("the stage stopped: ") + error.what();
    }
    mMap.reset();  // also when the stage ended before the map was compared
    std::lock_guard lock(mMutex);
    mWhy = std::move(why);
}

bool UnpackStage::Interrupted() {
    // The launch's cancel while it waits for the stage (Conclude) ends the stage at its next
    // member.
    if (mCancel != nullptr && mCancel->load()) {
        return true;
    }
    std::lock_guard lock(mMutex);
    return mStopping || (mEnded && mVerified < mSelection.filesize);
}

zip_int64_t UnpackStage::ReadPackage(std::uint64_t offset, void* out, std::uint64_t length) {
    const std::uint64_t size = mSelection.filesize;
    char* to = static_cast<char*>(out);
    std::uint64_t total = 0;
    while (total < length && offset < size) {
        std::uint64_t piece = std::min(length - total, size - offset);
        if (offset >= mTailStart) {
            std::memcpy(to + total, mTail.data() + (offset - mTailStart),
                        static_cast<std::size_t>(piece));
        } else {
            piece = std::min(piece, mTailStart - offset);
            {
                // Below the end held in memory only verified bytes are read: wait for them.
                std::unique_lock lock(mMutex);
                mWake.wait(lock, [&] { return mStopping || mEnded || mVerified > offset; });
                if (mStopping || mVerified <= offset) {
                    return -1;
                }
                piece = std::min(piece, mVerified - offset);
            }
            if (!mFile || mFile->ReadAt(offset, to + total, static_cast<std::size_t>(piece)) !=
                              static_cast<std::size_t>(piece)) {
                return -1;
            }
        }
        total += piece;
        offset += piece;
    }
    return static_cast<zip_int64_t>(total);
}

std::string UnpackStage::FetchTailAnswering() {
    // The end is fetched on a thread of its own while the launch's thread keeps its windows
    // answering. The launch's connection (from the digest list) goes with the fetch and comes back
    // after it, for the download to carry on with: one connection open all along.
    std::unique_ptr<KeptConnections> kept = TakeThreadConnections();
    ReleaseIdleConnections();
    std::string failure;
    std::string mapFailure;
    RunWhileAnswering([&](const std::atomic<bool>& cancel) {
        AdoptThreadConnections(std::move(kept));
        try {
            failure = FetchTail(cancel);
        } catch (const std::bad_alloc&) {
            failure = "the stage ran out of memory";
        }
        // The member map follows over the same connection; without a usable end the stage gives
        // up anyway and the map is not asked for.
        if (failure.empty() && !mSelection.mapname.empty()) {
            mapFailure = FetchMemberMap(mSelection, cancel, mMap);
        }
        kept = TakeThreadConnections();
    });
    AdoptThreadConnections(std::move(kept));
    // The sizes the stage writes by are vouched for by the map the index names, not by the store's
    // own package: without that map, verified, the stage does not run (the package is unpacked
    // after its whole-file check).
    if (failure.empty() && !mapFailure.empty()) {
        return "its member map " + ShownName(mSelection.mapname) + ": " + mapFailure;
    }
    return failure;
}

std::string UnpackStage::FetchTail(const std::atomic<bool>& cancel) {
    const std::uint64_t size = mSelection.filesize;
    const ReleaseObject object{ReleaseStore(), mSelection.containername, mSelection.filename};
    ReceiveMeter meter;
    const auto fetch = [&](std::uint64_t first, std::string& out) {
        out.assign(static_cast<std::size_t>(size - first), '\0');
        std::size_t filled = 0;
        return FetchPiece(object, first, size - 1, out.data(), out.size(), filled, cancel, meter) &&
               filled == out.size();
    };
    if (size <= kEndSearch) {
        // Its end is all of it: there is nothing to unpack before the last byte arrives.
        return "the package is not larger than its end records";
    }
    std::string end;
    const std::uint64_t endStart = size - std::min(size, kEndSearch);
    if (!fetch(endStart, end)) {
        return "the end of the package could not be fetched";
    }
    const std::optional<std::uint64_t> directory = DirectoryStart(end, endStart, size);
    if (!directory) {
        return "the end of the package does not parse as a zip archive";
    }
    if (size - *directory > TailBound()) {
        return "its central directory and end records (" + std::to_string(size - *directory) +
               " bytes) are larger than the bound of " + std::to_string(TailBound()) + " bytes";
    }
    const std::uint64_t start = std::min(*directory, endStart);
    if (start < endStart && !fetch(start, end)) {
        return "the central directory of the package could not be fetched";
    }
    mTail = std::move(end);
    mTailStart = start;
    return {};
}

std::string UnpackStage::Unpack() {
    if (!mTailFailure.empty()) {
        return mTailFailure;
    }
    ArchiveHandle archive = OpenStageArchive(*this);
    if (!archive) {
        return "the end of the package does not open as a zip archive";
    }
    return PlanAndStage(archive.get());
}

std::string UnpackStage::PlanAndStage(zip_t* archive) {
    // With a member map, every entry must be the one the signed index vouches for before anything
    // is staged; the map is let go once it was compared.
    if (mMap) {
        const std::string difference = MapDifference(archive, *mMap);
        mMap.reset();
        if (!difference.empty()) {
            return difference;
        }
    }

    std::vector<std::pair<std::string, std::uint64_t>> members;  // name, declared size
    std::uint64_t unpacked = 0;
    if (std::string why = PlanMembers(archive, members, unpacked); !why.empty()) {
        return why;
    }
    // The members take their room while the download still needs its own: without room for both,
    // the download must not be the one that runs short.
    std::uint64_t verified = 0;
    {
        std::lock_guard lock(mMutex);
        verified = mVerified;
    }
    std::error_code error;
    const std::filesystem::space_info space =
        std::filesystem::space(NativePath(mSelection.destination), error);
    if (error || space.available < unpacked ||
        space.available - unpacked < mSelection.filesize - verified) {
        return "there is too little room to unpack it while it downloads";
    }

    // The staging folder: a leftover of a launch that ended early is removed first.
    if (std::string why = mTree.Make(LeftoverMembers::Discard); !why.empty()) {
        return why;
    }

    // Members in the order of the central directory (the order they were packed): each is read
    // as soon as its bytes are verified, checked by its digest and kept only when it matches.
    MemberWriter writer;
    for (const auto& [name, declared] : members) {
        if (Interrupted()) {
            return "the download ended before the package was unpacked";
        }
        std::string digest;
        const ExtractionResult written =
            ExtractMemberToFile(name, archive, mTree.Members(), ToUtf16(name), writer, digest);
        if (written && digest == name) {
            mTree.Keep(name);
        } else if (written.beyondDeclaredSize) {
            // A package whose member lies about its size is not followed further: what the stage
            // writes stays within what the central directory claims. The install unpacks it after
            // the download, whose own checks then refuse it.
            std::ignore = DeleteFileAt(mTree.Members() + ToUtf16(name));
            return "the member " + name + " inflates beyond its declared size of " +
                   std::to_string(declared) + " bytes";
        } else {
            // Unpacked again from the verified package after the download, which then reports
            // what is wrong with it.
            std::ignore = DeleteFileAt(mTree.Members() + ToUtf16(name));
        }
    }
    if (Interrupted()) {
        return "the download ended before the package was unpacked";
    }
    return {};
}

bool UnpackStage::TailMatches(const ReadOnlyFile& package) const {
    std::string piece(kComparePiece, '\0');
    for (std::size_t at = 0; at < mTail.size(); at += kComparePiece) {
        const std::size_t length = std::min(kComparePiece, mTail.size() - at);
        if (package.ReadAt(mTailStart + at, piece.data(), length) != length ||
            std::memcmp(piece.data(), mTail.data() + at, length) != 0) {
            return false;
        }
    }
    return true;
}

bool UnpackStage::Conclude(const ReadOnlyFile& package, std::string& why) {
    if (!mRunner) {
        why = "the download did not run";
        return false;
    }
    Ended();  // the download is over: a read that still waits ends
    // The stage may still be inflating the last members; the windows keep answering meanwhile.
    mRunner->Wait();
    {
        std::lock_guard lock(mMutex);
        why = mWhy;
    }
    if (why.empty() && !(mFile && mFile->Identity() == package.Identity())) {
        why = "the package is not the file that was unpacked while it downloaded";
    }
    if (why.empty() && !TailMatches(package)) {
        why = "the central directory fetched first differs from the verified package";
    }
    mFile.reset();
    std::string().swap(mTail);
    if (!why.empty()) {
        mTree.Discard();
        return false;
    }
    return true;
}
