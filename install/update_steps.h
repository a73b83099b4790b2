#pragma once
// The steps of an update (install/release_update.h), each a function with its inputs and its
// result, in the order UpdateRelease takes them:
//
//   OlderReleases → FetchMapAndDescriptors (FetchMap, FetchDescriptors, ReadBackDescriptors)
//   → FindAndFetch (the local sources, FetchPatches, and FetchMembers: plan, fetch, attempts)
//   → BuildTree
//   → BuiltUpdate::Install (the commit)
//
// A step that finds the update cannot be trusted or is not worth it throws UpdateDeclined with the
// reason; the launch then downloads the whole package. The user's cancel (AbortException) passes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/release_index.h"
#include "core/byte_span.h"
#include "core/clock.h"
#include "install/archive_descriptors.h"
#include "install/member_map.h"
#include "install/patched_members.h"
#include "install/staging_tree.h"
#include "install/update_plan.h"
#include "install/update_sources.h"

// How often a member whose fetched bytes fail their checks is asked for.
inline constexpr int kMemberAttempts = 3;

// Why an update declines: the launch downloads the whole package instead.
struct UpdateDeclined {
    std::string why;
};

// What the path delivered while the map and the descriptors travelled over the launch's
// connection: how the members' ranges are merged.
struct LinkFacts {
    double bytesPerSecond = 0;
    std::uint64_t roundTripMs = 0;
};

// What the update reused, patched and fetched, for the log.
struct Tally {
    std::uint64_t filesReused = 0;
    std::uint64_t bytesReused = 0;
    std::uint64_t filesPatched = 0;
    std::uint64_t patchBytes = 0;    // the patches' bytes fetched
    std::uint64_t bytesPatched = 0;  // the content they made
    std::uint64_t membersFetched = 0;
    std::uint64_t bytesFetched = 0;  // members' ranges fetched
    std::uint64_t requests = 0;

    // Every byte the update asked the store for: what the share of the package counts.
    std::uint64_t Fetched() const { return bytesFetched + patchBytes; }

    // When each step ended, in milliseconds from the update's start, for the log's timeline.
    std::uint64_t start = TickCount64();
    std::vector<std::pair<std::string, std::uint64_t>> steps;
    void Ended(std::string step, std::uint64_t at = TickCount64()) {
        steps.emplace_back(std::move(step), at > start ? at - start : 0);
    }
    // "<step> <ms>, ..." in the order the steps ended.
    std::string Timeline() const;
};

// The two descriptors as the update fetched and checked them.
struct Descriptors {
    std::string arcinfo;
    std::string arcconfig;
};

// Whether an update can be tried at all (the index names a map, the package is not already in the
// destination, another release is unpacked there); the older releases, newest first, with the
// records of the newest within their bounds.
std::vector<OldRelease> OlderReleases(const SetupSelection& selection);
// The member map the index vouches for, over the calling thread's connection.
MemberMap FetchMap(const SetupSelection& selection, const std::atomic<bool>& cancel);
// The two descriptors, fetched by their ranges into folder (the members folder), each checked
// against the map as it is written and again as it is read back; link receives what the path
// delivered.
Descriptors FetchDescriptors(const SetupSelection& selection, const MemberMap& map,
                             const std::u16string& folder, const std::atomic<bool>& cancel,
                             LinkFacts& link);
// The two descriptors read back from folder (and removed there), compared with the map's digests.
Descriptors ReadBackDescriptors(const MemberMap& map, const std::u16string& folder,
                                const std::string& arcinfoName, const std::string& arcconfigName);
// FetchMap and FetchDescriptors on a thread of their own while the launch's windows answer, the
// progress window shown first and a cancel honoured; the launch's connection goes with them.
Descriptors FetchMapAndDescriptors(const SetupSelection& selection, const StagingTree& tree,
                                   MemberMap& map, LinkFacts& link);
// The members a killed update of this release left in the staging folder, as a release to look
// in first.
OldRelease KeptMembers(const StagingTree& tree, const MemberMap& map,
                       const std::vector<ArcInfoEntry>& entries);
// A plan's ranges cut into the units the download engine fetches (at most 4 MiB each), in file
// order.
std::vector<ByteSpan> UnitsOf(const std::vector<FetchRange>& ranges);
// Plans and fetches the wanted members into the members folder, kept in the tree as they pass;
// declines when a member still fails after kMemberAttempts, or when the fetch would pass the share
// of the package that makes the whole package as cheap.
void FetchMembers(const SetupSelection& selection, const MemberMap& map, const LinkFacts& link,
                  StagingTree& tree, const std::vector<std::string>& wanted, Tally& tally);
// For each of the wanted members the map offers a patch of whose base is a local file (bases, by
// the base's SHA-256), the patch when it costs fewer bytes than the member: those patches fetched
// from the pack over the download engine and applied into the members folder, kept in the tree as
// they pass. A patch that fails, or a pack that cannot be fetched, is logged and leaves its member
// to be fetched whole.
void FetchPatches(const SetupSelection& selection, const MemberMap& map, const LinkFacts& link,
                  StagingTree& tree, const std::vector<std::string>& wanted,
                  const std::map<std::string, LocalSource>& bases, Tally& tally);
// Patches fetched by StartPatches, applied on a thread of their own until Finish.
class PatchFetch {
  public:
    PatchFetch(const SetupSelection& selection, const MemberMap& map,
               std::unique_ptr<PatchedMembers> received);
    // Drops what is not applied yet (a member half made is removed).
    ~PatchFetch();
    PatchFetch(const PatchFetch&) = delete;
    PatchFetch& operator=(const PatchFetch&) = delete;

    // Waits, the windows answering, until every patch received is applied; keeps the members
    // they made in the tree and logs the ones that failed (left to be fetched whole).
    void Finish(StagingTree& tree, Tally& tally);

  private:
    std::string mFilename;
    const MemberMap& mMap;
    std::unique_ptr<PatchedMembers> mReceived;
};
// FetchPatches' fetch alone: the patches chosen are fetched, and their application still goes on
// when it returns (nothing when no patch is chosen).
std::unique_ptr<PatchFetch> StartPatches(const SetupSelection& selection, const MemberMap& map,
                                         const LinkFacts& link, StagingTree& tree,
                                         const std::vector<std::string>& wanted,
                                         const std::map<std::string, LocalSource>& bases,
                                         Tally& tally);
// The local files that are the bases of the patches of the wanted members, searched in the releases
// exactly as members' sources are (hashed where they lie, not copied).
LocalSources FindPatchBases(const std::vector<ArcInfoEntry>& entries, const MemberMap& map,
                            const std::vector<std::string>& wanted,
                            const std::vector<OldRelease>& releases, const SourceSearch& search);
// The local sources searched (on a thread, each candidate copied into the members folder as it is
// hashed, then the bases of the patches of members still without one) while the members without a
// candidate or a patch are fetched; then the patches, then the members still missing. Returns the
// sources outside the staging folder; the others are kept in it.
LocalSources FindAndFetch(const SetupSelection& selection, const MemberMap& map,
                          const std::vector<ArcInfoEntry>& entries, const LinkFacts& link,
                          StagingTree& tree, std::vector<OldRelease> releases, Tally& tally);
// The extraction folder built in the staging folder's tree from kept, fetched and copied files.
void BuildTree(const std::vector<ArcInfoEntry>& entries, StagingTree& tree,
               const LocalSources& sources);
