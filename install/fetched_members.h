#pragma once
// The receiving side of an update: the bytes of the package's ranges (install/update_plan.h) come
// in file order, cut anywhere, and every member in them becomes its file, checked as it arrives.
// For each member the map lists, the local header must be the one the map describes (signature,
// method, name, and the data offset its lengths give); then its compressed bytes are inflated
// (deflated) or taken as they are (stored) into folder + its name through a MemberWriter, at most
// the size the map gives, and the file is kept only when its size, CRC-32 and SHA-256 are the
// map's (the SHA-256 is the name of a content member, the map's own for the two descriptors). The
// bytes between members of one range are skipped.
//
// A header that differs means the store's package is not the one the map describes: Broken() says
// so and the rest is not looked at. A member whose bytes do not make its content fails on its own
// (Failed()), so that it can be asked for again.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/download_work.h"
#include "install/member_map.h"
#include "install/member_writer.h"
#include "install/update_plan.h"

// The SHA-256 the member of this name must have: its name for a content member, the map's for
// "arcinfo.json" and "arcconfig.json" (ASCII case ignored); empty for any other name.
std::string ExpectedDigest(const MemberMap& map, const std::string& name);

class FetchedMembers final : public UnitSink {
  public:
    // The members the ranges hold (in file order) are written into folder, each under its name.
    FetchedMembers(const MemberMap& map, std::vector<FetchRange> ranges, std::u16string folder);
    ~FetchedMembers();
    FetchedMembers(const FetchedMembers&) = delete;
    FetchedMembers& operator=(const FetchedMembers&) = delete;

    // The next bytes of the ranges, following the last ones given.
    void Feed(const char* data, std::size_t length);

    // UnitSink: the units of the ranges in file order.
    bool WriteFailed() const override { return !mBroken.empty() || mWriteFailed; }
    std::string SpareBuffer() override;
    void Submit(std::string data) override;

    // Members whose file was written and matched; members that did not (in the order they came).
    const std::vector<std::string>& Good() const { return mGood; }
    const std::vector<std::string>& Failed() const { return mFailed; }
    // Why the bytes are not those of the package the map describes; empty while they are.
    const std::string& Broken() const { return mBroken; }
    // A member's file could not be written (the staging folder's disk); Failed() names it.
    bool FileWriteFailed() const { return mWriteFailed; }
    // Whether every range was received to its end.
    bool Complete() const { return mRange >= mRanges.size(); }

  private:
    struct InflateEnd {
        void operator()(z_stream* stream) const noexcept {
            inflateEnd(stream);
            delete stream;
        }
    };
    const MemberMapEntry& Current() const;
    // Starts or ends what lies at mPos without taking bytes: a range's first member, a member
    // whose header or data is complete, the next range.
    void Settle();
    void CheckHeader();
    void BeginData();
    void TakeData(const char* data, std::size_t length);
    // Content of the current member: counted, CRC'd and handed to the writer, at most its size.
    void Produce(const char* data, std::size_t length);
    void EndMember();

    const MemberMap& mMap;
    const std::vector<FetchRange> mRanges;
    const std::u16string mFolder;

    std::size_t mRange = 0;   // the range whose bytes come next
    std::size_t mMember = 0;  // of that range's members, the one at or after mPos
    std::uint64_t mPos = 0;   // the package offset of the next byte
    std::string mHeader;      // the current member's local header, as it arrives
    bool mInData = false;     // the current member's data is being written
    bool mMemberBad = false;  // it already failed: its bytes are skipped
    std::unique_ptr<z_stream, InflateEnd> mInflate;
    bool mStreamEnded = false;
    bool mBegun = false;         // the writer has the current member's file open
    std::uint64_t mWritten = 0;  // bytes of the current member's content
    uLong mCrc = 0;
    std::string mScratch;  // what inflate gives at a time
    std::string mPending;  // content not yet handed to the writer

    MemberWriter mWriter;
    std::vector<std::string> mSpare;  // buffers of units fed, for the next units
    std::vector<std::string> mGood;
    std::vector<std::string> mFailed;
    std::string mBroken;
    bool mWriteFailed = false;
};
