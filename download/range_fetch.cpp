#include "download/range_fetch.h"

#include <algorithm>

#include "core/clock.h"

namespace {
// Bytes asked for in each read.
constexpr std::size_t kReadPiece = 524288;

// Counts the bytes of one body's reads in a connection's meter: all of them, and apart from them
// those after the first read with the milliseconds they took.
struct ReadCounter {
    ReceiveMeter& meter;
    std::uint64_t previousRead;  // tick of the latest read that got bytes, or of the request
    bool reading = false;        // a read got bytes

    ReadCounter(ReceiveMeter& receiving, std::uint64_t asked)
        : meter(receiving), previousRead(asked) {}

    void Count(std::size_t got) {
        meter.bytes.fetch_add(got, std::memory_order_relaxed);
        const std::uint64_t now = TickCount64();
        const std::uint64_t waited = now - previousRead;
        if (reading) {
            meter.flowingBytes.fetch_add(got, std::memory_order_relaxed);
            meter.flowingMs.fetch_add(waited, std::memory_order_relaxed);
        } else if (meter.answers.fetch_add(1, std::memory_order_relaxed) != 0) {
            // The body's first bytes: the wait since the request is a round trip, but not on a
            // connection's first answer, which waited for its handshake too. Only the
            // connection's own thread writes its round trips.
            const std::uint64_t trips = meter.roundTrips.load(std::memory_order_relaxed);
            if (trips == 0 || waited < meter.leastRoundTripMs.load(std::memory_order_relaxed)) {
                meter.leastRoundTripMs.store(waited, std::memory_order_relaxed);
            }
            meter.roundTrips.store(trips + 1, std::memory_order_relaxed);
        }
        reading = true;
        previousRead = now;
    }
};

// Counts the time of one request, made at asked, in its connection's meter when it ends.
struct BusyTime {
    ReceiveMeter& meter;
    const std::uint64_t asked;
    ~BusyTime() { meter.busyMs.fetch_add(TickCount64() - asked, std::memory_order_relaxed); }
};

// The piece is full: the body must end here.
bool BodyEndsHere(ResponseBody& body) {
    char probe = 0;
    return body.Read(&probe, 1) == 0;
}
}  // namespace

bool FetchPiece(const ReleaseObject& object, std::uint64_t first, std::uint64_t last, char* out,
                std::size_t capacity, std::size_t& filled, const std::atomic<bool>& cancel,
                ReceiveMeter& meter, HttpOutcome* outcome) {
    filled = 0;
    const std::uint64_t asked = TickCount64();
    const BusyTime busy{meter, asked};
    const ResponseReader reader = [out, capacity, &filled, &cancel, &meter,
                                   asked](ResponseBody& body) {
        // Every attempt starts the piece again from its first byte.
        filled = 0;
        ReadCounter counter(meter, asked);
        for (;;) {
            if (cancel.load(std::memory_order_relaxed)) return false;
            const std::size_t room = capacity - filled;
            if (room == 0) return BodyEndsHere(body);
            const std::size_t got = body.Read(out + filled, std::min(room, kReadPiece));
            filled += got;
            if (got == 0) return true;
            counter.Count(got);
        }
    };
    return PerformHttpCall(
        object.store.ObjectCall(object.container, object.name, ByteRange{first, last}), reader,
        outcome);
}

bool AppendPiece(const ReleaseObject& object, std::uint64_t first, std::uint64_t last,
                 std::string& out, std::uint64_t capacity, const std::atomic<bool>& cancel,
                 ReceiveMeter& meter, HttpOutcome* outcome) {
    const std::size_t kept = out.size();
    const std::uint64_t asked = TickCount64();
    const BusyTime busy{meter, asked};
    const ResponseReader reader = [&out, kept, capacity, &cancel, &meter,
                                   asked](ResponseBody& body) {
        // Every attempt starts the piece again from its first byte. out is grown just ahead of
        // each read and cut to what arrived when the reader ends, however it ends: each byte of
        // room is cleared once, not once per read.
        std::uint64_t filled = 0;
        out.resize(kept);
        struct CutToFilled {
            std::string& out;
            const std::size_t kept;
            const std::uint64_t& filled;
            ~CutToFilled() { out.resize(kept + static_cast<std::size_t>(filled)); }
        } cut{out, kept, filled};
        ReadCounter counter(meter, asked);
        for (;;) {
            if (cancel.load(std::memory_order_relaxed)) return false;
            const std::uint64_t room = capacity - filled;
            if (room == 0) return BodyEndsHere(body);
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(room, kReadPiece));
            const std::size_t at = kept + static_cast<std::size_t>(filled);
            if (out.size() < at + want) out.resize(at + want);
            const std::size_t got = body.Read(out.data() + at, want);
            filled += got;
            if (got == 0) return true;
            counter.Count(got);
        }
    };
    return PerformHttpCall(
        object.store.ObjectCall(object.container, object.name, ByteRange{first, last}), reader,
        outcome);
}

bool AppendSpan(const ReleaseObject& object, std::uint64_t first,
                const std::vector<std::string*>& parts, const std::vector<std::uint64_t>& lengths,
                const std::function<void(std::size_t)>& full, std::size_t& delivered,
                const std::atomic<bool>& cancel, ReceiveMeter& meter, HttpOutcome* outcome) {
    std::uint64_t total = 0;
    for (const std::uint64_t length : lengths) total += length;
    if (parts.empty() || total == 0) return true;
    delivered = 0;
    const std::uint64_t asked = TickCount64();
    const BusyTime busy{meter, asked};
    std::string dropped;  // bytes of parts delivered by an earlier attempt
    const ResponseReader reader = [&](ResponseBody& body) {
        // Every attempt reads the span again from its first byte.
        std::size_t part = 0;
        std::uint64_t filled = 0;
        if (delivered < parts.size()) parts[delivered]->clear();
        ReadCounter counter(meter, asked);
        for (;;) {
            if (cancel.load(std::memory_order_relaxed)) return false;
            if (part == parts.size()) return BodyEndsHere(body);
            const std::uint64_t room = lengths[part] - filled;
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(room, kReadPiece));
            std::size_t got = 0;
            if (part < delivered) {
                dropped.resize(want);
                got = body.Read(dropped.data(), want);
            } else {
                std::string& out = *parts[part];
                const std::size_t at = out.size();
                out.resize(at + want);
                got = body.Read(out.data() + at, want);
                out.resize(at + got);
            }
            if (got == 0) return true;
            counter.Count(got);
            filled += got;
            if (filled == lengths[part]) {
                if (part >= delivered) {
                    delivered = part + 1;
                    full(part);
                }
                ++part;
                filled = 0;
            }
        }
    };
    return PerformHttpCall(
        object.store.ObjectCall(object.container, object.name, ByteRange{first, first + total - 1}),
        reader, outcome);
}
