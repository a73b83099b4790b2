#pragma once
// The hidden folder in which an extraction folder is built before it is moved into place, shared
// by the unpacking beside a download (install/unpack_stage.h) and an update
// (install/release_update.h): destination + "." + product + "." + release key + ".unpacking",
// holding "members" (each checked member's content under its digest) and "tree" (the extraction
// folder being built). The tree becomes the extraction folder in one rename, so a launch that ends
// early never leaves a half-built extraction folder; the members it checked stay for the next
// launch of the same release to check again and keep (an update does; the unpacking beside a
// download starts afresh).
//
// Thread-safe: a stage's thread keeps members while the launch's thread places them.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "catalogue/release_index.h"

// The staging folder of a release: destination + "." + product + "." + key + ".unpacking" +
// separator.
std::u16string StagingFolder(const SetupSelection& selection);

// What Make does with the members a leftover staging folder holds.
enum class LeftoverMembers { Discard, Keep };
// Where a kept member's file comes from: written (and hashed as it was written) by this launch into
// the folder it made, or left by an earlier launch and hashed where it lay.
enum class MemberOrigin { WrittenNow, LeftEarlier };

class StagingTree {
  public:
    explicit StagingTree(const SetupSelection& selection);

    // Makes the staging folder and its members folder, each entered by this user alone. A leftover
    // is adopted only when it is the user's own (IsOwnEntry: no link, the user's, not writable by
    // others); one that is not is removed, and with LeftoverMembers::Discard all of it goes. Empty
    // on success, else why the folder cannot be used (for the log), with nothing of it adopted.
    [[nodiscard]] std::string Make(LeftoverMembers leftover);
    const std::u16string& Folder() const { return mStaging; }
    // The folder of checked members' files, named by their digests.
    const std::u16string& Members() const { return mMembers; }
    // The folder in which the extraction folder is built.
    const std::u16string& Tree() const { return mTree; }

    // The member's file in Members() was checked against its digest.
    void Keep(const std::string& digest, MemberOrigin origin = MemberOrigin::WrittenNow);
    [[nodiscard]] bool Kept(const std::string& digest) const;
    // Moves the kept file of a member to relative in the tree. The file is opened without following
    // a link and must be the user's alone (ReadOnlyFile::IsOwnAlone); one left by an earlier launch
    // is hashed again as it is placed. False when there is none (a later entry of the same digest
    // gets none: it copies the first), it fails those checks (logged) or cannot be moved.
    [[nodiscard]] bool Place(const std::string& digest, const std::u16string& relative);
    // Moves the tree into place as folderName in the destination (one rename).
    [[nodiscard]] bool MoveTreeTo(const std::u16string& folderName);
    // Removes the staging folder with whatever it still holds.
    void Discard();

  private:
    const std::u16string mDestination;
    const std::u16string mName;  // the staging folder's name in the destination
    const std::u16string mStaging;
    const std::u16string mMembers;
    const std::u16string mTree;

    mutable std::mutex mMutex;
    std::map<std::string, MemberOrigin> mKept;  // digests whose files are in Members()
};
