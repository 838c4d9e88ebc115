// `vexlo sim`: the server simulator as a command. Parses the options into a SimConfig,
// runs a SimServer until SIGINT/SIGTERM or the given duration, and writes its log to
// standard output. Runs in the calling (main) thread.
#pragma once

#include "apps/sim/simulator.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace CLI {
class App;
}

// "ADDR:PORT" (ADDR a dotted IPv4 address or localhost, PORT 0..65535).
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port, std::string& error);

// Starts the simulator and prints "vexlo sim listening on ADDR:PORT" (always, also when
// quiet: scripts read the port from it), then the log unless quiet. Returns when a
// SIGINT or SIGTERM arrives or after duration seconds: 0, or 1 when it cannot start.
// stepsFd, when not -1: steps read from it (one a line, scenario format) run as they come.
int RunSim(SimConfig config, std::optional<double> duration, bool quiet, std::ostream& out, std::ostream& err,
           int stepsFd = -1);

void AddSimCommand(CLI::App& app);
