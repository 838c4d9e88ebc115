/*
 * Runs an Xvfb child process for a test, learns its display number through a pipe and ends the
 * process again. The constructor forks, execs the server and then waits on the pipe's read end
 * until a full line has arrived; m_display is set from that line and stays empty when any step
 * before it fails. Stop is shared by a failed start, the destructor and callers, and resetting
 * m_pid there makes a repeated call return early.
 */
#include "support/xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

XvfbServer::XvfbServer(const std::string& screen)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    // The child gets the write end under a number it keeps across exec.
    const std::string childFd = "3";
    const char* argv[] = {"Xvfb", "-displayfd", childFd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                          nullptr};
    m_pid = fork();
    if (m_pid == 0) {
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        // dup2(3, 3) would do nothing and leave close-on-exec set, so when the pipe already got
        // number 3 the flag is cleared directly instead.
        if (fds[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(fds[1], 3);  // dup2 leaves close-on-exec off
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    // The parent's copy has to go, or read would not see end of file when the child dies early,
    // and the wait would run to its deadline.
    close(fds[1]);
    if (m_pid < 0) {
        close(fds[0]);
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        // A signal only interrupts the wait; the next turn computes the time left anew, so the 30
        // s hold overall.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;  // the server ended before it was ready
        number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // Not ":" + number.substr(...): GCC 12 takes that, optimised, for an overlapping copy (-Wrestrict).
    if (const std::size_t end = number.find('\n'); end != std::string::npos)
        m_display = std::string(1, ':').append(number, 0, end);
    else
        Stop();
}

XvfbServer::~XvfbServer() { Stop(); }

void XvfbServer::Stop()
{
    m_display.clear();
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            // SIGKILL cannot be ignored, so this wait may block; it collects the child so that no
            // zombie stays.
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}
