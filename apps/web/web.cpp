// The web workstation: the control's thread with the scripting host, the HTTP server
// in front of it, the event fan-out.
#include "apps/web/web.h"

#include "apps/host/host.h"
#include "apps/web/web_addresses.h"
#include "apps/web/web_assets.h"
#include "apps/web/web_dropped.h"
#include "apps/web/web_events.h"
#include "apps/web/web_server.h"
#include "apps/web/web_profile.h"
#include "apps/web/web_reconnect.h"
#include "apps/web/web_state.h"
#include "control/typelib.h"
#include "platform/loop/message_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using Json = nlohmann::ordered_json;

const WebAsset* FindWebAsset(std::string_view path)
{
    if (path == "/")
        path = "/index.html";
    else if (path == "/host")
        path = "/host.html";  // the presenter's view
    for (const WebAsset& asset : WebAssets())
        if (asset.path == path)
            return &asset;
    return nullptr;
}

namespace {

// The thread message that says: take the next task off the queue.
constexpr UINT kRunTaskMessage = WM_USER + 1;

constexpr std::chrono::hours kHistoryUpkeepEvery{1};

bool IsReplyLine(const std::string& line)
{
    return line.starts_with("{\"reply\": ") || line.starts_with("{\"error\": ");
}

std::string ErrorBody(const std::string& what)
{
    Json body;
    body["error"] = what;
    return JsonLine(body);
}

// A call waiting for its reply from the control's thread.
class PendingCall {
public:
    // Control's thread: the reply line, once.
    void Finish(std::string reply)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_reply)
                return;
            m_reply = std::move(reply);
        }
        m_done.notify_all();
    }
    void Cancel() { Finish(""); }

    // "" when cancelled; nullopt at the timeout.
    std::optional<std::string> Wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_done.wait_for(lock, timeout, [this] { return m_reply.has_value(); }))
            return std::nullopt;
        return m_reply;
    }

    // The reply line as the host printed it; control's thread only.
    std::optional<std::string> captured;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::optional<std::string> m_reply;
};

} // namespace

struct CWebWorkstation::Impl {
    explicit Impl(const WebOptions& options)
        : hub(options.maxEventClients, options.maxQueuedEvents),
          history(options.history, [this](const std::string& line) { hub.Publish(SseFrame(line)); })
    {
    }

    // ---- The control's thread ---------------------------------------------------

    // Runs on the control's thread: embeds the control, then the loop until WM_QUIT.
    void ControlThread(const WebOptions& options, std::promise<std::string>& started)
    {
        queue = CMessageQueue::CurrentShared();
        queue->SetThreadMessageHandler([this](const MSG& msg) {
            if (msg.message == kRunTaskMessage)
                RunNextTask();
        });
        std::string error;
        CComPtr<IUnknown> control = options.makeControl ? options.makeControl(&error) : CreateVexloControlObject(&error);
        host = std::make_unique<CScriptHost>([this](const std::string& line) { OnHostLine(line); }, DVexloInterface(),
                                             DVexloEventsInterface());
        if (!control || !host->Embed(control.get(), &error)) {
            host.reset();
            started.set_value(error.empty() ? "cannot embed the control" : error);
            return;
        }
        control = nullptr;  // the host holds the only reference now
        state.SetProfile(options.profile.is_null() ? DefaultStationProfile() : options.profile);
        StartReconnector(options.reconnect);
        if (!SetLivenessCheck(options, &error)) {
            reconnector.reset();
            host->Release();
            host.reset();
            started.set_value(error);
            return;
        }
        // History hook: a history that cannot be opened leaves the workstation running.
        if (std::string why; !history.Start(&why))
            std::cerr << "vexlo web: the caller history is off: " << why << "\n";
        historyUpkeep.Arm(kHistoryUpkeepEvery);
        started.set_value("");
        RunMessageLoop();
        historyUpkeep.Stop();
        reconnector.reset();
        // As a container lets go at the end; calls still queued find nobody.
        host->Release();
        host.reset();
        EndControlThread();
    }

    // The control's liveness check as the options say; its reply is nobody's.
    bool SetLivenessCheck(const WebOptions& options, std::string* error)
    {
        if (options.livenessQuietSeconds == 0 && options.livenessGiveUpSeconds == 0)
            return true;
        Json call;
        call["call"] = "SetLivenessCheck";
        call["args"] = Json::array({options.livenessQuietSeconds, options.livenessGiveUpSeconds});
        const Json reply = HostCall(call);
        if (reply.value("result", Json()) == Json(true))
            return true;
        *error = "the liveness check " + std::to_string(options.livenessQuietSeconds) + "," +
                 std::to_string(options.livenessGiveUpSeconds) +
                 " was refused: QUIET from 1 and GIVEUP above it, at most 86400 (GIVEUP 0: only warn)";
        return false;
    }

    // A call of the workstation's own on the control's thread, handled as the page's
    // are (the snapshot sees it); its reply object (null when the host printed none).
    Json HostCall(const Json& call)
    {
        const std::string line = JsonLine(call);
        PendingCall pending;
        captures.push_back(&pending);
        host->HandleLine(line);
        captures.pop_back();
        const std::string reply = pending.captured.value_or("");
        AfterCall(line, reply);
        Json parsed = ParseJsonOrDiscarded(reply);
        return parsed.is_object() ? parsed : Json();
    }

    // What follows any call: the snapshot and the record of sending calls see it.
    void AfterCall(const std::string& line, const std::string& reply)
    {
        state.OnCall(line, reply);
        history.OnCall(line, reply);  // history hook
        const Json parsedCall = ParseJsonOrDiscarded(line);
        const Json parsedReply = ParseJsonOrDiscarded(reply);
        if (parsedCall.is_object() && parsedReply.is_object())
            sent.OnCall(parsedCall, parsedReply, NowAsOleDate());
        // An Open or Close from one page (or script) is news for every other page.
        const Json method = parsedReply.is_object() ? parsedReply.value("reply", Json()) : Json();
        if (method == "Open" || method == "Close") {
            const Json link = state.Snapshot()["link"];
            Json news;
            news["linkState"] = {{"open", link["open"]}, {"lost", link["lost"]}, {"lostAt", link["lostAt"]}};
            PublishLine(news);
        }
    }

    // A line of the workstation's own for the streams and the snapshot.
    void PublishLine(const Json& line)
    {
        const std::string text = JsonLine(line);
        state.OnEvent(text);
        hub.Publish(SseFrame(text));
    }

    void StartReconnector(bool enabled)
    {
        CReconnector::Hooks hooks;
        hooks.call = [this](const Json& call) { return HostCall(call); };
        hooks.publish = [this](const Json& line) { PublishLine(line); };
        hooks.post = [this](std::function<void()> task) { return Post(std::move(task)); };
        hooks.random = [] {
            static thread_local std::mt19937 random{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(random);
        };
        hooks.now = [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
        };
        reconnector = std::make_unique<CReconnector>(enabled, std::move(hooks));
    }

    // The page's calls that are the workstation's, not the control's: ReconnectNow, and
    // ResendUnconfirmed [index of a group of unconfirmedCalls]. nullopt for the others.
    std::optional<std::string> WorkstationCall(const std::string& line)
    {
        const Json call = ParseJsonOrDiscarded(line);
        if (!call.is_object() || !call.contains("call") || !call["call"].is_string())
            return std::nullopt;
        const std::string method = call["call"].get<std::string>();
        Json reply = Json::object();
        reply["reply"] = method;
        if (call.contains("id"))
            reply["id"] = call["id"];
        if (method == "ReconnectNow") {
            reply["result"] = reconnector && reconnector->Now();
        } else if (method == "ResendUnconfirmed") {
            const Json args = call.value("args", Json::array());
            if (args.size() != 1 || !args[0].is_number_unsigned())
                return ErrorBody("ResendUnconfirmed: one argument, the index of a group of unconfirmedCalls");
            const std::size_t index = args[0].get<std::size_t>();
            const std::optional<Json> again = sent.Resend(index);
            if (!again)
                return ErrorBody("ResendUnconfirmed: no call to make again at " + JsonLine(args[0]));
            reply = HostCall(*again);
            if (reply.value("result", Json()) == Json(true))
                sent.MarkResent(index);
            Json groups = Json::object();
            groups["unconfirmedCalls"] = sent.Groups();
            PublishLine(groups);
            return JsonLine(reply);
        } else {
            return std::nullopt;
        }
        reply["out"] = Json::object();
        return JsonLine(reply);
    }

    void RunNextTask()
    {
        std::function<void()> task;
        {
            std::lock_guard lock(taskMutex);
            if (tasks.empty())
                return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }

    // Every line the host prints: the reply to the call being handled goes back to
    // its caller; everything else is an event for the streams.
    void OnHostLine(const std::string& line)
    {
        if (!captures.empty() && IsReplyLine(line) && !captures.back()->captured) {
            captures.back()->captured = line;
            return;
        }
        state.OnEvent(line);
        hub.Publish(SseFrame(line));
        history.OnEvent(line);  // history hook: after the event, so its own lines follow it
        if (line.starts_with("{\"event\": \"TcpIpConnectionClosed\"") ||
            line.starts_with("{\"event\": \"TelegramsUnconfirmed\"")) {
            const Json event = ParseJsonOrDiscarded(line);
            if (!event.is_object())
                return;
            Json groups = Json::object();
            groups["unconfirmedCalls"] = sent.Group(event.value("unconfirmed", Json::array()));
            PublishLine(groups);
            if (reconnector)
                reconnector->OnEvent(event);
        }
    }

    // Any thread: queues a task for the control's thread. False once it has ended.
    bool Post(std::function<void()> task)
    {
        std::lock_guard lock(taskMutex);
        if (!accepting || !queue)
            return false;
        tasks.push_back(std::move(task));
        if (!queue->Post({nullptr, kRunTaskMessage, 0, 0})) {
            tasks.pop_back();
            return false;
        }
        return true;
    }

    void EndControlThread()
    {
        std::deque<std::function<void()>> left;
        std::vector<std::weak_ptr<PendingCall>> waiting;
        {
            std::lock_guard lock(taskMutex);
            accepting = false;
            left.swap(tasks);
            waiting.swap(pending);
        }
        for (const auto& weak : waiting)
            if (auto call = weak.lock())
                call->Cancel();
    }

    std::optional<std::string> Call(const std::string& line, std::chrono::milliseconds timeout)
    {
        auto call = std::make_shared<PendingCall>();
        {
            std::lock_guard lock(taskMutex);
            std::erase_if(pending, [](const auto& weak) { return weak.expired(); });
            pending.push_back(call);
        }
        const bool posted = Post([this, call, line] {
            if (std::optional<std::string> own = WorkstationCall(line)) {
                call->Finish(std::move(*own));
                return;
            }
            // History hook: the history's own calls never reach the host.
            if (std::optional<std::string> answered = history.Answer(line)) {
                call->Finish(std::move(*answered));
                return;
            }
            captures.push_back(call.get());
            host->HandleLine(line);
            captures.pop_back();
            std::string reply = call->captured.value_or(ErrorBody("empty call: send one JSON object"));
            AfterCall(line, reply);
            if (reconnector) {
                const Json parsed = ParseJsonOrDiscarded(reply);
                if (parsed.is_object() && parsed.contains("reply") && parsed["reply"].is_string())
                    reconnector->OnUserCall(parsed["reply"].get<std::string>(), parsed);
            }
            call->Finish(std::move(reply));
        });
        if (!posted)
            return std::nullopt;
        auto reply = call->Wait(timeout);
        if (reply && reply->empty())
            return std::nullopt;  // the control's thread ended first
        return reply;
    }

    // The state for a late browser; "history" is the caller history's part.
    Json Snapshot() const
    {
        Json snapshot = state.Snapshot();
        snapshot["history"] = history.Snapshot();
        return snapshot;
    }

    // ---- HTTP -------------------------------------------------------------------

    static HttpResponse JsonResponse(int status, std::string body)
    {
        HttpResponse res;
        res.status = status;
        res.contentType = "application/json";
        res.body = std::move(body);
        return res;
    }

    // Every request's head, first: nullopt lets it on.
    std::optional<HttpResponse> Guard(const HttpRequest& req) const
    {
        AccessRequest request;
        request.method = req.method;
        request.path = req.path;
        request.host = req.Header("Host");
        request.origin = req.Header("Origin");
        request.authorization = req.Header("Authorization");
        request.cookie = req.Header("Cookie");
        request.queryToken = req.Query("token");
        request.localAddress = req.localAddress;
        request.localPort = req.localPort;
        const AccessVerdict verdict = policy->Check(request);
        if (verdict == AccessVerdict::AllowedByQueryToken) {
            // The token moves into the cookie and out of the address bar and history; the
            // presenter's view stays where it was asked for, anything else lands on the page.
            HttpResponse res;
            res.status = 303;
            const std::string target = req.path == "/host" ? "/host" : "/";
            res.headers = {{"Location", target}, {"Set-Cookie", policy->SetCookieHeader()}};
            return res;
        }
        if (IsRefused(verdict)) {
            HttpResponse res = JsonResponse(HttpStatusOf(verdict), ErrorBody(DescribeVerdict(verdict)));
            if (res.status == 401)
                res.headers.emplace_back("WWW-Authenticate", "Bearer");
            return res;
        }
        return std::nullopt;
    }

    HttpResponse HandleCall(const HttpRequest& req, std::chrono::milliseconds timeout)
    {
        auto reply = Call(req.body, timeout);
        if (!reply)
            return JsonResponse(503, ErrorBody("the control did not answer"));
        const int status = reply->starts_with("{\"error\": ") ? 400 : 200;
        return JsonResponse(status, std::move(*reply));
    }

    HttpResponse HandleState(std::chrono::milliseconds timeout)
    {
        auto result = std::make_shared<std::promise<std::string>>();
        auto future = result->get_future();
        if (!Post([this, result] { result->set_value(JsonLine(Snapshot())); }) ||
            future.wait_for(timeout) != std::future_status::ready)
            return JsonResponse(503, ErrorBody("the control did not answer"));
        return JsonResponse(200, future.get());
    }

    HttpResponse HandleEvents(const HttpRequest& req, const WebOptions& options)
    {
        std::shared_ptr<CEventFollower> follower = hub.NewFollower();
        const std::string client = CDroppedClients::UsableName(req.Query("client"));
        std::optional<std::string> earlier = follower && !client.empty() ? dropped.Take(client) : std::nullopt;
        // The snapshot is taken on the control's thread, where the events are
        // published: the stream goes on exactly where the snapshot ends.
        if (!follower || !Post([this, follower, earlier] {
                follower->Push("retry: 2000\n\n");
                if (earlier)
                    follower->Push(*earlier);
                follower->Push(SseFrame(JsonLine(Snapshot()), "snapshot"));
                hub.Add(follower);
            })) {
            if (follower)
                hub.Remove(follower);
            return JsonResponse(503, ErrorBody("too many event streams"));
        }
        HttpResponse res;
        res.contentType = "text/event-stream";
        res.headers = {{"X-Accel-Buffering", "no"}};
        const auto keepAlive = options.keepAlive;
        const std::string behind = "fell more than " + std::to_string(options.maxQueuedEvents) + " events behind";
        const std::string stalled = "took nothing for " + std::to_string(options.writeTimeout.count()) + " s";
        res.stream = [this, follower, keepAlive, client, behind, stalled](CHttpStreamWriter& out) {
            static const std::string kKeepAlive = ": keep-alive\n\n";
            out.WhenGone([follower] { follower->Close(); });  // a client that left ends its wait
            auto written = CHttpStreamWriter::Result::Written;
            while (written == CHttpStreamWriter::Result::Written) {
                std::optional<std::string> frame = follower->Next(keepAlive);
                if (!frame)
                    break;
                written = out.Write(frame->empty() ? kKeepAlive : *frame);
            }
            // Remembered before the stream counts as gone, so that whoever sees it gone
            // finds the drop already noted.
            const bool fellBehind = follower->Dropped();
            if (!client.empty() && (fellBehind || written == CHttpStreamWriter::Result::TimedOut))
                dropped.Remember(client, fellBehind ? behind : stalled);
            hub.Remove(follower);
        };
        return res;
    }

    // The page's files, the API. A route more is one more line here.
    void Routes(const WebOptions& options)
    {
        server->SetGuard([this](const HttpRequest& req) { return Guard(req); });
        for (const WebAsset& asset : WebAssets()) {
            auto serve = [&asset](const HttpRequest&) {
                HttpResponse res;
                res.contentType = std::string(asset.contentType);
                res.body = std::string(asset.body);
                return res;
            };
            server->Route("GET", std::string(asset.path), serve);
            // The pages' short addresses (FindWebAsset maps them): "/" and "/host".
            for (const char* alias : {"/", "/host"})
                if (FindWebAsset(alias) == &asset)
                    server->Route("GET", alias, serve);
        }
        const auto timeout = options.callTimeout;
        server->Route("POST", "/api/call", [this, timeout](const HttpRequest& req) { return HandleCall(req, timeout); });
        server->Route("GET", "/api/state", [this, timeout](const HttpRequest&) { return HandleState(timeout); });
        server->Route("GET", "/api/events", [this, options](const HttpRequest& req) { return HandleEvents(req, options); });
    }

    // Control's thread state.
    std::shared_ptr<CMessageQueue> queue;
    std::unique_ptr<CScriptHost> host;
    std::vector<PendingCall*> captures;  // calls being handled, innermost last
    CWorkstationState state;
    CSentCalls sent;
    std::unique_ptr<CReconnector> reconnector;

    // Shared between the threads under taskMutex.
    std::mutex taskMutex;
    std::deque<std::function<void()>> tasks;
    std::vector<std::weak_ptr<PendingCall>> pending;
    bool accepting = true;

    CEventHub hub;
    CDroppedClients dropped;
    CWebHistory history;  // control's thread only; publishes through the hub
    // Wakes the history's upkeep (the daily removal of old calls) on the control's
    // thread every hour, however idle the workstation is.
    CReconnectTimer historyUpkeep{[this] {
        if (Post([this] { history.Upkeep(); }))
            historyUpkeep.Arm(kHistoryUpkeepEvery);
    }};
    std::unique_ptr<CHttpServer> server;
    std::unique_ptr<CAccessPolicy> policy;
    std::thread controlThread;
};

CWebWorkstation::CWebWorkstation(WebOptions options) : m_options(std::move(options))
{
    if (m_options.token.empty())
        m_options.token = MakeAccessToken();
    if (m_options.address == "localhost")
        m_options.address = "127.0.0.1";
}

CWebWorkstation::~CWebWorkstation()
{
    Stop();
}

bool CWebWorkstation::Start(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        Stop();
        return false;
    };
    if (m_impl)
        return fail("already started");
    m_impl = std::make_unique<Impl>(m_options);
    Impl& impl = *m_impl;

    std::promise<std::string> started;
    auto startedFuture = started.get_future();
    impl.controlThread = std::thread([this, &impl, &started] { impl.ControlThread(m_options, started); });
    if (std::string why = startedFuture.get(); !why.empty())
        return fail(why);

    HttpServerOptions http;
    http.address = m_options.address;
    http.port = m_options.port;
    http.workers = m_options.maxEventClients + 16;
    http.maxBodyBytes = kMaxHostLineBytes;
    http.headTimeout = m_options.headTimeout;
    http.writeTimeout = m_options.writeTimeout;
    http.maxWaitingPerAddress = m_options.maxWaitingPerAddress;
    http.maxWaiting = m_options.maxWaiting;
    http.sendBufferBytes = m_options.sendBufferBytes;
    http.defaultHeaders = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                                    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    };
    impl.server = std::make_unique<CHttpServer>(std::move(http));
    if (!impl.server->Listen())
        return fail("cannot listen on " + HostForUrl(m_options.address) + ":" + std::to_string(m_options.port));
    m_port = impl.server->Port();
    impl.policy = std::make_unique<CAccessPolicy>(m_options.token, m_port);
    impl.Routes(m_options);
    impl.server->Serve();
    return true;
}

void CWebWorkstation::Stop()
{
    if (!m_impl)
        return;
    Impl& impl = *m_impl;
    impl.hub.Close();
    {
        std::lock_guard lock(impl.taskMutex);
        impl.accepting = false;  // calls from now on fail at once
    }
    if (impl.controlThread.joinable()) {
        if (impl.queue)
            impl.queue->Post({nullptr, WM_QUIT, 0, 0});
        impl.controlThread.join();
    }
    impl.EndControlThread();
    if (impl.server)
        impl.server->Stop();
    m_impl.reset();
}

std::string CWebWorkstation::Url() const
{
    std::string host = m_options.address;
    if (host == "0.0.0.0")
        host = "127.0.0.1";
    else if (host == "::")
        host = "::1";
    return PageUrl(host, m_port, m_options.token);
}

std::optional<std::string> CWebWorkstation::Call(const std::string& line)
{
    if (!m_impl)
        return std::nullopt;
    return m_impl->Call(line, m_options.callTimeout);
}

std::size_t CWebWorkstation::EventClientCount() const
{
    return m_impl ? m_impl->hub.FollowerCount() : 0;
}
