// Access token, Host/Origin checks and the cookie of the web workstation.
#include "apps/web/web_access.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Creates or loads the access token and judges HTTP requests against it. A token comes from the
// kernel's random source or from a file, and the file path accepts only characters that survive a
// header and a cookie unchanged. CAccessPolicy::Check takes Host, then Origin, then one
// credential, and stops at the first failure; its verdict is turned into a status and a text by
// the free functions. The policy's state is set in the constructor and only read afterwards, and
// the cookie written by SetCookieHeader is the one CookieToken looks for.
std::string MakeAccessToken()
{
    unsigned char bytes[32];
    std::size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so done counts
    // what has arrived and the next call fills the rest.
    while (done < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too; otherwise a call that makes no progress would loop forever.
        if (n <= 0)
            throw std::runtime_error("no random bytes for the access token");
        done += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0xA7 becomes "a7" and 32 bytes always give 64 characters.
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool IsUsableAccessToken(std::string_view token)
{
    if (token.size() < 16 || token.size() > 512)
        return false;
    // Space and ';' are kept out because CookieToken cuts the header at ';' and strips leading
    // spaces. '=' may stay, since the name is split off at the first '=' only.
    for (char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("-._~+/=").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

bool ReadAccessTokenFile(const std::string& path, std::string& token, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string value = text.str();
    const auto first = value.find_first_not_of(" \t\r\n");
    const auto last = value.find_last_not_of(" \t\r\n");
    // An empty or all-blank file gives an empty value, which then fails the length check below.
    // The caller's token is left untouched on every failure.
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    if (!IsUsableAccessToken(value)) {
        error = path + ": the token must be 16 to 512 characters of letters, digits and -._~+/=";
        return false;
    }
    token = std::move(value);
    return true;
}

bool TokensEqual(std::string_view given, std::string_view expected)
{
    // The length difference is recorded up front because the loop covers only the expected length:
    // "abcd" against "abc" matches in all three compared places and is refused by this bit alone.
    unsigned diff = given.size() != expected.size() ? 1u : 0u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A short input is padded with zeros rather than ending the loop early, so the time taken
        // does not show where the texts part.
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(expected[i]);
    }
    return diff == 0;
}

bool IsLoopbackHost(std::string_view host)
{
    if (host == "localhost")
        return true;
    std::string text(host);
    // Takes the URL form as well: "[::1]" becomes "::1", which inet_pton can parse.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

std::string HostForUrl(std::string_view address)
{
    // A colon marks an IPv6 address, so the argument must come without a port; text already in
    // brackets is returned as it is.
    if (address.find(':') == std::string_view::npos || address.starts_with("["))
        return std::string(address);
    // Appended rather than concatenated: GCC 12 at -O3 takes "[" + std::string for an
    // overlapping copy (-Wrestrict), which it is not.
    std::string bracketed;
    bracketed.reserve(address.size() + 2);
    bracketed.append("[").append(address).append("]");
    return bracketed;
}

bool IsRefused(AccessVerdict verdict)
{
    return verdict != AccessVerdict::Allowed && verdict != AccessVerdict::AllowedByQueryToken;
}

int HttpStatusOf(AccessVerdict verdict)
{
    switch (verdict) {
    case AccessVerdict::Allowed:
    case AccessVerdict::AllowedByQueryToken: return 200;
    case AccessVerdict::NoToken:
    case AccessVerdict::WrongToken: return 401;
    // Covers the Host and Origin verdicts; a new verdict added to the enum also lands here.
    default: return 403;
    }
}

const char* DescribeVerdict(AccessVerdict verdict)
{
    switch (verdict) {
    case AccessVerdict::Allowed:
    case AccessVerdict::AllowedByQueryToken: return "allowed";
    case AccessVerdict::ForeignHost: return "the Host header does not name this server";
    case AccessVerdict::ForeignOrigin: return "requests from another origin are refused";
    case AccessVerdict::OriginRequired: return "a change made with the cookie must carry this server's Origin";
    case AccessVerdict::NoToken:
        return "the access token is missing: open the address printed at start (with ?token=) or send "
               "\"Authorization: Bearer TOKEN\"";
    case AccessVerdict::WrongToken: return "wrong access token";
    }
    return "refused";
}

CAccessPolicy::CAccessPolicy(std::string token, int port)
    : m_token(std::move(token)), m_port(port), m_cookieName("vexlo_token_" + std::to_string(port))
{
}

std::string CAccessPolicy::SetCookieHeader() const
{
    return m_cookieName + "=" + m_token + "; Path=/; HttpOnly; SameSite=Strict";
}

bool CAccessPolicy::HostAllowed(std::string_view host, std::string_view localAddress) const
{
    const std::string port = std::string(":").append(std::to_string(m_port));
    // Compares the whole text, port included: on port 8080 a client connected to ::1 must send
    // "[::1]:8080".
    if (host == HostForUrl(localAddress) + port)
        return true;
    // A loopback server is also reached as localhost (never through a rebound name:
    // the name itself must be "localhost").
    return IsLoopbackHost(localAddress) && host == "localhost" + port;
}

bool CAccessPolicy::OriginAllowed(std::string_view origin, std::string_view localAddress) const
{
    constexpr std::string_view scheme = "http://";
    return origin.starts_with(scheme) && HostAllowed(origin.substr(scheme.size()), localAddress);
}

// The result is a view into the header and lives only as long as that text. The first cookie with
// the right name wins; for "a=1; vexlo_token_8080=xyz" on port 8080 the second round returns
// "xyz".
std::optional<std::string_view> CAccessPolicy::CookieToken(std::string_view header) const
{
    while (!header.empty()) {
        const auto semicolon = header.find(';');
        std::string_view item = header.substr(0, semicolon);
        header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == m_cookieName)
            return item.substr(eq + 1);
    }
    return std::nullopt;
}

AccessVerdict CAccessPolicy::Check(const AccessRequest& r) const
{
    // Host and Origin first: a foreign page learns nothing, not even whether its
    // guess of a token was right.
    if (!r.host || !HostAllowed(*r.host, r.localAddress))
        return AccessVerdict::ForeignHost;
    if (r.origin && !OriginAllowed(*r.origin, r.localAddress))
        return AccessVerdict::ForeignOrigin;

    // An Authorization header settles the matter alone: a bad one is not rescued by a good cookie,
    // and a good one needs no Origin.
    if (r.authorization) {
        constexpr std::string_view bearer = "Bearer ";
        if (!r.authorization->starts_with(bearer))
            return AccessVerdict::NoToken;
        return TokensEqual(r.authorization->substr(bearer.size()), m_token) ? AccessVerdict::Allowed
                                                                             : AccessVerdict::WrongToken;
    }
    // On the page itself a query token outranks the cookie, so a wrong one is refused even beside
    // a valid cookie. On other paths or methods it is ignored and the cookie decides.
    if (r.queryToken && r.method == "GET" && (r.path == "/" || r.path == "/index.html"))
        return TokensEqual(*r.queryToken, m_token) ? AccessVerdict::AllowedByQueryToken : AccessVerdict::WrongToken;
    const auto cookie = r.cookie ? CookieToken(*r.cookie) : std::nullopt;
    if (!cookie)
        return AccessVerdict::NoToken;
    if (!TokensEqual(*cookie, m_token))
        return AccessVerdict::WrongToken;
    // The browser sends the cookie by itself; a change must also show where it came
    // from (SameSite=Strict already keeps other sites' requests from carrying it).
    if (r.method != "GET" && r.method != "HEAD" && !r.origin)
        return AccessVerdict::OriginRequired;
    return AccessVerdict::Allowed;
}
