#include "install/staging_tree.h"

#include "core/file_system.h"
#include "core/text_conversion.h"

namespace {

constexpr char16_t kMembersName[] = u"members";
constexpr char16_t kTreeName[] = u"tree";

std::u16string StagingName(const SetupSelection& selection) {
    return u"." + selection.product + u"." + ToUtf16(selection.version) + u".unpacking";
}

}  // namespace

std::u16string StagingFolder(const SetupSelection& selection) {
    return AsDirectoryPath(selection.destination) + StagingName(selection) + kPathSeparator;
}

StagingTree::StagingTree(const SetupSelection& selection)
    : mDestination(AsDirectoryPath(selection.destination)),
      mName(StagingName(selection)),
      mStaging(StagingFolder(selection)),
      mMembers(mStaging + kMembersName + kPathSeparator),
      mTree(mStaging + kTreeName + kPathSeparator) {}

bool StagingTree::Make(bool keepMembers) {
    {
        std::lock_guard lock(mMutex);
        mKept.clear();
    }
    // A leftover of a launch that ended early is removed, or with keepMembers all of it but its
    // members; a link at either name is someone else's and not used.
    if (IsLink(mStaging) || IsLink(mMembers)) {
        return false;
    }
    if (!keepMembers) {
        DeleteDirectoryTree(mStaging);
    } else {
        for (const DirectoryEntry& entry : ListDirectory(mStaging)) {
            if (AsDirectoryPath(entry.fullPath) == mMembers) {
                continue;
            }
            if (entry.isDirectory) {
                DeleteDirectoryTree(entry.fullPath);
            } else {
                DeleteFileAt(entry.fullPath);
            }
        }
    }
    if ((!IsDirectory(mStaging) && !CreateDirectoryOnce(mStaging)) || IsLink(mStaging)) {
        return false;
    }
    HideEntry(mStaging);
    return (IsDirectory(mMembers) || CreateDirectoryOnce(mMembers)) && !IsLink(mMembers);
}

void StagingTree::Keep(const std::string& digest) {
    std::lock_guard lock(mMutex);
    mKept.insert(digest);
}

bool StagingTree::Kept(const std::string& digest) const {
    std::lock_guard lock(mMutex);
    return mKept.count(digest) != 0;
}

bool StagingTree::Place(const std::string& digest, const std::u16string& relative) {
    {
        std::lock_guard lock(mMutex);
        if (mKept.erase(digest) == 0) {
            return false;
        }
    }
    // Both names are reached from the staging folder without following a link on the way.
    return MoveBelow(mStaging, std::u16string(kMembersName) + kPathSeparator + ToUtf16(digest),
                     std::u16string(kTreeName) + kPathSeparator + relative);
}

bool StagingTree::MoveTreeTo(const std::u16string& folderName) {
    return MoveBelow(mDestination, mName + kPathSeparator + kTreeName, folderName);
}

void StagingTree::Discard() {
    {
        std::lock_guard lock(mMutex);
        mKept.clear();
    }
    DeleteDirectoryTree(mStaging);
}
