#pragma once
// The launch's message queue while the server holds an answer back: a message waits only while
// an answer is held, and the answer goes once the launch pumped it, so a test sees whether the
// windows answered while a request was on its way. With cancel, the pumped message is the user's
// cancel.
#include <atomic>

#include "core/message_pump.h"

class HeldAnswerQueue : public MessageQueue {
  public:
    bool cancel = false;
    std::atomic<bool> asked{false};
    std::atomic<bool> pumped{false};
    std::atomic<bool> pumpedWhileHeld{false};  // the answer was held until a pump

    bool Peek() override { return asked && !pumped; }
    bool PumpOne() override;
    void PostQuit() override {}
    bool OnIdle(long) override { return false; }

    // The server's side: the answer waits (bounded) until the launch pumped its messages.
    void Hold();
};
