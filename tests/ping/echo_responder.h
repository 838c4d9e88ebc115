// Forges answers to the echo requests seen on the loopback interface of a test's
// own network namespace: replies with a chosen time-to-live, stray replies, error
// reports. Construct it on the namespace thread (its sockets belong to that
// namespace); it answers on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

using Packet = std::vector<std::uint8_t>;

class EchoResponder {
public:
    // Gets each echo request (a whole IP packet) and returns the IP packets to
    // send back, in order.
    using Answer = std::function<std::vector<Packet>(const Packet& request)>;

    explicit EchoResponder(Answer answer);
    ~EchoResponder();
    EchoResponder(const EchoResponder&) = delete;
    EchoResponder& operator=(const EchoResponder&) = delete;

    bool Ok() const { return m_listen >= 0 && m_send >= 0 && m_stop >= 0; }
    int Answered() const { return m_answered.load(); }

private:
    void Run();

    Answer m_answer;
    int m_listen = -1;
    int m_send = -1;
    int m_stop = -1;
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

// The echo reply to request, from its destination, with this time-to-live; the
// identifier and sequence number moved by the deltas, the data replaced if given.
Packet ForgedReply(const Packet& request, std::uint8_t ttl, int idDelta = 0, int seqDelta = 0,
                   const Packet* data = nullptr);

// An ICMP error report about request (type 3 destination unreachable, 11 time
// exceeded, 12 parameter problem), quoting its IP header and first 8 bytes.
Packet ForgedError(const Packet& request, std::uint8_t type, std::uint8_t code);

// The data of an echo request or reply packet (behind IP and ICMP headers).
Packet EchoData(const Packet& packet);
