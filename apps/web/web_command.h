// `vexlo web`: the web workstation as a command. Serves the page on the address given
// (a free loopback port by default), prints the address to open, and runs until
// SIGINT/SIGTERM. Runs in the calling (main) thread.
#pragma once

#include <string>

// What the command line of `vexlo web` gives, as its options have it.
struct WebCommandOptions {
    std::string listen;
    bool open = false;
    std::string tokenFile;
    std::string liveness = "5,15";
    bool noLiveness = false;
    std::string historyFile;
    int historyDays = 365;
    bool noHistory = false;
    bool noReconnect = false;
    std::string profile;
};

// Starts the workstation, prints its address (and those of the machine's own
// addresses), warns when it is reachable from the network, opens the browser with
// --open, and stops at SIGINT or SIGTERM: 0, or 1 when it cannot start or the profile
// cannot be used. A --listen, --token-file or --liveness that cannot be used sets
// usageError to "--option: why" and returns 2 without starting.
int RunWebCommand(const WebCommandOptions& options, std::string& usageError);

// The text below the options in `vexlo web --help`.
extern const char* const kWebCommandHelp;
