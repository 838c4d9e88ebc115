// The HTTP server of web_server.h: the connections on one Asio thread, the handlers on
// a worker pool. The only place that includes Asio and Beast.
#include "apps/web/web_server.h"

#include "platform/base/text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only and does not depend on the locale, which is enough for header
        // names.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::optional<std::string_view> Find(const HttpFields& fields, std::string_view name, bool anyCase)
{
    // The first match wins when a name is repeated. The view points into fields and lasts only as
    // long as they stay unchanged.
    for (const auto& [key, value] : fields)
        if (anyCase ? SameName(key, name) : key == name)
            return std::string_view(value);
    return std::nullopt;
}

// %XX decoded; "+" stays itself (a token may hold one, and the printed address gives
// it as it is).
std::string PercentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // -1 when fewer than two characters follow, so a cut "%4" at the end is copied as it is,
        // like "%zz".
        const int high = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, "A". The result is not decoded again: "%2541" gives
            // "%41".
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An IPv4 client of a server on :: as the IPv4 address it is ("192.168.1.5", not
// "::ffff:192.168.1.5"): the Host it sends names that.
std::string Plain(const net::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

std::string Text(beast::string_view view)
{
    // A copy, because the view points into the parser, which is replaced for the next request.
    return std::string(view.data(), view.size());
}

// The start of an answer: status line and headers, up to the blank line.
std::string Head(int status, const HttpServerOptions& options, const HttpResponse& response)
{
    const beast::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Text(reason) + "\r\n";
    // The defaults come first and nothing is merged: a header given in both places goes out twice.
    for (const HttpFields* fields : {&options.defaultHeaders, &response.headers})
        for (const auto& [name, value] : *fields)
            head.append(name).append(": ").append(value).append("\r\n");
    if (!response.contentType.empty())
        head.append("Content-Type: ").append(response.contentType).append("\r\n");
    // The blank line is left to the caller, which first adds how the body's end is told:
    // Content-Length or chunks.
    return head;
}

// A pool of threads that run tasks in order of arrival.
class CWorkers {
public:
    void Start(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            m_threads.emplace_back([this] { Run(); });
    }
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            // After Stop a task is dropped without running, and what it holds is released with it.
            if (m_stopping)
                return;
            m_tasks.push_back(std::move(task));
        }
        // Notified after the mutex is released, so the woken thread does not run straight into it.
        m_ready.notify_one();
    }
    // Lets the running tasks finish, drops the others.
    void Stop()
    {
        // Declared outside the lock, so that the dropped tasks, and the connections they may hold,
        // are destroyed after the mutex is free.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_tasks);
        }
        m_ready.notify_all();
        // Waits for the tasks that are running, so a handler that never returns would block here.
        for (std::thread& t : m_threads)
            t.join();
        m_threads.clear();
    }

private:
    void Run()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
                // Tested before the queue is looked at: once stopping, a thread takes no further
                // task.
                if (m_stopping)
                    return;
                // Moved out and run without the mutex, so that the other threads can take tasks
                // meanwhile.
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Nothing catches here, so a task must not throw: an exception leaving a thread's
            // function ends the program.
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

}  // namespace

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const
{
    // Header names match in any case, query names only as written.
    return Find(headers, name, true);
}

std::optional<std::string_view> HttpRequest::Query(std::string_view name) const
{
    return Find(query, name, false);
}

namespace {
// Declared ahead because Impl keeps pointers to connections, while Connection's own code needs the
// whole Impl.
class Connection;
}

// Shared by the network thread, the workers and the caller. The options, guard and routes have no
// lock, so guard and routes must be set before Serve and left alone afterwards; the books of
// connections belong to the network thread alone.
struct CHttpServer::Impl {
    explicit Impl(HttpServerOptions o) : options(std::move(o)), acceptor(io), retryAccept(io) {}

    void Accept();
    // The connection is in the books; a cap it passes closes the oldest waiting one.
    void Admit(Connection& connection);
    void LetThrough(Connection& connection);
    void Forget(Connection& connection);
    void CloseOldestWaiting(const std::string* address);

    const HttpServerOptions options;
    Guard guard;
    std::map<std::pair<std::string, std::string>, Handler> routes;  // (method, path)

    // Declared before the acceptor and the timer, so that it is built before them and destroyed
    // after them.
    net::io_context io;
    tcp::acceptor acceptor;
    net::steady_timer retryAccept;
    std::thread ioThread;
    CWorkers workers;
    std::atomic<bool> stopping{false};
    uint16_t port = 0;

    // Network thread: every open connection by its number (the order of arrival), and
    // those not let through yet, in all and by client address.
    uint64_t nextNumber = 0;
    // Plain pointers that own nothing: Close takes a connection out through Forget before it can
    // be destroyed. The maps are sorted by number, so begin() is the oldest.
    std::map<uint64_t, Connection*> open;
    std::map<uint64_t, Connection*> waiting;
    std::unordered_map<std::string, std::map<uint64_t, Connection*>> waitingByAddress;
    // Copies of the maps' sizes, so that other threads can ask for the counts without touching the
    // maps.
    std::atomic<std::size_t> openCount{0}, waitingCount{0};
};

namespace {

// One client connection. A request runs from ReadHead through OnHead, the guard and, if there is
// one, ReadBody to Dispatch; a worker runs the handler, and Answer then goes back to ReadHead or
// ends in Linger. A streamed answer goes through RunStream instead and ends the connection. The
// pending operation or the worker's task holds the shared pointer; when the last one lets go, the
// object is destroyed.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(CHttpServer::Impl& server, tcp::socket socket, uint64_t number)
        : server(server), stream(std::move(socket)), number(number)
    {
        // The addresses are taken once, at the start. A client that has already gone gives an
        // error, and its address stays "".
        beast::error_code ec;
        const tcp::endpoint remote = stream.socket().remote_endpoint(ec);
        remoteAddress = ec ? "" : Plain(remote.address());
        const tcp::endpoint local = stream.socket().local_endpoint(ec);
        localAddress = ec ? "" : Plain(local.address());
        localPort = ec ? 0 : local.port();
    }

    // Network thread from here on, unless said otherwise.

    void ReadHead()
    {
        // A Beast parser reads one message, so each request gets a new one. The buffer is kept,
        // since it may already hold the start of the next request.
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(server.options.maxHeadBytes));
        // The body's limit is set once the guard let the head through: a declared
        // length above it would otherwise fail the head, before the guard had its say.
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // (none counts as 0 in Beast 1.74)
        // On a kept connection this also limits how long it may sit idle between two requests.
        stream.expires_after(server.options.headTimeout);
        http::async_read_header(stream, buffer, *parser,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
    }

    // Ends the connection at once, whatever it was doing.
    void Close()
    {
        // Several paths can end here for the same connection; only the first does the work, and
        // the handlers still to come see closed and return.
        if (closed)
            return;
        closed = true;
        // Must take the connection out of the books: Stop closes the first open connection again
        // and again until none is left.
        server.Forget(*this);
        stream.close();
        // Moved out before the call, so that whatever the callback holds is released when this
        // ends.
        if (auto gone = std::move(onGone))
            gone();
    }

    // While a stream runs: reads what the client sends (nothing, normally), to notice
    // at once that it went away. On the socket itself, outside the stream's time
    // limits, which belong to the writes.
    void WatchPeer()
    {
        if (closed)
            return;
        // Shared with the handler, so that the memory lasts until the read has ended.
        auto scrap = std::make_shared<std::array<char, 512>>();
        stream.socket().async_read_some(net::buffer(*scrap), [self = shared_from_this(), scrap](beast::error_code ec,
                                                                                                 std::size_t) {
            if (self->closed)
                return;
            // The end of the client's data counts as its going away, even if it closed only its
            // sending side.
            if (ec)
                return self->Close();
            self->WatchPeer();
        });
    }

    std::function<void()> onGone;  // a stream's, while it runs

    CHttpServer::Impl& server;
    beast::tcp_stream stream;
    const uint64_t number;
    std::string remoteAddress, localAddress;
    int localPort = 0;
    // Stays set for the connection's life: later requests on it still pass the guard but no longer
    // count as waiting.
    bool letThrough = false;
    bool closed = false;

private:
    void OnHead(beast::error_code ec)
    {
        if (closed)
            return;
        if (ec == http::error::header_limit)
            return Refuse(431, "the request's head is too large");
        // Nobody is left to answer, or no request came in time, so the connection ends without a
        // word; other errors are a malformed head and get a 400.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::eof)
            return Close();
        if (ec)
            return Refuse(400, "the request cannot be read");

        const auto& message = parser->get();
        // A new object, so that nothing of the previous request on a kept connection remains.
        request = HttpRequest{};
        request.method = Text(message.method_string());
        const std::string target = Text(message.target());
        // Split before decoding, so that an encoded "?", "&" or "=" stays part of the text it
        // stands in.
        const auto mark = target.find('?');
        request.path = PercentDecoded(std::string_view(target).substr(0, mark));
        if (mark != std::string::npos) {
            std::string_view rest = std::string_view(target).substr(mark + 1);
            // "a=1&b&c=x%26y" gives ("a", "1"), ("b", "") and ("c", "x&y"). Order and repeated
            // names are kept.
            while (!rest.empty()) {
                const auto amp = rest.find('&');
                const std::string_view item = rest.substr(0, amp);
                rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
                const auto eq = item.find('=');
                request.query.emplace_back(PercentDecoded(item.substr(0, eq)),
                                           eq == std::string_view::npos ? "" : PercentDecoded(item.substr(eq + 1)));
            }
        }
        for (const auto& field : message)
            request.headers.emplace_back(Text(field.name_string()), Text(field.value()));
        request.localAddress = localAddress;
        request.localPort = localPort;
        request.remoteAddress = remoteAddress;
        keepAlive = message.keep_alive();
        headOnly = request.method == "HEAD";
        // 11 is HTTP/1.1. An HTTP/1.0 client does not know chunks, so its stream is sent plain and
        // ends with the connection.
        chunked = message.version() >= 11;

        // The guard runs on the network thread and must be quick: every other connection waits
        // meanwhile.
        if (server.guard) {
            if (std::optional<HttpResponse> refusal = server.guard(request)) {
                // The body is not read: the connection ends after the answer, unless
                // there was none.
                if (!parser->is_done())
                    keepAlive = false;
                // A refused connection is not let through here, so one that was waiting still
                // counts towards the caps.
                return Answer(*refusal);
            }
        }
        server.LetThrough(*this);
        if (parser->is_done())
            return Dispatch();
        const auto length = parser->content_length();
        // A declared length is refused before any of the body is read; a chunked body declares
        // none and meets the limit in ReadBody.
        if (length && *length > server.options.maxBodyBytes)
            return Refuse(413, "the request's body is too large");
        parser->body_limit(server.options.maxBodyBytes);
        // A client that waits to be asked for its body (curl, for a large one).
        const auto expect = request.Header("Expect");
        if (!expect || !SameName(*expect, "100-continue"))
            return ReadBody();
        // Without this answer such a client would hold its body back. The text is shared with the
        // handler, so that it lasts until the write ends.
        auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        stream.expires_after(server.options.writeTimeout);
        net::async_write(stream, net::buffer(*interim), [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
            if (self->closed)
                return;
            if (ec)
                return self->Close();
            self->ReadBody();
        });
    }

    void ReadBody()
    {
        // One limit for the whole body, not one for each read.
        stream.expires_after(server.options.headTimeout);
        http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->closed)
                return;
            if (ec == http::error::body_limit)
                return self->Refuse(413, "the request's body is too large");
            // A body that breaks off or comes too slowly gets no answer.
            if (ec)
                return self->Close();
            self->request.body = std::move(self->parser->get().body());
            self->Dispatch();
        });
    }

    // An answer to a request that cannot go on; the connection ends after it.
    void Refuse(int status, const char* why)
    {
        // The rest of the request may be unread, so the start of a next one could not be found.
        keepAlive = false;
        // The head may not have been parsed, and the flag would then be that of an earlier
        // request.
        headOnly = false;
        HttpResponse response;
        response.status = status;
        response.contentType = "text/plain; charset=utf-8";
        response.body = std::string(why) + "\n";
        Answer(response);
    }

    void Dispatch()
    {
        // HEAD runs the GET handler; Answer then leaves the body out.
        std::string method = request.method == "HEAD" ? "GET" : request.method;
        // The path must match exactly. A known path asked with another method is a 404 too.
        auto route = server.routes.find({method, request.path});
        if (route == server.routes.end()) {
            HttpResponse missing;
            missing.status = 404;
            return Answer(missing);
        }
        // The handler may take as long as it needs; Answer or the stream's writes set a limit
        // again.
        stream.expires_never();
        // The pointer stays good because the map is not changed while serving. The network thread
        // leaves the request alone until the worker is done, so the worker reads it without a
        // lock.
        server.workers.Post([self = shared_from_this(), handler = &route->second]() mutable {
            HttpResponse response = (*handler)(self->request);
            // A stream keeps its worker until it ends, so the number of workers also bounds the
            // streams that run at once.
            if (response.stream)
                return RunStream(std::move(self), response);
            // The executor first: the handler takes the reference away.
            auto executor = self->stream.get_executor();
            // The connection's state belongs to the network thread, so the answer is handed back
            // to it. If the connection was closed meanwhile, the write fails and its handler
            // returns.
            net::post(executor, [self = std::move(self), response = std::move(response)] { self->Answer(response); });
        });
    }

    void Answer(const HttpResponse& response)
    {
        std::string head = Head(response.status, server.options, response);
        // For HEAD too this is the size the body would have had.
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (!keepAlive)
            head += "Connection: close\r\n";
        head += "\r\n";
        auto bytes = std::make_shared<std::string>(std::move(head));
        if (!headOnly)
            *bytes += response.body;
        stream.expires_after(server.options.writeTimeout);
        net::async_write(stream, net::buffer(*bytes), [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
            if (self->closed)
                return;
            if (ec)
                return self->Close();
            // The same connection goes on with the next request, whose start may already be in the
            // buffer.
            if (self->keepAlive)
                return self->ReadHead();
            self->Linger();
        });
    }

public:
    // After the last answer: no more to send, and what the client still sends is read
    // and dropped for a moment, so that the answer is not lost to a reset.
    void Linger()
    {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // At most two seconds in all: Drain sets no new limit, so a client that keeps sending is
        // cut off as well.
        stream.expires_after(std::min<std::chrono::milliseconds>(server.options.headTimeout, std::chrono::seconds(2)));
        Drain();
    }

private:
    void Drain()
    {
        auto scrap = std::make_shared<std::array<char, 4096>>();
        stream.async_read_some(net::buffer(*scrap), [self = shared_from_this(), scrap](beast::error_code ec, std::size_t) {
            if (self->closed)
                return;
            if (ec)
                return self->Close();
            self->Drain();
        });
    }

    // Worker thread: the streamed answer, each write handed to the network thread.
    class Writer final : public CHttpStreamWriter {
    public:
        explicit Writer(std::shared_ptr<Connection> connection) : m_connection(std::move(connection)) {}

        Result Write(std::string_view data) override
        {
            // An empty piece must not go out, because a chunk of size zero marks the end of the
            // body.
            if (data.empty())
                return m_last;
            if (!m_connection->chunked)
                return Send(std::string(data));
            char size[32];
            // The size is in hexadecimal: 26 bytes go out as "1a", a line break, the data and
            // another line break.
            std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            std::string chunk(size);
            chunk.append(data).append("\r\n");
            return Send(std::move(chunk));
        }

        void WhenGone(std::function<void()> callback) override
        {
            auto executor = m_connection->stream.get_executor();
            // Posted, so that onGone is touched on the network thread only; the callback runs
            // there too, at once if the client has already gone. A later callback replaces an
            // earlier one.
            net::post(executor, [connection = m_connection, callback = std::move(callback)]() mutable {
                if (connection->closed)
                    callback();
                else
                    connection->onGone = std::move(callback);
            });
        }

        // Blocks the worker until the network thread has written the bytes, so a slow client slows
        // its handler down and no two writes overlap. It must not be called on the network thread,
        // which would then wait for itself.
        Result Send(std::string bytes)
        {
            // The first failure is final: later calls give the same result without sending.
            if (m_last != Result::Written)
                return m_last;
            if (m_connection->server.stopping)
                return m_last = Result::Gone;
            auto done = std::make_shared<std::promise<Result>>();
            auto result = done->get_future();
            net::post(m_connection->stream.get_executor(), [connection = m_connection, bytes = std::move(bytes), done]() mutable {
                if (connection->closed)
                    return done->set_value(Result::Gone);
                auto data = std::make_shared<std::string>(std::move(bytes));
                // Each write gets the full time again, so a stream may last as long as its client
                // keeps reading.
                connection->stream.expires_after(connection->server.options.writeTimeout);
                net::async_write(connection->stream, net::buffer(*data),
                                 [connection, data, done](beast::error_code ec, std::size_t) {
                                     // TimedOut is a client that does not take its data in time;
                                     // other errors count as Gone.
                                     done->set_value(!ec                           ? Result::Written
                                                     : ec == beast::error::timeout ? Result::TimedOut
                                                                                   : Result::Gone);
                                 });
            });
            return m_last = result.get();
        }

        // Ends the stream: the last chunk when all went well, then the connection (what
        // was written still goes out before the end).
        void Finish()
        {
            // After a failed write Send does nothing, so a broken stream lacks its last chunk and
            // the client can tell it from a whole one.
            if (m_connection->chunked)
                Send("0\r\n\r\n");
            auto executor = m_connection->stream.get_executor();
            // Takes the connection out of the writer, which cannot be used after this.
            net::post(executor, [connection = std::move(m_connection)] {
                beast::error_code ignored;
                // Cleared first, or Close would report an ordinary end as a client that went away.
                connection->onGone = nullptr;
                connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                connection->Close();
            });
        }

    private:
        std::shared_ptr<Connection> m_connection;
        Result m_last = Result::Written;
    };

    static void RunStream(std::shared_ptr<Connection> self, const HttpResponse& response)
    {
        std::string head = Head(response.status, self->server.options, response);
        if (self->chunked)
            head += "Transfer-Encoding: chunked\r\n";
        // A streamed connection is not used again, since WatchPeer reads and drops whatever the
        // client sends.
        head += "Connection: close\r\n\r\n";
        auto executor = self->stream.get_executor();
        net::post(executor, [watched = self] { watched->WatchPeer(); });
        // Takes over the reference, which is why the executor and the copy for WatchPeer were
        // taken before.
        Writer writer(std::move(self));
        // The handler's stream function runs only when the head went out; Finish ends the
        // connection in either case.
        if (writer.Send(std::move(head)) == CHttpStreamWriter::Result::Written)
            response.stream(writer);
        writer.Finish();
    }

    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    HttpRequest request;
    bool keepAlive = false;
    bool headOnly = false;
    bool chunked = true;
};

}  // namespace

void CHttpServer::Impl::Accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // Stop closes the acceptor, which ends the pending accept; it must not be started again
        // then.
        if (stopping || ec == net::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors, most likely: make room and try again shortly.
            CloseOldestWaiting(nullptr);
            // The pause keeps an error that lasts from turning this into a busy loop.
            retryAccept.expires_after(std::chrono::milliseconds(20));
            retryAccept.async_wait([this](beast::error_code wait) {
                if (!wait && !stopping)
                    Accept();
            });
            return;
        }
        auto connection = std::make_shared<Connection>(*this, std::move(socket), nextNumber++);
        // Entered in the books before the first read, so that silent clients count towards the
        // caps from the start.
        Admit(*connection);
        connection->ReadHead();
        Accept();
    });
}

void CHttpServer::Impl::Admit(Connection& connection)
{
    open[connection.number] = &connection;
    waiting[connection.number] = &connection;
    auto& ofAddress = waitingByAddress[connection.remoteAddress];
    ofAddress[connection.number] = &connection;
    // If the cap is 8, say, a ninth waiting connection from one address closes the first. That
    // also shortens the list of all waiting, which is checked next.
    if (ofAddress.size() > options.maxWaitingPerAddress)
        CloseOldestWaiting(&connection.remoteAddress);
    if (waiting.size() > options.maxWaiting)
        CloseOldestWaiting(nullptr);
    openCount = open.size();
    waitingCount = waiting.size();
}

void CHttpServer::Impl::CloseOldestWaiting(const std::string* address)
{
    if (address) {
        // Close erases from these maps, perhaps the whole entry of the address, so neither the
        // iterator nor the connection's place may be used after it.
        auto it = waitingByAddress.find(*address);
        if (it != waitingByAddress.end() && !it->second.empty())
            it->second.begin()->second->Close();
    } else if (!waiting.empty()) {
        waiting.begin()->second->Close();
    }
}

void CHttpServer::Impl::LetThrough(Connection& connection)
{
    // Called again for later requests and from Forget; only the first call changes the books.
    if (connection.letThrough)
        return;
    connection.letThrough = true;
    waiting.erase(connection.number);
    auto it = waitingByAddress.find(connection.remoteAddress);
    if (it != waitingByAddress.end()) {
        it->second.erase(connection.number);
        // An emptied entry is removed, or the map would grow with each address ever seen.
        if (it->second.empty())
            waitingByAddress.erase(it);
    }
    waitingCount = waiting.size();
}

void CHttpServer::Impl::Forget(Connection& connection)
{
    // Takes the connection out of the waiting books as well, also when it never passed the guard.
    LetThrough(connection);
    open.erase(connection.number);
    openCount = open.size();
}

CHttpServer::CHttpServer(HttpServerOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

CHttpServer::~CHttpServer()
{
    // The threads must have ended before Impl goes, because their handlers refer to it.
    Stop();
}

void CHttpServer::SetGuard(Guard guard)
{
    m_impl->guard = std::move(guard);
}

void CHttpServer::Route(std::string method, std::string path, Handler handler)
{
    // The same method and path given again replaces the earlier handler.
    m_impl->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

bool CHttpServer::Listen(std::string* error)
{
    Impl& impl = *m_impl;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        beast::error_code ignored;
        // Closed on failure, so that a Serve called afterwards finds no open acceptor and does
        // nothing.
        impl.acceptor.close(ignored);
        return false;
    };
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(impl.options.address, ec);
    if (ec)
        return fail("not an IP address: " + impl.options.address);
    const tcp::endpoint endpoint(address, impl.options.port);
    impl.acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind while connections of the last run are still winding down. Each
    // step below runs only if those before it succeeded, so ec keeps the first error.
    if (!ec)
        impl.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && impl.options.sendBufferBytes > 0)  // inherited by the accepted connections
        impl.acceptor.set_option(net::socket_base::send_buffer_size(impl.options.sendBufferBytes), ec);
    if (!ec)
        impl.acceptor.bind(endpoint, ec);
    if (!ec)
        impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(ec.message());
    // Asked of the socket, because with port 0 the system has chosen one.
    impl.port = impl.acceptor.local_endpoint().port();
    return true;
}

void CHttpServer::Serve()
{
    Impl& impl = *m_impl;
    // Does nothing when already serving or when Listen has not succeeded.
    if (impl.ioThread.joinable() || !impl.acceptor.is_open())
        return;
    impl.workers.Start(impl.options.workers);
    // Started before the thread: run returns as soon as there is no work, and the pending accept
    // is what keeps it going.
    impl.Accept();
    impl.ioThread = std::thread([&impl] { impl.io.run(); });
}

void CHttpServer::Stop()
{
    Impl& impl = *m_impl;
    // Nothing to do when Serve never ran or an earlier Stop has finished.
    if (!impl.ioThread.joinable())
        return;
    // The network thread closes everything; the writes of the streams then fail and
    // their workers come back.
    impl.stopping = true;
    std::promise<void> closed;
    // The references to this function's locals hold because it waits below until the work is done.
    net::post(impl.io, [&impl, &closed] {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        impl.retryAccept.cancel();
        // Each Close removes its connection from the map, so the loop ends.
        while (!impl.open.empty())
            impl.open.begin()->second->Close();
        closed.set_value();
    });
    closed.get_future().wait();
    // The workers end while the network thread still runs, because one blocked in Send waits for a
    // handler that only that thread can run.
    impl.workers.Stop();
    impl.io.stop();
    impl.ioThread.join();
}

uint16_t CHttpServer::Port() const
{
    // 0 until Listen has succeeded.
    return m_impl->port;
}

std::size_t CHttpServer::ConnectionCount() const
{
    // Reads the atomic copy, so it may be called from other threads while the server runs.
    return m_impl->openCount;
}

std::size_t CHttpServer::WaitingCount() const
{
    return m_impl->waitingCount;
}
