#include "download/range_fetch.h"

#include <algorithm>
#include <optional>

#include "core/clock.h"

namespace {
// Bytes asked for in each read.
constexpr std::size_t kReadPiece = 524288;

// Counts the bytes of one body's reads in a connection's meter: all of them, and apart from them
// those after the first read with the milliseconds they took.
struct ReadCounter {
    ReceiveMeter& meter;
    std::optional<std::uint64_t> previousRead;  // tick of the latest read that got bytes

    void Count(std::size_t got) {
        meter.bytes.fetch_add(got, std::memory_order_relaxed);
        const std::uint64_t now = TickCount64();
        if (previousRead) {
            meter.flowingBytes.fetch_add(got, std::memory_order_relaxed);
            meter.flowingMs.fetch_add(now - *previousRead, std::memory_order_relaxed);
        }
        previousRead = now;
    }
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
    const ResponseReader reader = [out, capacity, &filled, &cancel, &meter](ResponseBody& body) {
        // Every attempt starts the piece again from its first byte.
        filled = 0;
        ReadCounter counter{meter, std::nullopt};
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
    const ResponseReader reader = [&out, kept, capacity, &cancel, &meter](ResponseBody& body) {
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
        ReadCounter counter{meter, std::nullopt};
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
