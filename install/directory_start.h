#pragma once
// Finding a zip package's central directory from the package's last bytes alone, before the rest of
// it is on disk.
#include <cstdint>
#include <optional>
#include <string>

// The end records lie in the last 64 KiB + 42 bytes of a package (the longest comment and the end
// records); a caller holds at least that much to find them.
inline constexpr std::uint64_t kEndSearch = 65536 + 64;

// Where the central directory begins (the package's bytes from there on are what libzip reads to
// open it), given `end`, the package's bytes from endStart to its end, and the package's size.
// None when the end does not parse, or when a ZIP64 end record lies outside `end`. Every field is
// untrusted: no offset read from `end` leads outside it.
std::optional<std::uint64_t> DirectoryStart(const std::string& end, std::uint64_t endStart,
                                            std::uint64_t size);
