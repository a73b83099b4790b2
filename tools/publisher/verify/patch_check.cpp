/*
 * For each edition with a patch table, reads its patch pack whole and checks its size against the
 * table's packsize. It then downloads each other non-iso release object into a temporary file,
 * opens it as a zip and applies every patch not yet tried whose base member that package holds.
 * The indexes of tried patches go into a set shared across those packages, so each patch is
 * applied once, from the first package holding its base. Once every patch has been tried, the
 * remaining packages are passed over. Results become problems and notes on the edition being
 * checked.
 */
#include "tools/publisher/verify/patch_check.h"

#include <fstream>
#include <set>

#include "core/hash_context.h"
#include "install/member_patch.h"
#include "tools/publisher/release/patch_maker.h"
#include "tools/publisher/release/zip_handle.h"
#include "tools/publisher/temp_file.h"

namespace {

// The whole content of a member of an open package; nothing when it has none of that name.
std::optional<std::string> MemberContent(zip_t* archive, const std::string& name) {
    zip_stat_t stat;
    // A missing member, or one whose size libzip does not know, gives nothing, and the patch is
    // left for another package.
    if (zip_stat(archive, name.c_str(), 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
        return std::nullopt;
    }
    ZipFileHandle file(zip_fopen(archive, name.c_str(), 0));
    std::string content(static_cast<std::size_t>(stat.size), '\0');
    if (!file || zip_fread(file.get(), content.data(), content.size()) !=
                     static_cast<zip_int64_t>(content.size())) {
        return std::nullopt;
    }
    return content;
}

// The patches of one edition applied against the bases one other package holds; those checked
// are added to checked.
void ApplyAgainst(zip_t* archive, const std::string& pack, EditionReport& edition,
                  std::set<std::size_t>& checked) {
    const PatchTable& table = edition.patches;
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        const MemberPatch& patch = table.entries[i];
        if (checked.count(i) != 0) continue;
        const std::optional<std::string> base = MemberContent(archive, patch.base);
        if (!base) continue;
        // Marked before applying, so a failing patch still counts as checked and is not tried
        // again against another package's base.
        checked.insert(i);
        std::string error;
        // The patch data is the slice of the pack at the patch's offset, length bytes long; the
        // output must hash to the member name.
        const std::string made = ApplyPatch(patch, *base,
                                            pack.substr(static_cast<std::size_t>(patch.offset),
                                                        static_cast<std::size_t>(patch.length)),
                                            error);
        if (!error.empty() || HashText(made, "SHA256", true) != patch.member) {
            edition.problems.push_back("patch " + std::to_string(i) +
                                       " of the pack does not make " + "the member " +
                                       patch.member + " from its base " + patch.base +
                                       (error.empty() ? ": its output differs" : ": " + error));
        }
    }
}

}  // namespace

void CheckPatches(ObjectSource& source, VerifyReport& report) {
    for (EditionReport& edition : report.editions) {
        if (edition.patches.entries.empty()) continue;
        std::string pack;
        // The whole pack is read into memory, and its size must equal packsize before any patch is
        // sliced from it.
        if (!source.ReadText(edition.patchPack, pack) || pack.size() != edition.patches.packsize) {
            edition.problems.push_back("the patch pack " + edition.patchPack +
                                       " cannot be read or is not of the size its member map "
                                       "gives");
            continue;
        }
        std::set<std::size_t> checked;
        for (const EditionReport& other : report.editions) {
            // Passed over: the edition itself, iso releases, editions without an object, and every
            // package once all patches have been tried.
            if (&other == &edition || other.filetype == "iso" || other.object.empty() ||
                checked.size() == edition.patches.entries.size()) {
                continue;
            }
            // Each package gets its own temporary copy, because OpenZip works on a file path.
            TempFile copy("setup-publisher-base");
            FileObjectSink sink(copy.Path());
            // A failed download or close skips the package without a message; patches whose base
            // only it holds end up in the unchecked count.
            if (!source.Stream(other.object, sink) || !sink.Close()) continue;
            std::string reason;
            ZipHandle archive = OpenZip(copy.Path().string(), ZIP_RDONLY, reason);
            if (archive) {
                ApplyAgainst(archive.get(), pack, edition, checked);
            }
        }
        // For example, with 5 patches and 3 tried, 2 are reported as unchecked.
        const std::size_t unchecked = edition.patches.entries.size() - checked.size();
        if (unchecked > 0) {
            edition.notes.push_back(std::to_string(unchecked) +
                                    " patches have a base in no other release of the index and "
                                    "were not applied");
        }
        // Added for every edition with patches, even when the count is 0.
        edition.notes.push_back(std::to_string(checked.size()) + " patches applied and checked");
    }
}
