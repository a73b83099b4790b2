#include "install/archive_extraction.h"

#include <memory>
#include <tuple>

#include "catalogue/release_layout.h"
#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/message_pump.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "install/archive.h"
#include "install/setup_process.h"
#include "install/unpack_stage.h"
#include "install/update_sources.h"
#include "ui/progress_estimate.h"

namespace {

// The package the install reads: the file the download verified and held open, or else the file at
// the package's name, opened without following a link there. Empty when it cannot be opened or is
// no zip archive.
ArchiveHandle OpenPackage(const SetupSelection& selection) {
    if (selection.package) {
        return OpenArchive(*selection.package);
    }
    const std::unique_ptr<ReadOnlyFile> file = ReadOnlyFile::Open(ArchivePath(selection));
    return file ? OpenArchive(*file) : ArchiveHandle();
}

// Whether every destination of "arcinfo.json" fits the platform's path limit below the folder. The
// staging folder's tree lies deeper than the extraction folder: a package whose destinations fit
// only the shorter path is unpacked the usual way. (A descriptor too large to read fails later.)
bool FitsBelow(zip_t* archive, const std::u16string& folder) {
    if (IsDescriptorTooLarge(archive, "arcinfo.json")) {
        return true;
    }
    for (const ArcInfoEntry& entry : ReadArcInfo(archive)) {
        for (const std::u16string& destination : entry.destinations) {
            if (!FitsPathLimit(folder + NormalizeSeparators(destination))) {
                return false;
            }
        }
    }
    return true;
}

// The extraction folder's name in the destination: product + "." + release key.
std::u16string FolderName(const SetupSelection& selection) {
    return ReleaseLayout::Of(selection).FolderName();
}

}  // namespace

namespace {

// The message names a file of the tree where it would have been: in the extraction folder.
void NameFilesInPlace(ExtractionResult& result, const std::u16string& tree,
                      const std::u16string& folder) {
    const std::string from = ToUtf8(tree);
    const std::string to = ToUtf8(folder);
    for (std::size_t at = result.reason.find(from); at != std::string::npos;
         at = result.reason.find(from, at + to.size())) {
        result.reason.replace(at, from.size(), to);
    }
}

}  // namespace

void InstallArchive(SetupSelection selection, UnpackStage* stage) {
    const std::string failure = "The package " + selection.filename + " could not be unpacked: ";
    const std::u16string folder = OwnExtractionFolder(selection, failure);
    const std::u16string package = ArchivePath(selection);
    // Unpacking and choosing the setup read one open file: the verified one when the download
    // handed it over, else the one at the package's name now.
    if (!selection.package) {
        selection.package = ReadOnlyFile::Open(package);
    }
    // An earlier extraction of the same release is removed, never reused; so is a staging folder
    // left by a launch that ended while it unpacked (one that a stage of this launch uses stays).
    ClearExtractionFolder(folder, failure);
    if (stage == nullptr || !stage->Active()) {
        std::ignore = DeleteDirectoryTree(StagingFolder(selection));
    }

    const ExtractionResult result = ExtractArchive(folder, selection, stage);
    if (!result) {
        // The package and what was extracted stay (through a stage: nothing of the extraction);
        // the next launch unpacks again from scratch.
        THROW_ZIP(failure + result.reason);
    }
    // Where this release put its members, for a later update to find them.
    if (ArchiveHandle archive = OpenPackage(selection)) {
        if (const std::optional<std::string> arcinfo =
                ReadArchiveMember(archive.get(), "arcinfo.json")) {
            KeepArcInfoRecord(selection.destination, selection.product, selection.version,
                              *arcinfo);
        }
    }
    if (!selection.download_only) {
        StartArchiveSetup(folder, selection);
    }
    selection.package.reset();
    std::ignore = DeleteFileAt(package);
}

ExtractionResult ExtractArchive(const std::u16string& folder, const SetupSelection& selection,
                                UnpackStage* stage) {
    ScopeTimer timer(u"extract");
    ArchiveHandle archive = OpenPackage(selection);
    bool staged = false;
    if (stage != nullptr && stage->Active()) {
        std::string why;
        staged = archive && selection.package && stage->Conclude(*selection.package, why);
        if (staged && !FitsBelow(archive.get(), stage->Tree().Tree())) {
            why = "a destination is too long for the staging folder";
            staged = false;
            stage->Tree().Discard();
        }
        if (!staged && !why.empty()) {
            LOG_RECORD("unpacking " + selection.filename + " after its download: " + why);
        }
    }
    if (!archive) {
        return ExtractionResult::Failure("it cannot be opened as a zip archive");
    }
    if (!staged) {
        ArchiveSupply supply(archive.get());
        ExtractionResult result = ExtractWithProgress(archive.get(), folder, supply);
        CloseArchive(archive);
        return result;
    }
    // The extraction folder is built in the staging folder and moved into place in one rename once
    // every member is in it and checked; the stage removes the staging folder on every path.
    StagingTree& tree = stage->Tree();
    ArchiveSupply inflated(archive.get());
    StagedSupply supply(tree, inflated);
    ExtractionResult result = ExtractWithProgress(archive.get(), tree.Tree(), supply);
    CloseArchive(archive);
    if (result && PathExists(tree.Tree()) && !tree.MoveTreeTo(FolderName(selection))) {
        result = ExtractionResult::Failure(Quoted(tree.Tree()) + " cannot be moved to " +
                                           Quoted(folder));
    } else if (!result) {
        NameFilesInPlace(result, tree.Tree(), folder);
    }
    tree.Discard();
    return result;
}

ExtractionResult ExtractWithProgress(zip_t* archive, const std::u16string& folder,
                                     MemberSupply& supply) {
    for (const char* descriptor : {"arcinfo.json", "arcconfig.json"}) {
        if (IsDescriptorTooLarge(archive, descriptor)) {
            return ExtractionResult::Failure(
                "its descriptor " + std::string(descriptor) + " is larger than " +
                std::to_string(kMaxDescriptorSize / (1024 * 1024)) + " MiB");
        }
    }
    return BuildWithProgress(folder, ReadArcInfo(archive), supply);
}

void StartArchiveSetup(const std::u16string& folder, const SetupSelection& selection) {
    std::vector<StartCommand> commands;
    {
        ArchiveHandle archive = OpenPackage(selection);
        if (!archive) {
            THROW_ZIP("Cannot open arc file");
        }
        commands = ReadStartCommands(archive.get());
    }
    StartSetup(folder, commands, selection);
}
