#include "install/staging_tree.h"

#include <memory>
#include <tuple>

#include "catalogue/release_layout.h"
#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/safe_text.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"

namespace {

constexpr char16_t kMembersName[] = u"members";
constexpr char16_t kTreeName[] = u"tree";

std::u16string StagingName(const SetupSelection& selection) {
    return ReleaseLayout::Of(selection).StagingName();
}

}  // namespace

std::u16string StagingFolder(const SetupSelection& selection) {
    return ReleaseLayout::Of(selection).Staging();
}

StagingTree::StagingTree(const SetupSelection& selection)
    : mDestination(AsDirectoryPath(selection.destination)),
      mName(StagingName(selection)),
      mStaging(StagingFolder(selection)),
      mMembers(mStaging + kMembersName + kPathSeparator),
      mTree(mStaging + kTreeName + kPathSeparator) {}

std::string StagingTree::Make(LeftoverMembers leftover) {
    {
        std::lock_guard lock(mMutex);
        mKept.clear();
    }
    // Whatever stands at either name and is not this user's own (a link, another user's folder,
    // one that others may write to) is someone else's: removed when it can be, never used.
    const auto stranger = [](const std::u16string& path) {
        return "the staging folder " + SafeText(ToUtf8(path)) +
               " is not this user's own and cannot be removed";
    };
    if (!RemoveUnlessOwn(mStaging)) {
        return stranger(mStaging);
    }
    if (leftover == LeftoverMembers::Discard) {
        std::ignore = DeleteDirectoryTree(mStaging);
        if (PathExists(mStaging)) {
            return "the leftover staging folder " + SafeText(ToUtf8(mStaging)) +
                   " cannot be removed";
        }
    } else if (PathExists(mStaging)) {
        // A leftover of the user's own keeps its members (each checked again before it is kept)
        // and loses the rest.
        if (!RemoveUnlessOwn(mMembers)) {
            return stranger(mMembers);
        }
        for (const DirectoryEntry& entry : ListDirectory(mStaging)) {
            if (AsDirectoryPath(entry.fullPath) == mMembers) {
                continue;
            }
            std::ignore = entry.isDirectory ? DeleteDirectoryTree(entry.fullPath)
                                            : DeleteFileAt(entry.fullPath);
        }
    }
    for (const std::u16string& folder : {mStaging, mMembers}) {
        if (!PathExists(folder) && !CreatePrivateDirectory(folder)) {
            return "the staging folder " + SafeText(ToUtf8(folder)) + " cannot be made";
        }
        // Made now or adopted: it must be the user's own (a name taken in between is not).
        if (!IsOwnEntry(folder) || !IsDirectory(folder)) {
            return stranger(folder);
        }
    }
    HideEntry(mStaging);
    return {};
}

void StagingTree::Keep(const std::string& digest, MemberOrigin origin) {
    std::lock_guard lock(mMutex);
    mKept[digest] = origin;
}

bool StagingTree::Kept(const std::string& digest) const {
    std::lock_guard lock(mMutex);
    return mKept.count(digest) != 0;
}

bool StagingTree::Place(const std::string& digest, const std::u16string& relative) {
    MemberOrigin origin = MemberOrigin::WrittenNow;
    {
        std::lock_guard lock(mMutex);
        const auto kept = mKept.find(digest);
        if (kept == mKept.end()) {
            return false;
        }
        origin = kept->second;
        mKept.erase(kept);
    }
    // The file is moved, not copied, so it must be one nobody else can have changed since it was
    // checked: the user's alone, with no second name. One an earlier launch left is hashed again
    // now; one this launch wrote was hashed as it was written, in a folder only this user enters.
    const std::u16string name = ToUtf16(digest);
    const std::unique_ptr<ReadOnlyFile> file = ReadOnlyFile::OpenBelow(mMembers, name);
    if (!file || !file->IsOwnAlone() ||
        (origin == MemberOrigin::LeftEarlier && Sha256FileHex(*file) != digest)) {
        LOG_RECORD("the staging folder's member " + digest +
                   " is not this user's alone or changed after it was checked: not used");
        return false;
    }
    // Both names are reached from the staging folder without following a link on the way.
    return MoveBelow(mStaging, std::u16string(kMembersName) + kPathSeparator + name,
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
    std::ignore = DeleteDirectoryTree(mStaging);
}
