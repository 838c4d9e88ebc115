// `vexlo sim`: the server simulator as a command. Turns the command line's options into
// a SimConfig, runs a SimServer until SIGINT/SIGTERM or the given duration, and writes
// its log to standard output. Runs in the calling (main) thread.
#pragma once

#include "apps/sim/simulator.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// "ADDR:PORT" (ADDR a dotted IPv4 address or localhost, PORT 0..65535).
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port, std::string& error);

// Starts the simulator and prints "vexlo sim listening on ADDR:PORT" (always, also when
// quiet: scripts read the port from it), then the log unless quiet. Returns when a
// SIGINT or SIGTERM arrives or after duration seconds: 0, or 1 when it cannot start.
// stepsFd, when not -1: steps read from it (one a line, scenario format) run as they come.
int RunSim(SimConfig config, std::optional<double> duration, bool quiet, std::ostream& out, std::ostream& err,
           int stepsFd = -1);

// What the command line of `vexlo sim` gives, as its options have it.
struct SimCommandOptions {
    std::string listen = "127.0.0.1:7000";
    bool rejectVersion = false;
    bool admin = false;
    std::vector<int> studios;
    std::optional<int> studioMarker;
    std::vector<int> firstKind, secondKind;
    int bChannels = 30, forwardingLines = 2, vipLines = 4;
    std::string scenario;
    bool scenarioFromStart = false;
    std::optional<double> duration;
    bool quiet = false;
    bool logLevels = false;
    bool stepsFromStdin = false;
    std::size_t maxWorkstations = 1024;
    std::string capture;
};

// `vexlo sim` with standard input, output and error: RunSim on the options' SimConfig.
// A value that cannot be used (the address, a list out of range, a scenario or capture
// file) sets usageError to "--option: why" and returns 2 without starting.
int RunSimCommand(const SimCommandOptions& options, std::string& usageError);

// The text below the options in `vexlo sim --help` (the scenario format follows it).
extern const char* const kSimCommandHelp;
