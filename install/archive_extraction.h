#pragma once
// Installing an "arc" package: the extraction folder is cleared, every member that "arcinfo.json"
// lists is unpacked to its destinations and checked by its SHA-256 digest, the start command of
// "arcconfig.json" is started (unless download only) and the package is deleted.
#include <zip.h>

#include <functional>
#include <string>
#include <vector>

#include "catalogue/release_index.h"
#include "install/archive_descriptors.h"
#include "install/extraction_tree.h"

class StagingTree;
class UnpackStage;

// The downloaded package: destination followed directly by the file name.
std::u16string ArchivePath(const SetupSelection& selection);
// destination + product + "." + release key + separator.
std::u16string ExtractionFolder(const SetupSelection& selection);

// Clears the extraction folder, unpacks and verifies the package, starts its setup (unless
// download only) and deletes the package. Throws ZipException when the package cannot be
// unpacked; the package then stays, and nothing is started. With a stage that unpacked members
// while the package downloaded, the extraction folder is built in the staging folder from them and
// moved into place only once everything is verified; on failure nothing of it stays.
void InstallArchive(SetupSelection selection, UnpackStage* stage = nullptr);

// Moves a tree built in the staging folder (by an update, install/release_update.h) into place as
// the release's extraction folder (an earlier extraction of the release removed first), starts
// the chosen command (unless download only) and deletes a part of the package that an earlier
// launch downloaded. Throws ZipException, with the staging folder removed, when the tree cannot be
// moved; the same refusals of the folder's name and of links as InstallArchive.
void InstallBuiltTree(const SetupSelection& selection, StagingTree& tree,
                      const std::vector<StartCommand>& commands);

// Opens the package and unpacks it into the folder, timed as "extract"; with a stage whose members
// may be used, through the staging folder (see InstallArchive).
ExtractionResult ExtractArchive(const std::u16string& folder, const SetupSelection& selection,
                                UnpackStage* stage = nullptr);
// Reads "arcinfo.json" and builds its entries from the supply (BuildWithProgress).
ExtractionResult ExtractWithProgress(zip_t* archive, const std::u16string& folder,
                                     MemberSupply& supply);
// Builds the entries in the folder while a progress window counts them.
ExtractionResult BuildWithProgress(const std::u16string& folder,
                                   const std::vector<ArcInfoEntry>& entries, MemberSupply& supply);
// Chooses the start command from the package and starts it; a cancelled language question is
// logged as "user abort" and starts nothing. Throws ZipException when the package cannot be
// opened again or the command leads outside the extraction folder.
void StartArchiveSetup(const std::u16string& folder, const SetupSelection& selection);
// Chooses one of the commands and starts it in the extraction folder (the same rules).
void StartSetup(const std::u16string& folder, const std::vector<StartCommand>& commands,
                const SetupSelection& selection);

// Replaces how the chosen setup is started (tests); an empty function restores StartProcess.
void SetSetupStarter(std::function<void(const std::u16string& path)> starter);
