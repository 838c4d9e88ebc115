// Waiting until threads' message queues have gone quiet, for the tests that then
// count wake-ups over an idle stretch. Any thread.
#pragma once

#include "platform/loop/message_queue.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <vector>

namespace vexlo_test {

// Waits until none of the queues turns for `quiet` (at most `limit`), so the turns
// of work that was still under way are past. Returns the turn counts then.
inline std::vector<std::uint64_t> WaitUntilQuiet(std::initializer_list<const CMessageQueue*> queues,
                                                 std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
                                                 std::chrono::seconds limit = std::chrono::seconds(10))
{
    auto counts = [&] {
        std::vector<std::uint64_t> turns;
        for (const CMessageQueue* q : queues)
            turns.push_back(q->TurnCount());
        return turns;
    };
    std::vector<std::uint64_t> last = counts();
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(quiet);
        std::vector<std::uint64_t> now = counts();
        if (now == last)
            break;
        last = std::move(now);
    }
    return last;
}

}  // namespace vexlo_test
