#pragma once
// "A thread while the windows answer": work that would block the launch's thread (a request, a
// search through files) runs on a thread of its own while the launch's thread keeps pumping its
// messages, so the progress window repaints and the user's cancel is seen.
//
// - Cancel: the work receives a flag that is set when the launch's thread leaves by an exception
//   from its pumped messages (the user's cancel) or the object goes; it stops at its next step.
// - Joined on every path: Wait returns only after the work ended, and so does the destructor.
// - Failures travel back: an exception thrown by the work is thrown again by Wait, on the
//   launch's thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>

class AnsweringThread {
  public:
    using Work = std::function<void(const std::atomic<bool>& cancel)>;

    // Starts the work at once.
    explicit AnsweringThread(Work work);
    // Sets the cancel flag and waits for the work to end.
    ~AnsweringThread();
    AnsweringThread(const AnsweringThread&) = delete;
    AnsweringThread& operator=(const AnsweringThread&) = delete;

    // Whether the work has ended (without waiting).
    [[nodiscard]] bool Ended() const;
    // Pumps messages until the work has ended, calling tick (when given) between rounds; then
    // throws what the work threw (once: a second Wait returns at once). An exception from the
    // pumped messages sets the cancel flag, waits for the work and passes.
    void Wait(const std::function<void()>& tick = {});
    // Pumps messages until ready() holds (it is asked every few milliseconds) or the work has
    // ended; what the work threw is left for Wait.
    void WaitUntil(const std::function<bool()>& ready);

  private:
    std::atomic<bool> mCancel{false};
    std::future<void> mDone;
};

// Runs the work on a thread of its own and waits for it while the windows answer (the two steps
// of AnsweringThread at once).
void RunWhileAnswering(const AnsweringThread::Work& work);
