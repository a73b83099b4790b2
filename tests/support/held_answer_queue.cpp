/*
 * Lets a test hold the server's answer until the launch pumps a message, and records whether that
 * pump came while the answer was held.
 */
#include "support/held_answer_queue.h"

#include <chrono>
#include <thread>

#include "core/setup_log.h"

bool HeldAnswerQueue::PumpOne() {
    pumped = true;
    if (cancel) THROW_ABORT();
    return true;
}

void HeldAnswerQueue::Hold() {
    asked = true;
    // Waits at most 3000 × 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !pumped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pumpedWhileHeld = pumped.load();
}
