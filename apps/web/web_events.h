// Fan-out of the workstation's event lines to the browsers and scripts that follow
// the event stream. Each follower has a bounded queue of its own: the control's
// thread only appends (never waits for a reader), and a follower that falls too far
// behind is dropped, its queue replaced by one notice that says so.
// Any thread: Publish and Add from the control's thread, Next from the follower's
// HTTP thread, Close from whoever stops the server. Followers are shared between the
// hub and their HTTP thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One frame of a server-sent event stream, ready to write: "data: LINE\n\n", or with
// an event name first ("event: snapshot\n...").
std::string SseFrame(const std::string& data, const std::string& eventName = "");

class CEventFollower {
public:
    explicit CEventFollower(std::size_t maxQueued) : m_maxQueued(maxQueued) {}

    // Queues a frame. A follower whose queue is full is dropped: what it had queued
    // is discarded and the dropped notice is its last frame.
    void Push(std::string frame);
    // The next frame, waiting up to timeout for one; "" when the time passed without
    // one (time for a keep-alive comment); nullopt when the stream is over (closed, or
    // the dropped notice has been taken).
    std::optional<std::string> Next(std::chrono::milliseconds timeout);
    // Ends the stream; a waiting Next returns nullopt at once.
    void Close();

    bool Dropped() const;
    bool Finished() const;  // dropped or closed

private:
    const std::size_t m_maxQueued;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_queue;
    bool m_dropped = false;
    bool m_closed = false;
};

class CEventHub {
public:
    // maxFollowers: more are refused; maxQueued: frames one follower may lag behind.
    CEventHub(std::size_t maxFollowers, std::size_t maxQueued)
        : m_maxFollowers(maxFollowers), m_maxQueued(maxQueued)
    {
    }

    // A new follower, not yet receiving; null when there are too many or the hub is
    // closed.
    std::shared_ptr<CEventFollower> NewFollower();
    // Starts delivering published frames to the follower.
    void Add(const std::shared_ptr<CEventFollower>& follower);
    void Remove(const std::shared_ptr<CEventFollower>& follower);
    // To every follower; followers that are finished are let go.
    void Publish(const std::string& frame);
    // Ends every stream; new followers are refused from now on.
    void Close();

    std::size_t FollowerCount() const;

private:
    const std::size_t m_maxFollowers;
    const std::size_t m_maxQueued;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<CEventFollower>> m_followers;  // receiving
    std::vector<std::shared_ptr<CEventFollower>> m_waiting;    // made, not yet added
    bool m_closed = false;
};
