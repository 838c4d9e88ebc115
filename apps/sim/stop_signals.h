// Waiting for SIGINT or SIGTERM in a command that runs until it is told to stop (the
// simulator, the web workstation). While the object lives, the two signals are
// blocked in the calling thread and in the threads it starts, so that they wait for
// Wait() instead of killing the process, which then stops cleanly.
// WARNING: make it in the main thread before any other thread is started.
#pragma once

#include <signal.h>

#include <optional>

class BlockedStopSignals {
public:
    BlockedStopSignals();
    ~BlockedStopSignals();
    BlockedStopSignals(const BlockedStopSignals&) = delete;
    BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

    // Waits for a stop signal, at most the given seconds (forever without). True when
    // a signal came.
    bool Wait(std::optional<double> seconds) const;

private:
    sigset_t m_set{};
    sigset_t m_old{};
};
