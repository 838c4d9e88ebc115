// The addresses the web workstation's page is opened at: the one it listens on, and,
// when it listens on every address (0.0.0.0 or ::), the machine's own, read from its
// network interfaces, so that a tablet on the same network has one to type. Plain
// values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "http://HOST:PORT/?token=TOKEN"; an IPv6 host in brackets.
std::string PageUrl(std::string_view host, uint16_t port, std::string_view token);

// 0.0.0.0 and ::, the addresses that stand for all of the machine's.
bool IsWildcardAddress(std::string_view address);

struct InterfaceAddress {
    std::string interface;  // "eth0"
    std::string address;    // "192.168.1.20", "2001:db8::5"
    bool up = true;
};

// Every address of every interface (getifaddrs), in the system's order; empty when
// they cannot be read.
std::vector<InterfaceAddress> MachineAddresses();

// The page's address for each interface address that reaches a server listening on
// listenAddress from the network: for 0.0.0.0 the IPv4 ones, for :: all of them; not
// loopback, not of an interface that is down, not IPv6 link-local (a browser cannot
// open one without its zone). In the given order, each address once; nothing for a
// listen address that is not a wildcard.
std::vector<std::string> NetworkPageUrls(const std::vector<InterfaceAddress>& interfaces, std::string_view listenAddress,
                                         uint16_t port, std::string_view token);
