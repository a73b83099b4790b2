#include "usage/usage_reporter.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "core/message_pump.h"
#include "core/setup_log.h"

namespace {

constexpr std::uint32_t kPumpBudget = 5;
constexpr std::chrono::milliseconds kPumpInterval{50};

}  // namespace

UsageReporter::~UsageReporter() {
    if (!mSender) {
        return;
    }
    try {
        Wait();
    } catch (...) {
        // Pumping failed (the launch is ending anyway): the events still go out, only the windows
        // no longer answer meanwhile.
        mSender->Drain();
    }
    // Nothing is left to drop: the hand-off joins its idle thread.
    mSender.reset();
}

void UsageReporter::Queue(UsageEvent event, TableCredentials credentials, Endpoint table) {
    if (!mSender) {
        mSender = std::make_unique<OrderedHandOff<Job>>(kQueueLimit, [](Job& job) {
            try {
                SendUsageEvent(job.event, job.credentials, job.table);
            } catch (const std::exception& e) {
                // Sending never fails for the network; only running out of memory gets here. The
                // events after this one are dropped: a "success" never goes out without its
                // "begin".
                LOG_RECORD("usage event \"" + job.event.action + "\" not sent: " + e.what());
                throw;
            }
        });
    }
    mSender->Push(Job{std::move(event), std::move(credentials), std::move(table)});
}

void UsageReporter::Wait() {
    if (!mSender) {
        return;
    }
    while (!mSender->DrainFor(kPumpInterval)) {
        PumpMessages(kPumpBudget);
    }
}
