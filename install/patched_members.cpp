/*
 * Turns the fetched bytes of a patch pack into members' files. The bytes arrive as mRanges laid
 * back to back, each range listing the table entries it holds in pack order. Submit queues them
 * for the applier, whose callback runs Feed on each unit. Feed splits bytes at patch boundaries
 * and skips the bytes between patches. Settle steps through patches and ranges. TakeData feeds
 * each segment's frame to mDecoder, whose output Produce gathers into MemberWriter pieces;
 * EndPatch checks each member's SHA-256 against its name and records it in mGood or mFailed.
 */
#include "install/patched_members.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "core/file_system.h"
#include "core/text_conversion.h"

namespace {

// Units received and not yet applied: with the one in work, at most this many are held.
constexpr std::size_t kAppliedUnitsWaiting = 3;

}  // namespace

PatchedMembers::PatchedMembers(const PatchTable& table, std::vector<FetchRange> ranges,
                               std::map<std::size_t, LocalSource> bases, std::u16string folder)
    : mTable(table),
      mRanges(std::move(ranges)),
      mBases(std::move(bases)),
      mFolder(std::move(folder)) {
    // The stream starts at the first range's start, and Settle may begin a patch that starts there
    // before the applier exists.
    if (!mRanges.empty()) {
        mPos = mRanges.front().start;
    }
    Settle();
    mApplier.emplace(kAppliedUnitsWaiting, [this](std::string& unit) {
        Feed(unit.data(), unit.size());
        if (!mBroken.empty()) mBrokenSeen = true;
    });
}

PatchedMembers::~PatchedMembers() {
    // The units still waiting are dropped, the one in work ends: then the members are this
    // thread's alone.
    mApplier.reset();
    // Current() still names the unfinished patch, since EndPatch clears mBegun before the patch
    // index moves on; its partial file is closed and removed.
    if (mBegun) {
        std::ignore = mWriter.End();
        std::ignore = DeleteFileAt(mFolder + ToUtf16(Current().member));
    }
}

const MemberPatch& PatchedMembers::Current() const {
    return mTable.entries[mRanges[mRange].members[mPatch]];
}

std::string PatchedMembers::SpareBuffer() {
    std::optional<std::string> spare = mApplier->TakeSpare();
    return spare ? std::move(*spare) : std::string();
}

void PatchedMembers::Submit(std::string data) {
    mApplier->Push(std::move(data));
    if (mApplier->Failed()) {
        // Applying threw (out of memory): the patches not yet made are fetched whole.
        mBrokenSeen = true;
    }
}

void PatchedMembers::Feed(const char* data, std::size_t length) {
    // Each pass takes bytes up to the next boundary. With a range [100, 300) holding one patch at
    // offset 150 of length 100, bytes 100 to 149 and 250 to 299 are skipped and only 150 to 249
    // are decoded.
    while (length > 0 && mBroken.empty()) {
        if (mRange >= mRanges.size()) {
            mBroken = "more bytes came than the patch ranges asked for hold";
            return;
        }
        const FetchRange& range = mRanges[mRange];
        std::uint64_t until = range.end;
        bool inData = false;
        if (mPatch < range.members.size()) {
            const MemberPatch& patch = Current();
            if (mPos < patch.offset) {
                until = patch.offset;
            } else {
                until = patch.offset + patch.length;
                inData = true;
            }
        }
        // Settle has already acted on any boundary at mPos, so a boundary at or behind mPos means
        // a patch or range end lies before the current position.
        if (until <= mPos) {
            mBroken = "the patch table's ranges overlap";
            return;
        }
        const std::size_t taken =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, until - mPos));
        if (inData) {
            TakeData(data, taken);
        }
        data += taken;
        length -= taken;
        mPos += taken;
        Settle();
    }
}

void PatchedMembers::Settle() {
    // Boundaries can coincide: a patch may end where the next begins. A range whose patches are
    // done ends when mPos reaches its end, and mPos then jumps to the next range's start because
    // the fetched ranges arrive back to back.
    while (mBroken.empty() && mRange < mRanges.size()) {
        const FetchRange& range = mRanges[mRange];
        if (mPatch < range.members.size()) {
            const MemberPatch& patch = Current();
            if (!mInPatch && mPos == patch.offset) {
                BeginPatch();
                continue;
            }
            if (mInPatch && mPos == patch.offset + patch.length) {
                EndPatch();
                ++mPatch;
                continue;
            }
            return;
        }
        if (mPos != range.end) return;
        ++mRange;
        mPatch = 0;
        if (mRange < mRanges.size()) {
            mPos = mRanges[mRange].start;
        }
    }
}

void PatchedMembers::BeginPatch() {
    const MemberPatch& patch = Current();
    mInPatch = true;
    mBad = false;
    mSegment = 0;
    mWritten = 0;
    mPending.clear();
    // Bases are keyed by the patch's index in the table. Without a base of the right size the
    // patch is marked bad, but its bytes are still passed over so the stream stays in step.
    const auto base = mBases.find(mRanges[mRange].members[mPatch]);
    // The base is reached again without a link; whatever it holds now, only the output's digest
    // decides.
    mBase = base == mBases.end()
                ? nullptr
                : ReadOnlyFile::OpenBelow(base->second.folder, base->second.relative);
    if (!mBase || mBase->Size() != patch.basesize) {
        mBad = true;
        return;
    }
    mWriter.Begin(mFolder, ToUtf16(patch.member));
    mBegun = true;
    BeginSegment();
}

void PatchedMembers::BeginSegment() {
    const PatchSegment& segment = Current().segments[mSegment];
    mSegmentLeft = segment.length;
    const auto size = static_cast<std::size_t>(segment.referencesize);
    // The regions' buffer is made once, as large as the largest region of the patches to apply,
    // and kept for every segment: filled by the read alone, never cleared or copied.
    if (size > mReferenceCapacity) {
        // The scan covers every segment of every fetched patch, so later segments never need more
        // room and the buffer grows at most once.
        std::size_t largest = size;
        for (const FetchRange& range : mRanges) {
            for (const std::size_t index : range.members) {
                for (const PatchSegment& each : mTable.entries[index].segments) {
                    largest = std::max(largest, static_cast<std::size_t>(each.referencesize));
                }
            }
        }
        // Freeing the old buffer first means the old and new buffers are never held together.
        mReference.reset();
        mReference = std::make_unique_for_overwrite<char[]>(largest);
        mReferenceCapacity = largest;
    }
    if (mBase->ReadAt(segment.reference, mReference.get(), size) != size) {
        mBad = true;
        return;
    }
    mDecoder.Begin(mReference.get(), size, segment.size);
}

void PatchedMembers::TakeData(const char* data, std::size_t length) {
    const auto output = [this](const char* made, std::size_t count) { Produce(made, count); };
    while (length > 0 && !mBad) {
        // Input is cut at the segment's end so each frame sees only its own bytes: with 10 bytes
        // left in a segment and 30 given, 10 go to this frame and 20 to the next.
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, mSegmentLeft));
        if (!mDecoder.Feed(data, taken, output)) {
            mBad = true;
            return;
        }
        data += taken;
        length -= taken;
        mSegmentLeft -= taken;
        if (mSegmentLeft == 0) {
            if (!mDecoder.End()) {
                mBad = true;
                return;
            }
            if (++mSegment < Current().segments.size()) {
                BeginSegment();
            }
        }
    }
}

void PatchedMembers::Produce(const char* data, std::size_t length) {
    mWritten += length;
    while (length > 0) {
        // A reused spare keeps its capacity; clearing it drops the old bytes.
        if (mPending.empty()) {
            mPending = mWriter.SpareBuffer();
            mPending.clear();
        }
        const std::size_t taken = std::min(length, kMemberPieceSize - mPending.size());
        mPending.append(data, taken);
        data += taken;
        length -= taken;
        // Only full pieces are sent here; EndPatch sends the last, shorter one.
        if (mPending.size() == kMemberPieceSize) {
            mWriter.Write(std::move(mPending));
            mPending = std::string();
        }
    }
}

void PatchedMembers::EndPatch() {
    const MemberPatch& patch = Current();
    // Every segment must have been applied; mBad covers a missing base, a short read and a decoder
    // failure.
    bool good = !mBad && mSegment == patch.segments.size();
    mInPatch = false;
    mBase.reset();
    if (mBegun) {
        mBegun = false;
        if (!mPending.empty()) {
            mWriter.Write(std::move(mPending));
            mPending = std::string();
        }
        const MemberOutcome outcome = mWriter.End();
        // The member's name is its content's SHA-256, so the bytes written must hash to it or the
        // file is removed.
        good = good && outcome.written && outcome.digest == patch.member;
        if (!good) {
            std::ignore = DeleteFileAt(mFolder + ToUtf16(patch.member));
        }
    }
    (good ? mGood : mFailed).push_back(patch.member);
}
