// The simulator's server thread: one epoll set over the wake-up descriptor, the
// listening socket and every workstation, each entry changed only when what the
// thread waits for changes; non-blocking sockets with bounded buffers on both sides;
// timers for the level meters and the scenario computed into the wait's time-out.
// Nothing here blocks on a peer, and nothing per turn or per record walks every
// workstation: a telegram for many is encoded once, the counters are kept as they
// change, log lines are built only when there is a log.
#include "apps/sim/simulator.h"

#include "apps/sim/sim_describe.h"
#include "apps/sim/sim_records.h"
#include "control/messages.h"
#include "comm/link_telegrams.h"
#include "platform/base/text.h"
#include "telegram/tcpip_telegram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

// epoll keys of the two descriptors that are not workstations (ids count from 1).
constexpr uint64_t kWakeKey = ~uint64_t{0};
// Ids are positive ints widened to 64 bits, so they cannot reach these two values at the top of
// the range.
constexpr uint64_t kListenKey = ~uint64_t{0} - 1;

constexpr BYTE kServerPlace = 0;
constexpr BYTE kAllStudios = 255;  // passes every workstation's studio filter
// Also the size of the buffer ReadOnce keeps on the stack, and so the most one workstation can
// deliver in one receive.
constexpr std::size_t kReadChunk = 16 * 1024;
// What one workstation may have buffered unparsed: one record of the largest size
// and what arrived behind it.
constexpr std::size_t kMaxInputBytes = kMaxRecordBytes + kReadChunk;

// Compares without regard to case, so "s1" matches "S1". The sizes are compared first because
// std::equal would otherwise read past a shorter b. Two empty numbers match, so callers to whom
// empty means something else test for it beforehand.
bool SameNumber(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Writes the place and the studio into the first two header bytes. Callers do this after building
// the telegram and before sending it, because sending encodes it at once and a later stamp would
// not reach the workstation.
void Stamp(CQMXStyleTelegram& tg, BYTE place)
{
    const BYTE header[2] = {place, kAllStudios};
    tg.PutBytes(0, header, 2, false);
}

}  // namespace

std::size_t SimSnapshot::Received(const std::string& name) const
{
    // A name that was not counted yet gives 0 and is not added, since find leaves the map alone.
    const auto it = received.find(name);
    return it == received.end() ? 0 : it->second;
}

std::size_t SimSnapshot::Sent(const std::string& name) const
{
    const auto it = sent.find(name);
    return it == sent.end() ? 0 : it->second;
}

// The pointer leads into this snapshot's own list: it ends with the snapshot and does not follow
// the server's later changes. Null when the id is not connected.
const SimWorkstation* SimSnapshot::Find(int id) const
{
    for (const SimWorkstation& w : workstations)
        if (w.id == id)
            return &w;
    return nullptr;
}

DATE OleDateNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // time_t holds whole seconds, so the milliseconds are taken from the clock separately and
    // added back.
    const double ms = static_cast<double>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    // tm_gmtoff is the local zone's distance from UTC in seconds, so the date carries local
    // wall-clock time. A localSeconds of 43200 gives 25569.5, noon on 1 January 1970.
    const double localSeconds = static_cast<double>(t) + static_cast<double>(local.tm_gmtoff) + ms / 1000.0;
    return 25569.0 + localSeconds / 86400.0;  // 25569: 1 January 1970 as an OLE date
}

// The state behind SimServer, driven by Run on its own thread. Other threads reach the running
// simulator through the task queue, the snapshot and the stopping flag; connections, channels,
// lines and steps have no lock because the server thread alone touches them. New public operations
// should therefore go through Post.
struct SimServer::Impl {
    // One workstation's socket with its buffers. It goes from live, perhaps through dropping, to
    // dead, and stays in the map until Reap erases it at the end of the turn, so references held
    // further up the call stack remain valid.
    struct Connection {
        int id = 0;
        int fd = -1;
        std::string peer;
        // Received bytes that do not form a complete record yet; ParseInput removes what it has
        // parsed.
        std::vector<BYTE> in;
        std::vector<BYTE> out;
        std::size_t outStart = 0;     // first byte of out not yet sent
        std::size_t streamOffset = 0; // bytes of the input stream parsed so far
        // The server thread's working copy. Other threads see a change only once it has been
        // published into the snapshot.
        SimWorkstation info;
        bool dead = false;
        // This side gives the connection up (a failed send, a stuck workstation): nothing
        // more goes out; what the workstation sent is still read before it ends (why).
        bool dropping = false;
        std::string dropReason;
        uint32_t watched = 0;  // the events the epoll set has for fd
        SimStreamEvent stream;  // the connection's ends, for onStream

        std::size_t Pending() const { return out.size() - outStart; }
    };

    // One telephone line, at index line - 1. While active is set, bChannel is a valid index; after
    // a hang-up it keeps pointing to the channel, unless another line's call takes that channel
    // over.
    struct Line {
        bool active = false;  // a call is on it
        int bChannel = -1;
    };

    explicit Impl(SimConfig c) : config(std::move(c)) { ResetBChannels(channels); }

    SimConfig config;
    std::string address;
    uint16_t port = 0;
    int listenFd = -1;
    int wakeFd = -1;
    int epollFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Stays set after Stop, so one object runs at most once.
    bool started = false;
    std::mutex lifecycle;  // Start/Stop

    std::mutex taskMutex;
    std::deque<std::function<void()>> tasks;

    mutable std::mutex statsMutex;
    // Notified after each change of the snapshot; WaitFor sleeps on it. Mutable, like the mutex,
    // because Snapshot and WaitFor are const.
    mutable std::condition_variable statsChanged;
    SimSnapshot snapshot;

    // Server thread only.
    std::map<int, std::unique_ptr<Connection>> connections;
    std::vector<int> drops;        // connections being given up, in order (ids)
    // live and levelListeners save a walk over the connections. End lowers both, so a connection
    // must not be marked dead in another way.
    std::size_t live = 0;          // connections not dead
    std::size_t levelListeners = 0;  // live connections with level meters on
    // Ids only grow and are not reused, which keeps the map and the published list in order of
    // arrival.
    int nextId = 1;
    BChannelTable channels;
    std::array<Line, kLineCount> lines{};
    // Used for calls without a caller id of their own: the first gets 1000, the next 1001.
    LONG nextCallerId = 1000;
    Clock::time_point startTime = Clock::now();
    Clock::time_point nextLevelTick{};
    std::vector<SimStep> steps;
    std::size_t nextStep = 0;
    // Absent until the scenario's clock runs: set at the start, by the first workstation or by
    // PlayScenario, depending on the configuration.
    std::optional<Clock::time_point> scenarioStart;

    // --- Helpers -------------------------------------------------------------------

    void Log(const std::string& text)
    {
        if (!config.log)
            return;
        // Seconds since Run began, padded to eight places: "  12.345 ". The log callback runs on
        // the server thread, so a slow one holds up every workstation.
        const double t = std::chrono::duration<double>(Clock::now() - startTime).count();
        char stamp[24];
        std::snprintf(stamp, sizeof stamp, "%8.3f ", t);
        config.log(stamp + text);
    }
    // For lines that cost something to build: make() runs only when there is a log.
    template <class Make>
    void LogLazy(Make&& make)
    {
        if (config.log)
            Log(make());
    }

    void Stream(Connection& c, SimStreamEvent::Kind kind, std::span<const BYTE> bytes)
    {
        if (!config.onStream)
            return;
        // The event object is reused for all of the connection's events. The bytes are only lent
        // for the duration of the callback and taken away afterwards; a receiver that needs them
        // longer must copy them.
        c.stream.kind = kind;
        c.stream.bytes = bytes;
        config.onStream(c.stream);
        c.stream.bytes = {};
    }

    static std::string Who(const Connection& c) { return "#" + std::to_string(c.id) + " " + c.peer; }

    template <class F>
    void UpdateStats(F&& change)
    {
        {
            // change runs with the mutex held: it must be short and must not update or read the
            // statistics through another locking call, which would deadlock. The waiters are
            // notified after the lock is released, so they do not wake only to block on it.
            std::lock_guard lock(statsMutex);
            change(snapshot);
        }
        statsChanged.notify_all();
    }

    void PublishWorkstations()
    {
        // Rebuilds the whole list, which is why it is used only when workstations come or go. The
        // copying happens before the lock is taken; under the lock the finished list is just moved
        // in.
        std::vector<SimWorkstation> list;
        list.reserve(live);
        for (const auto& [id, c] : connections)
            if (!c->dead)
                list.push_back(c->info);
        UpdateStats([&](SimSnapshot& s) { s.workstations = std::move(list); });
    }

    // One workstation's entry after it changed (the list is ordered by id, as the
    // connections are).
    void PublishWorkstation(const Connection& c)
    {
        UpdateStats([&](SimSnapshot& s) {
            // The binary search relies on the list being sorted by id. A workstation that is not
            // in the list is left out rather than inserted.
            auto it = std::lower_bound(s.workstations.begin(), s.workstations.end(), c.info.id,
                                       [](const SimWorkstation& w, int id) { return w.id < id; });
            if (it != s.workstations.end() && it->id == c.info.id)
                *it = c.info;
        });
    }

    // --- The epoll set -------------------------------------------------------------

    // What the thread waits for on a connection: input while its buffer has room,
    // output only while bytes wait (a socket is writable nearly all the time).
    void UpdateInterest(Connection& c)
    {
        if (c.dead)
            return;
        uint32_t events = 0;
        if (c.in.size() < kMaxInputBytes)
            events |= EPOLLIN;
        if (c.Pending() > 0)
            events |= EPOLLOUT;
        // watched mirrors what the kernel has, so an unchanged wish costs no system call. Any
        // other change to the epoll entry would have to update it too.
        if (events == c.watched)
            return;
        epoll_event e{};
        e.events = events;
        e.data.u64 = static_cast<uint64_t>(c.id);
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &e);
        c.watched = events;
    }

    bool Watch(int fd, uint32_t events, uint64_t key)
    {
        // The key comes back with each event and tells Run whose it is. The events are
        // level-triggered, so input left unread in one turn is reported again in the next.
        epoll_event e{};
        e.events = events;
        e.data.u64 = key;
        return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e) == 0;
    }

    void PublishChannels()
    {
        UpdateStats([&](SimSnapshot& s) { s.bChannels = channels; });
    }

    // Hands work to the server thread, which runs it in RunTasks. Callable from any thread; the
    // task must own copies of its data, because the caller does not wait for it.
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard lock(taskMutex);
            tasks.push_back(std::move(task));
        }
        Wake();
    }

    void Wake()
    {
        if (wakeFd < 0)
            return;
        // The eventfd adds up what is written, so several wake-ups before the thread gets round to
        // them are cleared by a single read.
        const uint64_t one = 1;
        // A full counter still wakes the thread; nothing to do on failure.
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }

    // --- Start and stop ------------------------------------------------------------

    bool Open(std::string* error)
    {
        // Only "localhost" is translated; any other host must be a dotted IPv4 address, as
        // inet_pton resolves no names.
        std::string host = config.address;
        if (host == "localhost")
            host = "127.0.0.1";
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(config.port);
        if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
            if (error)
                *error = "not an IPv4 address: " + config.address;
            return false;
        }
        const std::string where = host + ":" + std::to_string(config.port);
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0) {
            if (error)
                *error = "socket: " + ErrnoText(errno);
            return false;
        }
        // Lets a restarted simulator bind the port again while old connections still linger in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd, SOMAXCONN) != 0) {
            if (error)
                *error = "bind " + where + ": " + ErrnoText(errno);
            CloseListener();
            return false;
        }
        // With a configured port of 0 the system picks a free one. Asking the socket gives the
        // real number, which Port then returns.
        socklen_t len = sizeof sa;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        address = host;
        // Non-blocking, so neither Wake nor DrainWake can get stuck on the counter.
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (wakeFd < 0 || epollFd < 0 || !Watch(wakeFd, EPOLLIN, kWakeKey) || !Watch(listenFd, EPOLLIN, kListenKey)) {
            if (error)
                *error = "eventfd/epoll: " + ErrnoText(errno);
            CloseListener();
            return false;
        }
        return true;
    }

    // The listening socket belongs to the server thread once it runs. The wake-up
    // descriptor lives as long as the object: any thread may still post to it while
    // (and after) the server thread stops.
    void CloseListener()
    {
        if (listenFd >= 0)
            ::close(listenFd);
        // The -1 makes a second call harmless: Shutdown closes the listener, and the destructor
        // calls this again.
        listenFd = -1;
    }

    ~Impl()
    {
        CloseListener();
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (epollFd >= 0)
            ::close(epollFd);
    }

    // --- The loop ------------------------------------------------------------------

    void Run()
    {
        // The times in the log and the phase of the simulated levels both count from here.
        startTime = Clock::now();
        steps = config.scenario;
        // Otherwise the clock starts when the first workstation connects, in AcceptAll.
        if (config.scenarioFromStart && !steps.empty())
            scenarioStart = startTime;
        nextLevelTick = startTime + config.levelInterval;

        std::vector<epoll_event> ready(256);
        while (!stopping.load()) {
            const int n = ::epoll_wait(epollFd, ready.data(), static_cast<int>(ready.size()), PollTimeout());
            // An interrupted wait leaves n at -1: the event loop is skipped, but tasks and timers
            // still get their turn.
            if (n < 0 && errno != EINTR) {
                Log("!! epoll_wait failed: " + ErrnoText(errno) + "; the simulator stops");
                break;
            }
            for (int i = 0; i < n; ++i) {
                const uint64_t key = ready[static_cast<std::size_t>(i)].data.u64;
                const uint32_t events = ready[static_cast<std::size_t>(i)].events;
                if (key == kWakeKey) {
                    DrainWake();
                    continue;
                }
                if (key == kListenKey) {
                    AcceptAll();
                    continue;
                }
                // The key is an id, not a descriptor, because the system reuses descriptor
                // numbers. An event for a connection that has already ended can thus not be taken
                // for one of its successors.
                const auto it = connections.find(static_cast<int>(key));
                if (it == connections.end() || it->second->dead)
                    continue;
                Connection& c = *it->second;
                // Waiting output goes first, which makes room in the buffer for the answers that
                // reading may produce.
                if (events & EPOLLOUT)
                    Flush(c);
                // A hang-up or error is handled by reading as well: recv delivers what is still
                // queued and then the end of stream or the error code.
                if (!c.dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                    ReadFrom(c);
                UpdateInterest(c);
            }
            // The order matters: tasks and timers may give connections up, FinishDrops reads and
            // ends those, and Reap comes last because it destroys the objects the earlier steps
            // still refer to.
            RunTasks();
            RunTimers();
            FinishDrops();
            Reap();
            // A full batch suggests that more were ready, so the next wait can report twice as
            // many: 256, then 512.
            if (static_cast<std::size_t>(n) == ready.size())
                ready.resize(ready.size() * 2);
        }
        Shutdown();
    }

    // Milliseconds until the next timed event. The level tick counts only while somebody listens
    // to the meters, so an idle simulator wakes about once a second.
    int PollTimeout() const
    {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        if (levelListeners > 0)
            next = nextLevelTick;
        if (scenarioStart && nextStep < steps.size()) {
            const auto due = *scenarioStart + steps[nextStep].at;
            if (!next || due < *next)
                next = due;
        }
        if (!next)
            return 1000;  // nothing timed; the wake-up descriptor ends the wait early
        // Rounded up: with 0.4 ms left a wait of 0 would return before the event is due, and the
        // loop would spin until it is.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        // Something overdue gives 0. Something further off than a second gives 1000, and the rest
        // is worked out again on the next turn.
        return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
    }

    void DrainWake()
    {
        // Reading resets the counter to 0; without it the descriptor would stay readable and each
        // wait would return at once.
        uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wakeFd, &count, sizeof count);
    }

    void RunTasks()
    {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(taskMutex);
            // The queue is swapped out so the tasks run without the lock. A task may therefore
            // post another, which runs in the next turn, and posting threads do not wait for a
            // long task.
            batch.swap(tasks);
        }
        for (auto& task : batch)
            task();
    }

    void RunTimers()
    {
        const auto now = Clock::now();
        if (now >= nextLevelTick) {
            SendLevels(now);
            // Counting from the planned time keeps the rhythm. With an interval of 50 ms, a tick
            // due at 100 and run at 103 is followed by one at 150; run only at 170, it is followed
            // by one at 220.
            nextLevelTick += config.levelInterval;
            if (nextLevelTick <= now)  // fell behind: no burst to catch up
                nextLevelTick = now + config.levelInterval;
        }
        // Runs all steps due by now, so several with the same time go in one turn. It stops at the
        // first that is not yet due and so depends on the steps being sorted.
        while (scenarioStart && nextStep < steps.size() && now >= *scenarioStart + steps[nextStep].at) {
            const SimStep step = steps[nextStep++];
            Log("** " + DescribeStep(step));
            Apply(step);
        }
    }

    void Reap()
    {
        // The one place where connections leave the map. Erasing during the turn instead would
        // break the loops of SendWhere and the references held while a record is handled.
        bool changed = false;
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->second->dead) {
                ::close(it->second->fd);  // leaves the epoll set with it
                it = connections.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        if (changed)
            PublishWorkstations();
    }

    void Shutdown()
    {
        for (auto& [id, c] : connections) {
            // A connection met here as dropping was given up while an earlier one was read, for
            // example by a failed relay; FinishDrops below ends it.
            if (c->dead || c->dropping)
                continue;
            // What the workstation sent last is handled first; then, best effort,
            // whatever the socket takes now and the close notice.
            ReadWhatArrived(*c);
            // Checked again because the reading may have found a close notice, an end of stream or
            // a failed answer.
            if (c->dead || c->dropping)
                continue;
            const std::vector<BYTE> notice = EncodeCloseNotice(CLOSE_THREAD_ENDED);
            // The notice goes behind the output still waiting, so it cannot land in the middle of
            // a record that was partly sent.
            c->out.insert(c->out.end(), notice.begin(), notice.end());
            Flush(*c);
            Count(*c, false, "close notice", nullptr);
            // A failed Flush has put the connection on the drop list, and it then ends with that
            // reason.
            if (!c->dropping)
                End(*c, "the simulator stops");
        }
        FinishDrops();
        Reap();
        CloseListener();
    }

    // --- Connections ---------------------------------------------------------------

    void AcceptAll()
    {
        // Accepts until the non-blocking socket has no more, so a burst of workstations is taken
        // in one turn.
        for (;;) {
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // These four are no trouble: nobody is waiting, or a caller gave up first.
                // Connections still in the queue are reported again by the next wait.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                    Log("!! accept failed: " + ErrnoText(errno));
                return;
            }
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
            const std::string peer = std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
            // Only live connections count, so one that ended earlier in this turn no longer takes
            // up a place. The surplus one is accepted and closed, because left in the queue it
            // would keep waking the loop.
            if (live >= config.maxConnections) {
                Log("!! " + peer + " refused: already " + std::to_string(live) + " workstations");
                ::close(fd);
                continue;
            }
            // Small telegrams go out at once instead of waiting to be combined with later ones.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto c = std::make_unique<Connection>();
            c->id = nextId++;
            c->fd = fd;
            c->peer = peer;
            c->info.id = c->id;
            c->info.peer = peer;
            c->watched = EPOLLIN;
            if (!Watch(fd, c->watched, static_cast<uint64_t>(c->id))) {
                Log("!! " + peer + " refused: " + ErrnoText(errno));
                ::close(fd);
                continue;
            }
            if (config.onStream) {
                // The listener may be bound to all interfaces, so the address the workstation
                // really reached is known only from the accepted socket. Addresses stay in network
                // order, ports are turned into host order.
                sockaddr_in local{};
                socklen_t localLen = sizeof local;
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
                c->stream.workstation = c->id;
                std::memcpy(c->stream.serverAddress.data(), &local.sin_addr, 4);
                std::memcpy(c->stream.workstationAddress.data(), &sa.sin_addr, 4);
                c->stream.serverPort = ntohs(local.sin_port);
                c->stream.workstationPort = ntohs(sa.sin_port);
                Stream(*c, SimStreamEvent::Kind::Accepted, {});
            }
            Log("++ " + Who(*c) + " connected");
            // The map owns the connection from here on and c is empty, so everything that needs it
            // is done above.
            connections.emplace(c->id, std::move(c));
            ++live;
            UpdateStats([](SimSnapshot& s) { ++s.accepted; });
            PublishWorkstations();
            // The first workstation starts the clock of a waiting scenario; later ones join it
            // where it stands.
            if (!scenarioStart && !steps.empty())
                scenarioStart = Clock::now();
        }
    }

    // Ends the connection at once: shut down both ways (the workstation sees its end
    // of stream now, its own close need not wait), closed when reaped. A connection
    // being given up ends for the reason it was given up for, whatever its reading
    // then met (its end of stream, a reset, its close notice).
    void End(Connection& c, const std::string& why)
    {
        // Callers need not know whether the connection has ended already. The test also keeps the
        // counters below from being lowered twice.
        if (c.dead)
            return;
        c.dead = true;
        --live;
        if (c.info.levelMeters)
            --levelListeners;
        ::shutdown(c.fd, SHUT_RDWR);
        // Reported before the object is destroyed, so the receiver still gets the connection's
        // addresses.
        Stream(c, SimStreamEvent::Kind::Ended, {});
        Log("-- " + Who(c) + " closed (" + (c.dropping ? c.dropReason : why) + ")");
        UpdateStats([](SimSnapshot& s) { ++s.closed; });
    }

    // This side gives the connection up: nothing more is sent to it, and before the
    // turn ends what it sent is read and handled (FinishDrops). A workstation that
    // closes sends its last records just before it goes; a send that fails because it
    // has gone must not lose them.
    void Drop(Connection& c, std::string why)
    {
        // The first reason is kept. Nothing but a mark and a list entry is made here, so this can
        // be called from the middle of a send, a loop over the connections or the handling of the
        // connection's own record.
        if (c.dead || c.dropping)
            return;
        c.dropping = true;
        c.dropReason = std::move(why);
        drops.push_back(c.id);
    }

    void FinishDrops()
    {
        // Handling what a dropped workstation sent may drop others (a relay to them
        // fails): they join the list and are finished in the same way.
        for (std::size_t i = 0; i < drops.size(); ++i) {
            // The list may grow, and move in memory, while this entry is handled; hence the loop
            // by index and the id instead of a reference.
            const auto it = connections.find(drops[i]);
            if (it == connections.end() || it->second->dead)
                continue;
            Connection& c = *it->second;
            ReadWhatArrived(c);
            // Does nothing if the reading has already ended the connection.
            End(c, c.dropReason);
        }
        drops.clear();
    }

    // One receive of at most `limit` bytes, parsed and handled: the bytes received, 0
    // when none were there (or there was no room), -1 when the workstation closed its
    // side or the connection failed (c has been ended then).
    ssize_t ReadOnce(Connection& c, std::size_t limit)
    {
        BYTE buffer[kReadChunk];
        // The inner min keeps the unsigned subtraction from wrapping. ParseInput leaves fewer than
        // 65553 bytes of an unfinished record, so below the limit of 81937 there is still room for
        // a whole chunk of 16384.
        const std::size_t room =
            std::min({kReadChunk, limit, kMaxInputBytes - std::min(kMaxInputBytes, c.in.size())});
        // A recv for zero bytes would return 0 and be mistaken for the end of the stream.
        if (room == 0)
            return 0;
        const ssize_t n = ::recv(c.fd, buffer, room, MSG_DONTWAIT);
        if (n == 0) {
            // Bytes left in the buffer are the front of a record that will not be completed, which
            // the reason then says.
            End(c, c.in.empty() ? "the workstation closed the connection"
                                : "the workstation closed the connection inside a record");
            return -1;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return 0;
            End(c, "receive failed: " + ErrnoText(errno));
            return -1;
        }
        // Reported before parsing, so onStream sees the request before the answers it causes.
        Stream(c, SimStreamEvent::Kind::Received, std::span<const BYTE>(buffer, static_cast<std::size_t>(n)));
        c.in.insert(c.in.end(), buffer, buffer + n);
        ParseInput(c);
        // The count is returned even when handling the bytes has ended c; callers go by c.dead for
        // that.
        return n;
    }

    // One chunk per turn, so a workstation that sends a lot does not hold up the others; the rest
    // is reported by the next wait.
    void ReadFrom(Connection& c) { ReadOnce(c, kReadChunk); }

    // Reads and handles what the workstation's bytes that have arrived by now hold,
    // before this side ends the connection. Bounded by what the socket holds at the
    // start, so a workstation that keeps sending does not keep it going; one receive
    // more sees the end of stream or the error that may stand behind those bytes.
    void ReadWhatArrived(Connection& c)
    {
        int queued = 0;
        if (::ioctl(c.fd, FIONREAD, &queued) != 0 || queued < 0)
            queued = 0;
        std::size_t left = static_cast<std::size_t>(queued);
        while (!c.dead) {
            // With 20000 bytes queued this receives 16384, then 3616, and then asks for a single
            // byte to meet the end of stream or the error. If a new byte comes instead, it is more
            // than was left and the loop ends.
            const ssize_t n = ReadOnce(c, std::max<std::size_t>(left, 1));
            if (n <= 0 || static_cast<std::size_t>(n) > left)
                return;
            left -= static_cast<std::size_t>(n);
        }
    }

    void ParseInput(Connection& c)
    {
        // Walks over the complete records and removes them from the buffer once at the end, rather
        // than moving the remainder after each.
        std::size_t offset = 0;
        while (!c.dead && offset < c.in.size()) {
            RecordParse parse = ParseRecord(std::span<const BYTE>(c.in).subspan(offset));
            if (parse.status == RecordStatus::Incomplete) {
                // Even the largest record would have ended by now, so waiting for more could not
                // complete it.
                if (c.in.size() - offset >= kMaxRecordBytes) {
                    parse.status = RecordStatus::Bad;
                    parse.error = "no record ends within " + std::to_string(kMaxRecordBytes) + " bytes";
                } else {
                    break;
                }
            }
            if (parse.status == RecordStatus::Bad) {
                Log("!! " + Who(c) + " malformed record at stream offset " + std::to_string(c.streamOffset + offset) +
                    ": " + parse.error);
                UpdateStats([](SimSnapshot& s) { ++s.badRecords; });
                // After garbage there is no way to find where the next record begins, so the
                // connection ends and the buffer is left as it is.
                End(c, "malformed record");
                return;
            }
            // Advanced before handling, so a record is stepped over whatever its handling does. If
            // it ends the connection, the loop stops and the records behind it are not handled.
            offset += parse.consumed;
            HandleRecord(c, *parse.record, parse.dropped);
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(std::min(offset, c.in.size())));
        // Keeps the offset in the malformed record message relative to the whole stream, although
        // the buffer starts anew.
        c.streamOffset += offset;
    }

    // --- Sending -------------------------------------------------------------------

    void Count(Connection& c, bool received, const std::string& name, const CBasicTelegram* tg)
    {
        // The first use of a name creates its counter at 0. The callback comes after the lock is
        // released, so it may take a snapshot; its telegram is null for close notices and records
        // without one.
        UpdateStats([&](SimSnapshot& s) { ++(received ? s.received : s.sent)[name]; });
        if (config.onTraffic)
            config.onTraffic({received, c.id, name, tg});
    }

    // A telegram on its way to one or more workstations: encoded, named and (when
    // logged) described once.
    struct Outgoing {
        // A reference to the caller's telegram, so an Outgoing must not outlive the call that
        // prepared it.
        const CBasicTelegram& tg;
        std::string name;
        std::vector<BYTE> bytes;
        bool logged;
        std::string description;  // when logged
    };

    Outgoing Prepare(const CBasicTelegram& tg)
    {
        Outgoing o{tg, TelegramName(tg, Direction::ToControl), EncodeRecord(tg), false, {}};
        // Level meter data is sent at each tick and would flood the log, so it needs a switch of
        // its own.
        o.logged = config.log && (o.name != "LevelMeterData" || config.logLevelMeters);
        if (o.logged)
            o.description = DescribeTelegram(tg, Direction::ToControl);
        return o;
    }

    // Queues the record for c and tries to send it; false when c is being given up instead.
    bool Deliver(Connection& c, const Outgoing& o)
    {
        // Tests only for dropping; Send and SendWhere have already left out dead connections.
        if (c.dropping)
            return false;
        // Checked before anything is queued, so a record is queued whole or not at all. A
        // workstation that does not read its input is given up instead of filling the memory.
        if (c.Pending() + o.bytes.size() > config.maxOutputBytes) {
            Drop(c, "more than " + std::to_string(config.maxOutputBytes) + " bytes wait to be sent");
            return false;
        }
        c.out.insert(c.out.end(), o.bytes.begin(), o.bytes.end());
        if (o.logged)
            Log("-> " + Who(c) + " " + o.description);
        if (config.onTraffic)
            config.onTraffic({false, c.id, o.name, &o.tg});
        // Tries at once, since the socket mostly has room; whatever is left makes UpdateInterest
        // ask for writability. True means queued: the attempt itself may have given c up.
        Flush(c);
        UpdateInterest(c);
        return true;
    }

    void Send(Connection& c, const CBasicTelegram& tg)
    {
        if (c.dead || c.dropping)
            return;
        const Outgoing o = Prepare(tg);
        if (Deliver(c, o))
            UpdateStats([&](SimSnapshot& s) { ++s.sent[o.name]; });
    }

    template <class Pred>
    void SendWhere(const CBasicTelegram& tg, Pred pred)
    {
        // Filled at the first receiver, so a telegram nobody wants is neither encoded nor
        // described.
        std::optional<Outgoing> o;
        std::size_t delivered = 0;
        for (auto& [id, c] : connections) {
            if (c->dead || c->dropping || !pred(*c))
                continue;
            if (!o)
                o.emplace(Prepare(tg));
            // A failed delivery only marks the connection, which is why the map can be walked
            // meanwhile.
            delivered += Deliver(*c, *o) ? 1 : 0;
        }
        // One update for all receivers: a telegram that reached five workstations raises the
        // counter by 5.
        if (delivered > 0)
            UpdateStats([&](SimSnapshot& s) { s.sent[o->name] += delivered; });
    }

    void SendAll(const CBasicTelegram& tg)
    {
        SendWhere(tg, [](const Connection&) { return true; });
    }

    void Flush(Connection& c)
    {
        while (!c.dead && !c.dropping && c.Pending() > 0) {
            // MSG_NOSIGNAL turns a send to a closed connection into an error code; the SIGPIPE
            // sent otherwise would end the process.
            const ssize_t n = ::send(c.fd, c.out.data() + c.outStart, c.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // A full socket is no failure: the rest stays queued until the epoll set reports
                // it writable.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    Drop(c, "send failed: " + ErrnoText(errno));
                break;
            }
            Stream(c, SimStreamEvent::Kind::Sent,
                   std::span<const BYTE>(c.out).subspan(c.outStart, static_cast<std::size_t>(n)));
            c.outStart += static_cast<std::size_t>(n);
        }
        // Sent bytes are cut off only when everything is out or more than 64 KiB have gone, so not
        // every partial send moves the remainder. Of 100000 bytes with 70000 sent, the last 30000
        // move to the front; with 50000 sent nothing moves.
        if (c.outStart == c.out.size()) {
            c.out.clear();
            c.outStart = 0;
        } else if (c.outStart > 64 * 1024) {
            c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outStart));
            c.outStart = 0;
        }
    }

    // --- Receiving -----------------------------------------------------------------

    void HandleRecord(Connection& c, const CTcpIpTelegram& record, const std::string& dropped)
    {
        if (record.m_nNotice == RECORD_CLOSE_NOTICE) {
            LogLazy([&] { return "<- " + Who(c) + " " + DescribeRecord(record, Direction::ToServer); });
            Count(c, true, "close notice", nullptr);
            End(c, "close notice");
            return;
        }
        if (!record.m_pTelegram) {
            Log("<- " + Who(c) + " record without telegram" + (dropped.empty() ? "" : ": " + dropped + " dropped"));
            Count(c, true, "record without telegram", nullptr);
            return;
        }
        const CBasicTelegram& tg = *record.m_pTelegram;
        LogLazy([&] { return "<- " + Who(c) + " " + DescribeTelegram(tg, Direction::ToServer); });
        Count(c, true, TelegramName(tg, Direction::ToServer), &tg);
        // Kept for comparison, so a telegram that changes nothing costs no update of the snapshot.
        const SimWorkstation before = c.info;
        // Telegrams that are not header-based are counted and logged above, but there is no
        // handler for them.
        if (const auto* qmx = AsHeaderBased(&tg))
            Dispatch(c, *qmx);
        if (!c.dead && !SameInfo(before, c.info))
            PublishWorkstation(c);
    }

    static bool SameInfo(const SimWorkstation& a, const SimWorkstation& b)
    {
        // id and peer are fixed when the connection is accepted and need no comparison. A further
        // field that a handler changes must be added here, or its change will not show in the
        // snapshot.
        return a.computerName == b.computerName && a.screenerNumber == b.screenerNumber &&
               a.levelMeters == b.levelMeters && a.versionAccepted == b.versionAccepted;
    }

    void Dispatch(Connection& c, const CQMXStyleTelegram& tg)
    {
        if (tg.GetType() == TELEGRAM_TYPE_CMD) {
            if (IsLinkCommand(tg, CMD_LINK_HELLO)) {
                c.info.computerName = AnsiToUtf8(ReadHello(tg).computerName);
            } else if (IsLevelMeterSwitch(tg)) {
                const bool on = !ReadLevelMeterSwitch(tg).StopsLevels();
                // Only a real change is counted. A repeated "on" would otherwise raise
                // levelListeners twice while End lowers it once, and levels would be computed for
                // nobody.
                if (on != c.info.levelMeters) {
                    Log("   " + Who(c) + " level meters " + (on ? "on" : "off"));
                    if (on)
                        ++levelListeners;
                    else
                        --levelListeners;
                }
                c.info.levelMeters = on;
            }
            return;
        }
        if (tg.GetType() != TELEGRAM_TYPE_PC2PC)
            return;
        switch (static_cast<Pc2PcCode>(CodeOf(tg))) {
        case Pc2PcCode::ModuleVersion: OnModuleVersion(c, tg); break;
        case Pc2PcCode::PlaceConfigRequest: OnPlaceConfigRequest(c); break;
        case Pc2PcCode::KonstantenRequest: OnKonstantenRequest(c, tg); break;
        case Pc2PcCode::BChannelRequest: SendBChannels(c); break;
        case Pc2PcCode::TimeRequest: OnTimeRequest(c, tg); break;
        case Pc2PcCode::ScreenerNumber:
            OnScreenerNumber(c, AnsiToUtf8(ReadScreenerNumber(tg).screenerNumber));
            break;
        case Pc2PcCode::ScreenerNumberCheck:
            OnScreenerNumber(c, AnsiToUtf8(ReadScreenerNumberCheck(tg).screenerNumber));
            break;
        case Pc2PcCode::Command: OnCommand(c, tg); break;
        case Pc2PcCode::ScreeningInfo:
        case Pc2PcCode::ScreeningUserData:
        case Pc2PcCode::ScreeningText:
        case Pc2PcCode::ScreeningUrl:
            // Relayed as they came, in order, so each receiver builds the same record.
            SendWhere(tg, [&](const Connection& other) { return other.id != c.id; });
            break;
        case Pc2PcCode::CallerIdAssignment: OnCallerIdAssignment(c, tg); break;
        case Pc2PcCode::Alive:
        default:
            break;
        }
    }

    void OnModuleVersion(Connection& c, const CQMXStyleTelegram& tg)
    {
        c.info.screenerNumber = AnsiToUtf8(ReadModuleVersion(tg).screenerNumber);
        CPc2PcTelegram answer;
        // A rejected workstation stays connected, and its screener number has been stored all the
        // same.
        if (config.rejectVersion) {
            BuildVersionRejected(answer);
            Stamp(answer, kServerPlace);
            Send(c, answer);
            return;
        }
        // Recorded for the snapshot; Dispatch answers the other requests without asking for it.
        c.info.versionAccepted = true;
        BuildServerKind(answer, config.admin ? kServerKindTouchAdmin : kServerKindTouch);
        Stamp(answer, kServerPlace);
        Send(c, answer);
        // The studio list goes only to an admin, behind the server kind that announces this role.
        if (config.admin) {
            CPc2PcTelegram list;
            BuildStudioList(list, config.studioIds, config.studioListMarker);
            Stamp(list, kServerPlace);
            Send(c, list);
        }
    }

    void OnPlaceConfigRequest(Connection& c)
    {
        PlaceConfigMsg msg;
        // PlacedState uses the same two tables to compute the states of placed calls, so those
        // states match the layout reported here.
        msg.firstKindPosition = config.firstKindPosition;
        msg.secondKindPosition = config.secondKindPosition;
        CPc2PcTelegram answer;
        BuildPlaceConfig(answer, msg);
        Stamp(answer, kServerPlace);
        Send(c, answer);
    }

    void OnKonstantenRequest(Connection& c, const CQMXStyleTelegram& tg)
    {
        // The number goes back in the reply in the encoding it came in; only the copy in info is
        // converted to UTF-8.
        const std::string number = ReadKonstantenRequest(tg).screenerNumber;
        c.info.screenerNumber = AnsiToUtf8(number);
        CPc2PcTelegram answer;
        BuildKonstantenReply(answer, config.bChannels, config.forwardingLines, config.vipLines, number);
        Stamp(answer, kServerPlace);
        Send(c, answer);
    }

    void OnTimeRequest(Connection& c, const CQMXStyleTelegram& tg)
    {
        c.info.screenerNumber = AnsiToUtf8(ReadTimeRequest(tg).screenerNumber);
        CPc2PcTelegram answer;
        BuildTimeInfo(answer, OleDateNow());
        Stamp(answer, kServerPlace);
        Send(c, answer);
    }

    // All 16 B channels, as many per telegram as fit.
    void SendBChannels(Connection& c)
    {
        // Each telegram takes what fits and the next begins behind it: if ten entries fit, the
        // second starts at 10 with the remaining six.
        for (int first = 0; first < kBChannelCount;) {
            CPc2PcTelegram tg;
            const int n = BuildBChannelInfo(tg, first, std::span<const BChannelEntry>(channels).subspan(first));
            if (n <= 0)
                break;  // cannot happen: one record always fits
            Stamp(tg, kServerPlace);
            Send(c, tg);
            first += n;
        }
    }

    // A number that another workstation uses too is reported to both; otherwise the
    // requester hears an empty number (no duplicate).
    void OnScreenerNumber(Connection& c, const std::string& number)
    {
        // Stored even if it turns out to be taken; the report leaves it to the workstations to
        // settle that.
        c.info.screenerNumber = number;
        // The pointers stay valid through the sends below, because connections are erased only in
        // Reap.
        std::vector<Connection*> holders;
        if (!number.empty())
            for (auto& [id, other] : connections)
                if (!other->dead && other->id != c.id && SameNumber(other->info.screenerNumber, number))
                    holders.push_back(other.get());
        CPc2PcTelegram report;
        BuildScreenerNumberReport(report, holders.empty() ? std::string() : Utf8ToAnsi(number));
        Stamp(report, kServerPlace);
        Send(c, report);
        for (Connection* other : holders)
            Send(*other, report);
    }

    void OnCommand(Connection& c, const CQMXStyleTelegram& tg)
    {
        // An empty target means everybody but the sender. The telegram is passed on without a new
        // stamp, so it keeps the header its sender gave it.
        const std::string target = AnsiToUtf8(ReadCommand(tg).screenerNumber);
        SendWhere(tg, [&](const Connection& other) {
            return other.id != c.id && (target.empty() || SameNumber(other.info.screenerNumber, target));
        });
    }

    // The caller id goes into the line's B channel (all workstations see it) and is
    // announced to the other workstations, which may no longer hand it out.
    void OnCallerIdAssignment(Connection& c, const CQMXStyleTelegram& tg)
    {
        const CallerIdAssignmentMsg msg = ReadCallerIdAssignment(tg);
        // The message counts lines from 1, the array from 0. The bounds come first because the
        // number was sent by the workstation. A line without a call is left alone, but the notice
        // below goes out in any case.
        if (msg.line >= 1 && msg.line <= kLineCount && lines[msg.line - 1].active) {
            BChannelEntry& e = channels[lines[msg.line - 1].bChannel];
            e.callerId = msg.callerId;
            // An assignment without a dial number keeps the one the call came with.
            if (!msg.dialNumber.empty())
                e.dialNumber = msg.dialNumber;
            BroadcastChannel(lines[msg.line - 1].bChannel);
        }
        CPc2PcTelegram notice;
        BuildCallerIdNotice(notice, msg.callerId);
        Stamp(notice, kServerPlace);
        SendWhere(notice, [&](const Connection& other) { return other.id != c.id; });
    }

    // --- Simulated calls -----------------------------------------------------------

    void BroadcastChannel(int channel)
    {
        CPc2PcTelegram tg;
        // A table of one entry that starts at channel, so the workstations update this channel and
        // no other.
        BuildBChannelInfo(tg, channel, std::span<const BChannelEntry>(&channels[channel], 1));
        Stamp(tg, kServerPlace);
        SendAll(tg);
        // Published after sending, so whoever waits for the change in the snapshot finds the
        // telegrams already queued.
        PublishChannels();
    }

    bool ValidLine(int line, const char* what)
    {
        // The scenario parser checks the range itself, but the public methods pass on any number,
        // and it is used as an index afterwards.
        if (line >= 1 && line <= kLineCount)
            return true;
        Log("!! " + std::string(what) + ": no line " + std::to_string(line) + " (lines are 1 to 16)");
        return false;
    }

    // The B channel for a new call on line: the one that carried it last, else a
    // channel without a line, else one whose line is idle.
    int ChooseChannel(int line) const
    {
        for (int i = 0; i < kBChannelCount; ++i)
            if (channels[i].lineIndex == line - 1)
                return i;
        for (int i = 0; i < kBChannelCount; ++i)
            if (!channels[i].HasLine())
                return i;
        // Each channel has a line here, as the loop above found none without, so lineIndex can be
        // used as an index.
        for (int i = 0; i < kBChannelCount; ++i)
            if (!lines[channels[i].lineIndex].active)
                return i;
        return -1;
    }

    void DoCall(int line, const std::string& number, std::optional<LONG> callerId, int place)
    {
        if (!ValidLine(line, "call"))
            return;
        if (lines[line - 1].active) {
            Log("!! call: line " + std::to_string(line) + " already has a call");
            return;
        }
        const int channel = ChooseChannel(line);
        if (channel < 0) {
            Log("!! call: no free B channel for line " + std::to_string(line));
            return;
        }
        BChannelEntry& e = channels[channel];
        // The channel is taken over from an idle line, which must forget it; otherwise two lines
        // would point to one channel.
        if (e.HasLine() && e.lineIndex != line - 1)
            lines[e.lineIndex].bChannel = -1;
        e.lineIndex = static_cast<BYTE>(line - 1);
        e.state = PlacedState(kSimStateRinging, kSimFirstKindBase, config.firstKindPosition, place);
        e.callerId = callerId ? *callerId : nextCallerId++;  // not value_or: it would count up always
        e.dialNumber = Utf8ToAnsi(number);
        e.linkedDialNumber.clear();
        lines[line - 1] = {true, channel};
        BroadcastChannel(channel);
    }

    static BYTE PlacedState(BYTE unplaced, BYTE base, const std::array<BYTE, kPlaceCount>& positions, int place)
    {
        // With place 3 and positions[2] equal to 5 the state is base + 5. Place 0, a place out of
        // range or a position outside 1 to 12 gives the plain state.
        if (place >= 1 && place <= kPlaceCount && positions[place - 1] >= 1 && positions[place - 1] <= 12)
            return static_cast<BYTE>(base + positions[place - 1]);
        return unplaced;
    }

    void SetState(int line, BYTE state, const char* what)
    {
        if (!ValidLine(line, what))
            return;
        // The line must have a call, since only then is its bChannel certain to be an index. The
        // order of the states is not checked: a ringing call can go on air directly.
        if (!lines[line - 1].active) {
            Log("!! " + std::string(what) + ": line " + std::to_string(line) + " has no call");
            return;
        }
        channels[lines[line - 1].bChannel].state = state;
        BroadcastChannel(lines[line - 1].bChannel);
    }

    void DoHangUp(int line)
    {
        if (!ValidLine(line, "hangup"))
            return;
        if (!lines[line - 1].active) {
            Log("!! hangup: line " + std::to_string(line) + " has no call");
            return;
        }
        // The line stays on its B channel in state free, so every host sees it end.
        BChannelEntry& e = channels[lines[line - 1].bChannel];
        e.state = kSimStateFree;
        e.callerId = 0;
        e.dialNumber.clear();
        e.linkedDialNumber.clear();
        // Only active is cleared. The channel keeps its lineIndex, so ChooseChannel gives the next
        // call on this line the same channel if it is still there.
        lines[line - 1].active = false;
        BroadcastChannel(lines[line - 1].bChannel);
    }

    void DoCommand(const std::string& screener, BYTE command, LONG parameter, const std::string& text, BYTE place)
    {
        // The telegram carries Windows-1252, while the comparison below uses UTF-8 on both sides;
        // so the original screener is kept for it.
        CommandMsg msg{Utf8ToAnsi(screener), command, parameter, Utf8ToAnsi(text)};
        auto matches = [&](const Connection& c) {
            return screener.empty() || SameNumber(c.info.screenerNumber, screener);
        };
        // Measured after the conversion, because the limit applies to the bytes in the telegram
        // and an umlaut takes two in UTF-8 but one in Windows-1252.
        if (msg.text.size() <= kCommandTextMax) {
            CPc2PcTelegram tg;
            BuildCommand(tg, msg.screenerNumber, command, parameter, msg.text);
            Stamp(tg, place);
            SendWhere(tg, matches);
            return;
        }
        int32_t sequence = 0;
        // At least one chunk is built. Each goes to all matching workstations before the next is
        // built, so every receiver gets them in order.
        for (bool last = false; !last;) {
            CPc2PcTelegram tg;
            last = BuildLongCommandChunk(tg, msg, sequence);
            Stamp(tg, place);
            SendWhere(tg, matches);
        }
    }

    void DoScreening(const SimScreening& s)
    {
        // Sends one caller record in four parts: the main fields, the user-defined fields, the
        // text and the URL. All carry the same line, by which they belong together.
        const BYTE line = static_cast<BYTE>(s.line);
        ScreeningInfoMsg info;
        info.lineIndex = line;
        info.mood = s.mood;
        info.sex = s.sex;
        info.marker = 2;
        info.callerId = s.callerId;
        info.name = Utf8ToAnsi(s.name);
        info.firstName = Utf8ToAnsi(s.firstName);
        info.town = Utf8ToAnsi(s.town);
        info.postalCode = Utf8ToAnsi(s.zip);
        info.street = Utf8ToAnsi(s.street);
        info.district = Utf8ToAnsi(s.district);
        info.dateOfBirth = s.birthday;
        info.rating = s.rating;
        info.flags = s.flags;
        info.callerNumber = Utf8ToAnsi(s.number);
        CPc2PcTelegram tg;
        BuildScreeningInfo(tg, info);
        Stamp(tg, kServerPlace);
        SendAll(tg);

        std::array<std::string, 3> user;
        for (int i = 0; i < 3; ++i)
            user[i] = Utf8ToAnsi(s.userDefined[i]);
        CPc2PcTelegram userData;
        BuildScreeningUserData(userData, line, 2, user);
        Stamp(userData, kServerPlace);
        SendAll(userData);

        int32_t sequence = 0;
        // The loop runs at least once, so an empty text is sent too.
        for (bool last = false; !last;) {
            CPc2PcTelegram chunk;
            last = BuildScreeningTextChunk(chunk, line, Utf8ToAnsi(s.keyword), Utf8ToAnsi(s.info), sequence);
            Stamp(chunk, kServerPlace);
            SendAll(chunk);
        }
        // The URL is a series of its own and counts its chunks from 0 again.
        sequence = 0;
        for (bool last = false; !last;) {
            CPc2PcTelegram chunk;
            last = BuildScreeningUrlChunk(chunk, line, Utf8ToAnsi(s.url), sequence);
            Stamp(chunk, kServerPlace);
            SendAll(chunk);
        }
    }

    void DoTime()
    {
        CPc2PcTelegram tg;
        // The clock is read once, so all workstations get the same time.
        BuildTimeInfo(tg, OleDateNow());
        Stamp(tg, kServerPlace);
        SendAll(tg);
    }

    void Apply(const SimStep& step)
    {
        switch (step.kind) {
        case SimStep::Kind::Call: DoCall(step.line, step.number, step.callerId, step.place); break;
        case SimStep::Kind::Screen:
            // A call is placed by the first table of positions, a screened call by the second, so
            // the same place number can give different states.
            SetState(step.line, PlacedState(kSimStateScreening, kSimSecondKindBase, config.secondKindPosition, step.place),
                     "screen");
            break;
        case SimStep::Kind::Hold: SetState(step.line, kSimStateWaiting, "hold"); break;
        case SimStep::Kind::OnAir: SetState(step.line, kSimStateOnAir, "onair"); break;
        case SimStep::Kind::HangUp: DoHangUp(step.line); break;
        case SimStep::Kind::Command: DoCommand(step.screener, step.command, step.parameter, step.text, kServerPlace); break;
        case SimStep::Kind::Time: DoTime(); break;
        }
        // Counted even when the step was refused, such as a hang-up on a line without a call, so a
        // caller waiting for a number of steps does not hang on one.
        UpdateStats([](SimSnapshot& s) { ++s.stepsDone; });
    }

    // --- Level meters --------------------------------------------------------------

    // One level per line: lines without a call are silent (-126); a call moves around
    // a speaking level, louder on air, slowly and differently per line.
    std::vector<int8_t> Levels(Clock::time_point now) const
    {
        const double t = std::chrono::duration<double>(now - startTime).count();
        std::vector<int8_t> levels(kLineCount, static_cast<int8_t>(-126));
        for (int line = 0; line < kLineCount; ++line) {
            if (!lines[line].active)
                continue;
            const BYTE state = channels[lines[line].bChannel].state;
            const double base = state == kSimStateOnAir ? -12.0 : -30.0;
            // Two waves of 8 and 4 stay within 12 of the base: -24 to 0 on air, -42 to -18
            // otherwise. The line number changes the speed of one and the phase of the other, so
            // the meters do not move together. At t = 0 line index 0 is exactly at the base.
            const double wave = 8.0 * std::sin(t * (1.9 + 0.37 * line)) + 4.0 * std::sin(t * 7.3 + line);
            levels[line] = static_cast<int8_t>(std::clamp(std::lround(base + wave), -60L, 0L));
        }
        return levels;
    }

    void SendLevels(Clock::time_point now)
    {
        // RunTimers keeps the rhythm going even then, so the meters start with the next tick once
        // a workstation switches them on.
        if (levelListeners == 0)
            return;
        CIfeTelegram tg;
        BuildLevelMeterData(tg, Levels(now));
        Stamp(tg, kServerPlace);
        SendWhere(tg, [](const Connection& c) { return c.info.levelMeters; });
    }
};

// --- SimServer -----------------------------------------------------------------------

SimServer::SimServer(SimConfig config) : m_impl(std::make_unique<Impl>(std::move(config)))
{
    // Gives the snapshot its channel table before the first change is published. No lock is
    // needed, as the thread does not exist yet.
    m_impl->snapshot.bChannels = m_impl->channels;
}

// The thread works on a bare pointer to Impl and must have ended before that is destroyed.
SimServer::~SimServer() { Stop(); }

bool SimServer::Start(std::string* error)
{
    std::lock_guard lock(m_impl->lifecycle);
    if (m_impl->started) {
        if (error)
            *error = "the simulator was started before";
        return false;
    }
    // Opens the socket on the caller's thread, so an error is returned directly and Port is valid
    // as soon as Start succeeds. After a failure started stays false.
    if (!m_impl->Open(error))
        return false;
    m_impl->started = true;
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->Run(); });
    return true;
}

void SimServer::Stop()
{
    // Held until the thread has ended, so a second Stop returns only when the first is done. Must
    // not be called from a callback of the simulator: those run on the server thread, which cannot
    // join itself.
    std::lock_guard lock(m_impl->lifecycle);
    if (!m_impl->thread.joinable())
        return;
    // Set before the wake-up; in the other order the loop could wake, see no flag and go back to
    // waiting.
    m_impl->stopping.store(true);
    m_impl->Wake();
    m_impl->thread.join();
    std::lock_guard tasks(m_impl->taskMutex);
    // Tasks posted too late to be run are discarded.
    m_impl->tasks.clear();
}

// Written by Open before the thread starts and not changed afterwards, so it is read without a
// lock; 0 before a successful Start.
uint16_t SimServer::Port() const { return m_impl->port; }
const std::string& SimServer::Address() const { return m_impl->address; }

namespace {

SimStep LineStep(SimStep::Kind kind, int line, int place = 0)
{
    SimStep step;
    step.kind = kind;
    step.line = line;
    step.place = place;
    return step;
}

// The step without its "at TIME " part, for the log of events triggered directly.
std::string Untimed(const SimStep& step)
{
    const std::string text = DescribeStep(step);
    const auto space = text.find(' ', 3);
    return space == std::string::npos ? text : text.substr(space + 1);
}

}  // namespace

// Returns before the call exists. A wrong or busy line shows only in the log; to see the effect,
// wait for it with WaitFor.
void SimServer::Call(int line, const std::string& number, std::optional<LONG> callerId, int place)
{
    SimStep step = LineStep(SimStep::Kind::Call, line, place);
    step.number = number;
    step.callerId = callerId;
    m_impl->Post([impl = m_impl.get(), step] {
        impl->Log("** " + Untimed(step));
        impl->Apply(step);
    });
}

void SimServer::Screen(int line, int place)
{
    m_impl->Post([impl = m_impl.get(), step = LineStep(SimStep::Kind::Screen, line, place)] {
        impl->Log("** " + Untimed(step));
        impl->Apply(step);
    });
}

void SimServer::Hold(int line)
{
    m_impl->Post([impl = m_impl.get(), step = LineStep(SimStep::Kind::Hold, line)] {
        impl->Log("** " + Untimed(step));
        impl->Apply(step);
    });
}

void SimServer::OnAir(int line)
{
    m_impl->Post([impl = m_impl.get(), step = LineStep(SimStep::Kind::OnAir, line)] {
        impl->Log("** " + Untimed(step));
        impl->Apply(step);
    });
}

void SimServer::HangUp(int line)
{
    m_impl->Post([impl = m_impl.get(), step = LineStep(SimStep::Kind::HangUp, line)] {
        impl->Log("** " + Untimed(step));
        impl->Apply(step);
    });
}

void SimServer::SendCommand(const std::string& screener, BYTE command, LONG parameter, const std::string& text,
                            BYTE place)
{
    // Does not pass through Apply, so stepsDone does not rise and no "**" line is logged. Unlike a
    // scripted command it can carry a place other than the server's.
    m_impl->Post([impl = m_impl.get(), screener, command, parameter, text, place] {
        impl->DoCommand(screener, command, parameter, text, place);
    });
}

void SimServer::SendScreening(const SimScreening& screening)
{
    // The record is copied into the task, so the caller may change or destroy its own right away.
    m_impl->Post([impl = m_impl.get(), screening] { impl->DoScreening(screening); });
}

void SimServer::SendTime()
{
    m_impl->Post([impl = m_impl.get()] { impl->DoTime(); });
}

void SimServer::PlayScenario(std::vector<SimStep> steps)
{
    // RunTimers needs time order, and steps built by hand have not been through the parser's sort.
    std::stable_sort(steps.begin(), steps.end(), [](const SimStep& a, const SimStep& b) { return a.at < b.at; });
    m_impl->Post([impl = m_impl.get(), steps = std::move(steps)]() mutable {
        // Replaces the running scenario, whose remaining steps are lost; calls already on the
        // lines stay. The times count from the moment this task runs.
        impl->steps = std::move(steps);
        impl->nextStep = 0;
        impl->scenarioStart = Clock::now();
    });
}

SimSnapshot SimServer::Snapshot() const
{
    // Returns a copy, so the caller can look at it at leisure while the server goes on.
    std::lock_guard lock(m_impl->statsMutex);
    return m_impl->snapshot;
}

bool SimServer::WaitFor(const std::function<bool(const SimSnapshot&)>& done, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->statsMutex);
    // done is tested at once and again after each change, with statsMutex held: it must judge only
    // the snapshot it is given, as calling Snapshot from inside it would deadlock. False means the
    // time ran out with the condition still unmet.
    return m_impl->statsChanged.wait_for(lock, timeout, [&] { return done(m_impl->snapshot); });
}
