#include "download/download_schedule.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {
// The connections are taken to share a bottleneck (the line or the server) once they receive,
// each while a body flows to it, at less than this share of the best such rate; then more would
// only split it further.
constexpr double kUnsharedShare = 0.8;

std::mutex gLimitsMutex;
DownloadConnections gLimits;
}  // namespace

DownloadConnections DownloadConnectionLimits() {
    std::lock_guard lock(gLimitsMutex);
    return gLimits;
}

void SetDownloadConnectionLimits(DownloadConnections limits) {
    limits.max = std::max<std::size_t>(limits.max, 1);
    limits.start = std::clamp<std::size_t>(limits.start, 1, limits.max);
    std::lock_guard lock(gLimitsMutex);
    gLimits = limits;
}

std::size_t NextConnectionCount(const ConnectionMeasure& measure, std::size_t cap,
                                std::uint64_t requestsWaiting) {
    const std::size_t connections = measure.connections;
    if (connections >= cap || requestsWaiting <= connections) return connections;
    const std::size_t delivering = std::min(measure.delivering, connections);
    const std::size_t opening = connections - delivering;
    if (delivering == 0 || opening >= delivering) return connections;
    if (measure.flowingRate < measure.bestFlowingRate * kUnsharedShare) return connections;
    const std::uint64_t next =
        std::min<std::uint64_t>({connections + (delivering - opening), cap, requestsWaiting});
    return static_cast<std::size_t>(next);
}

std::uint64_t SpanUnits(const ConnectionFacts& facts, std::uint64_t unitLength,
                        std::uint64_t limit) {
    if (limit <= 1 || unitLength == 0 || facts.roundTrips < kTimedRoundTrips ||
        facts.leastRoundTripMs < facts.floorMs || !(facts.flowingRate > 0)) {
        return 1;
    }
    const double bytes = static_cast<double>(kSpanRoundTrips) *
                         static_cast<double>(facts.leastRoundTripMs) / 1000.0 * facts.flowingRate;
    // The fewest whole units that keep the connection busy that long: one unit that already does
    // stays alone, one that falls short by a little is joined by the next.
    const double units = std::ceil(bytes / static_cast<double>(unitLength));
    if (!(units >= 2)) return 1;
    if (units >= static_cast<double>(limit)) return limit;
    return static_cast<std::uint64_t>(units);
}

RefusalStep NextRefusalStep(const RefusalFacts& facts) {
    if (!facts.parallel) return RefusalStep::GiveUp;
    if (!facts.grew && facts.startRetriesLeft > 0) return RefusalStep::WaitThenAgain;
    if (facts.refusals >= kMaxUnitRequests) return RefusalStep::GiveUp;
    if (facts.othersStay) return RefusalStep::HandOver;
    return facts.deliveredSinceRefusal ? RefusalStep::Again : RefusalStep::GiveUp;
}

DownloadSchedule::DownloadSchedule(bool split) : mSplit(split) {}

std::vector<std::uint64_t> DownloadSchedule::Cuts(std::uint64_t length) const {
    std::uint64_t pieces = 1;
    if (mSplit && length > kPieceSize) {
        pieces = std::min(length / kPieceSize + (length % kPieceSize != 0 ? 1 : 0), kMaxPieces);
    }
    const std::uint64_t pieceLength = (length + pieces - 1) / pieces;
    std::vector<std::uint64_t> cuts;
    for (std::uint64_t offset = 0; offset < length; offset += pieceLength) {
        cuts.push_back(std::min(pieceLength, length - offset));
    }
    return cuts;
}

void DownloadSchedule::Want(std::uint64_t unit, std::uint64_t first, std::uint64_t length,
                            bool again) {
    const std::vector<std::uint64_t> cuts = Cuts(length);
    std::vector<UnitRequest> requests;
    std::uint64_t offset = 0;
    for (std::size_t piece = 0; piece < cuts.size(); ++piece) {
        UnitRequest request;
        request.unit = unit;
        request.piece = piece;
        request.first = first + offset;
        request.length = cuts[piece];
        request.lengths = {cuts[piece]};
        request.alone = again;
        request.split = cuts.size() > 1;
        requests.push_back(request);
        offset += cuts[piece];
    }
    if (again) {
        mWaiting.insert(mWaiting.begin(), requests.begin(), requests.end());
    } else {
        mWaiting.insert(mWaiting.end(), requests.begin(), requests.end());
    }
}

std::optional<UnitRequest> DownloadSchedule::Next(const ConnectionFacts& facts) {
    if (mWaiting.empty()) return std::nullopt;
    UnitRequest request = mWaiting.front();
    mWaiting.pop_front();
    if (request.alone || request.split) return request;
    // Whole units that follow it in the file, wanted and waiting, may join it, up to the span the
    // connection's facts ask for (only that far is looked at: one unit on loopback).
    const std::uint64_t wanted = SpanUnits(facts, request.length, mWaiting.size() + 1);
    // A span is one range: its units must touch (an update's ranges of members leave gaps).
    std::uint64_t units = 1;
    std::uint64_t end = request.first + request.length;
    while (units < wanted) {
        const UnitRequest& next = mWaiting[static_cast<std::size_t>(units - 1)];
        if (next.alone || next.split || next.unit != request.unit + units || next.first != end) {
            break;
        }
        end += next.length;
        ++units;
    }
    for (std::uint64_t joined = 1; joined < units; ++joined) {
        request.length += mWaiting.front().length;
        request.lengths.push_back(mWaiting.front().length);
        mWaiting.pop_front();
    }
    request.units = units;
    return request;
}

bool DownloadSchedule::Return(const UnitRequest& request, std::uint64_t delivered,
                              ReturnedBecause why) {
    if (delivered >= request.units) return true;
    UnitRequest head = request;
    if (why == ReturnedBecause::Cut) ++head.requests;
    if (head.requests >= kMaxUnitRequests) return false;
    // The units not delivered go back one by one, the first of them carrying the request's
    // counts, ahead of everything that waits.
    std::vector<UnitRequest> back;
    std::uint64_t first = request.first;
    for (std::uint64_t index = 0; index < request.units; ++index) {
        const std::uint64_t length = request.lengths[static_cast<std::size_t>(index)];
        if (index >= delivered) {
            UnitRequest unit = index == delivered ? head : UnitRequest{};
            unit.unit = request.unit + index;
            unit.units = 1;
            unit.first = first;
            unit.length = length;
            unit.lengths = {length};
            unit.alone = request.alone;
            unit.split = request.split;
            unit.piece = request.piece;
            back.push_back(unit);
        }
        first += length;
    }
    mWaiting.insert(mWaiting.begin(), back.begin(), back.end());
    return true;
}
