#pragma once
// The names one release takes in the destination folder, written in one place: the release file,
// the extraction folder, the hidden staging folder in which an extraction folder is built, and the
// record of where the release put its members (its checked "arcinfo.json"), with the parse of a
// folder's name back to its release key.
//
//   <destination><filename>                          the release file (package or image)
//   <destination><product>.<key>/                    the extraction folder
//   <destination>.<product>.<key>.unpacking/         the staging folder
//   <destination>.<product>.<key>.arcinfo.json       the record
#include <optional>
#include <string>

#include "catalogue/release_index.h"

class ReleaseLayout {
  public:
    // destination: the folder as the user chose it (the release file's path appends the file name
    // to it as it is; the others to it with a separator at its end).
    ReleaseLayout(std::u16string destination, std::u16string product, std::string key,
                  std::string filename = {});
    static ReleaseLayout Of(const SetupSelection& selection);

    // The destination with a separator at its end.
    std::u16string Destination() const;
    // destination followed directly by the file name.
    std::u16string ReleaseFile() const;
    // product + "." + key: a plain name when the key is one.
    std::u16string FolderName() const;
    // Whether FolderName is one name inside the destination (no separator, not "." or "..").
    [[nodiscard]] bool FolderNameIsPlain() const;
    // destination + FolderName + separator.
    std::u16string Folder() const;
    // "." + product + "." + key + ".unpacking".
    std::u16string StagingName() const;
    // destination + StagingName + separator.
    std::u16string Staging() const;
    // destination + "." + product + "." + key + ".arcinfo.json".
    std::u16string Record() const;

    // The release key of a folder named product + "." + key (the last name of a path, without a
    // separator); nothing when the name is not one of the product's or its key is no plain name.
    static std::optional<std::string> KeyOfFolder(const std::u16string& folderName,
                                                  const std::u16string& product);

  private:
    std::u16string mDestination;
    std::u16string mProduct;
    std::string mKey;
    std::string mFilename;
};
