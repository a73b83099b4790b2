#pragma once
// One range request for a piece of the release file, read into the piece's place in a buffer or
// appended to a buffer that grows as its bytes arrive.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/blob_store.h"

// A release file in the blob store.
struct ReleaseObject {
    BlobStore store;
    std::string container;
    std::string name;
};

// What one connection has received: all its bytes, and apart from them the bytes that followed the
// first read of a body with the milliseconds they took. The second pair gives the connection's rate
// while it receives, without the round trip each request waits for its first byte.
// Apart again: how many of its requests saw their first body byte, and the shortest wait from a
// request to that byte (the connection's round trip with the server's own time), leaving out its
// first answer, which waited for the connection's handshake too.
struct ReceiveMeter {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> flowingBytes{0};
    std::atomic<std::uint64_t> flowingMs{0};
    std::atomic<std::uint64_t> answers{0};  // bodies that began
    std::atomic<std::uint64_t> roundTrips{0};
    std::atomic<std::uint64_t> leastRoundTripMs{0};
    // The milliseconds its requests took from being made to their end: bytes over them are the
    // rate it delivers, round trips included (a bound below its rate while a body flows, for
    // bodies too short to time their flow).
    std::atomic<std::uint64_t> busyMs{0};
};

// Reads the bytes first..last (inclusive) of the object into out, which has room for capacity
// bytes (the range's length); filled receives how many arrived. A body that would go past
// capacity fails the exchange. True when the transfer succeeded; the body may be shorter than
// asked when the connection broke while it was read, which the caller checks. A set cancel flag
// ends the transfer at its next read (false). Every byte read is counted in meter. Messages are
// not pumped: pieces are read on the threads of the connection pool.
bool FetchPiece(const ReleaseObject& object, std::uint64_t first, std::uint64_t last, char* out,
                std::size_t capacity, std::size_t& filled, const std::atomic<bool>& cancel,
                ReceiveMeter& meter, HttpOutcome* outcome = nullptr);
// As FetchPiece, but appends the bytes to out, which grows as they arrive (never ahead of them by
// more than one read): a range that claims more than the server has costs no memory for the bytes
// that never come. capacity may exceed what arrives by any amount. Every attempt starts again at
// the bytes out held on entry.
bool AppendPiece(const ReleaseObject& object, std::uint64_t first, std::uint64_t last,
                 std::string& out, std::uint64_t capacity, const std::atomic<bool>& cancel,
                 ReceiveMeter& meter, HttpOutcome* outcome = nullptr);
// One range request over consecutive parts of the file, from first on: parts[i] (emptied first)
// receives the next lengths[i] bytes, growing as they arrive, and full(i) is called the moment it
// holds all of them; the part is the caller's from then on. delivered counts the parts handed over
// (an attempt after a broken one reads and drops the bytes of those again). True when the transfer
// succeeded; fewer parts than asked were delivered when the body was cut off.
bool AppendSpan(const ReleaseObject& object, std::uint64_t first,
                const std::vector<std::string*>& parts, const std::vector<std::uint64_t>& lengths,
                const std::function<void(std::size_t)>& full, std::size_t& delivered,
                const std::atomic<bool>& cancel, ReceiveMeter& meter,
                HttpOutcome* outcome = nullptr);
