#pragma once
// The slowest pace a transfer may keep. A stall limit alone lets a server that sends one byte just
// inside it hold an attempt for good; this rule ends an attempt that moved fewer than a minimum
// number of bytes a second on average over the last window, however steadily its bytes trickle.
// Written once for every transport and free of sockets: the transport says when it waits for the
// network and what moved, and asks whether to give up. Only the time the transport waits counts,
// so a reader that takes its time between reads never makes the server look slow.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class TransferPace {
  public:
    // A rate or a window of zero checks nothing.
    TransferPace(std::uint64_t bytesPerSecond, std::chrono::milliseconds window);

    // Starts over, nothing waited and nothing moved: every attempt is judged on its own.
    void Restart();
    // From now on the transport waits for the network, and until StopWaiting.
    void StartWaiting(std::chrono::milliseconds now);
    void StopWaiting(std::chrono::milliseconds now);
    // Bytes that moved (either way) at now.
    void Count(std::uint64_t bytes, std::chrono::milliseconds now);
    // True once a whole window has been waited and, over the last window (or a little more),
    // fewer bytes moved than the rate asks for.
    bool TooSlow(std::chrono::milliseconds now);
    // What TooSlow means, for the error of the attempt it ends.
    std::string Describe() const;

    // The steady clock in milliseconds, as the transports measure.
    static std::chrono::milliseconds SteadyNow();

    // Waits on the steady clock for the lifetime of the object.
    class Waiting {
      public:
        explicit Waiting(TransferPace& pace) : mPace(pace) { mPace.StartWaiting(SteadyNow()); }
        ~Waiting() { mPace.StopWaiting(SteadyNow()); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

      private:
        TransferPace& mPace;
    };

  private:
    // How many bytes had moved when the transport had waited this long.
    struct Mark {
        std::chrono::milliseconds waited;
        std::uint64_t moved;
    };

    bool Checks() const;
    std::chrono::milliseconds Waited(std::chrono::milliseconds now) const;
    void Note(std::chrono::milliseconds waited);

    std::uint64_t mRate;
    std::chrono::milliseconds mWindow;
    std::chrono::milliseconds mStep;  // marks are kept this far apart, so they stay few
    std::chrono::milliseconds mWaitedBefore{0};
    std::optional<std::chrono::milliseconds> mWaitingSince;
    std::uint64_t mMoved = 0;
    std::deque<Mark> mMarks;
};
