/*
 * Builds every path one release uses under its destination from four strings fixed at
 * construction, so each caller derives the release file, the extraction folder, the staging folder
 * and the record the same way. Folder-based paths pass through Destination, which normalises
 * separators and appends one, while the release file appends the file name to the destination
 * exactly as given.
 */
#include "catalogue/release_layout.h"

#include <utility>

#include "core/file_system.h"
#include "core/text_conversion.h"

ReleaseLayout::ReleaseLayout(std::u16string destination, std::u16string product, std::string key,
                             std::string filename)
    : mDestination(std::move(destination)),
      mProduct(std::move(product)),
      mKey(std::move(key)),
      mFilename(std::move(filename)) {}

ReleaseLayout ReleaseLayout::Of(const SetupSelection& selection) {
    return ReleaseLayout(selection.destination, selection.product, selection.version,
                         selection.filename);
}

std::u16string ReleaseLayout::Destination() const {
    return AsDirectoryPath(mDestination);
}

// Uses mDestination without normalising it: with destination "/d" and file "x.arc" the result is
// "/dx.arc", while Folder gives "/d/app.1/".
std::u16string ReleaseLayout::ReleaseFile() const {
    return mDestination + ToUtf16(mFilename);
}

std::u16string ReleaseLayout::FolderName() const {
    return mProduct + u"." + ToUtf16(mKey);
}

bool ReleaseLayout::FolderNameIsPlain() const {
    const std::u16string name = FolderName();
    return IsContainedRelativePath(name) && name.find(u'/') == std::u16string::npos &&
           name.find(u'\\') == std::u16string::npos;
}

std::u16string ReleaseLayout::Folder() const {
    return Destination() + FolderName() + kPathSeparator;
}

std::u16string ReleaseLayout::StagingName() const {
    return u"." + FolderName() + u".unpacking";
}

std::u16string ReleaseLayout::Staging() const {
    return Destination() + StagingName() + kPathSeparator;
}

std::u16string ReleaseLayout::Record() const {
    return Destination() + u"." + FolderName() + u".arcinfo.json";
}

std::optional<std::string> ReleaseLayout::KeyOfFolder(const std::u16string& folderName,
                                                      const std::u16string& product) {
    const std::u16string prefix = product + u".";
    // A name equal to the prefix alone, such as "app." for product "app", has an empty key and is
    // refused here.
    if (folderName.size() <= prefix.size() || folderName.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    std::string key = ToUtf8(folderName.substr(prefix.size()));
    // Folder "app.." yields key ".", which is refused.
    if (!IsPlainFileName(key)) {
        return std::nullopt;
    }
    return key;
}
