/*
 * Turns scenario text into steps in time order, and a single step back into text. ParseScenario
 * splits the stream into lines, ParseStep reads the time and the keyword, and ParseLineOptions
 * reads the line number with the options that keyword permits. The first error ends the parse: its
 * text travels up and gets the line number in front. DescribeStep writes the same grammar the
 * parser reads. Nothing is kept between calls.
 */
#include "apps/sim/sim_scenario.h"

#include "control/state.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

std::string Lower(std::string s)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes of UTF-8 text can be as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The whole token must be a decimal number in range: "12x", "+5" and an overflowing number all
// give false.
bool ParseLong(const std::string& token, long long& value)
{
    const char* end = token.data() + token.size();
    auto [p, ec] = std::from_chars(token.data(), end, value);
    return ec == std::errc() && p == end;
}

// "1.5s", "1500ms", "1.5": a time of at most a day.
bool ParseTime(std::string token, std::chrono::milliseconds& at)
{
    token = Lower(token);
    double scale = 1000.0;
    // "ms" is tested before "s", since "1500ms" ends in both; the other order would leave "1500m",
    // which is refused below.
    if (token.size() > 2 && token.ends_with("ms")) {
        scale = 1.0;
        token.resize(token.size() - 2);
    } else if (token.size() > 1 && token.ends_with("s")) {
        token.resize(token.size() - 1);
    }
    // Only digits and one point may remain, which shuts out signs, exponents and words such as
    // "inf".
    if (token.empty() || token.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(token.begin(), token.end(), '.') > 1)
        return false;
    double value = 0;
    std::istringstream(token) >> value;
    // "1.5s" becomes 1.5 * 1000 = 1500 and "1500ms" becomes 1500 * 1. Exactly one day, 86400000,
    // is still accepted.
    const double ms = value * scale;
    if (!std::isfinite(ms) || ms < 0 || ms > 86400000.0)
        return false;
    // Rounds to the nearest millisecond: 0.0016 s is 1.6 ms and is stored as 2.
    at = std::chrono::milliseconds(static_cast<long long>(std::llround(ms)));
    return true;
}

class LineParser {
public:
    explicit LineParser(const std::string& line) : m_in(line) {}

    bool Next(std::string& token) { return static_cast<bool>(m_in >> token); }
    // Everything after the tokens read so far, without the blank in front.
    std::string Rest()
    {
        std::string rest;
        std::getline(m_in, rest);
        const auto start = rest.find_first_not_of(" \t");
        return start == std::string::npos ? std::string() : rest.substr(start);
    }

private:
    std::istringstream m_in;
};

// Reads "line N" and the optional "from X", "callerid N", "place P" that follow.
bool ParseLineOptions(LineParser& p, SimStep& step, bool allowCall, bool allowPlace, std::string& error)
{
    std::string word;
    if (!p.Next(word) || Lower(word) != "line") {
        error = "expected \"line N\"";
        return false;
    }
    long long n = 0;
    if (!p.Next(word) || !ParseLong(word, n) || n < 1 || n > kLineCount) {
        error = "line must be 1 to 16";
        return false;
    }
    step.line = static_cast<int>(n);
    // The options may come in any order, and a repeated one overwrites the earlier value.
    while (p.Next(word)) {
        const std::string key = Lower(word);
        std::string value;
        if ((key == "from" && allowCall) || (key == "callerid" && allowCall) || (key == "place" && allowPlace)) {
            if (!p.Next(value)) {
                error = "\"" + key + "\" needs a value";
                return false;
            }
        } else {
            error = "unexpected \"" + word + "\"";
            return false;
        }
        if (key == "from") {
            // The value is a single token, so a number written with blanks would have its second
            // part read as the next option.
            step.number = value;
        } else if (key == "callerid") {
            // n is reused here, which is possible because the line number is already stored. A
            // caller id of 0 counts as given, unlike an absent one.
            if (!ParseLong(value, n) || n < INT32_MIN || n > INT32_MAX) {
                error = "callerid must be a 32-bit number";
                return false;
            }
            step.callerId = static_cast<LONG>(n);
        } else {
            if (!ParseLong(value, n) || n < 1 || n > kPlaceCount) {
                error = "place must be 1 to 10";
                return false;
            }
            step.place = static_cast<int>(n);
        }
    }
    return true;
}

bool ParseStep(const std::string& line, SimStep& step, std::string& error)
{
    LineParser p(line);
    std::string word;
    // The result needs no check: without a token word stays empty and fails the comparison.
    p.Next(word);
    if (Lower(word) != "at") {
        error = "a step starts with \"at TIME\"";
        return false;
    }
    if (!p.Next(word) || !ParseTime(word, step.at)) {
        error = "bad time \"" + word + "\" (write 1.5s, 1500ms or 1.5)";
        return false;
    }
    if (!p.Next(word)) {
        error = "missing step after the time";
        return false;
    }
    const std::string kind = Lower(word);
    if (kind == "call") {
        step.kind = SimStep::Kind::Call;
        // The two flags say whether "from" and "callerid", and whether "place", may follow: a call
        // takes all three, screen only the place, the remaining line steps none.
        return ParseLineOptions(p, step, true, true, error);
    }
    if (kind == "screen") {
        step.kind = SimStep::Kind::Screen;
        return ParseLineOptions(p, step, false, true, error);
    }
    if (kind == "hold" || kind == "onair" || kind == "hangup") {
        step.kind = kind == "hold" ? SimStep::Kind::Hold
                    : kind == "onair" ? SimStep::Kind::OnAir
                                      : SimStep::Kind::HangUp;
        return ParseLineOptions(p, step, false, false, error);
    }
    if (kind == "time") {
        step.kind = SimStep::Kind::Time;
        if (p.Next(word)) {
            error = "unexpected \"" + word + "\"";
            return false;
        }
        return true;
    }
    if (kind == "command") {
        step.kind = SimStep::Kind::Command;
        std::string screener, command, parameter;
        long long c = 0, param = 0;
        if (!p.Next(screener) || !p.Next(command) || !p.Next(parameter)) {
            error = "command needs SCREENER COMMAND PARAMETER [TEXT]";
            return false;
        }
        if (!ParseLong(command, c) || c < 0 || c > 255) {
            error = "command must be 0 to 255";
            return false;
        }
        if (!ParseLong(parameter, param) || param < INT32_MIN || param > INT32_MAX) {
            error = "parameter must be a 32-bit number";
            return false;
        }
        // "*" is stored as the empty string, which stands for every workstation; DescribeStep
        // turns it back into "*".
        step.screener = screener == "*" ? "" : screener;
        step.command = static_cast<BYTE>(c);
        step.parameter = static_cast<LONG>(param);
        // The text is the rest of the line, so blanks inside it survive and a # in it does not
        // start a comment. It may be empty.
        step.text = p.Rest();
        return true;
    }
    error = "unknown step \"" + word + "\"";
    return false;
}

}  // namespace

std::optional<std::vector<SimStep>> ParseScenario(std::istream& in, std::string& error)
{
    std::vector<SimStep> steps;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // getline leaves the carriage return of a CRLF line, which would otherwise end up in a
        // command's text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Skipped lines still count in number, so an error names the line as an editor shows it.
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        SimStep step;
        std::string what;
        if (!ParseStep(line, step, what)) {
            error = "line " + std::to_string(number) + ": " + what;
            return std::nullopt;
        }
        steps.push_back(std::move(step));
    }
    // The simulator runs steps from the front until one is not yet due, so they must be in time
    // order. Being stable, the sort keeps two steps at 3s in the order they were written.
    std::stable_sort(steps.begin(), steps.end(), [](const SimStep& a, const SimStep& b) { return a.at < b.at; });
    return steps;
}

std::string DescribeStep(const SimStep& step)
{
    char at[32];
    // 1500 ms gives "at 1.500s ". Untimed in simulator.cpp cuts this prefix off again by searching
    // for the blank behind the time, so both must change together.
    std::snprintf(at, sizeof at, "at %.3fs ", static_cast<double>(step.at.count()) / 1000.0);
    std::string s = at;
    const std::string line = "line " + std::to_string(step.line);
    const std::string place = step.place ? " place " + std::to_string(step.place) : "";
    switch (step.kind) {
    case SimStep::Kind::Call:
        // The caller id is written whenever it is present, 0 included, while a place of 0 means
        // none and is left out.
        s += "call " + line + (step.number.empty() ? "" : " from " + step.number) +
             (step.callerId ? " callerid " + std::to_string(*step.callerId) : "") + place;
        break;
    case SimStep::Kind::Screen: s += "screen " + line + place; break;
    case SimStep::Kind::Hold: s += "hold " + line; break;
    case SimStep::Kind::OnAir: s += "onair " + line; break;
    case SimStep::Kind::HangUp: s += "hangup " + line; break;
    case SimStep::Kind::Time: s += "time"; break;
    case SimStep::Kind::Command:
        s += "command " + (step.screener.empty() ? std::string("*") : step.screener) + " " +
             std::to_string(step.command) + " " + std::to_string(step.parameter) +
             (step.text.empty() ? "" : " " + step.text);
        break;
    }
    return s;
}
