// `vexlo ping HOST`: the control's reachability check from the command line, one ICMP
// echo with the status text. Runs in the calling thread and blocks it for up to the
// time-out.
#pragma once

#include <ostream>
#include <string>

class CPing;

// One echo to host (a name or a dotted IPv4 address), waiting up to timeoutMs. Prints
// "Reply from ADDRESS: time=Nms TTL=N" and returns 0 on a reply; otherwise prints
// "No reply from HOST: <status text> (<code>)" and returns 1.
int RunPing(const std::string& host, unsigned timeoutMs, std::ostream& out);
// The same with a ping the caller set up (time-out, echo library).
int RunPing(CPing& ping, const std::string& host, std::ostream& out);

// Why an echo could not even be sent when no ICMP socket may be opened (error 6 of the
// check, 10013 of the echo service), and how to allow it.
inline constexpr const char* kIcmpPermissionHint =
    "this user may not open an ICMP socket: run as root, or allow ping sockets with "
    "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";
