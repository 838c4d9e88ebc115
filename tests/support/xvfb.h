// An Xvfb server of the test's own: started on a free display number (Xvfb picks it
// and reports it through -displayfd), stopped and reaped when the object goes. One
// thread, the test's.
#pragma once

#include <string>
#include <sys/types.h>

class XvfbServer {
public:
    // Waits up to 30 s for the server to be ready.
    explicit XvfbServer(const std::string& screen = "1280x1024x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool Running() const { return !m_display.empty(); }
    // ":N", empty when the server did not come up.
    const std::string& Display() const { return m_display; }
    // Ends the server now (as a display that goes away); idempotent.
    void Stop();

private:
    pid_t m_pid = -1;
    std::string m_display;
};
