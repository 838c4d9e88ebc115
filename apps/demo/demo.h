// `vexlo demo`: the whole system in one process, for a person to watch. A simulated
// TALMO Touch server on a free loopback port, two workstations that each embed a
// control as a host does (dispatch calls by name, an event sink, a level meter), and
// a short scenario: connect, calls ringing and going on air, screening information
// from one workstation to the other, commands between them, level meters as bars, a
// clean close. Runs in the calling thread, whose message loop carries both controls.
#pragma once

#include "apps/sim/simulator.h"

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

struct DemoOptions {
    // Pauses between the steps are divided by this (the waits for events are not):
    // 1 takes about 15 seconds, 10 about 2.
    double speed = 1.0;
    // Redraw the meters in place (a terminal) or print compact lines; nullopt: ask
    // whether standard output is a terminal.
    std::optional<bool> terminal;
    // A settings folder made by the caller, who also removes it; empty: RunDemo makes
    // and removes one of its own.
    std::string settingsFolder;
};

// A started simulator on a free loopback port that a control can be pointed at. The
// control takes its port as a short: a port above 32767 must be handed over as the
// negative short that stands for it. So that the port reads as itself in SetConnectData2
// (and in a JSON session), it is drawn from 20000..32767, below the kernel's ephemeral
// ports, until one binds. Null with the last reason when none does. config.address and
// config.port are set here.
std::unique_ptr<SimServer> StartSimulatorForControls(SimConfig config, std::string* error = nullptr);

// Points XDG_CONFIG_HOME at a new temporary folder for the run (the controls write
// their connection settings there, not into the user's own), restores it and removes
// the folder at the end. 0 when every step showed what it should, 1 otherwise.
int RunDemo(const DemoOptions& options, std::ostream& out);

// `vexlo demo` as the program runs it: the temporary settings folder is made here and
// the demo runs in a child process, so the folder goes however the run ends: at its
// end, on SIGINT, SIGTERM or SIGHUP (passed on to the child), or when the reader of
// standard output goes away (the child ends by SIGPIPE). The child's exit code; a
// child ended by a signal ends this process by the same signal once the folder is gone.
// Call it before any thread is started.
int RunDemoProgram(DemoOptions options);

// What is wrong with the text of --speed: "" for a number from 0.1 to 1000, otherwise
// "X is not a number" or "must be from 0.1 to 1000, not X" (a range check alone would
// call a word out of range, and let "nan" through).
std::string DemoSpeedProblem(const std::string& text);
