/*
 * Turns the bytes of the package's fetched ranges into checked member files, with the bytes
 * arriving in file order and cut at any point. Feed walks each chunk and splits it at the
 * boundaries the map gives: the gap before a member, its local header, and its data. Settle then
 * acts on whatever boundary mPos has reached: it checks a finished header and opens the file
 * (CheckHeader, BeginData), closes a member whose data is all in (EndMember), or moves to the next
 * range. TakeData inflates or passes the data through, and Produce counts it, CRCs it and batches
 * it for the MemberWriter.
 */
#include "install/fetched_members.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/file_system.h"
#include "core/little_endian.h"
#include "core/safe_text.h"
#include "core/text_conversion.h"

namespace {

// Bytes inflated at a time, as the extraction does.
constexpr std::size_t kPieceSize = kMemberPieceSize;
// Buffers of fed units kept for the next units.
constexpr std::size_t kSpareBuffers = 2;
// The zip local file header signature, read little-endian from a header's first four bytes.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
// The fixed part, a name and an extra field of at most 65,535 bytes each.
constexpr std::uint64_t kLongestLocalHeader = kLocalHeaderFixedLength + 2 * 65535;

}  // namespace

// A content member is named by its own SHA-256, so its name is the digest it must have; the two
// descriptors take theirs from the map. An empty result makes BeginData fail the member without
// opening a file.
std::string ExpectedDigest(const MemberMap& map, const std::string& name) {
    if (IsDigestName(name)) return name;
    if (IsDescriptorName(name, "arcinfo.json")) return map.arcinfohash;
    if (IsDescriptorName(name, "arcconfig.json")) return map.arcconfighash;
    return {};
}

FetchedMembers::FetchedMembers(const MemberMap& map, std::vector<FetchRange> ranges,
                               std::u16string folder)
    : mMap(map), mRanges(std::move(ranges)), mFolder(std::move(folder)) {
    // With no ranges, Settle has nothing to do and Complete() is true at once.
    if (!mRanges.empty()) {
        mPos = mRanges.front().start;
    }
    // Passes over any leading range that is already at its end, so Complete() is right before the
    // first Feed.
    Settle();
}

FetchedMembers::~FetchedMembers() {
    // The bytes stopped in the middle of a member: its file is closed and deleted rather than kept
    // half written.
    if (mBegun) {
        mWriter.End();
        std::ignore = DeleteFileAt(mFolder + ToUtf16(Current().name));
    }
}

const MemberMapEntry& FetchedMembers::Current() const {
    return mMap.members[mRanges[mRange].members[mMember]];
}

// Hands back a buffer that Submit kept, so the producer can reuse its storage; an empty string
// when none is kept.
std::string FetchedMembers::SpareBuffer() {
    if (mSpare.empty()) return {};
    std::string buffer = std::move(mSpare.back());
    mSpare.pop_back();
    return buffer;
}

// Feed copies whatever it keeps (header bytes into mHeader, content into mPending or writer
// buffers), so once it returns the unit's storage can be kept for reuse, up to kSpareBuffers of
// them.
void FetchedMembers::Submit(std::string data) {
    Feed(data.data(), data.size());
    if (mSpare.size() < kSpareBuffers) {
        mSpare.push_back(std::move(data));
    }
}

void FetchedMembers::Feed(const char* data, std::size_t length) {
    // Once broken, no further byte is looked at.
    while (length > 0 && mBroken.empty()) {
        if (mRange >= mRanges.size()) {
            mBroken = "more bytes came than the ranges asked for hold";
            return;
        }
        const FetchRange& range = mRanges[mRange];
        // What the next bytes are: the gap before a member, its local header, its data, or what
        // is left of the range after its last member.
        std::uint64_t until = range.end;
        enum class Part { Gap, Header, Data } part = Part::Gap;
        if (mMember < range.members.size()) {
            const MemberMapEntry& member = Current();
            // Example: a member with headeroffset 100, dataoffset 146 and compressedsize 20. At
            // mPos 90 the next 10 bytes are gap, at 100 up to 46 bytes are header, and at 146 up
            // to 20 bytes are data. At 166 Settle ends the member.
            if (mPos < member.headeroffset) {
                until = member.headeroffset;
            } else if (mPos < member.dataoffset) {
                until = member.dataoffset;
                part = Part::Header;
            } else {
                until = member.dataoffset + member.compressedsize;
                part = Part::Data;
            }
        }
        if (until <= mPos ||
            (part == Part::Header && mPos - Current().headeroffset != mHeader.size())) {
            // Members that overlap, or a range that does not begin at its first member's header.
            mBroken = "the member map's ranges overlap";
            return;
        }
        if (part == Part::Header && until - Current().headeroffset > kLongestLocalHeader) {
            // The header is held in memory until it is complete: no longer than a zip allows.
            mBroken = "the member map gives the member " + ShownName(Current().name) +
                      " a local header longer than a zip's";
            return;
        }
        // taken never crosses the next boundary, so each pass feeds a single part and Settle can
        // act at the boundary before the next part begins.
        const std::size_t taken =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, until - mPos));
        if (part == Part::Header) {
            mHeader.append(data, taken);
        } else if (part == Part::Data) {
            TakeData(data, taken);
        }
        data += taken;
        length -= taken;
        mPos += taken;
        Settle();
    }
}

void FetchedMembers::Settle() {
    // Loops because one position can close several steps at once: a member with compressedsize 0
    // ends where its data begins, and a range's end can fall at that same point.
    while (mBroken.empty() && mRange < mRanges.size()) {
        const FetchRange& range = mRanges[mRange];
        if (mMember < range.members.size()) {
            const MemberMapEntry& member = Current();
            // The header is complete exactly when mPos reaches the data offset; mInData tells the
            // start of the data apart from the end of a zero-length member.
            if (!mInData && mPos == member.dataoffset) {
                CheckHeader();
                if (!mBroken.empty()) return;
                BeginData();
                continue;
            }
            if (mInData && mPos == member.dataoffset + member.compressedsize) {
                EndMember();
                ++mMember;
                continue;
            }
            return;
        }
        // Until the range's end is reached, bytes after its last member are still to come as gap.
        if (mPos != range.end) return;
        ++mRange;
        mMember = 0;
        if (mRange < mRanges.size()) {
            // The next range can start anywhere later in the package; bytes between ranges are
            // never fed.
            mPos = mRanges[mRange].start;
        }
    }
}

void FetchedMembers::CheckHeader() {
    const MemberMapEntry& member = Current();
    const std::string& header = mHeader;
    // Checks the signature, the method at offset 8, and that the fixed part plus the name length
    // at 26 and the extra length at 28 equal exactly the bytes from headeroffset to dataoffset.
    // For example, a 10-byte name and a 6-byte extra field need dataoffset − headeroffset = fixed
    // length + 16. It also checks that the stored name is the map's.
    const bool matches =
        header.size() >= kLocalHeaderFixedLength &&
        LittleEndian(header, 0, 4) == kLocalHeaderSignature &&
        LittleEndian(header, 8, 2) == member.method &&
        kLocalHeaderFixedLength + LittleEndian(header, 26, 2) + LittleEndian(header, 28, 2) ==
            header.size() &&
        header.compare(kLocalHeaderFixedLength, LittleEndian(header, 26, 2), member.name) == 0;
    if (!matches) {
        mBroken = "the local header at byte " + std::to_string(member.headeroffset) +
                  " of the package is not that of the member " + ShownName(member.name) +
                  " its member map lists there";
    }
    // Cleared whether or not it matched, so the next member's header starts empty.
    mHeader.clear();
}

void FetchedMembers::BeginData() {
    const MemberMapEntry& member = Current();
    mInData = true;
    // A member with no expected digest, or a method other than stored (0) or deflated (8), fails
    // at once. Its data is skipped and no file is opened, so EndMember lists it in Failed without
    // deleting anything.
    mMemberBad =
        ExpectedDigest(mMap, member.name).empty() || (member.method != 0 && member.method != 8);
    mStreamEnded = false;
    mWritten = 0;
    mPending.clear();
    mCrc = crc32(0, nullptr, 0);
    mInflate.reset();
    if (mMemberBad) return;
    if (member.method == 8) {
        auto* stream = new z_stream{};
        // Negative window bits select raw deflate with no zlib wrapper, as zip members hold.
        if (inflateInit2(stream, -MAX_WBITS) != Z_OK) {
            delete stream;
            mMemberBad = true;
            return;
        }
        mInflate.reset(stream);
    }
    // mBegun tells EndMember and the destructor that there is an open file to finish.
    mWriter.Begin(mFolder, ToUtf16(member.name));
    mBegun = true;
}

void FetchedMembers::Produce(const char* data, std::size_t length) {
    // Compared against the room left, so mWritten + length cannot overflow. Example: size 100 with
    // 90 written, and 20 more bytes arrive: the member turns bad and none of the 20 is written.
    if (length > Current().size - mWritten) {
        mMemberBad = true;  // more content than the map says: cut off, nothing more written
        return;
    }
    mCrc = crc32(mCrc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
    mWritten += length;
    // Handed to the writer in pieces of kPieceSize, however small the bytes came.
    while (length > 0) {
        // A fresh piece reuses a buffer the writer has finished with, cleared of its old bytes.
        if (mPending.empty()) {
            mPending = mWriter.SpareBuffer();
            mPending.clear();
        }
        const std::size_t taken = std::min(length, kPieceSize - mPending.size());
        mPending.append(data, taken);
        data += taken;
        length -= taken;
        // Only full pieces are written here; EndMember writes the last, shorter one.
        if (mPending.size() == kPieceSize) {
            mWriter.Write(std::move(mPending));
            mPending = std::string();
        }
    }
}

void FetchedMembers::TakeData(const char* data, std::size_t length) {
    if (mMemberBad) return;
    if (!mInflate) {
        // Stored data is passed through in pieces of at most kPieceSize.
        for (std::size_t at = 0; at < length && !mMemberBad; at += kPieceSize) {
            Produce(data + at, std::min(kPieceSize, length - at));
        }
        return;
    }
    if (mStreamEnded) {
        mMemberBad = true;  // compressed bytes after the end of the deflated stream
        return;
    }
    mScratch.resize(kPieceSize);
    z_stream& stream = *mInflate;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(length);
    bool filled = false;
    // Repeats while input is left or the output buffer came back full, since a full buffer may
    // mean zlib still holds output even with no input left.
    do {
        stream.next_out = reinterpret_cast<Bytef*>(mScratch.data());
        stream.avail_out = static_cast<uInt>(mScratch.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = mScratch.size() - stream.avail_out;
        filled = stream.avail_out == 0;
        if (produced > 0) {
            Produce(mScratch.data(), produced);
        }
        if (result == Z_STREAM_END) {
            mStreamEnded = true;
            mMemberBad = mMemberBad || stream.avail_in != 0;
            return;
        }
        // Z_BUF_ERROR with no input left only means zlib needs the next chunk; any other result
        // that is not Z_OK marks the member bad.
        if (result != Z_OK && !(result == Z_BUF_ERROR && stream.avail_in == 0)) {
            mMemberBad = true;
            return;
        }
    } while (!mMemberBad && (stream.avail_in > 0 || filled));
}

void FetchedMembers::EndMember() {
    const MemberMapEntry& member = Current();
    // A deflated member counts only if its stream reached its end; its size and CRC must be
    // exactly the map's.
    bool good = !mMemberBad && (!mInflate || mStreamEnded) && mWritten == member.size &&
                mCrc == member.crc32;
    mInflate.reset();
    mInData = false;
    if (mBegun) {
        mBegun = false;
        // The last piece, shorter than kPieceSize, must reach the writer before End, or the digest
        // would miss it.
        if (!mPending.empty()) {
            mWriter.Write(std::move(mPending));
            mPending = std::string();
        }
        const MemberOutcome outcome = mWriter.End();
        if (!outcome.written) {
            mWriteFailed = true;
        }
        // The writer's SHA-256 of the file must equal the expected digest; the file of any member
        // that fails a check is deleted, and the name goes to Failed so it can be asked for again.
        good = good && outcome.written && outcome.digest == ExpectedDigest(mMap, member.name);
        if (!good) {
            std::ignore = DeleteFileAt(mFolder + ToUtf16(member.name));
        }
    }
    (good ? mGood : mFailed).push_back(member.name);
}
