#pragma once
// Building an extraction folder from "arcinfo.json": every destination checked first, all folders
// made, then each entry's member put at its first destination by a supply, checked against its
// digest and copied to its other destinations. The supply says where a member's content comes
// from: the package (ArchiveSupply), a member checked earlier in a staging folder
// (install/staging_tree.h), or a file of an older release (install/release_update.h).
#include <zip.h>

#include <string>
#include <vector>

#include "install/archive_descriptors.h"

class ExtractionProgress;
class MemberWriter;
class StagingTree;

// Success, or why a step of the extraction failed (in words for the user).
struct [[nodiscard]] ExtractionResult {
    bool ok = true;
    std::string reason;
    // The member inflated beyond the size its directory entry declares and was cut off there.
    bool beyondDeclaredSize = false;

    static ExtractionResult Success() { return {}; }
    static ExtractionResult Failure(std::string why) { return {false, std::move(why)}; }
    explicit operator bool() const { return ok; }
};

// Where the content of the members comes from.
class MemberSupply {
  public:
    // Puts the content of the member (named by its digest) at folder + relative, reached from the
    // folder without following a link; digest receives the lower-case hex SHA-256 of what is there
    // now. A partly written file may stay on failure.
    virtual ExtractionResult Put(const std::string& member, const std::u16string& folder,
                                 const std::u16string& relative, MemberWriter& writer,
                                 std::string& digest) = 0;

  protected:
    ~MemberSupply() = default;
};

// The members of an open package, inflated (ExtractMemberToFile).
class ArchiveSupply final : public MemberSupply {
  public:
    explicit ArchiveSupply(zip_t* archive) : mArchive(archive) {}
    ExtractionResult Put(const std::string& member, const std::u16string& folder,
                         const std::u16string& relative, MemberWriter& writer,
                         std::string& digest) override;

  private:
    zip_t* mArchive;
};

// The members kept in a staging folder (each moved to its first destination), the others from
// another supply.
class StagedSupply final : public MemberSupply {
  public:
    StagedSupply(StagingTree& tree, MemberSupply& otherwise) : mTree(tree), mOtherwise(otherwise) {}
    ExtractionResult Put(const std::string& member, const std::u16string& folder,
                         const std::u16string& relative, MemberWriter& writer,
                         std::string& digest) override;

  private:
    StagingTree& mTree;
    MemberSupply& mOtherwise;
};

// Checks every destination, makes all folders, then puts the entries in list order with one
// progress step each; stops at the first entry that fails. A worker thread hashes and writes the
// bytes while the next ones are read.
ExtractionResult ExtractAllEntries(const std::u16string& folder,
                                   const std::vector<ArcInfoEntry>& entries, MemberSupply& supply,
                                   ExtractionProgress& progress);
ExtractionResult ExtractAllEntries(const std::u16string& folder,
                                   const std::vector<ArcInfoEntry>& entries, zip_t* archive,
                                   ExtractionProgress& progress);
// Puts the entry's member at its first destination, checks its digest and copies it to the other
// destinations.
ExtractionResult ExtractEntry(const ArcInfoEntry& entry, MemberSupply& supply,
                              const std::u16string& folder, MemberWriter& writer);
// Streams one member (found by its whole stored name, ASCII case ignored) into the target file
// folder + relative, reached from the folder without following a link; libzip checks its CRC on
// the way; the writer hashes and writes the bytes. digest receives the lower-case hex SHA-256 of
// the bytes written. A member whose directory entry declares its size is cut off as soon as it
// inflates beyond it (beyondDeclaredSize): no more than that size is written. A partly written
// file stays on failure.
ExtractionResult ExtractMemberToFile(const std::string& name, zip_t* archive,
                                     const std::u16string& folder, const std::u16string& relative,
                                     MemberWriter& writer, std::string& digest);
// Copies the file source (reached from sourceFolder without following a link) to folder +
// relative through the writer; digest receives the SHA-256 of the bytes written.
ExtractionResult CopyMemberFile(const std::u16string& sourceFolder,
                                const std::u16string& sourceRelative, const std::u16string& folder,
                                const std::u16string& relative, MemberWriter& writer,
                                std::string& digest);
// "text" in double quotes, as messages name paths.
std::string Quoted(const std::u16string& text);
// Builds the entries in the folder (ExtractAllEntries) while a progress window ("(extract)")
// counts them.
ExtractionResult BuildWithProgress(const std::u16string& folder,
                                   const std::vector<ArcInfoEntry>& entries, MemberSupply& supply);
