#pragma once
// Fields of the zip format's records: little-endian unsigned numbers of 1 to 8 bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

// The number of width bytes at offset at of bytes (the caller checked that they are there).
constexpr std::uint64_t LittleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}
