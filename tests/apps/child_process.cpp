#include "child_process.h"

#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
    Spawn(program, args, in, out, err);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, KeepInput)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return;
    // Written as the child runs, a piece at a time while its outputs are read.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    m_inFd = in[1];
    Spawn(program, args, in, out, err);
}

void ChildProcess::Spawn(const std::string& program, const std::vector<std::string>& args, int in[2], int out[2],
                         int err[2])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A process group of its own: a child that a test stops (SIGSTOP) must not get the
    // SIGHUP the kernel sends to the stopped members of a group that becomes orphaned
    // (as the test's own group does when the shell that started the run goes first).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0)
        m_pid = pid;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_outFd = out[0];
    m_errFd = err[0];
}

ChildProcess::~ChildProcess()
{
    CloseInput();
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
    for (int i = 0; i < n; ++i)
        if (fds[i].revents)
            ReadReady(fds[i].fd);
    return true;
}

void ChildProcess::ReadReady(int fd)
{
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    const bool isOut = fd == m_outFd;
    if (got > 0) {
        (isOut ? m_out : m_err).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        (isOut ? m_outFd : m_errFd) = -1;
    }
}

bool ChildProcess::Write(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < text.size()) {
        if (m_inFd < 0)
            return false;
        pollfd fds[3] = {{m_inFd, POLLOUT, 0}, {m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // A closed output (-1) is left out of the poll by poll itself.
        if (::poll(fds, 3, static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 1; i < 3; ++i)
            if (fds[i].fd >= 0 && fds[i].revents)
                ReadReady(fds[i].fd);
        if (fds[0].revents & (POLLERR | POLLHUP))
            return false;  // the child closed its input
        if (fds[0].revents & POLLOUT) {
            // A child that has gone raises SIGPIPE here: held back and taken, so that
            // the write just fails (ignoring it would pass SIG_IGN on to later children).
            sigset_t pipeSignal, before;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
            const ssize_t n = ::write(m_inFd, text.data() + done, text.size() - done);
            const int error = errno;
            if (n < 0 && error == EPIPE) {
                const timespec none{};
                sigtimedwait(&pipeSignal, nullptr, &none);
            }
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && error != EAGAIN && error != EINTR)
                return false;
        }
    }
    return true;
}

void ChildProcess::CloseInput()
{
    if (m_inFd >= 0)
        ::close(std::exchange(m_inFd, -1));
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
