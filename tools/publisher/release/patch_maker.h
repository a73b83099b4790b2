#pragma once
// Patches of a new package's members against the content of earlier packages (the bases), so that
// a user who has an earlier release unpacked fetches a changed file's differences instead of the
// whole file (install/member_patch.h holds the format the launcher applies).
//
// For every member of the new package whose content is in no base package, each base is asked for
// the content most like it: first the content its "arcinfo.json" put at one of the member's
// destinations, then a content at a destination of the same file name elsewhere. A patch is made
// against it (zstd's reference-prefix mode, in segments of kMaxPatchSegment bytes against regions
// of at most kMaxPatchReference bytes of the base, each region where the segment's bytes lay in
// proportion) and kept only when it is smaller than kPatchSavingPercent of the member's compressed
// size. The patches go into one pack, in the order of the new package's members.
//
// Memory: one member's content and its base's are held at once, with the compressor's tables.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/member_map.h"

// A patch is kept only when it is smaller than this share of the member's compressed bytes.
inline constexpr std::uint64_t kPatchSavingPercent = 50;
// The compression level patches are made with (zstd's, 1 to 19). 9 makes patches a few percent
// larger than 19 in about a thirtieth of the time (19 searched text for minutes per file).
inline constexpr int kDefaultPatchLevel = 9;

struct PatchBase {
    std::string label;  // for notes: the release key or the file's name
    std::filesystem::path package;
};

struct PatchResult {
    PatchTable table;                // packsize and entries, in pack order
    std::uint64_t patchedBytes = 0;  // the patched members' sizes
    std::uint64_t membersNew = 0;    // members whose content is in no base
    std::vector<std::string> notes;
};

// Writes the pack of newPackage's patches against the bases to packFile (nothing is written when
// no patch is kept). progress receives the bytes of new content looked at so far, out of total.
PatchResult MakePatches(
    const std::filesystem::path& newPackage, const MemberMap& newMap,
    const std::vector<PatchBase>& bases, const std::filesystem::path& packFile, int level,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress = {});

// Applies one patch to its base's content and returns what it makes (empty with error set when it
// fails: bytes that are no frame, a region outside the base, output of another size).
std::string ApplyPatch(const MemberPatch& patch, const std::string& base, const std::string& bytes,
                       std::string& error);
