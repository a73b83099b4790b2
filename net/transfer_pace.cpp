#include "net/transfer_pace.h"

#include <algorithm>

namespace {

// Marks per window: the window a decision looks back over is at most this fraction longer than
// the one asked for, which only ever errs on the side of the server.
constexpr int kMarksPerWindow = 32;

}  // namespace

TransferPace::TransferPace(std::uint64_t bytesPerSecond, std::chrono::milliseconds window)
    : mRate(bytesPerSecond),
      mWindow(window),
      mStep(std::max(std::chrono::milliseconds(1), window / kMarksPerWindow)) {
    Restart();
}

void TransferPace::Restart() {
    mWaitedBefore = std::chrono::milliseconds(0);
    mWaitingSince.reset();
    mMoved = 0;
    mMarks.assign(1, Mark{std::chrono::milliseconds(0), 0});
}

void TransferPace::StartWaiting(std::chrono::milliseconds now) {
    if (!mWaitingSince) mWaitingSince = now;
}

void TransferPace::StopWaiting(std::chrono::milliseconds now) {
    mWaitedBefore = Waited(now);
    mWaitingSince.reset();
}

void TransferPace::Count(std::uint64_t bytes, std::chrono::milliseconds now) {
    mMoved += bytes;
    Note(Waited(now));
}

bool TransferPace::TooSlow(std::chrono::milliseconds now) {
    if (!Checks()) return false;
    const std::chrono::milliseconds waited = Waited(now);
    Note(waited);
    if (waited < mWindow) return false;
    // Note left the latest mark at or before the start of the window first: bytes counted from
    // there on include every byte of the window.
    const Mark& from = mMarks.front();
    const long double moved = static_cast<long double>(mMoved - from.moved);
    const long double span = static_cast<long double>((waited - from.waited).count());
    return moved * 1000.0L < static_cast<long double>(mRate) * span;
}

std::string TransferPace::Describe() const {
    return "fewer than " + std::to_string(mRate) + " bytes a second over " +
           std::to_string(mWindow.count()) + " ms";
}

std::chrono::milliseconds TransferPace::SteadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::milliseconds TransferPace::Waited(std::chrono::milliseconds now) const {
    if (!mWaitingSince) return mWaitedBefore;
    return mWaitedBefore + std::max(std::chrono::milliseconds(0), now - *mWaitingSince);
}

bool TransferPace::Checks() const {
    return mRate > 0 && mWindow.count() > 0;
}

void TransferPace::Note(std::chrono::milliseconds waited) {
    if (!Checks()) return;
    // Marks record exact counts at their time; between two of them the count only grows. Marks
    // before the latest one at or before the window's start are no longer needed.
    if (waited - mMarks.back().waited >= mStep) mMarks.push_back(Mark{waited, mMoved});
    const std::chrono::milliseconds start = waited - mWindow;
    while (mMarks.size() >= 2 && mMarks[1].waited <= start) mMarks.pop_front();
}
