#include "install/release_commit.h"

#include <tuple>
#include <utility>

#include "catalogue/release_layout.h"
#include "core/file_system.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "install/extraction_tree.h"
#include "install/setup_process.h"
#include "install/staging_tree.h"

namespace {

std::function<void(const std::u16string&)>& SetupStarter() {
    static std::function<void(const std::u16string&)> starter;
    return starter;
}

}  // namespace

void SetSetupStarter(std::function<void(const std::u16string& path)> starter) {
    SetupStarter() = std::move(starter);
}

std::u16string ArchivePath(const SetupSelection& selection) {
    return ReleaseLayout::Of(selection).ReleaseFile();
}

std::u16string ExtractionFolder(const SetupSelection& selection) {
    return ReleaseLayout::Of(selection).Folder();
}

// The extraction folder of the release, refused (ZipException) when its name is no plain folder
// name or a link stands at it or at the package's name: both are the launcher's own, and a link
// there was put by someone else, whose files would be read or changed through it.
std::u16string OwnExtractionFolder(const SetupSelection& selection, const std::string& failure) {
    const ReleaseLayout layout = ReleaseLayout::Of(selection);
    if (!layout.FolderNameIsPlain()) {
        THROW_ZIP(failure + Quoted(layout.FolderName()) + " is no folder name");
    }
    const std::u16string folder = ExtractionFolder(selection);
    for (const std::u16string& own : {ArchivePath(selection), folder}) {
        if (IsLink(own)) {
            THROW_ZIP(LinkRefusal(own));
        }
    }
    return folder;
}

// Removes an earlier extraction of the release (never reused). One that cannot be removed is used
// only when it is the user's own: another user's folder would let its owner change the setup
// before it starts (ZipException).
void ClearExtractionFolder(const std::u16string& folder, const std::string& failure) {
    std::ignore = DeleteDirectoryTree(folder);
    if (PathExists(folder) && !IsOwnEntry(folder)) {
        THROW_ZIP(failure + Quoted(folder) + " is not this user's own and cannot be removed");
    }
}

void InstallBuiltTree(const SetupSelection& selection, StagingTree& tree,
                      const std::vector<StartCommand>& commands) {
    const std::string failure = "The package " + selection.filename + " could not be unpacked: ";
    const std::u16string folder = OwnExtractionFolder(selection, failure);
    ClearExtractionFolder(folder, failure);
    if (!tree.MoveTreeTo(ReleaseLayout::Of(selection).FolderName())) {
        const std::u16string built = tree.Tree();
        tree.Discard();
        THROW_ZIP(failure + Quoted(built) + " cannot be moved to " + Quoted(folder));
    }
    tree.Discard();
    if (!selection.download_only) {
        StartSetup(folder, commands, selection);
    }
    // A part of the package that an earlier launch downloaded is of no use any more.
    std::ignore = DeleteFileAt(ArchivePath(selection));
}

void StartSetup(const std::u16string& folder, const std::vector<StartCommand>& commands,
                const SetupSelection& selection) {
    StartCommand chosen;
    try {
        chosen = ChooseStartCommand(commands);
    } catch (const AbortException&) {
        LOG_RECORD_WIDE(u"user abort");
        return;
    }
    // With no command the extraction folder itself is opened.
    const std::u16string command = NormalizeSeparators(ToUtf16(chosen.command));
    if (!command.empty() && !IsContainedRelativePath(command)) {
        THROW_ZIP("The setup of " + selection.filename + " cannot be started: its command " +
                  Quoted(ToUtf16(chosen.command)) + " lies outside the extraction folder");
    }
    const std::u16string path = folder + command;
    if (const auto& starter = SetupStarter()) {
        starter(path);
    } else {
        StartProcess(path);
    }
}
