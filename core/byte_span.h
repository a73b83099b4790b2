#pragma once
// A half-open span of a file's bytes, [start, end): the one form of a range of a release file above
// the transfer (whose ByteRange is the Range header's closed form, first..last). Units of a
// download, ranges of package members and the parts of a plan are spans.
#include <cstdint>

struct ByteSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    static constexpr ByteSpan OfLength(std::uint64_t start, std::uint64_t length) {
        return {start, start + length};
    }
    constexpr std::uint64_t Length() const { return end - start; }
    constexpr bool Empty() const { return end <= start; }
    // The other span begins where this one ends.
    constexpr bool Touches(const ByteSpan& next) const { return end == next.start; }
    bool operator==(const ByteSpan&) const = default;
};
