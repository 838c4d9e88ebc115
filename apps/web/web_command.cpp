// `vexlo web` as the program runs it: the command line's options, the first line with
// the address, the warning for a non-loopback address, running until SIGINT/SIGTERM.
#include "apps/web/web_command.h"

#include "apps/sim/sim_command.h"
#include "apps/sim/stop_signals.h"
#include "apps/web/web.h"
#include "apps/web/web_access.h"
#include "apps/web/web_addresses.h"
#include "apps/web/web_profile.h"

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

// Turns the parsed options into a WebOptions, starts one CWebWorkstation with it and keeps the
// calling thread waiting until a stop signal. The options are checked before the workstation is
// constructed: a bad --listen, --token-file or --liveness ends with 2, an unusable profile with 1.
// Stop signals are blocked next, then the workstation starts, and only then are its addresses
// known and printed. Addresses go to stdout and complaints to stderr, so a script can read the
// address from the first output line.
extern char** environ;

namespace {

// "QUIET,GIVEUP": two whole numbers of seconds.
bool ParseLiveness(const std::string& text, int& quiet, int& giveUp)
{
    int consumed = 0;
    // %n stores how many characters were read and does not count towards the result, so 2 means
    // both numbers matched. Comparing it with the length refuses trailing text: "5,15" reads 4 of
    // 4 characters, "5,15s" only 4 of 5.
    return std::sscanf(text.c_str(), "%d,%d%n", &quiet, &giveUp, &consumed) == 2 &&
           consumed == static_cast<int>(text.size());
}

// Starts the desktop's browser on the address; no shell is involved.
void OpenBrowser(const std::string& url)
{
    // The address is one argument of its own, so the ? and = in it need no quoting. The null ends
    // the list, as posix_spawnp requires.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of -1. A failure is only reported,
    // since the workstation is already running and its address printed.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        std::cerr << "vexlo web: cannot start xdg-open; open the address yourself\n";
        return;
    }
    // Reaped in the background: xdg-open returns once the browser is asked.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

// The result is the exit code: with 2 the reason is left in usageError and not printed here, with
// 1 it has been written to stderr.
int RunWebCommand(const WebCommandOptions& o, std::string& usageError)
{
    WebOptions options;
    std::string error;
    // Without --listen, address and port keep the defaults of WebOptions.
    if (!o.listen.empty()) {
        std::string text = o.listen;
        // "[::1]:8080": the brackets are the URL's, not the address's.
        std::string address;
        if (!ParseListenAddress(text, address, options.port, error)) {
            usageError = "--listen: " + error;
            return 2;
        }
        // "[::1]" has 5 characters, so substr(1, 3) leaves "::1". The size test keeps a bare "[]"
        // from becoming an empty address.
        if (address.size() > 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        options.address = address;
    }
    if (!o.tokenFile.empty() && !ReadAccessTokenFile(o.tokenFile, options.token, error)) {
        usageError = "--token-file: " + error;
        return 2;
    }
    // --no-liveness skips the parsing too, so a malformed --liveness beside it is no error and
    // both fields keep their defaults.
    if (!o.noLiveness &&
        !ParseLiveness(o.liveness, options.livenessQuietSeconds, options.livenessGiveUpSeconds)) {
        usageError = "--liveness: QUIET,GIVEUP in seconds, for example 5,15; got " + o.liveness;
        return 2;
    }
    options.history.enabled = !o.noHistory;
    options.history.path = o.historyFile;
    options.history.retentionDays = o.historyDays;
    options.reconnect = !o.noReconnect;
    const std::string profilePath = o.profile.empty() ? DefaultProfilePath() : o.profile;
    // The second argument is true only for a path given with --profile, which lets the loader tell
    // a named file from the default one.
    if (!profilePath.empty() && !LoadStationProfile(profilePath, !o.profile.empty(), options.profile, error)) {
        std::cerr << "vexlo web: " << error << "\n";
        return 1;
    }
    // Writing to a connection whose other end has gone would otherwise kill the process; ignored,
    // the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Threads inherit the signal mask of their creator, so one started earlier could take SIGINT
    // by its default action and end the process before Stop runs.
    BlockedStopSignals signals;  // before any thread starts
    CWebWorkstation web(options);
    if (!web.Start(&error)) {
        std::cerr << "vexlo web: " << error << "\n";
        return 1;
    }
    std::cout << web.Url() << "\n";
    // On every address: the machine's own too, to open from another device.
    for (const std::string& url : NetworkPageUrls(MachineAddresses(), options.address, web.Port(), web.Token()))
        std::cout << url << "\n";
    // Output to a pipe is buffered, and the wait below may be long: unflushed, a script would not
    // see the address.
    std::cout << std::flush;
    if (!IsLoopbackHost(options.address))
        std::cerr << "vexlo web: WARNING: listening on " << HostForUrl(options.address) << ":" << web.Port()
                  << ", which is not a loopback address: the page is reachable from the network, and anyone who can "
                     "reach it and has the token controls this workstation (and the traffic, token included, is not "
                     "encrypted)\n";
    if (o.open)
        OpenBrowser(web.Url());
    signals.Wait(std::nullopt);
    web.Stop();
    return 0;
}

// The defaults named in this text (5,15 and 365) repeat those of WebCommandOptions, so change them
// together.
const char* const kWebCommandHelp = R"(
The first line of output is the address to open, with the access token. The page is a
screener's workstation: connection, lines, screening card, commands, level meters, event
log. Every tab sees the same control.

API (every request: "Authorization: Bearer TOKEN"; a browser's page uses the cookie that
the address with ?token= sets; Host and Origin must name this server):
  POST /api/call     body: a call object of `vexlo host` ({"call": ..., "args": [...]});
                     answer: its reply object (200) or error object (400)
  GET  /api/events   server-sent events: first "event: snapshot" with the current state,
                     then one "data:" line per event object of `vexlo host`; a client that
                     falls too far behind gets "event: dropped" and the stream ends;
                     with ?client=NAME its next stream starts with "event: dropped-earlier"
  GET  /api/state    the snapshot alone
  POST /api/call also takes the caller history's calls: HistoryLookup [number],
                     HistorySearch [text], HistoryCaller [number],
                     HistorySetNote [number, note, marked], HistoryStatus []
  GET  /host         the presenter's view (read only); the printed address with #host
                     at its end goes there

The control's liveness check is on (--liveness, default 5,15): when nothing has come
from the server for half of QUIET seconds the control asks it for the time (a
TimeRequest; the answer is a SetTimeInfo event), after QUIET seconds it raises
ServerNotAnswering, after GIVEUP seconds it ends the connection (reason 9 in
GetCloseInfo). --no-liveness leaves it off: then nothing extra goes to the server.
After a connection that the workstation did not close ends, it opens it again by
itself, after 1, 2, 4 ... 30 s (with jitter); the page shows the countdown and a "now"
button. --no-reconnect leaves that to the user.

The station profile (--profile FILE, or $XDG_CONFIG_HOME/vexlo/profile.json when it is
there) gives the station's words for mood, sex, rating, the flag bits and the commands
(with a key each); a profile that cannot be read or used ends the program with what is
wrong (exit code 1).

The caller history (--history-file, default $XDG_DATA_HOME/vexlo/history.db) keeps
every screening sent or received, each line's course and the commands, for
--history-days days (default 365); the page shows what is known of a ringing number.
--no-history keeps nothing. `vexlo history` exports it or forgets a number.
It stops at SIGINT or SIGTERM.)";
