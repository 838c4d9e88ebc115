// Runs the vexlo program as a child process for end-to-end tests: arguments, standard
// input given at the start or written as the child runs, output read line by line or
// to the end, all with deadlines; the child is killed if it outlives its object. One
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

class ChildProcess {
public:
    // Starts program with args (argv[0] is program); stdin gets input and is closed.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input = "");
    // Starts program with args; its standard input stays open for Write until
    // CloseInput (or the object goes).
    struct KeepInput {};
    ChildProcess(const std::string& program, const std::vector<std::string>& args, KeepInput);
    ~ChildProcess();  // SIGKILL and reap when still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    // The next line of standard output (without the newline); nullopt at the deadline
    // or at the end of the output.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s);
    void Signal(int sig);
    // Writes all of text to the child's standard input, reading its outputs meanwhile
    // (a child that writes as it reads never blocks on a full pipe); false when the
    // input is closed, the child stopped reading or the deadline passed.
    bool Write(const std::string& text, std::chrono::milliseconds timeout = 10s);
    void CloseInput();
    // Waits for the exit, reading the rest of both outputs; the exit code, or nullopt
    // when the child still runs at the deadline (or died of a signal).
    std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);

    // Closes this end of the child's standard output, as a reader that goes away does.
    void CloseOutput();
    // The signal that ended the child, once Wait saw it end by one.
    std::optional<int> TermSignal() const { return m_signal; }

    const std::string& Out() const { return m_out; }  // all of standard output read so far
    const std::string& Err() const { return m_err; }

private:
    // Reads what is there, waiting until the deadline for something; false when nothing more can come.
    bool Pump(std::chrono::steady_clock::time_point deadline);
    void Spawn(const std::string& program, const std::vector<std::string>& args, int in[2], int out[2], int err[2]);
    // Takes what one ready output descriptor holds (fds[i] after a poll).
    void ReadReady(int fd);

    int m_pid = -1;
    int m_inFd = -1;  // write end of the child's standard input, while kept open
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out, m_err;
    std::size_t m_lineStart = 0;
    std::optional<int> m_exit;
    std::optional<int> m_signal;
};

// Runs the program to its end (killed after the timeout) and gives exit code and outputs.
struct ProgramResult {
    std::optional<int> exitCode;
    std::string out, err;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "", std::chrono::milliseconds timeout = 20s);
