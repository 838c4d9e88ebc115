// The machine's addresses for the page's address lines.
#include "apps/web/web_addresses.h"

#include "apps/web/web_access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

// Lists the addresses under which other machines can open the page. MachineAddresses takes a
// snapshot of the system's interface addresses, and NetworkPageUrls filters such a list by the
// listening address and passes what remains to PageUrl, which adds port and token. The filter
// works only on its arguments, so it can be run on a made-up list.
std::string PageUrl(std::string_view host, uint16_t port, std::string_view token)
{
    return "http://" + HostForUrl(host) + ":" + std::to_string(port) + "/?token=" + std::string(token);
}

bool IsWildcardAddress(std::string_view address)
{
    return address == "0.0.0.0" || address == "::";
}

std::vector<InterfaceAddress> MachineAddresses()
{
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface may have no address at all, so the null test must precede the look at the
        // family.
        if (!it->ifa_addr || (it->ifa_addr->sa_family != AF_INET && it->ifa_addr->sa_family != AF_INET6))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = it->ifa_addr->sa_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
        if (!::inet_ntop(it->ifa_addr->sa_family, raw, text, sizeof text))
            continue;
        // Interfaces that are down are kept and only marked; NetworkPageUrls drops them.
        found.push_back({it->ifa_name ? it->ifa_name : "", text, (it->ifa_flags & IFF_UP) != 0});
    }
    ::freeifaddrs(list);
    return found;
}

std::vector<std::string> NetworkPageUrls(const std::vector<InterfaceAddress>& interfaces, std::string_view listenAddress,
                                         uint16_t port, std::string_view token)
{
    std::vector<std::string> urls;
    // A server bound to one address has no further ones to offer, so the list stays empty.
    if (!IsWildcardAddress(listenAddress))
        return urls;
    for (const InterfaceAddress& entry : interfaces) {
        in_addr v4{};
        in6_addr v6{};
        const bool isV4 = ::inet_pton(AF_INET, entry.address.c_str(), &v4) == 1;
        const bool isV6 = !isV4 && ::inet_pton(AF_INET6, entry.address.c_str(), &v6) == 1;
        if (!entry.up || (!isV4 && !isV6) || IsLoopbackHost(entry.address))
            continue;
        if (isV6 && (listenAddress == "0.0.0.0" || IN6_IS_ADDR_LINKLOCAL(&v6)))
            continue;
        std::string url = PageUrl(entry.address, port, token);
        // An address found on two interfaces is listed once, at its first place.
        if (std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(std::move(url));
    }
    return urls;
}
