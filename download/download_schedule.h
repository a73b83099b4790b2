#pragma once
// What a download asks for next, decided without sockets or clocks: which units of its work (the
// blocks of an archive, the chunks of an image) a free connection requests, how many consecutive
// units one request spans, how many connections run, and what a refused connection does. The I/O
// (download/block_fetcher.h) measures the facts, asks, and performs what it is told; tests give
// the decisions tables of facts.
//
// The rules, in one place:
// - A unit whose check failed is asked for again first and alone, with its own exact range.
// - Otherwise a free connection takes the next waiting units in file order: as many consecutive
//   whole units as it needs to stay busy for kSpanRoundTrips round trips of the path (the least of
//   all the download's connections) at its rate, rounded up, so that the idle round trip between
//   two of its requests costs at most a fifth of its time. Before a few round trips were timed, or
//   where the round trip is next to nothing (loopback, a LAN), one unit at a time: the range
//   headers of such a download are those of one block per request.
// - A unit longer than a piece is asked for in pieces, each alone, when several connections run.
// - Only units the receiver wants are asked for, so the receiver's bound on the bytes it has
//   queued bounds every span too.
// - The connection count grows as NextConnectionCount says and stops growing at the first refusal;
//   a refused connection follows NextRefusalStep.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// The largest range one request asks for when a unit is split over several connections, and the
// most pieces a unit is split into: a unit larger than kMaxPieces pieces (more than any release
// the publisher makes) is cut into kMaxPieces longer ones.
inline constexpr std::uint64_t kPieceSize = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPieces = 128;
// Requests at most for one unit: a piece completed from where it broke off, or a unit that a span
// left undelivered when its connection broke.
inline constexpr int kMaxUnitRequests = 15;

// How many connections a download starts with and how many it may grow to. max 1: one unit after
// another over one connection, each unit in one range, as a download without the pool.
// A round trip shorter than this costs little beside a request's own work (loopback, a LAN, or
// either on a busy machine): one unit per request.
inline constexpr std::uint64_t kNegligibleRoundTripMs = 10;
struct DownloadConnections {
    std::size_t start = 2;
    std::size_t max = 8;
    // Round trips below this ask one unit per request (tests that follow single blocks through
    // the engine set it out of reach).
    std::uint64_t spanFloorMs = kNegligibleRoundTripMs;
};
// The downloads of this process; tests and the bench set them.
[[nodiscard]] DownloadConnections DownloadConnectionLimits();
void SetDownloadConnectionLimits(DownloadConnections limits);

// What the receiver knows of the connections after one measuring window.
struct ConnectionMeasure {
    std::size_t connections = 0;  // in the pool
    std::size_t delivering = 0;   // of them, those that have received bytes of a piece
    double rate = 0;              // bytes per second of all of them over the latest window
    double flowingRate = 0;       // bytes per second of one connection while a body flows to it,
                                  // over the latest window
    double bestFlowingRate = 0;   // the highest flowingRate at which the count grew so far
};
// The connection count's next step: while a connection still receives about as fast as the best
// seen (the connections do not yet share a bottleneck, so more add to the total rate), as many more
// as have proven themselves by delivering, less those still opening (growth at most doubles per
// round of handshakes), never beyond the cap or the requests that wait for a connection.
[[nodiscard]] std::size_t NextConnectionCount(const ConnectionMeasure& measure, std::size_t cap,
                                              std::uint64_t requestsWaiting);

// What a connection knows when it asks: the round trips of the download's connections to the
// server (they share the path, so the shortest of all of them is the path's, and a busy moment on
// one connection does not make a near server look far) and its own rate.
struct ConnectionFacts {
    std::uint64_t roundTrips = 0;        // requests whose first body byte arrived
    std::uint64_t leastRoundTripMs = 0;  // the shortest wait from a request to its first byte
    double flowingRate = 0;              // bytes per second while a body flows to it
    std::uint64_t floorMs = kNegligibleRoundTripMs;  // round trips below it ask one unit
};
// A span lasts at least this many round trips of its connection (in whole units, rounded up), so
// that the idle round trip before the next request costs at most a fifth of the connection's time.
inline constexpr std::uint64_t kSpanRoundTrips = 4;
// Spans start once this many round trips were timed, so that the handshake of a new connection is
// not taken for its round trip.
inline constexpr std::uint64_t kTimedRoundTrips = 3;
// How many whole units of unitLength bytes a connection with these facts asks for in one request:
// at least one, at most limit.
[[nodiscard]] std::uint64_t SpanUnits(const ConnectionFacts& facts, std::uint64_t unitLength,
                                      std::uint64_t limit);

// What a refused (or reset) connection does with its request.
enum class RefusalStep {
    WaitThenAgain,  // one of the connections the pool started with: wait, then the request goes
                    // back to the front (see kStartRefusalWaitMs)
    HandOver,       // this connection closes; the request goes back to the front for the others
    Again,          // the last connection tries again: the server has been delivering
    GiveUp,         // the request fails, as a single request would
};
// A connection the pool started with that is refused before the count ever grew waits this long
// and tries again, once: the server may still count the launch's own connection, closed just
// before the pool opened (it sees that close half a round trip later, and a slow proxy later
// still), and a server that allows two connections must still get two.
inline constexpr std::uint64_t kStartRefusalWaitMs = 500;
struct RefusalFacts {
    bool parallel = true;                // the download may use more than one connection
    int refusals = 0;                    // of this request before this one
    bool grew = false;                   // the connection count grew beyond the start
    std::size_t startRetriesLeft = 0;    // waits the starting connections still have
    bool othersStay = false;             // another connection remains when this one closes
    bool deliveredSinceRefusal = false;  // a request completed since this one was last refused
};
// The refusal rule: a starting connection refused before the count grew waits once; otherwise,
// while other connections remain, this one closes and its request goes to them; the last one
// tries again only while the server has been delivering; a server that refuses everything fails
// the download. A download over one connection keeps the rule of a single request (GiveUp: the
// request's own attempts are spent).
[[nodiscard]] RefusalStep NextRefusalStep(const RefusalFacts& facts);

// One request: units consecutive units from unit on, or one piece of a unit split into pieces.
struct UnitRequest {
    std::uint64_t unit = 0;
    std::uint64_t units = 1;
    std::size_t piece = 0;               // of the unit, when it is split
    std::uint64_t first = 0;             // its first byte in the file
    std::uint64_t length = 0;            // bytes asked for (of all its units)
    std::vector<std::uint64_t> lengths;  // of each of its units (of the piece when split)
    bool alone = false;                  // asked again after its check failed: never part of a span
    bool split = false;                  // one piece of a split unit
    int requests = 0;                    // made for it before, cut off or refused
    int refusals = 0;
    std::uint64_t completedBefore = 0;  // requests completed at its last refusal
};

// Why a request's units go back to the schedule: its connection was refused before an answer, or
// broke while the body was read (which counts as a request of the unit it broke in).
enum class ReturnedBecause { Refused, Cut };

class DownloadSchedule {
  public:
    // split: units longer than a piece are asked for in pieces (a download over several
    // connections).
    explicit DownloadSchedule(bool split);

    // The lengths of the requests a unit of length bytes is asked for in: one, or its pieces.
    [[nodiscard]] std::vector<std::uint64_t> Cuts(std::uint64_t length) const;
    // The receiver wants unit (first..first+length-1): its requests wait for a connection behind
    // those already waiting; again (its check failed): alone and ahead of all of them.
    void Want(std::uint64_t unit, std::uint64_t first, std::uint64_t length, bool again);
    // What a free connection with these facts asks for next; nullopt when nothing waits.
    [[nodiscard]] std::optional<UnitRequest> Next(const ConnectionFacts& facts);
    // The request's units from the delivered-th on go back to the front, one by one, the first of
    // them with the request's counts (a refusal: see NextRefusalStep). False, and nothing goes
    // back, when that unit was asked for kMaxUnitRequests times: it failed.
    [[nodiscard]] bool Return(const UnitRequest& request, std::uint64_t delivered,
                              ReturnedBecause why);
    // Requests waiting for a connection, as units or pieces.
    std::uint64_t Waiting() const { return mWaiting.size(); }

  private:
    const bool mSplit;
    std::deque<UnitRequest> mWaiting;  // single units or pieces, in the order they are asked for
};
