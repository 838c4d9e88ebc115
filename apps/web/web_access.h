// Who may use the web workstation: the access token (random per start, or read from
// a file), compared in constant time; the Host and Origin a request must name (the
// server's own address, so that a rebound DNS name or another site's page gets
// nowhere); and how a request proves the token: "Authorization: Bearer TOKEN" for
// scripts, "?token=" on the page's first load, then an HttpOnly, SameSite=Strict
// cookie for the page's own requests. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// 32 random bytes from the kernel as 64 hex digits.
std::string MakeAccessToken();

// The token in a file (surrounding white space ignored): at least 16 characters of
// letters, digits and "-._~+/=", so that it fits a header and a cookie as it is.
// False with the reason otherwise.
bool ReadAccessTokenFile(const std::string& path, std::string& token, std::string& error);
bool IsUsableAccessToken(std::string_view token);

// Equal texts, in a time that depends on the expected token's length only.
bool TokensEqual(std::string_view given, std::string_view expected);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// What a request carries that decides whether it gets in.
struct AccessRequest {
    std::string_view method;  // "GET", "POST", ...
    std::string_view path;    // without the query
    std::optional<std::string_view> host, origin, authorization, cookie;
    std::optional<std::string_view> queryToken;  // ?token=
    std::string_view localAddress;               // the address the client connected to
    int localPort = 0;
};

enum class AccessVerdict {
    Allowed,
    AllowedByQueryToken,  // the page's first load: set the cookie, drop the token from the address
    ForeignHost,          // 403: Host is not this server (DNS rebinding)
    ForeignOrigin,        // 403: another site's page
    OriginRequired,       // 403: a cookie-authenticated change without an Origin
    NoToken,              // 401
    WrongToken,           // 401
};

bool IsRefused(AccessVerdict verdict);
int HttpStatusOf(AccessVerdict verdict);
const char* DescribeVerdict(AccessVerdict verdict);

class CAccessPolicy {
public:
    // token: the access token; port: the server's port.
    CAccessPolicy(std::string token, int port);

    AccessVerdict Check(const AccessRequest& request) const;

    // The cookie that carries the token; its name holds the port, so that two
    // workstations on one machine keep theirs apart.
    const std::string& CookieName() const { return m_cookieName; }
    std::string SetCookieHeader() const;

    // "host:port" texts this server answers to when reached at localAddress.
    bool HostAllowed(std::string_view host, std::string_view localAddress) const;
    bool OriginAllowed(std::string_view origin, std::string_view localAddress) const;

private:
    std::optional<std::string_view> CookieToken(std::string_view cookieHeader) const;

    std::string m_token;
    int m_port;
    std::string m_cookieName;
};

// "[::1]" for an IPv6 address, the text itself otherwise.
std::string HostForUrl(std::string_view address);
