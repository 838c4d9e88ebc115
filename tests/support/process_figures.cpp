#include "support/process_figures.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <unistd.h>

namespace vexlo_test {

namespace {

// Entries of a /proc folder other than "." and ".."; the descriptor of the folder
// itself is left out of /proc/self/fd by the caller.
std::size_t CountEntries(const char* path)
{
    DIR* dir = opendir(path);
    if (!dir)
        return 0;
    std::size_t n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

std::uint64_t ResidentBytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

std::string ProcessFigures::ToString() const
{
    char text[96];
    std::snprintf(text, sizeof text, "descriptors %zu, threads %zu, RSS %.1f MiB", descriptors, threads,
                  static_cast<double>(rssBytes) / (1024.0 * 1024.0));
    return text;
}

ProcessFigures ReadProcessFigures()
{
    ProcessFigures f;
    const std::size_t fds = CountEntries("/proc/self/fd");
    f.descriptors = fds > 0 ? fds - 1 : 0;  // the one opendir holds while counting
    f.threads = CountEntries("/proc/self/task");
    f.rssBytes = ResidentBytes();
    return f;
}

ProcessFigures WaitForProcessFigures(const std::function<bool(const ProcessFigures&)>& done, unsigned timeoutMs)
{
    // The threads and descriptors being waited for go away without telling anyone
    // in this process, so this polls, with short pauses, up to the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ProcessFigures f = ReadProcessFigures();
    while (!done(f) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        f = ReadProcessFigures();
    }
    return f;
}

}  // namespace vexlo_test
