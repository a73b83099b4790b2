#pragma once
// Patches of members: a member whose content is new in a release can come as a patch against a
// file the user already has (the base: an older release's content, named by its SHA-256). The
// patches of one package lie in one object beside it, the patch pack (PatchPackName), and the
// member map lists them (install/member_map.h), so the signed index vouches for the table; the
// pack's bytes are checked by what they make: the output must have the member's size and SHA-256.
//
// A patch is a run of segments. Each segment is one zstd frame made in its reference-prefix mode
// ("patch from"): it makes the next `size` bytes of the member from its own bytes and the base's
// bytes [reference, reference + referencesize). Segments keep memory bounded whatever a member's
// size: applying one holds its reference region (at most kMaxPatchReference) and the frame's
// window over its output (at most kMaxPatchSegment), nothing else of that size.
//
// In the map document:
//   "patches": {"packsize": n,
//               "entries": [{"member": "<SHA-256>", "base": "<SHA-256>", "basesize": n,
//                            "offset": n, "length": n,
//                            "segments": [{"reference": n, "referencesize": n,
//                                          "length": n, "size": n}, ...]}, ...]}
// Entries lie in the pack in their order without overlapping; a member may have patches against
// several bases (one per base), so that users who skipped a release find one for theirs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The most bytes of a base one segment refers to, and the most bytes it makes: the 32-bit program
// holds both at once beside its download buffers.
inline constexpr std::uint64_t kMaxPatchReference = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPatchSegment = 28ull * 1024 * 1024;
// The frame's window spans the reference and the output made so far: 2^26 bytes cover both.
inline constexpr int kPatchWindowLog = 26;
// The most segments a map's patches may have in all.
inline constexpr std::size_t kMaxPatchSegments = std::size_t{1} << 20;

struct PatchSegment {
    std::uint64_t reference = 0;  // where its region of the base begins
    std::uint64_t referencesize = 0;
    std::uint64_t length = 0;  // its bytes in the pack
    std::uint64_t size = 0;    // the member's bytes it makes

    bool operator==(const PatchSegment&) const = default;
};

struct MemberPatch {
    std::string member;  // the new member's name (its content's SHA-256)
    std::string base;    // SHA-256 of the content it applies to
    std::uint64_t basesize = 0;
    std::uint64_t offset = 0;  // its bytes in the pack
    std::uint64_t length = 0;
    std::vector<PatchSegment> segments;

    bool operator==(const MemberPatch&) const = default;
};

struct PatchTable {
    std::uint64_t packsize = 0;
    std::vector<MemberPatch> entries;

    bool operator==(const PatchTable&) const = default;
};

// The name of the patch pack beside a release file.
std::string PatchPackName(const std::string& filename);

// The table as the map document holds it.
nlohmann::json PatchTableJson(const PatchTable& table);
// The table read back; memberSizes gives the size of each member the map lists (a patch of any
// other member is refused). Nothing when the table breaks a rule or bound above (error says why).
std::optional<PatchTable> ParsePatchTable(
    const nlohmann::json& document,
    const std::function<std::optional<std::uint64_t>(const std::string&)>& memberSize,
    std::string& error);

// Applies one segment's frame as its bytes come: the reference stays the caller's, unchanged,
// until End. Output is handed on in pieces as it is made.
class PatchDecoder {
  public:
    using Output = std::function<void(const char* data, std::size_t length)>;

    PatchDecoder();
    ~PatchDecoder();
    PatchDecoder(const PatchDecoder&) = delete;
    PatchDecoder& operator=(const PatchDecoder&) = delete;

    // Starts a segment that makes size bytes from its frame and the reference.
    void Begin(const char* reference, std::size_t referenceSize, std::uint64_t size);
    // The next bytes of the frame; false once they are no frame, make more than the size or
    // follow its end (nothing more is made then).
    bool Feed(const char* data, std::size_t length, const Output& output);
    // Whether the frame ended, its checksum held and it made exactly the size.
    bool End();
    // The bytes the decoder holds (its window over the output and its tables), not counting the
    // reference.
    std::size_t MemoryInUse() const;

  private:
    struct Context;
    std::unique_ptr<Context> mContext;
    std::string mOut;
    std::uint64_t mSize = 0;
    std::uint64_t mMade = 0;
    bool mEnded = false;
    bool mBad = false;
};
