/*
 * Derives the member map of a package by reading the zip twice: through libzip, which supplies
 * each member's sizes, method and CRC, and directly from the file's bytes, which supply the end
 * record, the central directory entries with their ZIP64 values, and each local header's lengths.
 * DeriveMemberMap finds the directory and reads its entries, then checks that both views agree on
 * the count, the names and the compressed sizes, and then adds the SHA-256 of arcinfo.json and
 * arcconfig.json. Each step writes its reason into error, and the chain stops at the first
 * failure. FirstMapDifference compares a published map with a derived one, field by field in
 * member order.
 */
#include "tools/publisher/release/member_map.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/hash_context.h"
#include "core/little_endian.h"
#include "core/safe_text.h"
#include "tools/publisher/quoted.h"
#include "tools/publisher/release/zip_handle.h"

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralEntrySignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::size_t kCentralEntryLength = 46;
constexpr std::size_t kEndLength = 22;
constexpr std::size_t kZip64LocatorLength = 20;
constexpr std::size_t kZip64EndLength = 56;
constexpr std::size_t kLongestComment = 65535;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// A classic field holding all ones means the real value is in a ZIP64 record or extra field.
constexpr std::uint64_t kSaturated32 = 0xFFFFFFFF;
// libzip holds the whole central directory in memory as well; a larger one is no package.
constexpr std::uint64_t kDirectoryLimit = std::uint64_t{1} << 30;

// A member's name as a report shows it: the names come from the store.
std::string ShownName(const std::string& name) {
    // The name is cut to 300 bytes and passed through SafeText before quoting, so a long name
    // cannot flood a report.
    return Quoted(SafeText(BoundedText(name, 300)));
}

// Reads pieces of the package file at given offsets.
class PackageBytes {
  public:
    explicit PackageBytes(const std::filesystem::path& path) : mIn(path, std::ios::binary) {
        std::error_code error;
        mSize = std::filesystem::file_size(path, error);
        mOpen = mIn.is_open() && !error;
    }

    bool IsOpen() const { return mOpen; }
    std::uint64_t Size() const { return mSize; }

    // length bytes from offset; nothing when they lie beyond the end or cannot be read.
    std::optional<std::string> Read(std::uint64_t offset, std::uint64_t length) {
        // Written as length > mSize - offset so that offset + length cannot overflow; for example,
        // offset 90 and length 20 on a 100-byte file fail.
        if (offset > mSize || length > mSize - offset) {
            return std::nullopt;
        }
        std::string bytes(static_cast<std::size_t>(length), '\0');
        // Clears the end-of-file or failure state left by an earlier read, which would otherwise
        // make seekg and read do nothing.
        mIn.clear();
        mIn.seekg(static_cast<std::streamoff>(offset));
        mIn.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!mIn || static_cast<std::uint64_t>(mIn.gcount()) != length) {
            return std::nullopt;
        }
        return bytes;
    }

  private:
    std::ifstream mIn;
    std::uint64_t mSize = 0;
    bool mOpen = false;
};

// Where the central directory lies and how many entries it has.
struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The ZIP64 end record's values in place of the classic record's saturated ones.
std::optional<Directory> ReadZip64End(PackageBytes& file, std::uint64_t endOffset) {
    if (endOffset < kZip64LocatorLength) {
        return std::nullopt;
    }
    const auto locator = file.Read(endOffset - kZip64LocatorLength, kZip64LocatorLength);
    if (!locator || LittleEndian(*locator, 0, 4) != kZip64LocatorSignature) {
        return std::nullopt;
    }
    const std::uint64_t zip64End = LittleEndian(*locator, 8, 8);
    const auto record = file.Read(zip64End, kZip64EndLength);
    // The record must fit its full 56 bytes at or before the classic end record.
    if (!record || LittleEndian(*record, 0, 4) != kZip64EndSignature ||
        zip64End + kZip64EndLength > endOffset) {
        return std::nullopt;
    }
    Directory directory;
    // Total entries, directory size and directory offset sit at bytes 32, 40 and 48 of the ZIP64
    // end record.
    directory.entries = LittleEndian(*record, 32, 8);
    directory.size = LittleEndian(*record, 40, 8);
    directory.offset = LittleEndian(*record, 48, 8);
    // The directory must end at or before the ZIP64 end record; the subtraction form keeps the sum
    // from overflowing.
    if (directory.offset > zip64End || directory.size > zip64End - directory.offset) {
        return std::nullopt;
    }
    return directory;
}

// The end record is the last one whose comment reaches exactly to the end of the file.
std::optional<Directory> FindDirectory(PackageBytes& file, std::string& error) {
    // Set up front so that every failure return below carries this reason.
    error = "its end record does not parse";
    const std::uint64_t tailLength =
        std::min<std::uint64_t>(file.Size(), kEndLength + kLongestComment);
    const auto tail = file.Read(file.Size() - tailLength, tailLength);
    if (!tail || tail->size() < kEndLength) {
        return std::nullopt;
    }
    // at starts at the last place a 22-byte record fits and counts down to 0, so the record
    // nearest the end is tried first; for a 100-byte file without a comment, tailLength is 100 and
    // the record is found at 78.
    for (std::size_t at = tail->size() - kEndLength + 1; at-- > 0;) {
        if (LittleEndian(*tail, at, 4) != kEndSignature ||
            at + kEndLength + LittleEndian(*tail, at + 20, 2) != tail->size()) {
            continue;
        }
        // Converts the position in the tail back to a file offset: the start of the tail plus at.
        const std::uint64_t endOffset = file.Size() - tailLength + at;
        Directory directory;
        // Entry count, directory size and directory offset are at bytes 10, 12 and 16 of the
        // classic record.
        directory.entries = LittleEndian(*tail, at + 10, 2);
        directory.size = LittleEndian(*tail, at + 12, 4);
        directory.offset = LittleEndian(*tail, at + 16, 4);
        // Any saturated value sends the whole lookup to the ZIP64 records, whose values replace
        // all three.
        if (directory.entries == 0xFFFF || directory.size == kSaturated32 ||
            directory.offset == kSaturated32) {
            return ReadZip64End(file, endOffset);
        }
        if (directory.offset > endOffset || directory.size > endOffset - directory.offset) {
            return std::nullopt;
        }
        return directory;
    }
    return std::nullopt;
}

// What the map needs of a central directory entry besides what libzip reports.
struct CentralEntry {
    std::string name;
    std::uint64_t headerOffset = 0;
    std::uint64_t compressedSize = 0;
};

// Takes the values the ZIP64 extra field holds for the saturated ones, in the field's order.
bool ApplyZip64Extra(const std::string& extra, std::uint64_t& size, CentralEntry& entry) {
    // Walks the extra field as blocks of id, length and data; fewer than 4 bytes left after the
    // last block end the walk.
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint64_t id = LittleEndian(extra, at, 2);
        const std::size_t length = static_cast<std::size_t>(LittleEndian(extra, at + 2, 2));
        if (at + 4 + length > extra.size()) {
            return false;
        }
        if (id == kZip64ExtraId) {
            std::size_t field = at + 4;
            // The ZIP64 block holds 8-byte values only for the saturated fields, in this order:
            // with only the compressed size saturated, for example, its value is the block's first
            // 8 bytes.
            for (std::uint64_t* value : {&size, &entry.compressedSize, &entry.headerOffset}) {
                if (*value != kSaturated32) {
                    continue;
                }
                if (field + 8 > at + 4 + length) {
                    return false;
                }
                *value = LittleEndian(extra, field, 8);
                field += 8;
            }
            return true;
        }
        at += 4 + length;
    }
    // Without a ZIP64 block, the values read from the fixed fields stand.
    return true;
}

std::optional<std::vector<CentralEntry>> ReadCentralDirectory(PackageBytes& file,
                                                              const Directory& directory,
                                                              std::string& error) {
    if (directory.size > kDirectoryLimit) {
        error = "its central directory is larger than 1 GiB";
        return std::nullopt;
    }
    const auto bytes = file.Read(directory.offset, directory.size);
    if (!bytes) {
        error = "its central directory cannot be read";
        return std::nullopt;
    }
    std::vector<CentralEntry> entries;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < directory.entries; ++i) {
        // Reset for every entry so that a failure names the entry that broke, by its position
        // counted from 0.
        error = "central directory entry " + std::to_string(i) + " does not parse";
        if (at + kCentralEntryLength > bytes->size() ||
            LittleEndian(*bytes, at, 4) != kCentralEntrySignature) {
            return std::nullopt;
        }
        // The name, extra and comment lengths are at bytes 28, 30 and 32 of the entry; the next
        // entry begins after all three parts.
        const std::size_t nameLength = static_cast<std::size_t>(LittleEndian(*bytes, at + 28, 2));
        const std::size_t extraLength = static_cast<std::size_t>(LittleEndian(*bytes, at + 30, 2));
        const std::size_t commentLength =
            static_cast<std::size_t>(LittleEndian(*bytes, at + 32, 2));
        const std::size_t next =
            at + kCentralEntryLength + nameLength + extraLength + commentLength;
        if (next > bytes->size()) {
            return std::nullopt;
        }
        CentralEntry entry;
        entry.name = bytes->substr(at + kCentralEntryLength, nameLength);
        // The compressed size is at byte 20, the uncompressed size at 24 and the local header
        // offset at 42.
        entry.compressedSize = LittleEndian(*bytes, at + 20, 4);
        // The uncompressed size is kept only so that ApplyZip64Extra can tell whether the ZIP64
        // block's first value belongs to it; the map takes its size from libzip.
        std::uint64_t size = LittleEndian(*bytes, at + 24, 4);
        entry.headerOffset = LittleEndian(*bytes, at + 42, 4);
        if (!ApplyZip64Extra(bytes->substr(at + kCentralEntryLength + nameLength, extraLength),
                             size, entry)) {
            return std::nullopt;
        }
        entries.push_back(std::move(entry));
        at = next;
    }
    return entries;
}

// Where the member's compressed bytes begin: after its local header, whose name and extra field
// may have other lengths than the central directory's.
std::optional<std::uint64_t> DataOffset(PackageBytes& file, const CentralEntry& entry,
                                        std::uint64_t directoryOffset, std::string& error) {
    error = "the local header of " + ShownName(entry.name) + " does not parse";
    const auto header = file.Read(entry.headerOffset, kLocalHeaderFixedLength);
    if (!header || LittleEndian(*header, 0, 4) != kLocalHeaderSignature) {
        return std::nullopt;
    }
    // The name and extra lengths are at bytes 26 and 28 of the local header.
    const std::uint64_t nameLength = LittleEndian(*header, 26, 2);
    const std::uint64_t extraLength = LittleEndian(*header, 28, 2);
    // A failed read gives nothing, which also compares unequal to the name, so an unreadable name
    // and a differing name both end here.
    if (file.Read(entry.headerOffset + kLocalHeaderFixedLength, nameLength) != entry.name) {
        error = "the local header of " + ShownName(entry.name) + " holds another name";
        return std::nullopt;
    }
    const std::uint64_t data =
        entry.headerOffset + kLocalHeaderFixedLength + nameLength + extraLength;
    // The data must end at or before the central directory; for example, data at 1000 with 500
    // compressed bytes passes only if the directory starts at 1500 or later.
    if (data > directoryOffset || entry.compressedSize > directoryOffset - data) {
        error = "the data of " + ShownName(entry.name) + " reaches into the central directory";
        return std::nullopt;
    }
    return data;
}

// SHA-256 of a descriptor found as the launcher finds it: by its whole name, letter case ignored.
std::optional<std::string> DescriptorDigest(zip_t* archive, const char* name, std::string& error) {
    const zip_int64_t index = zip_name_locate(archive, name, ZIP_FL_NOCASE);
    if (index < 0) {
        error = std::string("the package has no ") + name;
        return std::nullopt;
    }
    // The member is read inflated, so the digest covers the descriptor's content, not its
    // compressed bytes.
    ZipFileHandle member(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!member) {
        error = std::string(name) + " cannot be read: " + zip_strerror(archive);
        return std::nullopt;
    }
    HashContext digest("SHA256", "");
    std::vector<char> buffer(1 << 16);
    zip_int64_t got = 0;
    // zip_fread returns 0 at the end and a negative value on error; the check after the loop tells
    // the two apart.
    while ((got = zip_fread(member.get(), buffer.data(), buffer.size())) > 0) {
        digest.Update(buffer.data(), static_cast<std::size_t>(got));
    }
    if (got < 0) {
        error = std::string(name) + " cannot be read: " + zip_file_strerror(member.get());
        return std::nullopt;
    }
    return digest.Finish(true);
}

bool IsUtf8(const std::string& text) {
    try {
        // nlohmann::json throws type_error when it dumps a string that is not valid UTF-8, so a
        // dump that succeeds shows the name can go into the JSON document.
        static_cast<void>(nlohmann::json(text).dump());
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// One entry from libzip's view of the member and the offsets read from the package.
std::optional<MemberMapEntry> EntryOf(zip_t* archive, zip_uint64_t index,
                                      const CentralEntry& central, std::uint64_t dataOffset,
                                      std::string& error) {
    zip_stat_t stat;
    const zip_uint64_t needed =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
    // ZIP_FL_ENC_RAW asks for the name bytes as stored, without conversion, so they can be
    // compared with the bytes read from the directory.
    const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    // libzip's index i must describe the same member as central entry i: all four stat values are
    // present, the raw name is equal byte for byte and the compressed size is equal.
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & needed) != needed ||
        rawName == nullptr || rawName != central.name || stat.comp_size != central.compressedSize) {
        error = "libzip and the central directory disagree on member " + std::to_string(index);
        return std::nullopt;
    }
    if (!IsUtf8(central.name)) {
        error = "the name of member " + std::to_string(index) + " is not UTF-8";
        return std::nullopt;
    }
    MemberMapEntry entry;
    entry.name = central.name;
    entry.headeroffset = central.headerOffset;
    entry.dataoffset = dataOffset;
    entry.compressedsize = stat.comp_size;
    entry.method = stat.comp_method;
    entry.crc32 = stat.crc;
    entry.size = stat.size;
    return entry;
}

}  // namespace

std::optional<MemberMap> DeriveMemberMap(const std::filesystem::path& package, std::string& error) {
    std::string reason;
    // ZIP_CHECKCONS makes libzip check the archive's consistency when it opens, before the direct
    // reading below cross-checks it.
    ZipHandle archive = OpenZip(package.string(), ZIP_RDONLY | ZIP_CHECKCONS, reason);
    if (!archive) {
        error = "the package does not open as a zip archive: " + reason;
        return std::nullopt;
    }
    PackageBytes file(package);
    if (!file.IsOpen()) {
        error = "cannot read " + package.string();
        return std::nullopt;
    }
    const auto directory = FindDirectory(file, error);
    // Each step runs only if the one before it succeeded, so error keeps the reason of the first
    // failure.
    const auto central = directory ? ReadCentralDirectory(file, *directory, error) : std::nullopt;
    if (!central) {
        return std::nullopt;
    }
    // A count mismatch would break the pairing of libzip indices with central entries below.
    if (static_cast<zip_int64_t>(central->size()) != zip_get_num_entries(archive.get(), 0)) {
        error = "libzip and the central directory disagree on the number of members";
        return std::nullopt;
    }
    MemberMap map;
    for (std::size_t i = 0; i < central->size(); ++i) {
        const auto data = DataOffset(file, (*central)[i], directory->offset, error);
        const auto entry =
            data ? EntryOf(archive.get(), i, (*central)[i], *data, error) : std::nullopt;
        if (!entry) {
            return std::nullopt;
        }
        map.members.push_back(*entry);
    }
    const auto arcinfo = DescriptorDigest(archive.get(), "arcinfo.json", error);
    const auto arcconfig =
        arcinfo ? DescriptorDigest(archive.get(), "arcconfig.json", error) : std::nullopt;
    if (!arcconfig) {
        return std::nullopt;
    }
    map.arcinfohash = *arcinfo;
    map.arcconfighash = *arcconfig;
    return map;
}

std::string FirstMapDifference(const MemberMap& published, const MemberMap& package) {
    const std::size_t common = std::min(published.members.size(), package.members.size());
    for (std::size_t i = 0; i < common; ++i) {
        const MemberMapEntry& mapped = published.members[i];
        const MemberMapEntry& actual = package.members[i];
        const std::string where = "member " + std::to_string(i);
        if (mapped.name != actual.name) {
            return where + " is " + ShownName(mapped.name) + ", the package's is " +
                   ShownName(actual.name);
        }
        // Each pair of field name and member pointer is compared in the list's order, and the
        // first unequal number is reported with both values.
        for (const auto& [field, value] : kMemberMapNumbers) {
            if (mapped.*value != actual.*value) {
                return where + " (" + ShownName(actual.name) + "): " + Quoted(field) + " is " +
                       std::to_string(mapped.*value) + ", the package has " +
                       std::to_string(actual.*value);
            }
        }
    }
    // For example, with 3 published members and 2 in the package, and the first 2 equal, this
    // gives "it lists 3 members, the package has 2".
    if (published.members.size() != package.members.size()) {
        return "it lists " + std::to_string(published.members.size()) +
               " members, the package has " + std::to_string(package.members.size());
    }
    if (published.arcinfohash != package.arcinfohash) {
        return "\"arcinfohash\" is " + published.arcinfohash + ", the package's arcinfo.json has " +
               package.arcinfohash;
    }
    if (published.arcconfighash != package.arcconfighash) {
        return "\"arcconfighash\" is " + published.arcconfighash +
               ", the package's arcconfig.json has " + package.arcconfighash;
    }
    return "";
}
