#include "install/update_steps.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "catalogue/release_layout.h"
#include "core/answering_thread.h"
#include "core/clock.h"
#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/message_pump.h"
#include "core/safe_text.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "download/download_work.h"
#include "download/range_fetch.h"
#include "download/unit_download.h"
#include "install/extraction_tree.h"
#include "install/fetched_members.h"
#include "install/map_fetch.h"
#include "install/patched_members.h"
#include "install/update_plan.h"
#include "install/update_sources.h"
#include "net/blob_store.h"
#include "net/http_transfer.h"
#include "ui/progress_estimate.h"

namespace {

constexpr std::uint64_t MiB = 1048576;
// The members' ranges are fetched in units of at most this many bytes: the engine holds a few
// units in memory, whatever size a member has.
constexpr std::uint64_t kUnitBytes = 4 * MiB;
// Messages the windows are given between looks at patches still applied.
constexpr std::uint32_t kPumpWhileApplied = 5;
// Bytes hashed per step of the window while local files are checked.
constexpr std::uint64_t kHashStepBytes = 4 * MiB;
// What a descriptor's compressed bytes may exceed its uncompressed bound by (deflate's worst case
// adds a few bytes per 16 KiB block), and the local header's name and extra field.
constexpr std::uint64_t kDescriptorSlack = 256 * 1024;

ReleaseObject PackageObject(const SetupSelection& selection) {
    return ReleaseObject{ReleaseStore(), selection.containername, selection.filename};
}

ReleaseObject PackObject(const SetupSelection& selection) {
    return ReleaseObject{ReleaseStore(), selection.containername,
                         PatchPackName(selection.filename)};
}

}  // namespace

// The ranges cut into units of at most kUnitBytes, in file order.
std::vector<ByteSpan> UnitsOf(const std::vector<FetchRange>& ranges) {
    std::vector<ByteSpan> units;
    for (const FetchRange& range : ranges) {
        for (std::uint64_t first = range.start; first < range.end; first += kUnitBytes) {
            units.push_back(ByteSpan::OfLength(first, std::min(kUnitBytes, range.end - first)));
        }
    }
    return units;
}

namespace {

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

}  // namespace

// Step 1: whether an update can be tried at all; the older releases unpacked in the destination,
// newest first, with the records of the newest (within their bounds) when it can.
std::vector<OldRelease> OlderReleases(const SetupSelection& selection) {
    if (selection.mapname.empty()) {
        throw UpdateDeclined{"the release index names no member map for it"};
    }
    if (FileSizeOrZero(ReleaseLayout::Of(selection).ReleaseFile()) >= selection.filesize) {
        throw UpdateDeclined{"the package is already in the destination"};
    }
    std::vector<OldRelease> releases =
        OtherReleaseFolders(selection.destination, selection.product, selection.version);
    if (releases.empty()) {
        throw UpdateDeclined{"no other release of " + ToUtf8(selection.product) +
                             " is unpacked in the destination"};
    }
    ReadArcInfoRecords(selection.destination, selection.product, releases);
    return releases;
}

// Step 2: the member map the index vouches for.
MemberMap FetchMap(const SetupSelection& selection, const std::atomic<bool>& cancel) {
    std::optional<MemberMap> map;
    if (const std::string why = FetchMemberMap(selection, cancel, map); !why.empty()) {
        throw UpdateDeclined{"its member map " + ShownName(selection.mapname) + ": " + why};
    }
    return std::move(*map);
}

// The two descriptors read back from the members folder (and removed there), compared with the
// map's digests once more: what is held is what was checked.
Descriptors ReadBackDescriptors(const MemberMap& map, const std::u16string& folder,
                                const std::string& arcinfoName, const std::string& arcconfigName) {
    const auto readBack = [&folder](const std::string& name) {
        std::optional<std::string> text =
            ReadSmallFile(ReadOnlyFile::OpenBelow(folder, ToUtf16(name)), kMaxDescriptorSize);
        std::ignore = DeleteFileAt(folder + ToUtf16(name));
        return text;
    };
    const std::optional<std::string> arcinfo = readBack(arcinfoName);
    const std::optional<std::string> arcconfig = readBack(arcconfigName);
    if (!arcinfo || !arcconfig) {
        throw UpdateDeclined{"its descriptors cannot be read back from the staging folder"};
    }
    if (HashText(*arcinfo, "SHA256", true) != map.arcinfohash ||
        HashText(*arcconfig, "SHA256", true) != map.arcconfighash) {
        throw UpdateDeclined{
            "its descriptors changed in the staging folder after they were checked"};
    }
    return {*arcinfo, *arcconfig};
}

// Step 3: the two descriptors, fetched by their ranges into the members folder, each checked
// against the map as it is written and again as it is read back (the folder is the user's alone,
// but what is held is what was checked). link receives what the path delivered.
Descriptors FetchDescriptors(const SetupSelection& selection, const MemberMap& map,
                             const std::u16string& folder, const std::atomic<bool>& cancel,
                             LinkFacts& link) {
    std::vector<std::string> names;
    for (const char* name : {"arcinfo.json", "arcconfig.json"}) {
        const MemberMapEntry* member = Descriptor(map, name);
        if (member == nullptr) {
            throw UpdateDeclined{std::string("its member map lists no ") + name};
        }
        // Its compressed bytes are held in memory: a descriptor of the bounded size deflates to
        // little more than that size, whatever the map claims.
        if (member->size > kMaxDescriptorSize ||
            member->compressedsize > kMaxDescriptorSize + kDescriptorSlack) {
            throw UpdateDeclined{std::string("its descriptor ") + name + " is larger than " +
                                 std::to_string(kMaxDescriptorSize / MiB) + " MiB"};
        }
        names.push_back(member->name);
    }
    const FetchPlan plan = PlanFetch(map, names, selection.filesize, 0, 0);
    FetchedMembers received(map, plan.ranges, folder);
    ReceiveMeter meter;
    for (const FetchRange& range : plan.ranges) {
        std::string bytes(static_cast<std::size_t>(range.Length()), '\0');
        std::size_t filled = 0;
        const std::uint64_t started = TickCount64();
        if (!FetchPiece(PackageObject(selection), range.start, range.end - 1, bytes.data(),
                        bytes.size(), filled, cancel, meter) ||
            filled != bytes.size()) {
            throw UpdateDeclined{"its descriptors could not be fetched"};
        }
        // A small range over the kept connection: about one round trip.
        const std::uint64_t took = TickCount64() - started;
        link.roundTripMs = link.roundTripMs == 0 ? took : std::min(link.roundTripMs, took);
        received.Feed(bytes.data(), bytes.size());
    }
    if (meter.flowingMs > 0) {
        link.bytesPerSecond =
            static_cast<double>(meter.flowingBytes) * 1000.0 / static_cast<double>(meter.flowingMs);
    }
    if (!received.Broken().empty()) {
        throw UpdateDeclined{received.Broken()};
    }
    if (!received.Failed().empty()) {
        throw UpdateDeclined{"its descriptor " + received.Failed().front() +
                             " does not match its member map"};
    }
    return ReadBackDescriptors(map, folder, names[0], names[1]);
}

// Steps 2 and 3 on a thread of their own while the launch's windows answer: the progress window is
// shown first, and the user's cancel ends the fetch at its next read and passes. The launch's
// connection goes with the fetch and comes back after it.
Descriptors FetchMapAndDescriptors(const SetupSelection& selection, const StagingTree& tree,
                                   MemberMap& map, LinkFacts& link) {
    ExtractionProgress progress;
    ShowDownloadWindow(progress, 2);
    std::unique_ptr<KeptConnections> kept = TakeThreadConnections();
    ReleaseIdleConnections();
    std::atomic<int> steps{0};
    Descriptors descriptors;
    AnsweringThread fetch([&](const std::atomic<bool>& cancel) {
        AdoptThreadConnections(std::move(kept));
        try {
            map = FetchMap(selection, cancel);
            ++steps;
            descriptors = FetchDescriptors(selection, map, tree.Members(), cancel, link);
            ++steps;
        } catch (...) {
            kept = TakeThreadConnections();
            throw;
        }
        kept = TakeThreadConnections();
    });
    int shown = 0;
    const auto step = [&] {
        for (; shown < steps; ++shown) progress.ProgressStep();
    };
    try {
        fetch.Wait(step);
    } catch (...) {
        AdoptThreadConnections(std::move(kept));
        throw;
    }
    AdoptThreadConnections(std::move(kept));
    step();
    progress.Destroy();
    return descriptors;
}

std::string Tally::Timeline() const {
    std::vector<std::pair<std::string, std::uint64_t>> sorted = steps;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string text;
    for (const auto& [step, at] : sorted) {
        text.append(text.empty() ? "" : ", ").append(step + " " + std::to_string(at));
    }
    return text;
}

// The members a killed update of this release checked, as the first release to look in.
OldRelease KeptMembers(const StagingTree& tree, const MemberMap& map,
                       const std::vector<ArcInfoEntry>& entries) {
    OldRelease kept;
    kept.folder = tree.Members();
    kept.arcinfoKnown = true;
    std::set<std::string> wanted;
    for (const ArcInfoEntry& entry : entries) {
        wanted.insert(entry.hash);
    }
    for (const MemberMapEntry& member : map.members) {
        if (wanted.count(member.name) != 0) {
            kept.arcinfo.push_back({member.name, {ToUtf16(member.name)}});
        }
    }
    return kept;
}

namespace {

// The members of the entries (each once, in the entries' order) that pass the filter.
template <typename Filter>
std::vector<std::string> MembersWhere(const std::vector<ArcInfoEntry>& entries, Filter filter) {
    std::vector<std::string> members;
    std::set<std::string> seen;
    for (const ArcInfoEntry& entry : entries) {
        if (filter(entry.hash) && seen.insert(entry.hash).second) {
            members.push_back(entry.hash);
        }
    }
    return members;
}

// Kept members become the tree's (those left by an earlier launch hashed again when placed); the
// log says where the others come from.
void Account(const SetupSelection& selection, const MemberMap& map, StagingTree& tree,
             LocalSources& sources, Tally& tally) {
    std::map<std::string, std::uint64_t> sizes;
    for (const MemberMapEntry& member : map.members) {
        sizes.emplace(member.name, member.size);
    }
    // The log counts each source by the folder it was found in (a copy's origin), and members
    // already in the staging folder (copies, or kept by a killed update) become the tree's.
    std::map<std::u16string, std::pair<std::uint64_t, std::uint64_t>> byFolder;
    for (auto it = sources.sources.begin(); it != sources.sources.end();) {
        auto& [files, bytes] = byFolder[it->second.origin];
        ++files;
        bytes += sizes[it->first];
        if (it->second.folder == tree.Members()) {
            tree.Keep(it->first, it->second.origin == tree.Members() ? MemberOrigin::LeftEarlier
                                                                     : MemberOrigin::WrittenNow);
            it = sources.sources.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [folder, counts] : byFolder) {
        const bool keptHere = folder == tree.Members();
        LOG_RECORD("updating " + selection.filename + ": " + std::to_string(counts.first) +
                   " files (" + std::to_string(counts.second) + " bytes) " +
                   (keptHere ? "kept from an earlier launch in " : "reused from ") +
                   SafeText(ToUtf8(folder)));
        if (!keptHere) {
            tally.filesReused += counts.first;
            tally.bytesReused += counts.second;
        }
    }
}

// Step 5, one round: the plan's ranges as units of the download engine into received.
void FetchOnce(const SetupSelection& selection, const FetchPlan& plan, FetchedMembers& received) {
    const std::vector<ByteSpan> units = UnitsOf(plan.ranges);
    if (units.empty()) {
        return;
    }
    try {
        // Units are checked by the members they make, not on their own: one cut off is completed
        // from where it broke off, as image chunks are.
        DownloadUnits(PackageObject(selection), DownloadWork::Ranges(units), received,
                      CutUnits::Completed);
    } catch (const DownloadException& failure) {
        if (!received.Broken().empty()) {
            throw UpdateDeclined{received.Broken()};
        }
        if (received.FileWriteFailed()) {
            throw UpdateDeclined{"a member's file cannot be written in the staging folder"};
        }
        throw UpdateDeclined{std::string("its members could not be fetched: ") + failure.what()};
    }
    if (!received.Broken().empty()) {
        throw UpdateDeclined{received.Broken()};
    }
    if (!received.Complete()) {
        throw UpdateDeclined{"its members' ranges did not arrive whole"};
    }
}

}  // namespace

// Steps 4 and 5: plans and fetches the members over the download engine into the members folder;
// the ones that still fail after kMemberAttempts decline the update, and so does a plan beyond the
// share that makes the whole package as cheap.
void FetchMembers(const SetupSelection& selection, const MemberMap& map, const LinkFacts& link,
                  StagingTree& tree, const std::vector<std::string>& wanted, Tally& tally) {
    std::vector<std::string> left = wanted;
    for (int attempt = 1; !left.empty(); ++attempt) {
        const FetchPlan plan =
            PlanFetch(map, left, selection.filesize, link.bytesPerSecond, link.roundTripMs);
        if (plan.ranges.empty()) {
            throw UpdateDeclined{plan.reason};
        }
        // Beyond the share the whole package is as cheap, and its whole-file check is kept.
        if (!WorthUpdating(tally.Fetched() + plan.bytes, selection.filesize)) {
            throw UpdateDeclined{
                "the update would fetch " + std::to_string(tally.Fetched() + plan.bytes) +
                " bytes in " + std::to_string(tally.requests + plan.requests) +
                " requests, more than " + std::to_string(kMaxUpdateFetchPercent) +
                " % of the package's " + std::to_string(selection.filesize) + " bytes"};
        }
        FetchedMembers received(map, plan.ranges, tree.Members());
        FetchOnce(selection, plan, received);
        tally.requests += plan.requests;
        tally.bytesFetched += plan.bytes;
        for (const std::string& good : received.Good()) {
            tree.Keep(good);
            ++tally.membersFetched;
        }
        left = received.Failed();
        if (!left.empty() && attempt >= kMemberAttempts) {
            throw UpdateDeclined{"the member " + left.front() + " still fails its checks after " +
                                 std::to_string(kMemberAttempts) + " attempts"};
        }
    }
}

LocalSources FindPatchBases(const std::vector<ArcInfoEntry>& entries, const MemberMap& map,
                            const std::vector<std::string>& wanted,
                            const std::vector<OldRelease>& releases, const SourceSearch& search) {
    std::map<std::string, std::vector<std::u16string>> destinations;
    for (const ArcInfoEntry& entry : entries) {
        auto& list = destinations[entry.hash];
        list.insert(list.end(), entry.destinations.begin(), entry.destinations.end());
    }
    const std::set<std::string> needed(wanted.begin(), wanted.end());
    // Each base once, looked for where the old releases put it, else at its members' destinations.
    std::map<std::string, ArcInfoEntry> baseEntries;
    MemberMap bases;
    for (const MemberPatch& patch : map.patches.entries) {
        if (needed.count(patch.member) == 0) continue;
        auto [entry, added] = baseEntries.try_emplace(patch.base);
        entry->second.hash = patch.base;
        const auto& more = destinations[patch.member];
        entry->second.destinations.insert(entry->second.destinations.end(), more.begin(),
                                          more.end());
        if (added) {
            MemberMapEntry base;
            base.name = patch.base;
            base.size = patch.basesize;
            bases.members.push_back(base);
        }
    }
    if (bases.members.empty()) {
        return {};
    }
    std::vector<ArcInfoEntry> list;
    for (auto& [name, entry] : baseEntries) {
        list.push_back(std::move(entry));
    }
    SourceSearch inPlace = search;
    inPlace.copyInto.clear();
    return FindLocalSources(list, bases, releases, inPlace);
}

PatchFetch::PatchFetch(const SetupSelection& selection, const MemberMap& map,
                       std::unique_ptr<PatchedMembers> received)
    : mFilename(selection.filename), mMap(map), mReceived(std::move(received)) {}

PatchFetch::~PatchFetch() = default;

void PatchFetch::Finish(StagingTree& tree, Tally& tally) {
    // The last units are still applied: the windows answer meanwhile.
    while (!mReceived->Applied()) {
        PumpMessages(kPumpWhileApplied);
        SleepMilliseconds(2);
    }
    mReceived->Finish();
    for (const std::string& good : mReceived->Good()) {
        tree.Keep(good);
        ++tally.filesPatched;
        for (const MemberMapEntry& member : mMap.members) {
            if (member.name == good) tally.bytesPatched += member.size;
        }
    }
    for (const std::string& failed : mReceived->Failed()) {
        LOG_RECORD("updating " + mFilename + ": the patch of " + ShownName(failed) +
                   " did not make the member; it is fetched whole");
    }
    if (mReceived->ApplyingFailed()) {
        // Applying threw (out of memory): the patches it had not made leave their members to be
        // fetched whole.
        LOG_RECORD("updating " + mFilename +
                   ": its patches could not all be applied; their members are fetched whole");
    }
    mReceived.reset();
}

std::unique_ptr<PatchFetch> StartPatches(const SetupSelection& selection, const MemberMap& map,
                                         const LinkFacts& link, StagingTree& tree,
                                         const std::vector<std::string>& wanted,
                                         const std::map<std::string, LocalSource>& bases,
                                         Tally& tally) {
    std::map<std::string, const MemberMapEntry*> members;
    for (const MemberMapEntry& member : map.members) {
        members.emplace(member.name, &member);
    }
    // Per member the smallest patch whose base is here, when it costs less than the member's range.
    std::map<std::string, std::size_t> best;
    for (std::size_t i = 0; i < map.patches.entries.size(); ++i) {
        const MemberPatch& patch = map.patches.entries[i];
        if (bases.count(patch.base) == 0) continue;
        const auto current = best.find(patch.member);
        if (current == best.end() || patch.length < map.patches.entries[current->second].length) {
            best[patch.member] = i;
        }
    }
    std::map<std::size_t, LocalSource> chosen;
    for (const std::string& name : wanted) {
        const auto patch = best.find(name);
        const auto member = members.find(name);
        if (patch == best.end() || member == members.end()) continue;
        const MemberMapEntry& entry = *member->second;
        const std::uint64_t memberCost =
            entry.dataoffset - entry.headeroffset + entry.compressedsize;
        if (map.patches.entries[patch->second].length < memberCost) {
            chosen.emplace(patch->second, bases.at(map.patches.entries[patch->second].base));
        }
    }
    if (chosen.empty()) {
        return nullptr;
    }
    std::vector<std::size_t> indexes;
    for (const auto& [index, base] : chosen) indexes.push_back(index);
    const FetchPlan plan =
        PlanPatchFetch(map.patches, indexes, link.bytesPerSecond, link.roundTripMs);
    if (!WorthUpdating(tally.Fetched() + plan.bytes, selection.filesize)) {
        throw UpdateDeclined{"its patches alone would fetch " +
                             std::to_string(tally.Fetched() + plan.bytes) + " bytes, more than " +
                             std::to_string(kMaxUpdateFetchPercent) + " % of the package's " +
                             std::to_string(selection.filesize) + " bytes"};
    }
    auto received =
        std::make_unique<PatchedMembers>(map.patches, plan.ranges, chosen, tree.Members());
    try {
        DownloadUnits(PackObject(selection), DownloadWork::Ranges(UnitsOf(plan.ranges)), *received,
                      CutUnits::Completed);
    } catch (const DownloadException& failure) {
        // The members whose patches did not arrive are fetched whole.
        LOG_RECORD("updating " + selection.filename + ": its patches could not be fetched (" +
                   failure.what() + "); their members are fetched whole");
    }
    tally.patchBytes += plan.bytes;
    tally.requests += plan.requests;
    return std::make_unique<PatchFetch>(selection, map, std::move(received));
}

void FetchPatches(const SetupSelection& selection, const MemberMap& map, const LinkFacts& link,
                  StagingTree& tree, const std::vector<std::string>& wanted,
                  const std::map<std::string, LocalSource>& bases, Tally& tally) {
    if (std::unique_ptr<PatchFetch> fetch =
            StartPatches(selection, map, link, tree, wanted, bases, tally)) {
        fetch->Finish(tree, tally);
    }
}

// Steps 4 and 5 side by side. Members without a candidate of their size certainly have no local
// source: those without a patch on offer are fetched at once, and the bases of the patches of the
// others are hashed first, where they lie, on a thread of their own; that thread then reads,
// hashes and copies the candidates of the other members into the members folder (the disk and the
// processors), and last hashes the bases of the patches of members still without a source. The
// first patches are fetched and applied as soon as their bases are known, while the search goes
// on; then the others, and the members still missing are fetched. Returns the sources outside the
// staging folder (the others are kept in it).
LocalSources FindAndFetch(const SetupSelection& selection, const MemberMap& map,
                          const std::vector<ArcInfoEntry>& entries, const LinkFacts& link,
                          StagingTree& tree, std::vector<OldRelease> releases, Tally& tally) {
    releases.insert(releases.begin(), KeptMembers(tree, map, entries));
    const LocalSources bySize = CandidatesBySize(entries, map, releases);
    std::set<std::string> patchable;
    for (const MemberPatch& patch : map.patches.entries) {
        patchable.insert(patch.member);
    }
    const auto noCandidate = [&](const std::string& m) { return bySize.sources.count(m) == 0; };
    const auto fetchedAtOnce = [&](const std::string& m) {
        return noCandidate(m) && patchable.count(m) == 0;
    };
    const std::vector<std::string> patchedFirst = MembersWhere(
        entries, [&](const std::string& m) { return noCandidate(m) && patchable.count(m) != 0; });
    // The search leaves out the members without a candidate: they arrive in the members folder
    // while it runs (fetched or patched), and would be found there and read again as if an earlier
    // launch had left them.
    std::vector<ArcInfoEntry> searched;
    for (const ArcInfoEntry& entry : entries) {
        if (!noCandidate(entry.hash)) searched.push_back(entry);
    }
    std::atomic<std::uint64_t> hashed{0};
    LocalSources firstBases;
    std::atomic<bool> firstBasesKnown{false};
    LocalSources sources;
    LocalSources bases;
    std::uint64_t firstBasesEnded = 0;
    std::uint64_t searchEnded = 0;
    std::uint64_t basesEnded = 0;
    AnsweringThread search([&](const std::atomic<bool>& cancel) {
        SourceSearch how;
        how.cancel = &cancel;
        how.hashed = [&hashed](std::uint64_t bytes) { hashed += bytes; };
        firstBases = FindPatchBases(entries, map, patchedFirst, releases, how);
        firstBasesEnded = TickCount64();
        firstBasesKnown = true;
        if (firstBases.cancelled) return;
        how.copyInto = tree.Members();
        sources = FindLocalSources(searched, map, releases, how);
        searchEnded = TickCount64();
        if (sources.cancelled) return;
        bases = FindPatchBases(searched, map,
                               MembersWhere(searched,
                                            [&](const std::string& m) {
                                                return patchable.count(m) != 0 &&
                                                       sources.sources.count(m) == 0;
                                            }),
                               releases, how);
        basesEnded = TickCount64();
    });
    const auto declineOnFailure = [](const auto& wait) {
        try {
            wait();
        } catch (const AbortException&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& failure) {
            throw UpdateDeclined{std::string("its local files could not be checked: ") +
                                 failure.what()};
        }
    };
    // The first patches over the launch's connection, applied while the members without a
    // candidate are fetched.
    std::unique_ptr<PatchFetch> first;
    if (!patchedFirst.empty()) {
        search.WaitUntil([&] { return firstBasesKnown.load(); });
        if (search.Ended()) declineOnFailure([&] { search.Wait(); });
        tally.Ended("first patch bases", firstBasesEnded);
        first = StartPatches(selection, map, link, tree, patchedFirst, firstBases.sources, tally);
        tally.Ended("first patches fetched");
    }
    FetchMembers(selection, map, link, tree, MembersWhere(entries, fetchedAtOnce), tally);
    tally.Ended("members fetched at once");
    if (first) {
        first->Finish(tree, tally);
        tally.Ended("first patches applied");
    }
    // What is left of the search, with a window that counts the bytes checked.
    declineOnFailure([&] {
        if (search.Ended()) {
            search.Wait();
        } else {
            ExtractionProgress progress;
            // The bases hashed first count among the bytes checked.
            const std::uint64_t firstHashed = firstBasesKnown ? firstBases.bytesHashed : 0;
            ShowDownloadWindow(progress, (firstHashed + bySize.bytesReused) / kHashStepBytes + 1);
            std::uint64_t shown = 0;
            search.Wait([&] {
                for (; shown + kHashStepBytes <= hashed; shown += kHashStepBytes) {
                    progress.ProgressStep();
                }
            });
        }
    });
    tally.Ended("local files", searchEnded);
    tally.Ended("patch bases", basesEnded);
    Account(selection, map, tree, sources, tally);
    const auto missing = [&] {
        return MembersWhere(entries, [&](const std::string& m) {
            return sources.sources.count(m) == 0 && !tree.Kept(m);
        });
    };
    FetchPatches(selection, map, link, tree, missing(), bases.sources, tally);
    tally.Ended("patches");
    FetchMembers(selection, map, link, tree, missing(), tally);
    tally.Ended("members");
    return sources;
}

// Step 6: the extraction folder built in the staging folder from kept, fetched and copied files.
void BuildTree(const std::vector<ArcInfoEntry>& entries, StagingTree& tree,
               const LocalSources& sources) {
    UpdateSupply supply(tree, sources);
    const ExtractionResult built = BuildWithProgress(tree.Tree(), entries, supply);
    if (!built) {
        throw UpdateDeclined{"its extraction folder could not be built: " + built.reason};
    }
}
