// Blocking and awaiting the stop signals.
#include "apps/sim/stop_signals.h"

#include <pthread.h>

#include <chrono>
#include <ctime>

// Keeps SIGINT and SIGTERM pending from construction on, so that Wait can take them with
// sigtimedwait in slices of at most a second, until the destructor restores the saved mask.
BlockedStopSignals::BlockedStopSignals()
{
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
}

BlockedStopSignals::~BlockedStopSignals()
{
    // SIG_SETMASK, not SIG_UNBLOCK: a signal that was already blocked before stays blocked.
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

bool BlockedStopSignals::Wait(std::optional<double> seconds) const
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = seconds ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(*seconds))
                                  : Clock::time_point::max();
    for (;;) {
        timespec slice{1, 0};
        if (seconds) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // The last slice is shortened to end at the deadline: 2.5 s gives 1 s, 1 s and about
            // 0.5 s.
            if (ns < 1000000000LL)
                slice = {0, static_cast<long>(ns)};
        }
        // A timeout or an interrupting handler gives -1, which only starts the next round.
        if (sigtimedwait(&m_set, nullptr, &slice) > 0)
            return true;
    }
}
