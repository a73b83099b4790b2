#include "core/answering_thread.h"

#include <utility>

#include "core/message_pump.h"

namespace {
// Messages pumped per round, and how long a round waits for the work.
constexpr std::uint32_t kPumpBudget = 5;
constexpr std::chrono::milliseconds kRound(50);
// How often WaitUntil asks whether what it waits for is ready.
constexpr std::chrono::milliseconds kReadyRound(2);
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
    if (!mDone.valid()) {
        return;  // waited for already
    }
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

void AnsweringThread::WaitUntil(const std::function<bool()>& ready) {
    if (!mDone.valid()) {
        return;
    }
    try {
        while (!ready() && mDone.wait_for(kReadyRound) != std::future_status::ready) {
            PumpMessages(kPumpBudget);
        }
    } catch (...) {
        mCancel = true;
        mDone.wait();
        throw;
    }
}

void RunWhileAnswering(const AnsweringThread::Work& work) {
    AnsweringThread thread(work);
    thread.Wait();
}
