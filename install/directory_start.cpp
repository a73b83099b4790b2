#include "install/directory_start.h"

#include "core/little_endian.h"

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::size_t kEndLength = 22;
constexpr std::size_t kZip64LocatorLength = 20;
constexpr std::size_t kZip64EndLength = 56;

}  // namespace

std::optional<std::uint64_t> DirectoryStart(const std::string& end, std::uint64_t endStart,
                                            std::uint64_t size) {
    if (end.size() < kEndLength) {
        return std::nullopt;
    }
    // The last end record whose comment reaches exactly to the end of the file.
    for (std::size_t at = end.size() - kEndLength + 1; at-- > 0;) {
        if (LittleEndian(end, at, 4) != kEndSignature ||
            at + kEndLength + LittleEndian(end, at + 20, 2) != end.size()) {
            continue;
        }
        const std::uint64_t recordOffset = endStart + at;
        std::uint64_t directorySize = LittleEndian(end, at + 12, 4);
        std::uint64_t directoryOffset = LittleEndian(end, at + 16, 4);
        std::uint64_t recordsStart = recordOffset;
        if ((directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF ||
             LittleEndian(end, at + 10, 2) == 0xFFFF) &&
            at >= kZip64LocatorLength &&
            LittleEndian(end, at - kZip64LocatorLength, 4) == kZip64LocatorSignature) {
            // The locator's offset is the package's word: it is compared with what was fetched
            // without adding to it, so that no value near 2^64 can wrap into the buffer.
            const std::uint64_t zip64End = LittleEndian(end, at - kZip64LocatorLength + 8, 8);
            if (zip64End < endStart || end.size() < kZip64EndLength ||
                zip64End - endStart > end.size() - kZip64EndLength ||
                LittleEndian(end, static_cast<std::size_t>(zip64End - endStart), 4) !=
                    kZip64EndSignature) {
                return std::nullopt;  // the ZIP64 record lies outside what was fetched
            }
            const std::size_t z = static_cast<std::size_t>(zip64End - endStart);
            directorySize = LittleEndian(end, z + 40, 8);
            directoryOffset = LittleEndian(end, z + 48, 8);
            recordsStart = zip64End;
        }
        if (directoryOffset > recordsStart || directorySize > recordsStart - directoryOffset ||
            recordsStart > size) {
            return std::nullopt;
        }
        return directoryOffset;
    }
    return std::nullopt;
}
