// The end parser over arbitrary package ends: the first 8 bytes of the input are where the end
// begins in the package (little-endian), the rest is the end itself, as the stage fetched it. The
// parser reads only inside the end (the sanitizers watch that) and never names a directory start
// beyond the package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/directory_start.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t endStart = 0;
    for (std::size_t i = 8; i-- > 0;) endStart = (endStart << 8) | data[i];
    // The end's bytes in a buffer of their own, so that a read before or after them is caught.
    const std::string end(reinterpret_cast<const char*>(data) + 8, size - 8);
    if (endStart > UINT64_MAX - end.size()) return 0;  // no package has such an end
    const std::uint64_t packageSize = endStart + end.size();
    const auto start = DirectoryStart(end, endStart, packageSize);
    if (start && *start > packageSize) std::abort();
    return 0;
}
