// The web workstation's HTTP/1.1 server. One network thread takes every connection
// without blocking (Boost.Beast on Boost.Asio, all of it inside web_server.cpp), so a
// connection that sends nothing, or its head a byte at a time, costs a socket and a
// little memory, never a thread:
// - a request's head (and then its body) must arrive within a time limit from the
//   moment the server starts reading it;
// - connections that have not yet shown a request the guard lets through are capped
//   per client address and in all; at a cap the oldest of them is closed to make room,
//   so a flood of them cannot keep a new connection (the token holder's) out;
// - the guard sees each request's head before anything else happens to it: before
//   its body is read and before any handler runs.
// Handlers run on a pool of worker threads (they may wait, for the control's reply or
// an event); a streamed answer (server-sent events) writes from its worker thread,
// each write waiting until the client's socket took it or the write time limit passed.
// Routes, the guard and the options are set before Serve; Listen, Serve and Stop
// from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // decoded, without the query
    HttpFields query;    // decoded, in order
    HttpFields headers;  // as sent
    std::string body;    // empty for the guard: it sees the head alone
    std::string localAddress;  // the address the client connected to
    int localPort = 0;
    std::string remoteAddress;

    // The first header of that name (any case) / the first query parameter.
    std::optional<std::string_view> Header(std::string_view name) const;
    std::optional<std::string_view> Query(std::string_view name) const;
};

// Writes a streamed answer's data; the worker thread that runs the stream only.
class CHttpStreamWriter {
public:
    enum class Result { Written, Gone, TimedOut };
    // Sends data and waits until the client's socket took it: Gone when the client
    // went away (or the server stops), TimedOut when it took nothing for the write
    // time limit; the stream is over after either.
    virtual Result Write(std::string_view data) = 0;
    // callback runs once, on the network thread, when the client goes away (or the
    // server stops) while the stream runs, so that a stream waiting for its next data
    // can end at once; it must only wake the stream (cheap, any thread's data).
    virtual void WhenGone(std::function<void()> callback) = 0;

protected:
    ~CHttpStreamWriter() = default;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    HttpFields headers;
    // When set, the answer is a stream (status 200 with contentType and headers, then
    // whatever stream writes, chunked); it runs on a worker thread and the connection
    // closes after it.
    std::function<void(CHttpStreamWriter&)> stream;
};

struct HttpServerOptions {
    std::string address = "127.0.0.1";  // an IP address
    uint16_t port = 0;                   // 0: a free one
    std::size_t workers = 32;            // handler threads
    std::size_t maxHeadBytes = 16 * 1024;
    std::size_t maxBodyBytes = 1 << 20;  // more: 413
    std::chrono::milliseconds headTimeout{10000};  // the whole head, and then the body
    std::chrono::milliseconds writeTimeout{5000};  // one write of an answer
    std::size_t maxWaitingPerAddress = 64;  // connections not let through yet, per client address
    std::size_t maxWaiting = 512;           // the same over all addresses
    int sendBufferBytes = 0;                // SO_SNDBUF of the connections; 0: the system's
    HttpFields defaultHeaders;              // on every answer
};

class CHttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // On the network thread, for every request's head: an answer refuses it (the
    // connection stays one that was not let through); nullopt lets it on. Cheap.
    using Guard = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    explicit CHttpServer(HttpServerOptions options);
    ~CHttpServer();  // Stop()
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    void SetGuard(Guard guard);
    // method "GET" also answers HEAD; a request no route takes gets 404.
    void Route(std::string method, std::string path, Handler handler);

    // Binds and listens (Port() is known from here on); false with a reason.
    bool Listen(std::string* error = nullptr);
    // Starts the network and worker threads: connections are taken from now on.
    void Serve();
    // Closes every connection, ends the streams' writes, joins the threads. Idempotent.
    void Stop();

    uint16_t Port() const;
    // Open connections, and those of them not let through yet.
    std::size_t ConnectionCount() const;
    std::size_t WaitingCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
