// A connection to the web workstation through a plain socket, so the test decides what
// it sends, when (and whether) it reads, and from which loopback address. One thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vexlo_test {

class RawStream {
public:
    // Connects to 127.0.0.1:port (from source, a loopback address, when given) and
    // sends request.
    RawStream(uint16_t port, const std::string& request, int receiveBuffer = 0, const char* source = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~RawStream() { Close(); }

    bool Connected() const { return m_fd >= 0; }
    // More of the request; false when the server no longer takes it.
    bool Send(const std::string& text)
    {
        return m_fd >= 0 && ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Reads until what has come contains text, the stream ends, or the deadline.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_data.find(text) == std::string::npos) {
            if (!ReadSome(deadline))
                return m_data.find(text) != std::string::npos;
        }
        return true;
    }
    // Reads until the server ends the stream; false at the deadline.
    bool ReadToEnd(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_ended) {
            if (!ReadSome(deadline))
                return m_ended;
        }
        return true;
    }
    // Goes away at once, unread data and all (a reset, as a crashed client would).
    void Abort()
    {
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    const std::string& Data() const { return m_data; }
    bool Ended() const { return m_ended; }

private:
    bool ReadSome(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || m_fd < 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_ended = true;
            return false;
        }
        m_data.append(buf, static_cast<std::size_t>(n));
        // The end of a chunked response: the last chunk of size zero.
        if (m_data.ends_with("\r\n0\r\n\r\n"))
            m_ended = true;
        return true;
    }

    int m_fd = -1;
    std::string m_data;
    bool m_ended = false;
};

}  // namespace vexlo_test
