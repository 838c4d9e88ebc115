#include "child_process.h"

#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return;
    // The input is written before the child runs: keep it within the pipe's buffer.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return;
    ::close(in[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_outFd = out[0];
    m_errFd = err[0];
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_exit) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_outFd >= 0)
        ::close(m_outFd);
    if (m_errFd >= 0)
        ::close(m_errFd);
}

bool ChildProcess::Pump(std::chrono::steady_clock::time_point deadline)
{
    pollfd fds[2];
    int n = 0;
    if (m_outFd >= 0)
        fds[n++] = {m_outFd, POLLIN, 0};
    if (m_errFd >= 0)
        fds[n++] = {m_errFd, POLLIN, 0};
    if (n == 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(fds, n, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
        return true;  // nothing yet
    for (int i = 0; i < n; ++i) {
        if (!fds[i].revents)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        const bool isOut = fds[i].fd == m_outFd;
        if (got > 0) {
            (isOut ? m_out : m_err).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (isOut ? m_outFd : m_errFd) = -1;
        }
    }
    return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto end = m_out.find('\n', m_lineStart);
        if (end != std::string::npos) {
            std::string line = m_out.substr(m_lineStart, end - m_lineStart);
            m_lineStart = end + 1;
            return line;
        }
        if (std::chrono::steady_clock::now() >= deadline || m_outFd < 0)
            return std::nullopt;
        Pump(deadline);
    }
}

void ChildProcess::CloseOutput()
{
    if (m_outFd >= 0)
        ::close(std::exchange(m_outFd, -1));
}

void ChildProcess::Signal(int sig)
{
    if (m_pid > 0 && !m_exit)
        ::kill(m_pid, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    if (m_exit)
        return m_exit;
    if (m_pid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both outputs end when the child exits (nothing else holds their write ends).
    while ((m_outFd >= 0 || m_errFd >= 0) && std::chrono::steady_clock::now() < deadline)
        Pump(deadline);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_exit = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
            if (WIFSIGNALED(status))
                m_signal = WTERMSIG(status);
            return WIFEXITED(status) ? m_exit : std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // The outputs are closed but the child has not been reaped yet: wait briefly for it.
        pollfd none{};
        ::poll(&none, 0, 5);
    }
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         std::chrono::milliseconds timeout)
{
    ChildProcess child(program, args, input);
    ProgramResult result;
    result.exitCode = child.Wait(timeout);
    result.out = child.Out();
    result.err = child.Err();
    return result;
}
