// `vexlo web`: a screener's workstation in the browser. One control is embedded the
// way `vexlo host` embeds it, by the scripting host itself, so the web contract is the
// JSON host's contract: POST /api/call takes a call object and answers with the reply
// (or error) object the host prints for it; GET /api/events is a server-sent event
// stream of the host's event lines, after a snapshot of the current state. The page
// (apps/web/page/, compiled in) is served at /, the presenter's view at /host.
// The workstation adds its own: it opens the connection again after a loss (when
// WebOptions::reconnect), gives the station profile in the snapshot, and answers two
// calls of its own (ReconnectNow, ResendUnconfirmed) with lines of its own on the
// stream ({"reconnect": ...}, {"unconfirmedCalls": ...}).
//
// Threads: the control lives on a thread of its own with its message loop; the HTTP
// server (web_server.h: one network thread, handlers on workers) never touches it, its
// handlers post each call to that thread's queue and wait for the reply. Event lines are fanned out through bounded per-client queues, so a
// slow client holds up neither the control nor the other clients.
// A CWebWorkstation is started and stopped by one thread; Call may be used from any.
#pragma once

#include "apps/web/web_access.h"
#include "apps/web/web_history.h"
#include "platform/com/com.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct WebOptions {
    std::string address = "127.0.0.1";  // an IP address or "localhost"
    uint16_t port = 0;                  // 0: a free port
    std::string token;                  // empty: a new random one

    std::size_t maxEventClients = 16;     // more event streams are refused (503)
    std::size_t maxQueuedEvents = 4096;   // a client this far behind is dropped
    std::chrono::milliseconds callTimeout{60000};
    std::chrono::milliseconds keepAlive{15000};  // comment on an idle event stream
    std::chrono::seconds writeTimeout{5};  // a client that takes nothing this long is cut off
    int sendBufferBytes = 0;  // SO_SNDBUF of the connections; 0: the system's
    // A request's head (then its body) must be in within this; connections that have
    // not shown the token yet are capped per client address and in all (at a cap the
    // oldest of them is closed).
    std::chrono::milliseconds headTimeout{10000};
    std::size_t maxWaitingPerAddress = 64;
    std::size_t maxWaiting = 512;

    // The control's liveness check (SetLivenessCheck), set once it is embedded and
    // kept for every Open; 0, 0: not set, the control's default (off). `vexlo web`
    // gives 5, 15.
    int livenessQuietSeconds = 0;
    int livenessGiveUpSeconds = 0;

    // The caller history (apps/web/web_history.h); off by default, on in `vexlo web`.
    WebHistoryOptions history;
    // Opens the link again by itself after a connection it did not close ends (see
    // web_reconnect.h); `vexlo web` turns it on unless --no-reconnect.
    bool reconnect = false;
    // The station profile for the page (web_profile.h); null: the defaults.
    nlohmann::ordered_json profile;

    // Makes the control (on the control's thread); the linked-in factory by default.
    std::function<CComPtr<IUnknown>(std::string* error)> makeControl;
};

class CWebWorkstation {
public:
    explicit CWebWorkstation(WebOptions options);
    ~CWebWorkstation();  // Stop()
    CWebWorkstation(const CWebWorkstation&) = delete;
    CWebWorkstation& operator=(const CWebWorkstation&) = delete;

    // Starts the control's thread and embeds the control, binds and starts serving.
    // False with a reason when any of it fails (nothing keeps running then).
    bool Start(std::string* error = nullptr);
    // Ends the event streams, releases the control, stops the server. Idempotent.
    void Stop();

    uint16_t Port() const { return m_port; }
    const std::string& Token() const { return m_options.token; }
    // The address to open: "http://127.0.0.1:PORT/?token=TOKEN".
    std::string Url() const;

    // Hands one call line to the scripting host on the control's thread and gives the
    // reply or error line it printed; nullopt when the control is gone or did not
    // answer within the call timeout.
    std::optional<std::string> Call(const std::string& line);

    // Event streams open now (also those still waiting for their snapshot).
    std::size_t EventClientCount() const;

    struct Impl;

private:
    WebOptions m_options;
    uint16_t m_port = 0;
    std::unique_ptr<Impl> m_impl;
};
