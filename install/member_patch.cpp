/*
 * Reads and writes the "patches" part of a member map, and applies one segment's zstd frame.
 * PatchTableJson and ParsePatchTable both walk the field tables below, so a written table reads
 * back with the same fields. Parsing checks each entry and segment against its bounds, with one
 * segment budget shared by the whole table. PatchDecoder is driven Begin, then Feed any number of
 * times, then End, once per segment; its zstd context is made once and reset by each Begin.
 */
#include "install/member_patch.h"

#include <zstd.h>

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/safe_text.h"
#include "install/member_map.h"

namespace {

// Output taken from the decoder at a time.
constexpr std::size_t kOutPiece = 256 * 1024;

// Field names and members of a segment in document order; writer and reader both walk this table,
// so a field added here is written and required alike.
constexpr std::pair<const char*, std::uint64_t PatchSegment::*> kSegmentNumbers[] = {
    {"reference", &PatchSegment::reference},
    {"referencesize", &PatchSegment::referencesize},
    {"length", &PatchSegment::length},
    {"size", &PatchSegment::size},
};
constexpr std::pair<const char*, std::uint64_t MemberPatch::*> kPatchNumbers[] = {
    {"basesize", &MemberPatch::basesize},
    {"offset", &MemberPatch::offset},
    {"length", &MemberPatch::length},
};

// Only a JSON unsigned integer is taken: a negative number, a float or a numeric string fails and
// leaves value untouched.
bool ReadNumber(const nlohmann::json& object, const char* name, std::uint64_t& value) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_unsigned()) {
        return false;
    }
    value = found->get<std::uint64_t>();
    return true;
}

// A string of the wrong length or with upper-case hex fails just like a missing field.
bool ReadDigest(const nlohmann::json& object, const char* name, std::string& value) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string() || !IsDigestName(found->get<std::string>())) {
        return false;
    }
    value = found->get<std::string>();
    return true;
}

// The segments of one patch: each within its bounds and its base, together its bytes in the pack
// and the member's size. Plain values rather than optionals, as in the map's own reading.
bool ReadSegments(const nlohmann::json& entry, MemberPatch& patch, std::uint64_t memberSize,
                  std::size_t& segmentsLeft, std::string& error) {
    const auto segments = entry.find("segments");
    if (segments == entry.end() || !segments->is_array() || segments->empty()) {
        error = "it has no \"segments\"";
        return false;
    }
    // segmentsLeft is one budget for every patch of the table, so many small patches cannot
    // together pass kMaxPatchSegments. It is charged before the items are checked, and any failure
    // ends the whole parse.
    if (segments->size() > segmentsLeft) {
        error = "the patches have more than " + std::to_string(kMaxPatchSegments) + " segments";
        return false;
    }
    segmentsLeft -= segments->size();
    std::uint64_t length = 0;
    std::uint64_t size = 0;
    for (const nlohmann::json& item : *segments) {
        PatchSegment segment;
        for (const auto& [field, value] : kSegmentNumbers) {
            if (!item.is_object() || !ReadNumber(item, field, segment.*value)) {
                error = "a segment's \"" + std::string(field) + "\" is no unsigned number";
                return false;
            }
        }
        if (segment.referencesize > kMaxPatchReference || segment.size > kMaxPatchSegment ||
            segment.size == 0 || segment.length == 0) {
            error = "a segment is empty or larger than a segment may be";
            return false;
        }
        // Compared by subtraction so that no sum can wrap: with basesize 100, reference 90 and
        // referencesize 20, the test 20 > 100 - 90 refuses the segment.
        if (segment.reference > patch.basesize ||
            segment.referencesize > patch.basesize - segment.reference) {
            error = "a segment refers to bytes beyond its base";
            return false;
        }
        // The running totals never exceed patch.length and memberSize, so these subtractions
        // cannot wrap; a segment that would run past either is refused before it is added.
        if (segment.length > patch.length - length || segment.size > memberSize - size) {
            error = "its segments are longer than the patch or make more than the member";
            return false;
        }
        length += segment.length;
        size += segment.size;
        patch.segments.push_back(segment);
    }
    // The sums must match exactly: segments of lengths 40 and 60 fit only a patch of length 100,
    // and their sizes must add up to the member's size.
    if (length != patch.length || size != memberSize) {
        error = "its segments do not make up the patch and the member";
        return false;
    }
    return true;
}

}  // namespace

std::string PatchPackName(const std::string& filename) {
    return filename + ".patches";
}

// The numbers are written as unsigned JSON numbers, the only kind ReadNumber accepts on the way
// back.
nlohmann::json PatchTableJson(const PatchTable& table) {
    nlohmann::json entries = nlohmann::json::array();
    for (const MemberPatch& patch : table.entries) {
        nlohmann::json entry = {{"member", patch.member}, {"base", patch.base}};
        for (const auto& [field, value] : kPatchNumbers) {
            entry[field] = patch.*value;
        }
        nlohmann::json segments = nlohmann::json::array();
        for (const PatchSegment& segment : patch.segments) {
            nlohmann::json item = nlohmann::json::object();
            for (const auto& [field, value] : kSegmentNumbers) {
                item[field] = segment.*value;
            }
            segments.push_back(std::move(item));
        }
        entry["segments"] = std::move(segments);
        entries.push_back(std::move(entry));
    }
    return {{"packsize", table.packsize}, {"entries", std::move(entries)}};
}

std::optional<PatchTable> ParsePatchTable(
    const nlohmann::json& document,
    const std::function<std::optional<std::uint64_t>(const std::string&)>& memberSize,
    std::string& error) {
    PatchTable table;
    const auto entries = document.find("entries");
    if (!document.is_object() || !ReadNumber(document, "packsize", table.packsize) ||
        entries == document.end() || !entries->is_array()) {
        error = "\"patches\" has no \"packsize\" and \"entries\"";
        return std::nullopt;
    }
    if (entries->size() > kMaxMapMembers) {
        error = "\"patches\" lists more than " + std::to_string(kMaxMapMembers) + " patches";
        return std::nullopt;
    }
    // End of the previous patch's bytes; the next patch may start exactly there.
    std::size_t segmentsLeft = kMaxPatchSegments;
    std::uint64_t packEnd = 0;
    std::set<std::pair<std::string, std::string>> seen;
    for (const nlohmann::json& entry : *entries) {
        const std::string where = "patch " + std::to_string(table.entries.size()) + ": ";
        MemberPatch patch;
        // Stays false once any field fails, so one message covers every missing number.
        bool numbers = entry.is_object();
        for (const auto& [field, value] : kPatchNumbers) {
            numbers = numbers && ReadNumber(entry, field, patch.*value);
        }
        if (!numbers || !ReadDigest(entry, "member", patch.member) ||
            !ReadDigest(entry, "base", patch.base)) {
            error = where + "no member, base and numbers";
            return std::nullopt;
        }
        // The map supplies the member's size through the callback; the segments must make exactly
        // that many bytes.
        const std::optional<std::uint64_t> size = memberSize(patch.member);
        if (!size) {
            error = where + "the member " + ShownName(patch.member) + " is not in the map";
            return std::nullopt;
        }
        // At most one patch per pair of member and base; the same member against another base is
        // allowed.
        if (!seen.emplace(patch.member, patch.base).second) {
            error = where + "a second patch of " + ShownName(patch.member) + " from one base";
            return std::nullopt;
        }
        // In the pack's order, inside it, not overlapping: the receiver takes them as they come.
        if (patch.offset < packEnd || patch.offset > table.packsize ||
            patch.length > table.packsize - patch.offset) {
            error = where + "its bytes do not follow the previous patch's inside the pack";
            return std::nullopt;
        }
        packEnd = patch.offset + patch.length;
        // ReadSegments leaves its own reason in error; it gets the patch's position as a prefix
        // here.
        if (!ReadSegments(entry, patch, *size, segmentsLeft, error)) {
            error = where + error;
            return std::nullopt;
        }
        table.entries.push_back(std::move(patch));
    }
    return table;
}

// ZSTD_createDCtx can return null; Begin then marks the segment bad instead of using it.
struct PatchDecoder::Context {
    struct Free {
        void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
    };
    std::unique_ptr<ZSTD_DCtx, Free> dctx{ZSTD_createDCtx()};
};

PatchDecoder::PatchDecoder() : mContext(std::make_unique<Context>()) {}
PatchDecoder::~PatchDecoder() = default;

// Resetting session and parameters drops the previous segment's state and prefix, so one context
// serves every segment. The window limit refuses a frame that needs more than 2^kPatchWindowLog
// bytes. A referenced prefix is not copied and applies to the next frame only, so reference must
// stay valid until End.
void PatchDecoder::Begin(const char* reference, std::size_t referenceSize, std::uint64_t size) {
    mSize = size;
    mMade = 0;
    mEnded = false;
    ZSTD_DCtx* dctx = mContext->dctx.get();
    mBad = dctx == nullptr ||
           ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters)) ||
           ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kPatchWindowLog)) ||
           ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, reference, referenceSize));
}

bool PatchDecoder::Feed(const char* data, std::size_t length, const Output& output) {
    if (mBad) return false;
    if (mEnded) {
        // Bytes after the frame's end belong to no segment.
        mBad = length > 0;
        return !mBad;
    }
    // After the first call this resize keeps the same buffer, so the output buffer is allocated
    // only once.
    mOut.resize(kOutPiece);
    ZSTD_inBuffer in{data, length, 0};
    while (!mEnded) {
        ZSTD_outBuffer out{mOut.data(), mOut.size(), 0};
        const std::size_t result = ZSTD_decompressStream(mContext->dctx.get(), &out, &in);
        // Checked before output is handed on, so no byte past size reaches the caller. mMade never
        // exceeds mSize, so the subtraction cannot wrap: with size 1000 and 900 made, a step
        // making 200 is refused.
        if (ZSTD_isError(result) || out.pos > mSize - mMade) {
            mBad = true;
            return false;
        }
        mMade += out.pos;
        if (out.pos > 0) {
            output(mOut.data(), out.pos);
        }
        // Zero means the frame is fully decoded and flushed.
        mEnded = result == 0;
        // More is owed while the output filled up; otherwise the input is used up.
        if (out.pos < out.size && in.pos == in.size) break;
    }
    if (mEnded && in.pos != in.size) {
        mBad = true;
    }
    return !mBad;
}

std::size_t PatchDecoder::MemoryInUse() const {
    return ZSTD_sizeof_DCtx(mContext->dctx.get()) + mOut.capacity();
}

bool PatchDecoder::End() {
    // A frame that stops short fails here: with size 1000, a frame ending after 900 bytes leaves
    // mMade below mSize.
    return !mBad && mEnded && mMade == mSize;
}
