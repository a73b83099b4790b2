#pragma once
// The usage events of one launch, sent beside the launch on a thread of their own: the download
// does not wait for the table store's answer, and the launch waits only at its end.
//
// - Events go out one after the other, in the order they were queued; each is a copy taken when
//   it was queued, with the credentials and table endpoint it is sent with.
// - The thread starts with the first event; a launch that queues none starts none.
// - The destructor waits for the events not yet sent and the one in flight, keeping the calling
//   thread's windows answering (PumpMessages), then joins the thread. The wait is as bounded as
//   the sends themselves: each is one POST with its own attempts and time limits, and nothing
//   here adds a wait of its own.
// - Where the transport keeps a connection per thread, the reporter's thread has its own, closed
//   when the thread ends; the launch's connections are not touched.
#include <cstddef>
#include <memory>

#include "core/endpoints.h"
#include "core/ordered_hand_off.h"
#include "usage/table_credentials.h"
#include "usage/usage_events.h"

class UsageReporter {
  public:
    UsageReporter() = default;
    ~UsageReporter();
    UsageReporter(const UsageReporter&) = delete;
    UsageReporter& operator=(const UsageReporter&) = delete;

    // Hands the event to the reporter's thread and returns at once.
    void Queue(UsageEvent event, TableCredentials credentials, Endpoint table);

  private:
    // Waits, pumping messages, until every queued event has been sent (or given up).
    void Wait();

    struct Job {
        UsageEvent event;
        TableCredentials credentials;
        Endpoint table;
    };
    // Far more than a launch queues, so that queueing never waits for room.
    static constexpr std::size_t kQueueLimit = 16;

    std::unique_ptr<OrderedHandOff<Job>> mSender;
};
