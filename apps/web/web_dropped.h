// The event clients that were dropped (fell too far behind, or took nothing for the
// write time limit), so that each is told why when it comes back: a client names
// itself with "?client=NAME" on the event stream (the page: one name per tab), and its
// next stream starts with an "event: dropped-earlier" frame saying when and why. Only
// the latest drops are kept, one per client. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class CDroppedClients {
public:
    explicit CDroppedClients(std::size_t kept = 64) : m_kept(kept) {}

    // A name a client may give: 1 to 64 letters, digits, "-" and "_"; "" otherwise.
    static std::string UsableName(std::optional<std::string_view> name);

    // client's stream was dropped now; why: "fell more than 200 events behind".
    void Remember(const std::string& client, const std::string& why,
                  std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
    // The frame that tells client about its last drop, once; nullopt when there is none.
    std::optional<std::string> Take(const std::string& client);

private:
    struct Drop {
        std::string client;
        std::string frame;
    };
    const std::size_t m_kept;
    std::mutex m_mutex;
    std::deque<Drop> m_drops;  // oldest first
};
