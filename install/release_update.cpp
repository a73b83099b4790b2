#include "install/release_update.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/clock.h"
#include "core/file_system.h"
#include "core/message_pump.h"
#include "core/ordered_hand_off.h"
#include "core/safe_text.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "download/block_fetcher.h"
#include "download/download_work.h"
#include "download/download_worker.h"
#include "download/range_fetch.h"
#include "install/archive_extraction.h"
#include "install/extraction_tree.h"
#include "install/fetched_members.h"
#include "install/map_fetch.h"
#include "install/member_writer.h"
#include "install/update_plan.h"
#include "install/update_sources.h"
#include "net/blob_store.h"
#include "ui/progress_estimate.h"

namespace {

constexpr std::uint64_t MiB = 1048576;
// The members' ranges are fetched in units of at most this many bytes: the engine holds a few
// units in memory, whatever size a member has.
constexpr std::uint64_t kUnitBytes = 4 * MiB;
// Bytes hashed per step of the window while local files are checked.
constexpr std::uint64_t kHashStepBytes = 4 * MiB;
// What a descriptor's compressed bytes may exceed its uncompressed bound by (deflate's worst case
// adds a few bytes per 16 KiB block), and the local header's name and extra field.
constexpr std::uint64_t kDescriptorSlack = 256 * 1024;
constexpr std::uint32_t kPumpBudget = 5;
constexpr int kPumpEveryMs = 50;

// Why an update declines: the launch downloads the whole package instead.
struct Declined {
    std::string why;
};

ReleaseObject PackageObject(const SetupSelection& selection) {
    return ReleaseObject{ReleaseStore(), selection.containername, selection.filename};
}

// The ranges cut into units of at most kUnitBytes, in file order.
std::vector<DownloadWork::Range> UnitsOf(const std::vector<FetchRange>& ranges) {
    std::vector<DownloadWork::Range> units;
    for (const FetchRange& range : ranges) {
        for (std::uint64_t first = range.start; first < range.end; first += kUnitBytes) {
            units.push_back({first, std::min(kUnitBytes, range.end - first)});
        }
    }
    return units;
}

// The map's entry of the descriptor (ASCII case ignored); nullptr when it lists none.
const MemberMapEntry* Descriptor(const MemberMap& map, const std::string& name) {
    for (const MemberMapEntry& member : map.members) {
        if (IsDescriptorName(member.name, name)) {
            return &member;
        }
    }
    return nullptr;
}

// The members of the update: kept ones moved, fetched ones moved, the others copied from their
// local source.
class UpdateSupply final : public MemberSupply {
  public:
    UpdateSupply(StagingTree& tree, const LocalSources& sources)
        : mCopies(sources), mStaged(tree, mCopies) {}
    ExtractionResult Put(const std::string& member, const std::u16string& folder,
                         const std::u16string& relative, MemberWriter& writer,
                         std::string& digest) override {
        return mStaged.Put(member, folder, relative, writer, digest);
    }

  private:
    class Copies final : public MemberSupply {
      public:
        explicit Copies(const LocalSources& sources) : mSources(sources) {}
        ExtractionResult Put(const std::string& member, const std::u16string& folder,
                             const std::u16string& relative, MemberWriter& writer,
                             std::string& digest) override {
            const auto source = mSources.sources.find(member);
            if (source == mSources.sources.end()) {
                return ExtractionResult::Failure("the member " + member + " has no source");
            }
            return CopyMemberFile(source->second.folder, source->second.relative, folder, relative,
                                  writer, digest);
        }

      private:
        const LocalSources& mSources;
    };
    Copies mCopies;
    StagedSupply mStaged;
};

class Update {
  public:
    explicit Update(const SetupSelection& selection)
        : mSelection(selection), mBuilt(std::make_unique<BuiltUpdate>(selection)) {}

    std::unique_ptr<BuiltUpdate> Run();
    void KeepMembers() {
        if (mBuilt) mBuilt->KeepMembers();
    }

  private:
    void FetchMap();
    void FetchDescriptors();
    // The members a killed update of this release checked, as the first release to look in.
    OldRelease KeptMembers() const;
    // Looks for local sources (copying each into the members folder as it is checked) on a thread
    // of its own while the members that certainly have none are fetched; then fetches the members
    // whose candidates did not match. Returns the sources.
    LocalSources FindAndFetch(std::vector<OldRelease> releases);
    // Kept members become the tree's; the log says where the others come from.
    void Account(LocalSources& sources);
    // Fetches the members over the download engine into the members folder; the ones that still
    // fail after kMemberAttempts decline the update.
    void FetchMembers(const std::vector<std::string>& wanted);
    void FetchOnce(const FetchPlan& plan, FetchedMembers& received);

    const SetupSelection& mSelection;
    std::unique_ptr<BuiltUpdate> mBuilt;
    MemberMap mMap;
    std::vector<ArcInfoEntry> mEntries;
    ReceiveMeter mMeter;  // the launch's connection while it fetches the map and the descriptors
    std::uint64_t mRoundTripMs = 0;
    // What was reused and fetched, for the log.
    std::uint64_t mFilesReused = 0;
    std::uint64_t mBytesReused = 0;
    std::uint64_t mMembersFetched = 0;
    std::uint64_t mBytesFetched = 0;
    std::uint64_t mRequests = 0;
};

void Update::FetchMap() {
    const std::atomic<bool> cancel{false};
    std::optional<MemberMap> map;
    if (const std::string why = FetchMemberMap(mSelection, cancel, map); !why.empty()) {
        throw Declined{"its member map " + SafeText(mSelection.mapname) + ": " + why};
    }
    mMap = std::move(*map);
}

void Update::FetchDescriptors() {
    std::vector<std::string> names;
    for (const char* name : {"arcinfo.json", "arcconfig.json"}) {
        const MemberMapEntry* member = Descriptor(mMap, name);
        if (member == nullptr) {
            throw Declined{std::string("its member map lists no ") + name};
        }
        // Its compressed bytes are held in memory: a descriptor of the bounded size deflates to
        // little more than that size, whatever the map claims.
        if (member->size > kMaxDescriptorSize ||
            member->compressedsize > kMaxDescriptorSize + kDescriptorSlack) {
            throw Declined{std::string("its descriptor ") + name + " is larger than " +
                           std::to_string(kMaxDescriptorSize / MiB) + " MiB"};
        }
        names.push_back(member->name);
    }
    const FetchPlan plan = PlanFetch(mMap, names, mSelection.filesize, 0, 0);
    FetchedMembers received(mMap, plan.ranges, mBuilt->Tree().Members());
    const std::atomic<bool> cancel{false};
    for (const FetchRange& range : plan.ranges) {
        std::string bytes(static_cast<std::size_t>(range.end - range.start), '\0');
        std::size_t filled = 0;
        const std::uint64_t started = TickCount64();
        if (!FetchPiece(PackageObject(mSelection), range.start, range.end - 1, bytes.data(),
                        bytes.size(), filled, cancel, mMeter) ||
            filled != bytes.size()) {
            throw Declined{"its descriptors could not be fetched"};
        }
        // A small range over the kept connection: about one round trip.
        const std::uint64_t took = TickCount64() - started;
        mRoundTripMs = mRoundTripMs == 0 ? took : std::min(mRoundTripMs, took);
        received.Feed(bytes.data(), bytes.size());
        PumpMessages(kPumpBudget);
    }
    if (!received.Broken().empty()) {
        throw Declined{received.Broken()};
    }
    if (!received.Failed().empty()) {
        throw Declined{"its descriptor " + received.Failed().front() +
                       " does not match its member map"};
    }
    const std::u16string& folder = mBuilt->Tree().Members();
    const std::optional<std::string> arcinfo =
        ReadSmallFile(ReadOnlyFile::OpenBelow(folder, ToUtf16(names[0])), kMaxDescriptorSize);
    const std::optional<std::string> arcconfig =
        ReadSmallFile(ReadOnlyFile::OpenBelow(folder, ToUtf16(names[1])), kMaxDescriptorSize);
    DeleteFileAt(folder + ToUtf16(names[0]));
    DeleteFileAt(folder + ToUtf16(names[1]));
    if (!arcinfo || !arcconfig) {
        throw Declined{"its descriptors cannot be read back from the staging folder"};
    }
    mBuilt->arcinfo = *arcinfo;
    mBuilt->commands = ParseStartCommands(*arcconfig);
    mEntries = ParseArcInfo(*arcinfo);
}

OldRelease Update::KeptMembers() const {
    OldRelease kept;
    kept.folder = mBuilt->Tree().Members();
    kept.arcinfoKnown = true;
    std::set<std::string> wanted;
    for (const ArcInfoEntry& entry : mEntries) {
        wanted.insert(entry.hash);
    }
    for (const MemberMapEntry& member : mMap.members) {
        if (wanted.count(member.name) != 0) {
            kept.arcinfo.push_back({member.name, {ToUtf16(member.name)}});
        }
    }
    return kept;
}

LocalSources Update::FindAndFetch(std::vector<OldRelease> releases) {
    releases.insert(releases.begin(), KeptMembers());
    // Members without a candidate of their size certainly have no local source: they are fetched
    // at once, while the candidates of the others are read, hashed and copied on a thread of
    // their own (the two use different parts of the machine: the network, and the disk and a
    // processor).
    const LocalSources bySize = CandidatesBySize(mEntries, mMap, releases);
    std::vector<std::string> certain;
    std::set<std::string> seen;
    for (const ArcInfoEntry& entry : mEntries) {
        if (bySize.sources.count(entry.hash) == 0 && seen.insert(entry.hash).second) {
            certain.push_back(entry.hash);
        }
    }
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> hashed{0};
    SourceSearch search;
    search.cancel = &cancel;
    search.copyInto = mBuilt->Tree().Members();
    search.hashed = [&hashed](std::uint64_t bytes) { hashed += bytes; };
    LocalSources sources;
    std::string searchFailure;
    OrderedHandOff<int> searching(1, [&](int&) {
        try {
            sources = FindLocalSources(mEntries, mMap, releases, search);
        } catch (const std::exception& error) {
            searchFailure = error.what();
        }
    });
    searching.Push(0);
    try {
        FetchMembers(certain);
        // What is left of the search, with a window that counts the bytes checked.
        if (!searching.DrainFor(std::chrono::milliseconds(0))) {
            ExtractionProgress progress;
            progress.Create();
            progress.AppendToTitle(u"(download)");
            const std::uint64_t steps = bySize.bytesReused / kHashStepBytes + 1;
            progress.SetProgressRange(static_cast<std::uint32_t>(
                std::min<std::uint64_t>(steps, std::numeric_limits<std::uint32_t>::max())));
            std::uint64_t shown = 0;
            while (!searching.DrainFor(std::chrono::milliseconds(kPumpEveryMs))) {
                for (; shown + kHashStepBytes <= hashed; shown += kHashStepBytes) {
                    progress.ProgressStep();
                }
                PumpMessages(kPumpBudget);
            }
        }
    } catch (...) {
        // The user's cancel (or any failure) while the search runs: it stops at its next piece,
        // and the hand-off joins its thread on the way out.
        cancel = true;
        throw;
    }
    if (!searchFailure.empty()) {
        throw Declined{"its local files could not be checked: " + searchFailure};
    }
    Account(sources);
    // Candidates that did not match: those members are fetched too.
    std::vector<std::string> left;
    seen.clear();
    for (const ArcInfoEntry& entry : mEntries) {
        if (bySize.sources.count(entry.hash) != 0 && sources.sources.count(entry.hash) == 0 &&
            !mBuilt->Tree().Kept(entry.hash) && seen.insert(entry.hash).second) {
            left.push_back(entry.hash);
        }
    }
    FetchMembers(left);
    return sources;
}

void Update::Account(LocalSources& sources) {
    std::map<std::string, std::uint64_t> sizes;
    for (const MemberMapEntry& member : mMap.members) {
        sizes.emplace(member.name, member.size);
    }
    // The log counts each source by the folder it was found in (a copy's origin), and members
    // already in the staging folder (copies, or kept by a killed update) become the tree's.
    std::map<std::u16string, std::pair<std::uint64_t, std::uint64_t>> byFolder;
    for (auto it = sources.sources.begin(); it != sources.sources.end();) {
        auto& [files, bytes] = byFolder[it->second.origin];
        ++files;
        bytes += sizes[it->first];
        if (it->second.folder == mBuilt->Tree().Members()) {
            mBuilt->Tree().Keep(it->first);
            it = sources.sources.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [folder, counts] : byFolder) {
        const bool keptHere = folder == mBuilt->Tree().Members();
        LOG_RECORD("updating " + mSelection.filename + ": " + std::to_string(counts.first) +
                   " files (" + std::to_string(counts.second) + " bytes) " +
                   (keptHere ? "kept from an earlier launch in " : "reused from ") +
                   SafeText(ToUtf8(folder)));
        if (!keptHere) {
            mFilesReused += counts.first;
            mBytesReused += counts.second;
        }
    }
}

void Update::FetchOnce(const FetchPlan& plan, FetchedMembers& received) {
    const std::vector<DownloadWork::Range> units = UnitsOf(plan.ranges);
    if (units.empty()) {
        return;
    }
    const DownloadWork work = DownloadWork::Ranges(units);
    ExtractionProgress progress;
    progress.Create();
    progress.AppendToTitle(u"(download)");
    progress.SetProgressRange(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(units.size(), std::numeric_limits<std::uint32_t>::max())));
    // Units are checked by the members they make, not on their own: one cut off is completed from
    // where it broke off, as image chunks are.
    BlockFetcher fetcher(PackageObject(mSelection), true);
    try {
        FetchWork(work, 0, fetcher, received, progress, OverlapsBlocksOf(work.LongestUnit()));
    } catch (const DownloadException& failure) {
        if (!received.Broken().empty()) {
            throw Declined{received.Broken()};
        }
        if (received.FileWriteFailed()) {
            throw Declined{"a member's file cannot be written in the staging folder"};
        }
        throw Declined{std::string("its members could not be fetched: ") + failure.what()};
    }
    progress.Destroy();
    if (!received.Broken().empty()) {
        throw Declined{received.Broken()};
    }
    if (!received.Complete()) {
        throw Declined{"its members' ranges did not arrive whole"};
    }
    mRequests += plan.requests;
    mBytesFetched += plan.bytes;
}

void Update::FetchMembers(const std::vector<std::string>& wanted) {
    std::vector<std::string> left = wanted;
    for (int attempt = 1; !left.empty(); ++attempt) {
        const double rate = mMeter.flowingMs > 0
                                ? static_cast<double>(mMeter.flowingBytes) * 1000.0 /
                                      static_cast<double>(mMeter.flowingMs)
                                : 0.0;
        const FetchPlan plan = PlanFetch(mMap, left, mSelection.filesize, rate, mRoundTripMs);
        if (plan.ranges.empty()) {
            throw Declined{plan.reason};
        }
        // Beyond the share the whole package is as cheap, and its whole-file check is kept.
        if (!WorthUpdating(mBytesFetched + plan.bytes, mSelection.filesize)) {
            throw Declined{"the update would fetch " + std::to_string(mBytesFetched + plan.bytes) +
                           " bytes in " + std::to_string(mRequests + plan.requests) +
                           " requests, more than " + std::to_string(kMaxUpdateFetchPercent) +
                           " % of the package's " + std::to_string(mSelection.filesize) + " bytes"};
        }
        FetchedMembers received(mMap, plan.ranges, mBuilt->Tree().Members());
        FetchOnce(plan, received);
        for (const std::string& good : received.Good()) {
            mBuilt->Tree().Keep(good);
            ++mMembersFetched;
        }
        left = received.Failed();
        if (!left.empty() && attempt >= kMemberAttempts) {
            throw Declined{"the member " + left.front() + " still fails its checks after " +
                           std::to_string(kMemberAttempts) + " attempts"};
        }
    }
}

std::unique_ptr<BuiltUpdate> Update::Run() {
    if (mSelection.mapname.empty()) {
        throw Declined{"the release index names no member map for it"};
    }
    if (FileSizeOrZero(ArchivePath(mSelection)) >= mSelection.filesize) {
        throw Declined{"the package is already in the destination"};
    }
    std::vector<OldRelease> releases =
        OtherReleaseFolders(mSelection.destination, mSelection.product, mSelection.version);
    if (releases.empty()) {
        throw Declined{"no other release of " + ToUtf8(mSelection.product) +
                       " is unpacked in the destination"};
    }
    ReadArcInfoRecords(mSelection.destination, mSelection.product, releases);
    FetchMap();
    // Members that a killed update of this release checked stay in its staging folder.
    if (!mBuilt->Tree().Make(true)) {
        throw Declined{"its staging folder cannot be made"};
    }
    FetchDescriptors();

    const LocalSources sources = FindAndFetch(std::move(releases));

    UpdateSupply supply(mBuilt->Tree(), sources);
    const ExtractionResult built = BuildWithProgress(mBuilt->Tree().Tree(), mEntries, supply);
    if (!built) {
        throw Declined{"its extraction folder could not be built: " + built.reason};
    }
    LOG_RECORD("updating " + mSelection.filename + " from older releases: reused " +
               std::to_string(mFilesReused) + " files (" + std::to_string(mBytesReused) +
               " bytes), fetched " + std::to_string(mMembersFetched) + " members (" +
               std::to_string(mBytesFetched) + " bytes) in " + std::to_string(mRequests) +
               " requests, of a package of " + std::to_string(mSelection.filesize) + " bytes");
    return std::move(mBuilt);
}

}  // namespace

void BuiltUpdate::Install(const SetupSelection& selection) {
    InstallBuiltTree(selection, mTree, commands);
    KeepArcInfoRecord(selection.destination, selection.product, selection.version, arcinfo);
}

std::unique_ptr<BuiltUpdate> UpdateRelease(const SetupSelection& selection) {
    ScopeTimer timer(u"update");
    Update update(selection);
    try {
        return update.Run();
    } catch (const AbortException&) {
        // The user's cancel: the members checked so far stay for the next launch.
        update.KeepMembers();
        throw;
    } catch (const Declined& declined) {
        // The update's staging folder goes with it (BuiltUpdate): nothing half-built stays.
        LOG_RECORD("downloading the whole package " + selection.filename + ": " + declined.why);
        return nullptr;
    }
}
