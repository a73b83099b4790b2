#include "install/release_update.h"

#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/setup_log.h"
#include "install/release_commit.h"
#include "install/update_steps.h"

namespace {

// The steps in their order (install/update_steps.h); the built tree waits in the staging folder
// for the commit (BuiltUpdate::Install).
void Update(const SetupSelection& selection, BuiltUpdate& built) {
    Tally tally;
    std::vector<OldRelease> releases = OlderReleases(selection);
    // Members that a killed update of this release checked stay in its staging folder, if it is
    // the user's own.
    if (const std::string why = built.Tree().Make(LeftoverMembers::Keep); !why.empty()) {
        throw UpdateDeclined{why};
    }
    MemberMap map;
    LinkFacts link;
    const Descriptors descriptors = FetchMapAndDescriptors(selection, built.Tree(), map, link);
    tally.Ended("map and descriptors");
    built.arcinfo = descriptors.arcinfo;
    built.commands = ParseStartCommands(descriptors.arcconfig);
    const std::vector<ArcInfoEntry> entries = ParseArcInfo(descriptors.arcinfo);

    const LocalSources sources =
        FindAndFetch(selection, map, entries, link, built.Tree(), std::move(releases), tally);
    BuildTree(entries, built.Tree(), sources);
    tally.Ended("tree built");
    LOG_RECORD("updating " + selection.filename + " from older releases: reused " +
               std::to_string(tally.filesReused) + " files (" + std::to_string(tally.bytesReused) +
               " bytes), fetched " + std::to_string(tally.membersFetched) + " members (" +
               std::to_string(tally.bytesFetched) + " bytes) in " + std::to_string(tally.requests) +
               " requests, patched " + std::to_string(tally.filesPatched) + " files (" +
               std::to_string(tally.patchBytes) + " bytes of patches for " +
               std::to_string(tally.bytesPatched) + " bytes of members), of a package of " +
               std::to_string(selection.filesize) + " bytes");
    LOG_RECORD("updating " + selection.filename + ": its steps ended at (ms): " + tally.Timeline());
}

}  // namespace

void BuiltUpdate::Install(const SetupSelection& selection) {
    InstallBuiltTree(selection, mTree, commands);
    std::ignore =
        KeepArcInfoRecord(selection.destination, selection.product, selection.version, arcinfo);
}

std::unique_ptr<BuiltUpdate> UpdateRelease(const SetupSelection& selection) {
    ScopeTimer timer(u"update");
    try {
        auto built = std::make_unique<BuiltUpdate>(selection);
        try {
            Update(selection, *built);
            return built;
        } catch (const AbortException&) {
            // The user's cancel: the members checked so far stay for the next launch.
            built->KeepMembers();
            throw;
        }
    } catch (const UpdateDeclined& declined) {
        // The update's staging folder goes with it (BuiltUpdate): nothing half-built stays.
        LOG_RECORD("downloading the whole package " + selection.filename + ": " + declined.why);
        return nullptr;
    } catch (const std::bad_alloc&) {
        // Whatever ran short on the update's way (records, map, plans), the whole package is the
        // way that needs least memory: the launch goes on with it.
        LOG_RECORD("downloading the whole package " + selection.filename +
                   ": the update ran out of memory");
        return nullptr;
    }
}
