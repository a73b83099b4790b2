#pragma once
// Installing an "arc" package: the extraction folder is cleared, every member that "arcinfo.json"
// lists is unpacked to its destinations and checked by its SHA-256 digest, the start command of
// "arcconfig.json" is started (unless download only) and the package is deleted.
#include <zip.h>

#include <string>
#include <vector>

#include "catalogue/release_index.h"
#include "install/archive_descriptors.h"
#include "install/extraction_tree.h"
#include "install/release_commit.h"

class UnpackStage;

// Clears the extraction folder, unpacks and verifies the package, starts its setup (unless
// download only) and deletes the package. Throws ZipException when the package cannot be
// unpacked; the package then stays, and nothing is started. With a stage that unpacked members
// while the package downloaded, the extraction folder is built in the staging folder from them and
// moved into place only once everything is verified; on failure nothing of it stays.
void InstallArchive(SetupSelection selection, UnpackStage* stage = nullptr);

// Opens the package and unpacks it into the folder, timed as "extract"; with a stage whose members
// may be used, through the staging folder (see InstallArchive).
ExtractionResult ExtractArchive(const std::u16string& folder, const SetupSelection& selection,
                                UnpackStage* stage = nullptr);
// Reads "arcinfo.json" and builds its entries from the supply (BuildWithProgress).
ExtractionResult ExtractWithProgress(zip_t* archive, const std::u16string& folder,
                                     MemberSupply& supply);
// Chooses the start command from the package and starts it; a cancelled language question is
// logged as "user abort" and starts nothing. Throws ZipException when the package cannot be
// opened again or the command leads outside the extraction folder.
void StartArchiveSetup(const std::u16string& folder, const SetupSelection& selection);
