#include "core/answering_thread.h"

#include <utility>

#include "core/message_pump.h"

namespace {
// Messages pumped per round, and how long a round waits for the work.
constexpr std::uint32_t kPumpBudget = 5;
constexpr std::chrono::milliseconds kRound(50);
}  // namespace

AnsweringThread::AnsweringThread(Work work)
    : mDone(std::async(std::launch::async, [this, work = std::move(work)] { work(mCancel); })) {}

AnsweringThread::~AnsweringThread() {
    mCancel = true;
    if (mDone.valid()) {
        mDone.wait();
    }
}

bool AnsweringThread::Ended() const {
    return !mDone.valid() ||
           mDone.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

void AnsweringThread::Wait(const std::function<void()>& tick) {
    try {
        while (mDone.wait_for(kRound) != std::future_status::ready) {
            if (tick) {
                tick();
            }
            PumpMessages(kPumpBudget);
        }
    } catch (...) {
        // The user's cancel (or any failure) of the launch while it waits: the work ends at its
        // next step, and is waited for before the launch goes on.
        mCancel = true;
        mDone.wait();
        throw;
    }
    mDone.get();
}

void RunWhileAnswering(const AnsweringThread::Work& work) {
    AnsweringThread thread(work);
    thread.Wait();
}
