#pragma once
// The receiving side of an update's patches: the bytes of the patch pack's ranges come in pack
// order, cut anywhere, and every patch in them is applied to its base (a local file found as
// reused files are found, reached again without a link when its first segment begins) as its
// bytes arrive; the output goes through a MemberWriter into folder + the member's name and is kept
// only when its size and SHA-256 are the member's. A base that changed since it was hashed, bytes
// that are no patch, or a region outside the base only fail that member (Failed()), which is then
// fetched whole. The bytes between patches of one range are skipped.
//
// The units handed over (Submit) are applied on a thread of the object's own, so that the download
// that brought them can end, and the next one begin, while they are applied; Finish waits for
// them. Feed applies on the calling thread.
//
// Memory: one segment's reference region (at most kMaxPatchReference), the decoder's window over
// its output (at most kMaxPatchSegment), the units waiting (kAppliedUnitsWaiting) and the writer's
// few pieces.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ordered_hand_off.h"
#include "download/download_work.h"
#include "install/member_patch.h"
#include "install/member_writer.h"
#include "install/update_plan.h"
#include "install/update_sources.h"

class PatchedMembers final : public UnitSink {
  public:
    // ranges' members are indexes into table.entries; bases gives each patch's base file.
    PatchedMembers(const PatchTable& table, std::vector<FetchRange> ranges,
                   std::map<std::size_t, LocalSource> bases, std::u16string folder);
    ~PatchedMembers();
    PatchedMembers(const PatchedMembers&) = delete;
    PatchedMembers& operator=(const PatchedMembers&) = delete;

    // The next bytes of the ranges, following the last ones given, applied now. Not beside Submit.
    void Feed(const char* data, std::size_t length);

    // UnitSink: the units of the ranges in pack order, applied on the object's thread.
    bool WriteFailed() const override { return mBrokenSeen.load(); }
    std::string SpareBuffer() override;
    void Submit(std::string data) override;
    // Whether the units handed over are all applied (or dropped after a failure).
    bool Applied() const { return mApplier->Held() == 0; }
    // Waits until they are; the results below are read after it.
    void Finish() { mApplier->Drain(); }
    // Whether applying a unit threw: the units after it were dropped.
    bool ApplyingFailed() const { return mApplier->Failed(); }

    // Members whose output was written and matched; members whose patch failed.
    const std::vector<std::string>& Good() const { return mGood; }
    const std::vector<std::string>& Failed() const { return mFailed; }
    // Why the bytes cannot be those of the ranges; empty while they can.
    const std::string& Broken() const { return mBroken; }
    // Whether every range was received to its end.
    bool Complete() const { return mRange >= mRanges.size(); }

  private:
    const MemberPatch& Current() const;
    void Settle();
    void BeginPatch();
    void BeginSegment();
    void TakeData(const char* data, std::size_t length);
    void Produce(const char* data, std::size_t length);
    void EndPatch();

    const PatchTable& mTable;
    const std::vector<FetchRange> mRanges;
    const std::map<std::size_t, LocalSource> mBases;
    const std::u16string mFolder;

    std::size_t mRange = 0;  // the range whose bytes come next
    std::size_t mPatch = 0;  // of that range's patches, the one at or after mPos
    std::uint64_t mPos = 0;  // the pack offset of the next byte
    bool mInPatch = false;
    bool mBad = false;         // the current patch already failed: its bytes are skipped
    bool mBegun = false;       // the writer has the current member's file open
    std::size_t mSegment = 0;  // the current patch's segment
    std::uint64_t mSegmentLeft = 0;
    std::uint64_t mWritten = 0;
    std::unique_ptr<ReadOnlyFile> mBase;
    std::unique_ptr<char[]> mReference;
    std::size_t mReferenceCapacity = 0;
    PatchDecoder mDecoder;
    std::string mPending;

    MemberWriter mWriter;
    std::vector<std::string> mGood;
    std::vector<std::string> mFailed;
    std::string mBroken;
    std::atomic<bool> mBrokenSeen{false};

    // Its thread works on the members above: the destructor ends it first.
    std::optional<OrderedHandOff<std::string>> mApplier;
};
