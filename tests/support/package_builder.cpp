/*
 * Writes the package with libzip from the members gathered by Add, then patches the written bytes
 * in place for the requested ZIP64 layouts and false size claims. The patches read the plain
 * layout that libzip leaves: the classic 22-byte end record with no comment as the file's last
 * bytes, and central directory entries of 46 fixed bytes followed by name, extra field and
 * comment. Write runs the patches in a fixed order, and each patch leaves a classic end record at
 * the end for the next one.
 */
#include "support/package_builder.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>

#include "support/test_digests.h"
#include "support/test_environment.h"

namespace {
// Reads width bytes starting at at as a little-endian number: the bytes 50 4B 05 06 give
// 0x06054b50. Precondition: at + width ≤ bytes.size().
std::uint64_t ReadLittle(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

// Appends the low width bytes of value, least significant first; higher bytes are dropped, so
// 0x1234 with width 1 appends 34.
void PutLittle(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Replaces the classic end record that libzip wrote (no comment) by a ZIP64 end record, its
// locator and a classic record whose fields point to them.
void RewriteEndAsZip64(const std::filesystem::path& path) {
    std::string bytes = ReadFileBytes(path);
    constexpr std::size_t kEndLength = 22;
    ASSERT_GE(bytes.size(), kEndLength);
    // With no comment, the classic end record is exactly the last 22 bytes.
    const std::size_t end = bytes.size() - kEndLength;
    ASSERT_EQ(ReadLittle(bytes, end, 4), 0x06054b50u) << "libzip wrote a comment or no end record";
    // Offsets 10, 12 and 16 of the classic record hold the total entry count, the directory size
    // and the directory offset.
    const std::uint64_t entries = ReadLittle(bytes, end + 10, 2);
    const std::uint64_t directorySize = ReadLittle(bytes, end + 12, 4);
    const std::uint64_t directoryOffset = ReadLittle(bytes, end + 16, 4);
    // Drops the old record; the ZIP64 record then begins where it began, which is why the locator
    // stores end.
    bytes.resize(end);

    PutLittle(bytes, 0x06064b50, 4);  // ZIP64 end record
    // 44 = 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8, the fields that follow.
    PutLittle(bytes, 44, 8);          // its size after this field
    // 45 is version 4.5, the first version with ZIP64.
    PutLittle(bytes, 45, 2);          // made by
    PutLittle(bytes, 45, 2);          // needed
    PutLittle(bytes, 0, 4);           // this disk
    PutLittle(bytes, 0, 4);           // the directory's disk
    PutLittle(bytes, entries, 8);
    PutLittle(bytes, entries, 8);
    PutLittle(bytes, directorySize, 8);
    PutLittle(bytes, directoryOffset, 8);
    PutLittle(bytes, 0x07064b50, 4);  // locator
    // The disk that holds the ZIP64 end record.
    PutLittle(bytes, 0, 4);
    PutLittle(bytes, end, 8);  // where the ZIP64 end record begins
    PutLittle(bytes, 1, 4);    // disks
    PutLittle(bytes, 0x06054b50, 4);
    // This disk and the directory's disk, both 0.
    PutLittle(bytes, 0, 2);
    PutLittle(bytes, 0, 2);
    // The classic counts, size and offset are saturated, so a reader has to follow the locator to
    // find the real values.
    PutLittle(bytes, 0xFFFF, 2);
    PutLittle(bytes, 0xFFFF, 2);
    PutLittle(bytes, 0xFFFFFFFF, 4);
    PutLittle(bytes, 0xFFFFFFFF, 4);
    PutLittle(bytes, 0, 2);  // no comment
    WriteFileBytes(path, bytes);
}

// Overwrites width bytes at at in place, unlike PutLittle, so the string keeps its length.
void PutLittleAt(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Rewrites the central directory that libzip wrote (no comment, no ZIP64 records) so that the
// named members claim other inflated sizes.
void RewriteClaimedSizes(const std::filesystem::path& path,
                         const std::vector<std::pair<std::string, std::uint64_t>>& claims) {
    std::string bytes = ReadFileBytes(path);
    constexpr std::size_t kEndLength = 22;
    constexpr std::size_t kEntryLength = 46;
    ASSERT_GE(bytes.size(), kEndLength);
    const std::size_t end = bytes.size() - kEndLength;
    ASSERT_EQ(ReadLittle(bytes, end, 4), 0x06054b50u) << "libzip wrote a comment or no end record";
    // Offset 16 of the end record: where the central directory starts.
    const std::size_t directoryOffset = ReadLittle(bytes, end + 16, 4);
    std::string directory;
    // Walks the entries until the end record; each is 46 fixed bytes plus its name, extra field
    // and comment, whose lengths sit at offsets 28, 30 and 32.
    for (std::size_t at = directoryOffset; at < end;) {
        ASSERT_EQ(ReadLittle(bytes, at, 4), 0x02014b50u) << "no directory entry at " << at;
        const std::size_t nameLength = ReadLittle(bytes, at + 28, 2);
        const std::size_t extraLength = ReadLittle(bytes, at + 30, 2);
        const std::size_t length =
            kEntryLength + nameLength + extraLength + ReadLittle(bytes, at + 32, 2);
        std::string entry = bytes.substr(at, length);
        const std::string name = entry.substr(kEntryLength, nameLength);
        // Every claim that names this member is applied, in the order the claims were made.
        for (const auto& [claimed, size] : claims) {
            if (claimed != name) continue;
            // Below 0xFFFFFFFF, the claim goes into the 4-byte uncompressed size at offset 24 of
            // the entry and at offset 22 of the local header, which is found through the header
            // offset at 42 of the entry.
            if (size < 0xFFFFFFFF) {
                PutLittleAt(entry, 24, size, 4);
                PutLittleAt(bytes, ReadLittle(entry, 42, 4) + 22, size, 4);  // local header
            } else {
                // Otherwise the field is saturated and a 12-byte ZIP64 extra (tag 1, data size 8,
                // the claim) is inserted after libzip's extras and before the comment; the local
                // header keeps its true size.
                PutLittleAt(entry, 24, 0xFFFFFFFF, 4);
                std::string zip64;
                PutLittle(zip64, 0x0001, 2);
                PutLittle(zip64, 8, 2);
                PutLittle(zip64, size, 8);
                entry.insert(kEntryLength + nameLength + extraLength, zip64);
                // The extra length at offset 30 grows by the 12 inserted bytes.
                PutLittleAt(entry, 30, extraLength + zip64.size(), 2);
            }
        }
        directory += entry;
        at += length;
    }
    // Large claims make the directory longer, so the end record's directory size at offset 12 is
    // rewritten; the directory's offset stays, because the bytes before it are unchanged.
    std::string record = bytes.substr(end);
    PutLittleAt(record, 12, directory.size(), 4);
    bytes.resize(directoryOffset);
    WriteFileBytes(path, bytes + directory + record);
}

// Writes every member again with ZIP64 extra fields in its local header and central directory
// entry; libzip wrote a package without data descriptors, comment or ZIP64 records.
void RewriteMembersAsZip64(const std::filesystem::path& path) {
    const std::string bytes = ReadFileBytes(path);
    constexpr std::size_t kEndLength = 22;
    ASSERT_GE(bytes.size(), kEndLength);
    const std::size_t end = bytes.size() - kEndLength;
    ASSERT_EQ(ReadLittle(bytes, end, 4), 0x06054b50u) << "libzip wrote a comment or no end record";
    const std::uint64_t entries = ReadLittle(bytes, end + 10, 2);
    // at walks the central directory from its offset; entries is the 16-bit total, so at most
    // 65535 members are read.
    std::size_t at = ReadLittle(bytes, end + 16, 4);
    std::string members;
    std::string directory;
    for (std::uint64_t i = 0; i < entries; ++i) {
        ASSERT_EQ(ReadLittle(bytes, at, 4), 0x02014b50u);
        const std::size_t nameLength = ReadLittle(bytes, at + 28, 2);
        const std::size_t extraLength = ReadLittle(bytes, at + 30, 2);
        const std::size_t commentLength = ReadLittle(bytes, at + 32, 2);
        // Offsets 20, 24 and 42 of a central entry: compressed size, uncompressed size and local
        // header offset.
        const std::uint64_t compressed = ReadLittle(bytes, at + 20, 4);
        const std::uint64_t size = ReadLittle(bytes, at + 24, 4);
        const std::size_t header = ReadLittle(bytes, at + 42, 4);
        // Bit 3 of the flags at local offset 6 means that a data descriptor follows the data; the
        // copy below takes exactly compressed bytes after the header, so this must be clear.
        ASSERT_EQ(ReadLittle(bytes, header + 6, 2) & 8, 0u) << "a data descriptor follows";
        // The local name and extra lengths can differ from the central ones, so they are read from
        // offsets 26 and 28 of the local header.
        const std::size_t localName = ReadLittle(bytes, header + 26, 2);
        const std::size_t localExtra = ReadLittle(bytes, header + 28, 2);
        // The output starts at 0, so the member's new header offset is the length written so far.
        const std::uint64_t newHeader = members.size();

        std::string local = bytes.substr(header, 18);     // up to the CRC-32
        local.replace(4, 2, std::string("\x2d\x00", 2));  // version 4.5 needed
        // Both 4-byte sizes are saturated; the real values go into the ZIP64 extra appended below.
        PutLittle(local, 0xFFFFFFFF, 4);
        PutLittle(local, 0xFFFFFFFF, 4);
        PutLittle(local, localName, 2);
        // The extra grows by 20: a 4-byte header (tag 1, size 16) plus the 8-byte uncompressed and
        // compressed sizes, in that order.
        PutLittle(local, localExtra + 20, 2);
        local += bytes.substr(header + 30, localName + localExtra);
        PutLittle(local, 0x0001, 2);
        PutLittle(local, 16, 2);
        PutLittle(local, size, 8);
        PutLittle(local, compressed, 8);
        // The member's data follows its longer header unchanged: compressed bytes taken from just
        // past the old header.
        members += local + bytes.substr(header + 30 + localName + localExtra, compressed);

        std::string central = bytes.substr(at, 20);  // up to the CRC-32
        // Offset 6 of a central entry is the version needed (offset 4 is made-by), set to 4.5.
        central.replace(6, 2, std::string("\x2d\x00", 2));
        PutLittle(central, 0xFFFFFFFF, 4);
        PutLittle(central, 0xFFFFFFFF, 4);
        PutLittle(central, nameLength, 2);
        // The extra grows by 28: a 4-byte header plus three 8-byte values, the two sizes and the
        // local header offset.
        PutLittle(central, extraLength + 28, 2);
        central += bytes.substr(at + 32, 10);  // comment length to external attributes
        // The local header offset is saturated; newHeader goes into the extra.
        PutLittle(central, 0xFFFFFFFF, 4);
        central += bytes.substr(at + 46, nameLength + extraLength);
        PutLittle(central, 0x0001, 2);
        PutLittle(central, 24, 2);
        PutLittle(central, size, 8);
        PutLittle(central, compressed, 8);
        PutLittle(central, newHeader, 8);
        // The comment is copied after the new extra, so its length, copied from offset 32, still
        // holds.
        central += bytes.substr(at + 46 + nameLength + extraLength, commentLength);
        directory += central;
        at += 46 + nameLength + extraLength + commentLength;
    }
    // The directory now starts right after the rewritten members, which is why members.size() is
    // written as its offset.
    std::string rewritten = members + directory;
    PutLittle(rewritten, 0x06054b50, 4);
    PutLittle(rewritten, 0, 4);  // disks
    PutLittle(rewritten, entries, 2);
    PutLittle(rewritten, entries, 2);
    PutLittle(rewritten, directory.size(), 4);
    PutLittle(rewritten, members.size(), 4);
    PutLittle(rewritten, 0, 2);  // no comment
    WriteFileBytes(path, rewritten);
}
}  // namespace

// Members keep the order they were added in; when a name repeats, ZIP_FL_OVERWRITE in Write lets
// the later content replace the earlier one.
PackageBuilder& PackageBuilder::Add(std::string name, std::string content) {
    mMembers.emplace_back(std::move(name), std::move(content));
    return *this;
}

// The same content always yields the same name, so adding it twice stores it once.
std::string PackageBuilder::AddContent(const std::string& content) {
    std::string name = Sha256Of(content);
    Add(name, content);
    return name;
}

void PackageBuilder::Write(const std::filesystem::path& path) const {
    int error = 0;
    // ZIP_TRUNCATE discards any existing file at path, so every write starts from an empty
    // archive.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // In a void function ASSERT_* returns on failure, so nothing below runs without an archive.
    ASSERT_NE(archive, nullptr) << "cannot create " << path << " (libzip error " << error << ")";
    for (const auto& [name, content] : mMembers) {
        zip_int64_t index = -1;
        // A name that ends in '/' becomes a folder entry, and its content is ignored.
        if (name.ends_with('/')) {
            index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The contents live in this builder until zip_close has written them.
            zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
            index = source == nullptr ? -1
                                      : zip_file_add(archive, name.c_str(), source,
                                                     ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
            // A source that zip_file_add did not take remains the caller's to free.
            if (index < 0) {
                zip_source_free(source);
            } else if (mStored) {
                // Stored affects only file entries; folder entries carry no data.
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                         0);
            }
        }
        // A member that fails fails the test, but the remaining members are still added and the
        // archive is still written.
        if (index < 0) {
            ADD_FAILURE() << "cannot add " << name << ": " << zip_strerror(archive);
        }
    }
    // When zip_close fails, the archive stays open, so it is discarded to release it.
    if (zip_close(archive) != 0) {
        ADD_FAILURE() << "cannot write " << path << ": " << zip_strerror(archive);
        zip_discard(archive);
        return;
    }
    // The order matters: sizes are claimed on libzip's own layout before the members and end
    // records are rewritten around them.
    if (!mClaims.empty()) {
        RewriteClaimedSizes(path, mClaims);
    }
    if (mZip64Members) {
        RewriteMembersAsZip64(path);
    }
    if (mZip64End) {
        RewriteEndAsZip64(path);
    }
}
