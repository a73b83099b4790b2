#include "install/extraction_tree.h"

#include <memory>
#include <tuple>

#include "core/file_system.h"
#include "core/message_pump.h"
#include "core/text_conversion.h"
#include "install/archive.h"
#include "install/member_writer.h"
#include "install/staging_tree.h"
#include "ui/progress_estimate.h"

namespace {

constexpr std::uint32_t kPumpBudget = 5;
// Bytes inflated or copied at a time.
constexpr std::size_t kPieceSize = kMemberPieceSize;

struct MemberCloser {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using MemberHandle = std::unique_ptr<zip_file_t, MemberCloser>;

// Refuses an entry before anything is written: it needs a destination, every destination must
// stay inside the extraction folder, and its whole path must fit the platform's path limit (a
// longer one could not be created, and making its folders would only cost time and memory).
ExtractionResult CheckDestinations(const std::u16string& folder, const ArcInfoEntry& entry,
                                   std::size_t number) {
    if (entry.destinations.empty()) {
        return ExtractionResult::Failure("entry " + std::to_string(number) + " (member " +
                                         entry.hash + ") has no destination");
    }
    for (const std::u16string& destination : entry.destinations) {
        const std::u16string normalized = NormalizeSeparators(destination);
        if (!FitsPathLimit(folder + normalized)) {
            return ExtractionResult::Failure("the destination of entry " + std::to_string(number) +
                                             " (" + std::to_string(destination.size()) +
                                             " characters) is longer than a path may be");
        }
        if (normalized.empty() || !IsContainedRelativePath(normalized)) {
            return ExtractionResult::Failure("the destination " + Quoted(destination) +
                                             " of entry " + std::to_string(number) +
                                             " lies outside the extraction folder");
        }
    }
    return ExtractionResult::Success();
}

}  // namespace

std::string Quoted(const std::u16string& text) {
    return "\"" + ToUtf8(text) + "\"";
}

ExtractionResult StagedSupply::Put(const std::string& member, const std::u16string& folder,
                                   const std::u16string& relative, MemberWriter& writer,
                                   std::string& digest) {
    // A kept member was checked against its digest (its name) before: a rename in the staging
    // folder. The tree's folder is the one the entries are built in.
    if (folder == mTree.Tree() && mTree.Place(member, relative)) {
        digest = member;
        return ExtractionResult::Success();
    }
    return mOtherwise.Put(member, folder, relative, writer, digest);
}

ExtractionResult ArchiveSupply::Put(const std::string& member, const std::u16string& folder,
                                    const std::u16string& relative, MemberWriter& writer,
                                    std::string& digest) {
    return ExtractMemberToFile(member, mArchive, folder, relative, writer, digest);
}

ExtractionResult ExtractAllEntries(const std::u16string& folder,
                                   const std::vector<ArcInfoEntry>& entries, MemberSupply& supply,
                                   ExtractionProgress& progress) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (ExtractionResult checked = CheckDestinations(folder, entries[i], i + 1); !checked) {
            return checked;
        }
    }
    // All folders exist before the first file is written; each is asked for once. The extraction
    // folder is made in the destination (which holds the package); the folders below it are made
    // from it down, without following a link on the way.
    MadeFolders made;
    for (const ArcInfoEntry& entry : entries) {
        for (const std::u16string& destination : entry.destinations) {
            if (made.insert(folder).second) {
                std::ignore = CreateDirectoryOnce(folder);
            }
            const std::u16string relative = NormalizeSeparators(destination);
            const std::size_t cut = relative.rfind(kPathSeparator);
            if (cut != std::u16string::npos && made.insert(relative.substr(0, cut)).second) {
                // A folder that cannot be made shows when its file is written.
                std::ignore = CreateFoldersBelow(folder, relative);
            }
        }
    }
    MemberWriter writer;
    for (const ArcInfoEntry& entry : entries) {
        PumpMessages(kPumpBudget);
        if (ExtractionResult extracted = ExtractEntry(entry, supply, folder, writer); !extracted) {
            return extracted;
        }
        PumpMessages(kPumpBudget);
        progress.ProgressStep();
        PumpMessages(kPumpBudget);
    }
    return ExtractionResult::Success();
}

ExtractionResult ExtractAllEntries(const std::u16string& folder,
                                   const std::vector<ArcInfoEntry>& entries, zip_t* archive,
                                   ExtractionProgress& progress) {
    ArchiveSupply supply(archive);
    return ExtractAllEntries(folder, entries, supply, progress);
}

ExtractionResult ExtractEntry(const ArcInfoEntry& entry, MemberSupply& supply,
                              const std::u16string& folder, MemberWriter& writer) {
    if (entry.destinations.empty()) {
        return ExtractionResult::Failure("member " + entry.hash + " has no destination");
    }
    const std::u16string firstDestination = NormalizeSeparators(entry.destinations.front());
    const std::u16string first = folder + firstDestination;
    std::string digest;
    if (ExtractionResult put = supply.Put(entry.hash, folder, firstDestination, writer, digest);
        !put) {
        return put;
    }
    if (digest != entry.hash) {
        return ExtractionResult::Failure(Quoted(entry.destinations.front()) +
                                         " does not match its digest " + entry.hash);
    }
    // Content needed in several places is inflated once and copied. The same place written
    // differently (other separators) is the first file itself and must not be copied onto itself.
    for (const std::u16string& destination : entry.destinations) {
        const std::u16string relative = NormalizeSeparators(destination);
        if (folder + relative != first && !CopyFileInto(first, CreateFileBelow(folder, relative))) {
            // A full disk or a link on the way: the copy is missing or short.
            return ExtractionResult::Failure(Quoted(folder + relative) + " cannot be written");
        }
    }
    return ExtractionResult::Success();
}

ExtractionResult ExtractMemberToFile(const std::string& name, zip_t* archive,
                                     const std::u16string& folder, const std::u16string& relative,
                                     MemberWriter& writer, std::string& digest) {
    zip_uint64_t index = 0;
    if (!LocateMember(archive, name, index)) {
        return ExtractionResult::Failure("the member " + name + " is missing");
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || stat.name == nullptr ||
        std::string(stat.name).ends_with('/')) {
        return ExtractionResult::Failure("the member " + name + " is no file");
    }
    MemberHandle member(zip_fopen_index(archive, index, 0));
    if (!member) {
        return ExtractionResult::Failure("the member " + name +
                                         " cannot be read: " + zip_strerror(archive));
    }
    // Reading to the end lets libzip compare the member's CRC; a mismatch fails the last read.
    // The writer hashes the bytes as it writes them, so the file is not read again for its check.
    // A write that failed counts before a read that failed after it, as the bytes came in order.
    writer.Begin(folder, relative);
    const std::u16string target = folder + relative;
    const auto cannotBeWritten = [&target] {
        return ExtractionResult::Failure(Quoted(target) + " cannot be written");
    };
    // The size the directory declares bounds what is written: a read asks for at most one byte
    // more than is left of it, and a member that delivers that byte is cut off without writing it
    // (a few compressed bytes can inflate to any size).
    const bool declared = (stat.valid & ZIP_STAT_SIZE) != 0;
    zip_uint64_t total = 0;
    for (;;) {
        std::string piece = writer.SpareBuffer();
        std::size_t wanted = kPieceSize;
        if (declared && stat.size - total < wanted) {
            wanted = static_cast<std::size_t>(stat.size - total) + 1;
        }
        piece.resize(wanted);  // clears only what grows: a spare is usually full-sized
        const zip_int64_t got = zip_fread(member.get(), piece.data(), piece.size());
        if (got < 0) {
            const std::string why = zip_file_strerror(member.get());
            if (!writer.End().written) {
                return cannotBeWritten();
            }
            return ExtractionResult::Failure("the member " + name + " cannot be read: " + why);
        }
        if (got == 0) {
            break;
        }
        if (declared && static_cast<zip_uint64_t>(got) > stat.size - total) {
            if (!writer.End().written) {
                return cannotBeWritten();
            }
            ExtractionResult cut =
                ExtractionResult::Failure("the member " + name + " is incomplete");
            cut.beyondDeclaredSize = true;
            return cut;
        }
        piece.resize(static_cast<std::size_t>(got));
        writer.Write(std::move(piece));
        total += static_cast<zip_uint64_t>(got);
    }
    const MemberOutcome outcome = writer.End();
    if (!outcome.written) {
        return cannotBeWritten();
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && total != stat.size) {
        return ExtractionResult::Failure("the member " + name + " is incomplete");
    }
    digest = outcome.digest;
    return ExtractionResult::Success();
}

ExtractionResult CopyMemberFile(const std::u16string& sourceFolder,
                                const std::u16string& sourceRelative, const std::u16string& folder,
                                const std::u16string& relative, MemberWriter& writer,
                                std::string& digest) {
    const std::unique_ptr<ReadOnlyFile> source =
        ReadOnlyFile::OpenBelow(sourceFolder, sourceRelative);
    const std::u16string from = AsDirectoryPath(sourceFolder) + sourceRelative;
    if (!source) {
        return ExtractionResult::Failure(Quoted(from) + " cannot be read");
    }
    writer.Begin(folder, relative);
    std::uint64_t offset = 0;
    for (;;) {
        std::string piece = writer.SpareBuffer();
        piece.resize(kPieceSize);
        const std::size_t got = source->ReadAt(offset, piece.data(), piece.size());
        if (got == 0) {
            break;
        }
        piece.resize(got);
        writer.Write(std::move(piece));
        offset += got;
    }
    const MemberOutcome outcome = writer.End();
    if (!outcome.written) {
        return ExtractionResult::Failure(Quoted(folder + relative) + " cannot be written");
    }
    if (offset != source->Size()) {
        return ExtractionResult::Failure(Quoted(from) + " cannot be read");
    }
    digest = outcome.digest;
    return ExtractionResult::Success();
}

ExtractionResult BuildWithProgress(const std::u16string& folder,
                                   const std::vector<ArcInfoEntry>& entries, MemberSupply& supply) {
    ExtractionProgress progress;
    progress.Create();
    progress.AppendToTitle(u"(extract)");
    progress.SetProgressRange(static_cast<std::uint32_t>(entries.size()));
    ExtractionResult result = ExtractAllEntries(folder, entries, supply, progress);
    progress.Destroy();
    return result;
}
