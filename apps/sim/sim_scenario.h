// Scripted steps for the simulator: what happens on which line, or which command goes
// out, at which time, and the line-based text format they are written in. Plain
// values and a pure parser; any thread.
#pragma once

#include "platform/base/types.h"

#include <chrono>
#include <istream>
#include <optional>
#include <string>
#include <vector>

// The scenario file format (also shown by `vexlo sim --help`). One step per line;
// blank lines and lines starting with # are ignored; keywords are case-insensitive;
// lines are numbered 1 to 16 as the workstations show them; times count from the
// scenario's start and may be written 1.5s, 1500ms or 1.5 (seconds).
inline constexpr const char* kScenarioFormat = R"(Scenario file: one step per line, "at TIME STEP"; # starts a comment; lines 1 to 16.
  at 1.5s call line 2 from 0301-555 callerid 77 place 3
                                    a call arrives and rings; "from", "callerid" and
                                    "place" are optional (place: it rings there)
  at 2s   screen line 2 place 3     a screener takes it ("place" optional)
  at 2.5s hold line 2               screened, waiting to go on air
  at 3s   onair line 2              on air
  at 6s   hangup line 2             the call ends, the line is free again
  at 2s   command S1 5 0 some text  Command to the workstations with screener
                                    number S1 (* = all): command 5, parameter 0
  at 4s   time                      TimeInfo to every workstation
TIME is written 1.5s, 1500ms or 1.5 and counts from the scenario's start; steps run
in time order.)";

struct SimStep {
    enum class Kind { Call, Screen, Hold, OnAir, HangUp, Command, Time };

    std::chrono::milliseconds at{0};
    Kind kind = Kind::Call;
    int line = 0;                // 1..16 (Call, Screen, Hold, OnAir, HangUp)
    std::string number;          // Call: the caller's number (UTF-8)
    std::optional<LONG> callerId;  // Call: absent = the simulator picks one
    int place = 0;               // Call, Screen: 1..10, 0 = none
    std::string screener;        // Command: empty = every workstation
    BYTE command = 0;
    LONG parameter = 0;
    std::string text;            // Command (UTF-8)
};

// Parses a whole scenario. On a bad line returns nullopt and sets error to
// "line N: what is wrong". Steps come back sorted by time (stable).
std::optional<std::vector<SimStep>> ParseScenario(std::istream& in, std::string& error);

// One step as the scenario file would write it ("at 1.500s call line 2 from ...").
std::string DescribeStep(const SimStep& step);
