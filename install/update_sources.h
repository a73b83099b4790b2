#pragma once
// Where an update can take a member's content from instead of the network: a file of an older
// release of the product, unpacked earlier into the same destination folder. A file counts only
// when it is a regular file reached without a link on the way below that destination, its size is
// the member's and its SHA-256, computed now, is the member's name. Old release folders are only
// read.
//
// The file can still change after the check: whoever copies it checks the copy's digest again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "install/archive_descriptors.h"
#include "install/member_map.h"

// An older release's extraction folder in the destination.
struct OldRelease {
    std::string key;
    std::u16string folder;  // destination + product + "." + key + separator
    // That release's own "arcinfo.json", when the caller could have it: members are then looked
    // for where it put them; otherwise at the new release's destinations.
    bool arcinfoKnown = false;
    std::vector<ArcInfoEntry> arcinfo;
};

// The extraction folders of the product's releases other than exceptKey in the destination:
// folders (never links) named product + "." + key, newest key first by ReleaseVersionNumber (keys
// of one number: the larger key first). Their arcinfo is not known yet.
std::vector<OldRelease> OtherReleaseFolders(const std::u16string& destination,
                                            const std::u16string& product,
                                            const std::string& exceptKey);

// The record of where a release put its members, kept beside its extraction folder when it was
// installed: destination + "." + product + "." + key + ".arcinfo.json", that release's
// "arcinfo.json" as it was checked. A later update looks for moved files where it says.
std::u16string ArcInfoRecordPath(const std::u16string& destination, const std::u16string& product,
                                 const std::string& key);
// Writes the record (replacing one of the same release); false when it cannot be written.
bool KeepArcInfoRecord(const std::u16string& destination, const std::u16string& product,
                       const std::string& key, const std::string& arcinfo);
// The records an update holds at once: those of the newest kMaxRecordsRead releases, at most
// kMaxRecordBytes of them in all (a record's parsed entries take several times its bytes).
inline constexpr std::size_t kMaxRecordsRead = 4;
inline constexpr std::uint64_t kMaxRecordBytes = 16ull * 1024 * 1024;
// Fills each release's arcinfo from its record when there is one (a regular file reached without a
// link, at most kMaxDescriptorSize bytes), in the releases' order (newest first) within the bounds
// above; the others stay unknown (their members are looked for at the new destinations).
void ReadArcInfoRecords(const std::u16string& destination, const std::u16string& product,
                        std::vector<OldRelease>& releases);

// The whole of an opened file; nothing when there is none, it cannot be read whole or it holds
// more than maxBytes.
std::optional<std::string> ReadSmallFile(std::unique_ptr<ReadOnlyFile> file,
                                         std::uint64_t maxBytes);

// The search reads, hashes and copies the candidates of different members on up to this many
// threads (the calling one among them), no more than the processor has.
inline constexpr unsigned kMaxSearchWorkers = 4;

// How the caller follows and stops the search: hashing the candidates is its slow part. The
// hashed callback is called from every worker of the search.
struct SourceSearch {
    // Called with the bytes of each piece hashed.
    std::function<void(std::uint64_t bytes)> hashed;
    // When set, the search stops before its next piece and says it was cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // When not empty, each candidate is copied into this folder under the member's name while it
    // is hashed (one read of it), and the copy kept when it matches: the source then names the
    // copy. A candidate in this folder itself is only hashed. A copy that cannot be written leaves
    // the source where it was found.
    std::u16string copyInto;
};

// A file that holds a member's content: relative (native separators) below folder, to be reached
// from there without following a link.
struct LocalSource {
    std::u16string folder;  // ends with the separator
    std::u16string relative;
    std::u16string origin;  // the folder it was found in (folder, unless it is a copy)

    std::u16string Path() const { return folder + relative; }
};

struct LocalSources {
    // Member name (its digest) to the file that holds its content; a member without an entry has
    // no local source.
    std::map<std::string, LocalSource> sources;
    std::uint64_t filesReused = 0;  // members with a source (each once, however many destinations)
    std::uint64_t bytesReused = 0;  // their uncompressed sizes
    std::uint64_t filesHashed = 0;  // candidates whose digest was computed
    std::uint64_t bytesHashed = 0;
    bool cancelled = false;  // the sources found before the cancel are kept
};

// Looks for a local source of every member that the new release's entries name, with the sizes
// the map gives (a member the map does not list has none), in the releases in their order (newest
// first): at the first candidate that passes. Entries' destinations and an old arcinfo's are used
// only when they stay inside their folder.
LocalSources FindLocalSources(const std::vector<ArcInfoEntry>& entries, const MemberMap& map,
                              const std::vector<OldRelease>& releases,
                              const SourceSearch& search = {});
// The same without reading a file: every member for which a candidate of its size exists (each
// named as its first such candidate). A member not among them certainly has no local source.
LocalSources CandidatesBySize(const std::vector<ArcInfoEntry>& entries, const MemberMap& map,
                              const std::vector<OldRelease>& releases);
