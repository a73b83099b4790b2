/*
 * Finds files of older releases, unpacked earlier into the same destination, that can stand in for
 * members of a new release: a file must have the member's size and, unless only sizes are asked
 * for, a freshly computed SHA-256 equal to the member's name. OtherReleaseFolders lists the
 * release folders newest first, ReadArcInfoRecords then fills in where the newest of them placed
 * their members, and FindLocalSources or CandidatesBySize walk each member through the releases in
 * that order. Members are handed out to up to kMaxSearchWorkers threads through a shared atomic
 * index. Each thread keeps its own hasher and counters, which are summed once all threads have
 * been waited for. KeepArcInfoRecord writes the record that a later update reads back.
 */
#include "install/update_sources.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "catalogue/release_layout.h"
#include "catalogue/release_selection.h"
#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/text_conversion.h"

namespace {

// Bytes read per piece, so a candidate of any size needs only this buffer per worker; a 2.5 MiB
// file is read as 1, 1 and 0.5 MiB.
constexpr std::size_t kHashPiece = 1024 * 1024;

using Destinations = std::map<std::string, std::vector<std::u16string>>;

// Every destination of each member, in the entries' order.
Destinations DestinationsOf(const std::vector<ArcInfoEntry>& entries) {
    Destinations destinations;
    for (const ArcInfoEntry& entry : entries) {
        // Entries sharing a member gather all their destinations under its hash, repeats included;
        // the search drops a repeated path after normalizing it.
        auto& list = destinations[entry.hash];
        list.insert(list.end(), entry.destinations.begin(), entry.destinations.end());
    }
    return destinations;
}

// The last name of a path as ListDirectory gives it.
std::u16string LastName(const std::u16string& path) {
    // A path without a separator is its own last name.
    const std::size_t separator = path.find_last_of(kPathSeparator);
    return separator == std::u16string::npos ? path : path.substr(separator + 1);
}

// Reads and hashes the file's size bytes piece by piece as the search allows, writing them to a
// copy when asked.
class CandidateHasher {
  public:
    // The buffer is allocated once and reused for every Digest call; each worker has its own
    // hasher, so it is never shared.
    CandidateHasher(const SourceSearch& search, LocalSources& result)
        : mSearch(search), mResult(result), mBuffer(kHashPiece) {}

    // The file's lower-case hex SHA-256 over its first size bytes; empty when it could not be read
    // whole or the search was cancelled (then the result says so, and the file is not counted).
    // copy (optional): receives the same bytes; it is closed and emptied when a write fails.
    std::string Digest(const ReadOnlyFile& file, std::uint64_t size, UniqueFile* copy = nullptr) {
        HashContext digest("SHA256", "");
        for (std::uint64_t at = 0; at < size;) {
            // Checked before each piece, so a cancel takes effect within one piece; bytes of
            // earlier pieces stay in bytesHashed, but the file is not counted in filesHashed.
            if (mSearch.cancel != nullptr && mSearch.cancel->load(std::memory_order_relaxed)) {
                mResult.cancelled = true;
                return "";
            }
            // At most one buffer, so the cast cannot narrow; at 2 MiB of 2.5 MiB, want is 0.5 MiB.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - at, mBuffer.size()));
            const std::size_t got = file.ReadAt(at, mBuffer.data(), want);
            digest.Update(mBuffer.data(), got);
            // A failed write only drops the copy; hashing goes on, and the caller sees the emptied
            // UniqueFile as not copied.
            if (copy != nullptr && *copy &&
                std::fwrite(mBuffer.data(), 1, got, copy->get()) != got) {
                copy->reset();
            }
            mResult.bytesHashed += got;
            if (mSearch.hashed) {
                mSearch.hashed(got);
            }
            // A short read (the file shrank, or a read error) ends this file with an empty digest,
            // yet it still counts as hashed.
            if (got != want) {
                ++mResult.filesHashed;
                return "";
            }
            at += got;
        }
        ++mResult.filesHashed;
        return digest.Finish(true);
    }

  private:
    const SourceSearch& mSearch;
    LocalSources& mResult;
    std::vector<char> mBuffer;
};

}  // namespace

std::vector<OldRelease> OtherReleaseFolders(const std::u16string& destination,
                                            const std::u16string& product,
                                            const std::string& exceptKey) {
    std::vector<OldRelease> releases;
    for (const DirectoryEntry& entry : ListDirectory(destination)) {
        // Plain files and links are passed over, so no folder is reached through a link.
        if (!entry.isDirectory || IsLink(entry.fullPath)) {
            continue;
        }
        // Gives nothing for folders not named for the product; exceptKey leaves out the release
        // being installed.
        const std::optional<std::string> key =
            ReleaseLayout::KeyOfFolder(LastName(entry.fullPath), product);
        if (key && *key != exceptKey) {
            OldRelease release;
            release.key = *key;
            release.folder = AsDirectoryPath(entry.fullPath);
            releases.push_back(std::move(release));
        }
    }
    // Descending by number, then by key, so releases of equal number still come in a fixed order,
    // the larger key first.
    std::sort(releases.begin(), releases.end(), [](const OldRelease& a, const OldRelease& b) {
        return std::pair(ReleaseVersionNumber(a.key), a.key) >
               std::pair(ReleaseVersionNumber(b.key), b.key);
    });
    return releases;
}

namespace {

// The members one worker of the search looks at: each looks at the next member not taken yet.
struct SearchItem {
    // These point into a key and a value of Search's local wanted map, which outlives every
    // worker.
    const std::string* digest = nullptr;
    const std::vector<std::u16string>* destinations = nullptr;
    std::uint64_t size = 0;
    // Written only by the worker that took the item and read after all workers are joined, so it
    // needs no lock.
    std::optional<LocalSource> found;
};

// Workers of the search: reading, hashing and copying the candidates is the processor's and the
// disk's work, and members are independent of each other.
unsigned SearchWorkers() {
    // hardware_concurrency may return 0; the clamp keeps at least one worker.
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSearchWorkers);
}

// The search of FindLocalSources; with sizesOnly, no file is read: a member counts as found when a
// candidate of its size exists.
LocalSources Search(const std::vector<ArcInfoEntry>& entries, const MemberMap& map,
                    const std::vector<OldRelease>& releases, const SourceSearch& search,
                    bool sizesOnly) {
    std::map<std::string, std::uint64_t> sizes;
    for (const MemberMapEntry& member : map.members) {
        // emplace keeps the first size when a name repeats.
        sizes.emplace(member.name, member.size);
    }
    const Destinations wanted = DestinationsOf(entries);
    std::vector<Destinations> placed;
    for (const OldRelease& release : releases) {
        // Index-parallel to releases; an empty map stands for an unknown arcinfo and is never
        // searched, since such a release uses the new destinations instead.
        placed.push_back(release.arcinfoKnown ? DestinationsOf(release.arcinfo) : Destinations());
    }
    const std::u16string copyInto =
        search.copyInto.empty() ? std::u16string() : AsDirectoryPath(search.copyInto);
    std::vector<SearchItem> items;
    for (const auto& [digest, newDestinations] : wanted) {
        const auto size = sizes.find(digest);
        if (size != sizes.end()) {
            // A member the map does not list gets no item: it can have no source and is not
            // counted.
            items.push_back({&digest, &newDestinations, size->second, std::nullopt});
        }
    }

    // One member: its candidates in the releases' order, the first that passes.
    const auto look = [&](SearchItem& item, CandidateHasher& hasher, LocalSources& counts) {
        const std::string& digest = *item.digest;
        for (std::size_t r = 0; r < releases.size(); ++r) {
            const OldRelease& release = releases[r];
            const auto known = placed[r].find(digest);
            // A release whose record is known but does not place this member is skipped outright.
            if (release.arcinfoKnown && known == placed[r].end()) {
                continue;
            }
            const std::vector<std::u16string>& candidates =
                release.arcinfoKnown ? known->second : *item.destinations;
            // A candidate in the folder copies go to is that copy already: hashed, not copied.
            const bool copying = !copyInto.empty() && AsDirectoryPath(release.folder) != copyInto;
            std::set<std::u16string> tried;
            for (const std::u16string& candidate : candidates) {
                const std::u16string relative = NormalizeSeparators(candidate);
                // Empty paths, paths leaving the folder and paths already tried once normalized
                // are skipped.
                if (relative.empty() || !IsContainedRelativePath(relative) ||
                    !tried.insert(relative).second) {
                    continue;
                }
                const std::unique_ptr<ReadOnlyFile> file =
                    ReadOnlyFile::OpenBelow(release.folder, relative);
                // A file of another size is passed over unread.
                if (!file || file->Size() != item.size) {
                    continue;
                }
                // origin keeps the release folder even when folder and relative are later pointed
                // at the copy.
                LocalSource source{AsDirectoryPath(release.folder), relative,
                                   AsDirectoryPath(release.folder)};
                if (!sizesOnly) {
                    const std::u16string copyName = ToUtf16(digest);
                    // Without copying, or when the file cannot be created, the UniqueFile is empty
                    // and copied ends false.
                    UniqueFile copy(copying ? CreateFileBelow(copyInto, copyName) : nullptr);
                    const std::string computed = hasher.Digest(*file, item.size, &copy);
                    // release() hands the FILE to fclose so it is closed once; a failed close
                    // counts as not copied.
                    const bool copied = copy && std::fclose(copy.release()) == 0;
                    if (computed != digest || !copied) {
                        // A copy that does not match or was not fully written is removed under the
                        // member's name.
                        if (copying) std::ignore = DeleteFileAt(copyInto + copyName);
                    }
                    // Checked after that cleanup so a partial copy is gone before leaving; the
                    // item stays unfound.
                    if (counts.cancelled) {
                        return;
                    }
                    if (computed != digest) {
                        continue;
                    }
                    // A failed copy leaves the source at the original file.
                    if (copied) {
                        source.folder = copyInto;
                        source.relative = copyName;
                    }
                }
                // With sizesOnly, the first candidate of the right size is the source, unread.
                item.found = std::move(source);
                return;
            }
        }
    };

    // With sizesOnly nothing is read, so one worker does; with no items this is 0, and the calling
    // thread still runs once over an empty list.
    const unsigned workers = sizesOnly ? 1 : std::min<std::size_t>(SearchWorkers(), items.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto work = [&](LocalSources& counts) {
        CandidateHasher hasher(search, counts);
        // next++ is an atomic fetch-add, so each index goes to exactly one worker; stopped makes
        // the others quit before their next item.
        for (std::size_t i = next++; i < items.size() && !stopped; i = next++) {
            try {
                look(items[i], hasher, counts);
            } catch (...) {
                stopped = true;
                throw;
            }
            if (counts.cancelled) {
                stopped = true;
            }
        }
    };
    // At least one entry, so counts[0] exists for the calling thread when workers is 0.
    std::vector<LocalSources> counts(std::max(workers, 1u));
    {
        // Every worker but the calling thread's own on a thread; all are waited for on every path
        // (a future of std::async waits as it goes), and the first failure passes.
        std::vector<std::future<void>> others;
        for (unsigned w = 1; w < workers; ++w) {
            // std::ref makes each thread fill its own element of counts rather than a copy.
            others.push_back(std::async(std::launch::async, work, std::ref(counts[w])));
        }
        std::exception_ptr failure;
        try {
            work(counts[0]);
        } catch (...) {
            failure = std::current_exception();
        }
        // Every future is waited for even after a failure, so no thread still uses this frame's
        // locals; the calling thread's failure comes first, then the earliest future's.
        for (std::future<void>& other : others) {
            try {
                other.get();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }

    LocalSources result;
    for (const LocalSources& worker : counts) {
        result.filesHashed += worker.filesHashed;
        result.bytesHashed += worker.bytesHashed;
        result.cancelled = result.cancelled || worker.cancelled;
    }
    for (SearchItem& item : items) {
        if (item.found) {
            // Sources found before a cancel are reported too.
            result.sources[*item.digest] = std::move(*item.found);
            ++result.filesReused;
            // Each member's size counts once, however many destinations it has.
            result.bytesReused += item.size;
        }
    }
    return result;
}

}  // namespace

LocalSources FindLocalSources(const std::vector<ArcInfoEntry>& entries, const MemberMap& map,
                              const std::vector<OldRelease>& releases, const SourceSearch& search) {
    return Search(entries, map, releases, search, false);
}

LocalSources CandidatesBySize(const std::vector<ArcInfoEntry>& entries, const MemberMap& map,
                              const std::vector<OldRelease>& releases) {
    // A default SourceSearch: no cancel flag, no callback, no copy folder.
    return Search(entries, map, releases, SourceSearch{}, true);
}

std::u16string ArcInfoRecordPath(const std::u16string& destination, const std::u16string& product,
                                 const std::string& key) {
    return ReleaseLayout(destination, product, key).Record();
}

bool KeepArcInfoRecord(const std::u16string& destination, const std::u16string& product,
                       const std::string& key, const std::string& arcinfo) {
    const std::u16string path = ArcInfoRecordPath(destination, product, key);
    UniqueFile file(CreateFileForWriting(path));
    const bool written =
        file && std::fwrite(arcinfo.data(), 1, arcinfo.size(), file.get()) == arcinfo.size();
    // Closing is checked too: a failed close counts as not written.
    const bool closed = file && std::fclose(file.release()) == 0;
    if (!(written && closed)) {
        // A partial record is removed so that a later read does not find a truncated record.
        std::ignore = DeleteFileAt(path);
        return false;
    }
    // Only a fully written record is hidden.
    HideEntry(path);
    return true;
}

void ReadArcInfoRecords(const std::u16string& destination, const std::u16string& product,
                        std::vector<OldRelease>& releases) {
    std::size_t read = 0;
    std::uint64_t bytes = 0;
    for (OldRelease& release : releases) {
        // Only parsed records use up this count, so a release without a record leaves room for an
        // older one.
        if (read >= kMaxRecordsRead) {
            break;
        }
        std::unique_ptr<ReadOnlyFile> file =
            ReadOnlyFile::Open(ArcInfoRecordPath(destination, product, release.key));
        // Written as a subtraction from the limit so the sum cannot overflow; bytes never exceeds
        // kMaxRecordBytes. With 15 MiB taken, a 2 MiB record is skipped, yet a later 0.5 MiB one
        // is still read.
        if (!file || file->Size() > kMaxDescriptorSize || file->Size() > kMaxRecordBytes - bytes) {
            continue;
        }
        // Counted before reading, so a record that then fails to read still takes its share.
        bytes += file->Size();
        const std::optional<std::string> text = ReadSmallFile(std::move(file), kMaxDescriptorSize);
        if (text) {
            release.arcinfo = ParseArcInfo(*text);
            release.arcinfoKnown = true;
            ++read;
        }
    }
}

std::optional<std::string> ReadSmallFile(std::unique_ptr<ReadOnlyFile> file,
                                         std::uint64_t maxBytes) {
    if (!file || file->Size() > maxBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(file->Size()), '\0');
    // A short read gives nothing rather than partial text.
    if (file->ReadAt(0, text.data(), text.size()) != text.size()) {
        return std::nullopt;
    }
    return text;
}
