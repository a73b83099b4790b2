#pragma once
// What both ways of installing an "arc" release end with (the package unpacked after or while it
// downloads, install/archive_extraction.h, and an update, install/release_update.h): the release's
// extraction folder claimed (its name a plain name, no link at it or at the package's name, an
// earlier extraction removed, another user's that cannot be removed refused), a tree built in the
// staging folder moved into place, and the chosen setup started.
#include <functional>
#include <string>
#include <vector>

#include "catalogue/release_index.h"
#include "install/archive_descriptors.h"

class StagingTree;

// The downloaded package: destination followed directly by the file name.
std::u16string ArchivePath(const SetupSelection& selection);
// destination + product + "." + release key + separator.
std::u16string ExtractionFolder(const SetupSelection& selection);

// The extraction folder of the release, refused (ZipException, failure + why) when its name is no
// plain folder name or a link stands at it or at the package's name: both are the launcher's own,
// and a link there was put by someone else, whose files would be read or changed through it.
std::u16string OwnExtractionFolder(const SetupSelection& selection, const std::string& failure);
// Removes an earlier extraction of the release (never reused). One that cannot be removed is used
// only when it is the user's own: another user's folder would let its owner change the setup
// before it starts (ZipException).
void ClearExtractionFolder(const std::u16string& folder, const std::string& failure);

// Moves a tree built in the staging folder (by an update) into place as the release's extraction
// folder (an earlier extraction of the release removed first), starts the chosen command (unless
// download only) and deletes a part of the package that an earlier launch downloaded. Throws
// ZipException, with the staging folder removed, when the tree cannot be moved; the same refusals
// of the folder's name, of links and of another user's folder as the install after a download.
void InstallBuiltTree(const SetupSelection& selection, StagingTree& tree,
                      const std::vector<StartCommand>& commands);

// Chooses one of the commands (asking the language when needed; a cancelled question is logged as
// "user abort" and starts nothing) and starts it in the extraction folder. Throws ZipException when
// the command leads outside the folder.
void StartSetup(const std::u16string& folder, const std::vector<StartCommand>& commands,
                const SetupSelection& selection);

// Replaces how the chosen setup is started (tests); an empty function restores StartProcess.
void SetSetupStarter(std::function<void(const std::u16string& path)> starter);
