#pragma once
// Updating an "arc" release from the files of older releases of the product unpacked in the same
// destination: only the members that none of them holds are fetched, as byte ranges of the
// package, and the extraction folder is built in the staging folder (install/staging_tree.h) from
// both, every file checked, before it is moved into place in one rename.
//
// The steps (install/update_steps.h, each a function with its inputs and result): the member map
// the signed index vouches for (install/map_fetch.h) and the two descriptors by their ranges,
// checked against the map, on a thread of their own while the windows answer; the local sources
// (install/update_sources.h: the members a killed update of this release checked before first, then
// the older releases, newest first, where their records say they put each member, else at the new
// destinations); the plan (install/update_plan.h); the members fetched over the download engine,
// each range's units in file order into FetchedMembers (install/fetched_members.h), a member that
// fails its digest asked for again up to kMemberAttempts times; then the tree built from kept,
// fetched and copied files, each checked again.
//
// It declines, saying why, when the index names no map, the package is already downloaded, no
// other release is unpacked in the destination, its staging folder is not the user's own and
// cannot be removed, the map cannot be had or does not match, the plan would fetch more than
// kMaxUpdateFetchPercent of the package, a member or file still fails, or memory runs short;
// the launch then downloads the whole package as before. A declined update leaves no staging
// folder and never changes an older release's files. The user's cancel passes, keeping the members
// checked so far for the next launch.
#include <memory>
#include <string>
#include <vector>

#include "catalogue/release_index.h"
#include "install/archive_descriptors.h"
#include "install/staging_tree.h"

// A release built by an update, waiting in the staging folder to be moved into place.
class BuiltUpdate {
  public:
    explicit BuiltUpdate(const SetupSelection& selection) : mTree(selection) {}
    // The staging folder goes with an update that was not installed (unless KeepMembers).
    ~BuiltUpdate() {
        if (!mKeepMembers) mTree.Discard();
    }
    BuiltUpdate(const BuiltUpdate&) = delete;
    BuiltUpdate& operator=(const BuiltUpdate&) = delete;

    StagingTree& Tree() { return mTree; }
    std::string arcinfo;  // the checked "arcinfo.json", kept as the release's record
    std::vector<StartCommand> commands;

    // The members checked so far stay in the staging folder for the next launch.
    void KeepMembers() { mKeepMembers = true; }
    // Moves the tree into place, keeps the record and starts the setup (InstallBuiltTree).
    void Install(const SetupSelection& selection);

  private:
    StagingTree mTree;
    bool mKeepMembers = false;
};

// Updates the release if it can; nullptr when the whole package is to be downloaded instead, with
// the reason in the log.
std::unique_ptr<BuiltUpdate> UpdateRelease(const SetupSelection& selection);
