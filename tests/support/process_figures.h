// What this process holds from the system at one moment: open descriptors, threads
// and resident memory, read from /proc/self. Soak and leak checks compare two
// readings. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vexlo_test {

struct ProcessFigures {
    std::size_t descriptors = 0;  // entries of /proc/self/fd
    std::size_t threads = 0;      // entries of /proc/self/task
    std::uint64_t rssBytes = 0;   // resident pages of /proc/self/statm, in bytes

    // "descriptors 12, threads 3, RSS 10.4 MiB"
    std::string ToString() const;
};

// The figures now. The descriptor that reads /proc/self/fd is not counted.
ProcessFigures ReadProcessFigures();

// Reads the figures until done(figures) holds or timeoutMs has passed, and returns
// the last reading. Threads and descriptors that are being released go a little
// after the call that released them; this waits for that without a fixed sleep.
ProcessFigures WaitForProcessFigures(const std::function<bool(const ProcessFigures&)>& done, unsigned timeoutMs);

}  // namespace vexlo_test
